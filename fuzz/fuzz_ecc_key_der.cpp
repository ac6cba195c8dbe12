// ECC key DER on arbitrary input (SubjectPublicKeyInfo, SEC 1, PKCS#8, explicit parameters): a key
// that loads has its point on its curve and a private scalar in [1, n - 1], and it reads back from
// the forms it writes.
#include <cstddef>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/ecckey.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    DataBuffer der;
    if (!der.append(data, size)) return 0;
    LogNull log;
    _svEccKey key;
    if (!key.loadEccDer(der, log)) return 0;
    if (!eccValidatePoint(key.curve, key.point, log)) __builtin_trap();
    if (key.isPrivate() && !key.scalarInRange(key.k)) __builtin_trap();
    DataBuffer spki;
    _svEccKey back;
    if (!key.toPublicKeyDer(false, spki, log) || !back.loadEccDer(spki, log)) __builtin_trap();
    if (mp_int::compare(&back.point.x, &key.point.x) != 0 || mp_int::compare(&back.point.y, &key.point.y) != 0)
        __builtin_trap();
    return 0;
}
