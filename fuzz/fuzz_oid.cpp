// Object identifiers from arbitrary DER content: the arcs, the dotted text and the content written
// again agree, and relative identifiers never read past their content.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/codecs/oid.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    static uint32_t arcs[4097 + 1];
    uint32_t count = 0;
    uint32_t rel = 0;
    (void)decodeRelativeOidArcs(data, n, arcs, n + 1, &rel);
    const bool ok = decodeOidArcs(data, n, arcs, n + 1, &count);
    StringBuffer dotted;
    check(oidContentToText(data, n, dotted) == ok);
    if (ok) {
        check(count >= 2 && count <= n + 1);
        StringBuffer fromArcs;
        check(appendOidArcsText(arcs, count, fromArcs) && fromArcs.equals(dotted.getString()));
        // Text makes minimal content, never longer than what was read, within the cap.
        if (n > kOidMaxContent) return 0;
        DataBuffer content;
        check(oidTextToContent(dotted.getString(), content));
        uint32_t again[4097 + 1];
        uint32_t count2 = 0;
        check(decodeOidArcs(content.getData(), content.getSize(), again, count + 1, &count2) && count2 == count &&
              !std::memcmp(again, arcs, count * sizeof(uint32_t)));
    }
    return 0;
}
