// The JWK and XML key readers (ECC and Ed25519) on arbitrary text; the first byte picks the reader.
// An ECC key that loads has its point on its curve; an Ed25519 seed comes with its own public key.
#include <cstddef>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/ed25519.h"
#include "sdk/pubkey/ed25519key.h"

using namespace sarvik;

namespace {

void checkEd25519(const _svEd25519 &key) {
    if (!key.isPrivate()) return;
    uint8_t pub[32], seed[32];
    if (key.privateKey.getSize() != 32 || key.publicKey.getSize() != 32 ||
        !ed25519PublicFromSeed(key.privateKey.getData(), pub, seed) || !key.publicKey.equalsBytes(pub, 32))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 8192) return 0;
    LogNull log;
    const int which = data[0] % 4;
    if (which < 2) {
        ClsJsonObject *json = ClsJsonObject::createNewObject();
        if (!json) return 0;
        if (json->loadJson(data + 1, static_cast<uint32_t>(size - 1), log)) {
            _svEccKey ecc;
            _svEd25519 ed;
            if (which == 0 && ecc.loadAnyJwk_ecc(*json, log) && !eccValidatePoint(ecc.curve, ecc.point, log))
                __builtin_trap();
            if (which == 1 && ed.loadAnyJwk_ed25519(*json, log)) checkEd25519(ed);
        }
        json->decRefCount();
        return 0;
    }
    StringBuffer text;
    if (!text.appendN(data + 1, size - 1)) return 0;
    ClsXml *xml = ClsXml::createNewObject();
    if (!xml) return 0;
    if (xml->loadXml(text, true, log)) {
        _svEccKey ecc;
        _svEd25519 ed;
        if (which == 2 && ecc.loadAnyXml(*xml, log) && !eccValidatePoint(ecc.curve, ecc.point, log)) __builtin_trap();
        if (which == 3 && ed.ed25519_loadAnyXml(*xml, log)) checkEd25519(ed);
    }
    xml->decRefCount();
    return 0;
}
