// DSA/ECDSA signature splitting on arbitrary input; the first byte chooses the split flag and the
// length of r. A signature taken as DER is exactly the DER of its two values.
#include <cstddef>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/ecckey.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 2048) return 0;
    const bool split = data[0] & 0x80;
    const uint32_t rLen = data[0] & 0x7F;
    const uint8_t *sig = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    LogNull log;
    mp_int r, s;
    if (!unpackDsaSig(sig, n, split, rLen, r, s, log)) return 0;
    if (split && rLen > 0 && n != 2 * rLen) __builtin_trap();
    DataBuffer wrapped;
    if (sig[0] == 0x30 && !(split && rLen > 0) && eccWrapSigAsn_forTls(sig, n, wrapped, log) && n != 48 && n != 64 &&
        n != 96 && n != 128 && n != 132 && !wrapped.equalsBytes(sig, n))
        __builtin_trap();
    return 0;
}
