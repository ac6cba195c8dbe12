// The SDK's scanner and the text cursor over arbitrary text: no read past the text, no hang, and
// the results stay inside what the input allows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/core/fmt.h"
#include "sdk/core/parseengine.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

namespace {

// Splits the input at the first NUL into a format and a text, both NUL-free.
void splitInput(const uint8_t *data, size_t size, std::string &fmt, std::string &text) {
    const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    size_t fmtLen = nul ? static_cast<size_t>(nul - data) : size / 2;
    fmt.assign(reinterpret_cast<const char *>(data), fmtLen);
    text.clear();
    for (size_t i = fmtLen + (nul ? 1 : 0); i < size; ++i) {
        if (data[i]) text += static_cast<char>(data[i]);
    }
}

// Every conversion gets a target big enough for any letter (a StringBuffer for 's' is the only
// pointer of another type, so the format's 's' conversions are given StringBuffers).
void fuzzScan(const std::string &fmt, const std::string &text) {
    StringBuffer words[4];
    int32_t numbers[4] = {0, 0, 0, 0};
    void *args[4];
    unsigned n = 0;
    for (size_t i = 0; i + 1 < fmt.size() && n < 4; ++i) {
        if (fmt[i] != '%') continue;
        size_t j = i + 1;
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9')
            ++j;
        args[n] = (j < fmt.size() && fmt[j] == 's') ? static_cast<void *>(&words[n]) : &numbers[n];
        ++n;
        i = j;
    }
    if (n == 0) return;
    int stored = scanWithArgPtrs(text.c_str(), fmt.c_str(), n, args);
    if (stored < 0 || static_cast<unsigned>(stored) > n) std::abort();
    for (const auto &w : words) {
        if (w.getSize() > text.size()) std::abort();
    }
}

// Every output argument points at one text that is also wide enough for any number letter.
void fuzzFormat(const std::string &fmt, const std::string &text) {
    char arg[12] = "-2147483648";
    if (!text.empty()) arg[0] = text[0];
    const void *args[3] = {arg, arg, arg};
    char buf[48];
    std::memset(buf, 0x7F, sizeof buf);
    size_t size = 1 + text.size() % 32;
    formatWithArgPtrs(buf, size, fmt.c_str(), 3, args);
    if (std::memchr(buf, 0, size) == nullptr) std::abort();
    for (size_t i = size; i < sizeof buf; ++i) {
        if (buf[i] != 0x7F) std::abort();
    }
}

// Opcodes from the format bytes drive the cursor. The cursor stays inside the text, and every
// capture appends exactly the bytes it moved the cursor over.
void fuzzParse(const std::string &ops, const std::string &text) {
    ParseEngine pe;
    if (!pe.setBytes(text.data(), text.size()) && !text.empty()) std::abort();
    StringBuffer out;
    for (size_t i = 0; i < ops.size(); ++i) {
        char a = ops[i], b = i + 1 < ops.size() ? ops[i + 1] : '>';
        const char *pattern = ops.c_str() + i + 1;
        uint32_t before = pe.getCursor();
        std::string textBefore(pe.getTextStart(), pe.getTextLength());
        out.clear();
        bool capture = true;
        switch (static_cast<uint8_t>(a) % 16) {
        case 3:
            pe.captureToAnyOf(pattern, out);
            break;
        case 4:
            pe.captureToAnyOfUnescaped(pattern, out);
            break;
        case 5:
            pe.captureToAnyOf7(pattern, out);
            break;
        case 6:
            pe.captureToAnyOf2(pattern, out);
            break;
        case 7:
            pe.captureToNextChar(b, out);
            break;
        case 8:
            pe.captureToCharOutsideQuotes(b, out);
            break;
        case 9:
            pe.captureBalanced('<', b, static_cast<uint8_t>(b) % 4, out);
            break;
        case 10:
            pe.captureThroughPatternNoCase(pattern, out);
            break;
        default:
            capture = false;
            break;
        }
        switch (static_cast<uint8_t>(a) % 16) {
        case 0:
            pe.nextChar();
            break;
        case 1:
            pe.skipChars(pattern);
            break;
        case 2:
            pe.skipAnyOf4(' ', '\t', b, '\n');
            break;
        case 11:
            pe.seekToNoCase(pattern);
            break;
        case 12:
            pe.seekPast(pattern);
            break;
        case 13:
            pe.seekCharUnless(b, '<');
            break;
        case 14:
            pe.removeCharFromCursor(b);
            break;
        case 15:
            pe.setCursor(static_cast<uint8_t>(b));
            break;
        default:
            break;
        }
        if (pe.getCursor() > pe.getTextLength() || pe.getTextLength() > text.size()) std::abort();
        if (capture && (pe.getCursor() != before + out.getSize() ||
                        textBefore.compare(before, out.getSize(), out.getString(), out.getSize()) != 0))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string fmt, text;
    splitInput(data, size, fmt, text);
    fuzzScan(fmt, text);
    fuzzFormat(fmt, text);
    fuzzParse(fmt, text);
    return 0;
}
