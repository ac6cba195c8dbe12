// The bridge between the fixed 256-bit numbers of secp256k1 and mp_int, kept apart from the
// constant-time code so that code stands alone.
#include "sdk/core/bytearray.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/secp256k1.h"

namespace sarvik {

bool k256FromMpInt(const mp_int &v, K256Num &out) {
    const int n = mp_int::byteCount(&v);
    if (v.sign || n > 32) return false;
    uint8_t bytes[32] = {0};
    mp_int::toBigEndian(&v, bytes + (32 - n));
    out = k256FromBytes(bytes);
    secureWipe(bytes, sizeof(bytes));
    return true;
}

bool k256ToMpInt(const K256Num &a, mp_int &out) {
    uint8_t bytes[32];
    k256ToBytes(a, bytes);
    const bool ok = mp_int::loadBigEndian(&out, bytes, sizeof(bytes));
    secureWipe(bytes, sizeof(bytes));
    return ok;
}

} // namespace sarvik
