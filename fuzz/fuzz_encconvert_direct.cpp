// The direct route between the single-byte code pages and UTF-8 against the UTF-16 pivot, on
// arbitrary bytes in both directions with every error action: output, verdict and error flag
// must be the same.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/codecs/codepage_blobs.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

using namespace sarvik;

namespace {

struct Outcome {
    DataBuffer out;
    bool ok = false;
    bool hadErrors = false;
};

void run(int from, int to, int action, const uint8_t *p, uint32_t n, bool pivotOnly, Outcome &r) {
    EncodingConvert conv;
    conv.setErrorAction(action);
    conv.setSubstitution(reinterpret_cast<const uint8_t *>("[?]"), 3);
    conv.setFallbackCodePage(action == 6 ? 437 : 0);
    conv.setPivotOnlyForTests(pivotOnly);
    LogNull log;
    r.ok = conv.EncConvert(from, to, p, n, r.out, log);
    r.hadErrors = conv.hadErrors();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int page = kSingleByteBlobs[data[0] % kSingleByteBlobCount].codePage;
    const int actions[] = {0, 1, 2, 6, 7, 8};
    const int action = actions[(data[1] & 0x7F) % 6];
    const bool toUtf8 = data[1] & 0x80;
    const int from = toUtf8 ? page : 65001, to = toUtf8 ? 65001 : page;
    Outcome direct, pivot;
    run(from, to, action, data + 2, static_cast<uint32_t>(size - 2), false, direct);
    run(from, to, action, data + 2, static_cast<uint32_t>(size - 2), true, pivot);
    check(direct.ok == pivot.ok && direct.hadErrors == pivot.hadErrors && direct.out.equals(pivot.out));
    return 0;
}
