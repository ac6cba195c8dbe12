// The inflater on arbitrary input: the first byte picks raw, zlib or Deflate64 and the piece size,
// the rest is the stream. Decoding in pieces must give the same outcome and output as one call.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdk/codecs/inflate.h"

namespace {

struct Outcome {
    sarvik::InflateState::StepResult last = sarvik::InflateState::kNeedInput;
    std::vector<uint8_t> out;
};

Outcome decode(const uint8_t *data, size_t size, uint8_t mode, size_t piece) {
    sarvik::InflateState st;
    st.setZlibFormat(mode % 3 == 1);
    st.setDeflate64(mode % 3 == 2);
    Outcome o;
    for (size_t off = 0; off < size || off == 0; off += piece) {
        const uint8_t *in = data + off;
        const uint8_t *end = data + (size - off < piece ? size : off + piece);
        do {
            o.last = st.decodeSome(in, end);
            uint32_t n = 0;
            const uint8_t *p = st.pendingOutput(&n);
            o.out.insert(o.out.end(), p, p + n);
            st.outputTaken();
            // Bombs are not what this target looks for.
            if (o.out.size() > (8u << 20)) return o;
        } while (o.last == sarvik::InflateState::kWindowFull);
        if (o.last != sarvik::InflateState::kNeedInput) break;
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const Outcome whole = decode(data + 1, size - 1, mode, size);
    const Outcome pieces = decode(data + 1, size - 1, mode, 1 + (mode >> 2) % 17);
    if (whole.out.size() <= (8u << 20) && (whole.last != pieces.last || whole.out != pieces.out)) __builtin_trap();
    return 0;
}
