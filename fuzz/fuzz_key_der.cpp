// Key DER on arbitrary input: the RSA loader (PKCS#1, PKCS#8, SubjectPublicKeyInfo) and the DSA one
// (six INTEGERs, PKCS#8, SubjectPublicKeyInfo). A key that loads is sane, and its own DER forms load
// back to the same numbers.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/rsakey.h"

using namespace sarvik;

namespace {

void rsaRoundTrip(const DataBuffer &der) {
    LogNull log;
    rsa_key key;
    if (!key.loadRsaDer(der, log)) {
        check(mp_int::isZero(&key.n));
        return;
    }
    check(key.isSane(log));
    DataBuffer out;
    check(key.isPrivate() ? key.toRsaPkcs8PrivateKeyDer(out, log) : key.toRsaPkcs8PublicKeyDer(out, log));
    rsa_key back;
    check(back.loadRsaDer(out, log));
    check(mp_int::compare(&back.n, &key.n) == 0 && mp_int::compare(&back.e, &key.e) == 0);
    check(back.isPrivate() == key.isPrivate());
}

void dsaRoundTrip(const DataBuffer &der) {
    LogNull log;
    dsa_key key;
    if (!key.loadDsaDer(der, log)) return;
    check(key.isSane(log));
    DataBuffer out;
    check(key.isPrivate() ? key.toDsaPkcs1PrivateKeyDer(out, log) : key.toDsaPkcs8PublicKeyDer(out, log));
    dsa_key back;
    check(back.loadDsaDer(out, log));
    check(mp_int::compare(&back.y, &key.y) == 0 && mp_int::compare(&back.p, &key.p) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DataBuffer der;
    der.borrowData(data, static_cast<uint32_t>(size));
    rsaRoundTrip(der);
    dsaRoundTrip(der);
    return 0;
}
