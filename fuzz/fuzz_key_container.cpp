// The key container's DER loaders on arbitrary input: loadAnyDer, and loadAnyDerPw with a fixed
// password (encrypted PKCS#8 of every scheme, raw scalars). A key that loads writes its public key,
// which loads back to the same bytes; a failed load leaves the container empty.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/publickey.h"

using namespace sarvik;

namespace {

void roundTrip(const _svPublicKey &key) {
    LogNull log;
    DataBuffer spki, again;
    check(key.toPubKeyDer(false, spki, log));
    _svPublicKey back;
    check(back.loadAnyDer(spki, log));
    check(back.getKeyTypeCode() == key.getKeyTypeCode() && !back.isPrivateKey());
    check(back.toPubKeyDer(false, again, log) && again.equals(spki));
    if (!key.isPrivateKey()) return;
    DataBuffer pkcs8;
    check(key.toPrivKeyDer(false, pkcs8, log));
    check(back.loadAnyDer(pkcs8, log) && back.isPrivateKey());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DataBuffer der;
    der.borrowData(data, static_cast<uint32_t>(size));
    LogNull log;
    _svPublicKey key;
    if (key.loadAnyDer(der, log))
        roundTrip(key);
    else
        check(key.isEmpty());
    XString password("fuzz");
    if (key.loadAnyDerPw(der, password, log))
        roundTrip(key);
    else
        check(key.isEmpty());
    return 0;
}
