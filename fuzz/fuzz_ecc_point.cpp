// X9.63 points on arbitrary input: whatever loads writes back as the uncompressed form of the same
// coordinates, and the check against a curve (picked by the first byte) never reads outside them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/ecccurve.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1024) return 0;
    LogNull log;
    _svEccPoint point;
    if (!point.loadEccPoint(data + 1, static_cast<uint32_t>(size - 1), log)) return 0;
    DataBuffer out;
    if (point.coordLen <= 256) {
        if (!point.exportEccPoint(static_cast<int>(point.coordLen), out, log)) __builtin_trap();
        // The last 2 L bytes of the input are the coordinates written back.
        if (std::memcmp(out.getData() + 1, data + size - 2 * point.coordLen, 2 * point.coordLen) != 0) __builtin_trap();
    }
    _svEccCurve curve;
    if (curve.loadCurveByOid(data[0] % 2 ? "1.2.840.10045.3.1.7" : "1.3.36.3.3.2.8.1.1.1", log) &&
        eccValidatePoint(curve, point, log) && point.coordLen != static_cast<uint32_t>(curve.size))
        __builtin_trap();
    return 0;
}
