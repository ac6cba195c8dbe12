/*
 * Carries text between the program's UTF-8 and the forms the SDK and the console take. toAnsi and
 * toWide give an empty string when the conversion fails; asciiFromWide reports its failure
 * instead. print is toAnsi followed by printAnsi.
 */
#include "dispatcher/text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/os/console.h"
#include "sdk/api/svstring.h"

namespace quorvel {

std::string format(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf only measures and uses up args, so the second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out;
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        vsnprintf(buf.data(), buf.size(), fmt, again);
        out.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

std::string toAnsi(const std::string &utf8) {
    sarvik::SvString s;
    const char *ansi = s.setStringUtf8(utf8.c_str()) ? s.getAnsi() : nullptr;
    return ansi ? ansi : std::string();
}

std::u16string toWide(const std::string &utf8) {
    sarvik::SvString s;
    const char16_t *wide = s.setStringUtf8(utf8.c_str()) ? s.getUnicode() : nullptr;
    return wide ? wide : std::u16string();
}

bool asciiFromWide(const char16_t *wide, std::string &out) {
    out.clear();
    // A unit above 0x7F ends the loop with the earlier characters still in out, so out counts only
    // on true.
    for (const char16_t *p = wide; p && *p; ++p) {
        if (*p > 0x7F) return false;
        out += static_cast<char>(*p);
    }
    return wide != nullptr;
}

void printAnsi(const std::string &ansi) {
    platform::consoleWriteAnsi(ansi.c_str());
}

void print(const std::string &utf8) {
    printAnsi(toAnsi(utf8));
}

} // namespace quorvel
