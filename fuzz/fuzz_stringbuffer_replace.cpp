// Search and replace in StringBuffer against a std::string model of the same operations.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/core/stringbuffer.h"

using sarvik::StringBuffer;

namespace {

// Replacing grows the text up to sixfold per step, and the model's own replace loop is quadratic:
// past this length the model, not the SDK, would be the slow part.
constexpr size_t kMaxModelLength = 1 << 14;

// Takes a NUL-free piece of the input, at most maxLen bytes.
std::string take(const uint8_t *&p, const uint8_t *end, size_t maxLen) {
    size_t n = p < end ? *p++ % (maxLen + 1) : 0;
    std::string s;
    while (n-- && p < end) {
        char c = static_cast<char>(*p++);
        s += c ? c : '0';
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *p = data, *end = data + size;
    std::string model = take(p, end, 255);
    StringBuffer sb(model.c_str());
    while (p < end && model.size() <= kMaxModelLength) {
        uint8_t op = *p++;
        std::string find = take(p, end, 4), repl = take(p, end, 6);
        if (find.empty()) continue;
        if (op & 1) {
            sb.replaceAllOccurrences(find.c_str(), repl.c_str());
            for (size_t pos = model.find(find); pos != std::string::npos; pos = model.find(find, pos + repl.size()))
                model.replace(pos, find.size(), repl);
        } else {
            sb.replaceFirstOccurrence(find.c_str(), repl.c_str(), false);
            size_t pos = model.find(find);
            if (pos != std::string::npos) model.replace(pos, find.size(), repl);
        }
        if (std::string(sb.getString(), sb.getSize()) != model) std::abort();
    }
    return 0;
}
