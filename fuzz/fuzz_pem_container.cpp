// Key text on arbitrary input: the key container's loadAnyString (PEM, JWK, XML, Base64 DER, bare
// points) and the PEM container's parser with a fixed password, whose lists are then written out and
// read back with the same counts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/clspem.h"
#include "sdk/pubkey/publickey.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    XString text, password("fuzz");
    if (!text.setFromUtf8(bytes.c_str())) return 0;
    LogNull log;
    _svPublicKey key;
    if (!key.loadAnyString(true, text, log)) check(key.isEmpty());

    ClsPem *pem = ClsPem::createNewObject();
    if (!pem) return 0;
    (void)pem->clsLoadPem(text, password, nullptr, log);
    XString out, noAlgorithm;
    if (pem->toPem(true, false, false, false, noAlgorithm, password, out, log) && !out.isEmpty()) {
        const int keys = pem->numPrivateKeys() + pem->numPublicKeys();
        check(pem->clsLoadPem(out, password, nullptr, log));
        check(pem->numPrivateKeys() + pem->numPublicKeys() == keys);
    }
    pem->decRefCount();
    return 0;
}
