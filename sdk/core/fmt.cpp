/*
 * Turns pointers to values into text by a printf-like format, and reads text back into values by a
 * scanf-like one. Both directions parse the width and letter after a '%' in the same way, then
 * hand the rest to a worker for that letter. The format cursor moves past a conversion only when
 * it succeeds, and the two main loops depend on this: output goes on to copy the unread letters as
 * text, input stops. The numbered wrappers at the end only pack their pointers into an array. No
 * state is kept between calls.
 */
#include "sdk/core/fmt.h"

#include <cstdint>
#include <cstring>

#include "sdk/core/cstrutil.h"
#include "sdk/core/numutil.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

// The longest plain number, -2147483648, takes 11 characters and its NUL; the rest is room for
// zero fill, up to 39 characters.
constexpr size_t kScratchSize = 40; // a rendered number, zero-filled, and its NUL

// The set is fixed and ignores the locale. Vertical tab and form feed are not in it, so scanWord
// takes them as part of a word.
bool isScanSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Arguments are read and stored by copy, so a caller's odd alignment cannot fault.
template <typename T> T loadArg(const void *arg) {
    T v;
    std::memcpy(&v, arg, sizeof v);
    return v;
}

template <typename T> void storeArg(void *target, T v) {
    std::memcpy(target, &v, sizeof v);
}

// Width digits right after the '%': the width (0 when absent) and where the letter is.
const char *readWidth(const char *f, bool *present, unsigned *width) {
    *present = isAsciiDigit(*f);
    *width = 0;
    // A width of 0 therefore has two sources, no digits or a written "0"; *present tells them
    // apart.
    if (!*present) return f;
    unsigned used = 0;
    *width = parseUnsignedDec(f, &used);
    return f + used;
}

// Renders a number conversion into scratch; false for a letter that is not a number.
bool renderNumber(char letter, const void *arg, char *scratch) {
    // Each letter reads exactly the size of its type, so the caller's variable must be at least
    // that large: 'd' on a 16-bit variable would read two bytes past it.
    switch (letter) {
    case 'd':
        intToDecimalStr(loadArg<int32_t>(arg), scratch);
        return true;
    case 'u':
        uintToDecimalStr(loadArg<uint32_t>(arg), scratch);
        return true;
    case 'b':
        uintToDecimalStr(loadArg<uint8_t>(arg), scratch);
        return true;
    case 'w':
        uintToDecimalStr(loadArg<uint16_t>(arg), scratch);
        return true;
    case 'x':
        hexMinLower(loadArg<uint32_t>(arg), scratch);
        return true;
    case 'X':
        hexMinUpper(loadArg<uint32_t>(arg), scratch);
        return true;
    default:
        return false;
    }
}

// Left-fills with '0' to the width, which the scratch text bounds.
void zeroFill(char *scratch, unsigned width) {
    size_t len = std::strlen(scratch);
    // One byte of scratch is held back for the NUL, so a width of 100 fills to 39 characters.
    size_t target = width < kScratchSize - 1 ? width : kScratchSize - 1;
    if (len >= target) return;
    // The regions may overlap, hence memmove, and len + 1 carries the NUL along. For "42" and
    // width 5 the text moves up by 3 and three zeros go in front: "00042".
    std::memmove(scratch + (target - len), scratch, len + 1);
    std::memset(scratch, '0', target - len);
}

// Looks for one digit of the base among the bytes a parser consumed; for base 8 that means '0' to
// '7'.
bool containsDigit(const char *s, size_t n, int base) {
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        bool digit = base == 16 ? (isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                                : (c >= '0' && c < '0' + base);
        if (digit) return true;
    }
    return false;
}

// A number conversion: stores the value and tells whether a number was really read. Skipped
// blanks, a lone sign or a width of non-digits do not make a number.
bool scanNumber(const char *in, char letter, bool hasWidth, unsigned width, void *target, unsigned *consumed) {
    *consumed = 0;
    int base = 10;
    switch (letter) {
    case 'u':
    case 'b': {
        uint32_t v = hasWidth ? parseUnsignedDecN(in, width, consumed) : parseUnsignedDec(in, consumed);
        if (letter == 'b')
            storeArg(target, static_cast<uint8_t>(v));
        else
            storeArg(target, v);
        break;
    }
    case 'd':
        storeArg<int32_t>(target, hasWidth ? parseSignedDecN(in, width, consumed) : parseSignedDec(in, consumed));
        break;
    case 'x':
    case 'X':
        base = 16;
        storeArg<int32_t>(target, hasWidth ? parseHexN(in, width, consumed) : parseHexCounted(in, consumed));
        break;
    case 'o':
        // Octal has no form with a width, so "%3o" fails before anything is stored.
        if (hasWidth) return false;
        base = 8;
        storeArg<int32_t>(target, parseOctalCounted(in, consumed));
        break;
    default:
        return false;
    }
    // The value has already been stored by now, so a false result can still leave the target
    // changed.
    return *consumed != 0 && containsDigit(in, *consumed, base);
}

// A word up to white space, or exactly `width` characters (fewer at the end of the input).
bool scanWord(const char *in, bool hasWidth, unsigned width, StringBuffer *out, unsigned *consumed) {
    // Leading blanks are not skipped here. Without a width, input " ab" gives n = 0 and fails, so
    // a format needs white space before its %s; with a width, blanks count as ordinary characters.
    size_t n = 0;
    if (hasWidth) {
        while (n < width && in[n])
            ++n;
    } else {
        while (in[n] && !isScanSpace(in[n]))
            ++n;
    }
    // The buffer is emptied before the outcome is known, so a failed word loses its old content.
    out->clear();
    if (n == 0 || !out->appendN(in, n)) return false;
    *consumed = static_cast<unsigned>(n);
    return true;
}

} // namespace

unsigned formatConversion(char *dst, size_t space, const char **fmtCursor, const void *arg) {
    // Returning with the cursor unmoved makes a null argument look like an unknown letter to
    // formatWithArgPtrs, which then copies the letters as text.
    if (!dst || space == 0 || !fmtCursor || !*fmtCursor || !arg) return 0;
    bool hasWidth;
    unsigned width;
    const char *letter = readWidth(*fmtCursor, &hasWidth, &width);
    char scratch[kScratchSize];
    const char *text = scratch;
    if (*letter == 's') {
        text = static_cast<const char *>(arg);
    } else if (renderNumber(*letter, arg, scratch)) {
        // Only a width written with a leading '0' pads. "%5d" of 42 gives "42", and "%05d" gives
        // "00042".
        if (hasWidth && **fmtCursor == '0') zeroFill(scratch, width);
    } else {
        return 0; // not a conversion: the caller copies the width and letter as text
    }
    size_t len = std::strlen(text);
    // Both limits apply and the smaller wins. With space 4 and "%2u" of 12345, the space cuts the
    // text to 3 characters and the width then to 2. A width of 0 sets no limit.
    if (len > space - 1) len = space - 1;
    if (width != 0 && width < len) len = width;
    std::memcpy(dst, text, len);
    dst[len] = 0;
    *fmtCursor = letter + 1;
    return static_cast<unsigned>(len);
}

void formatWithArgPtrs(char *dst, size_t size, const char *fmt, unsigned argCount, const void *const *argPtrs) {
    if (!dst || !argPtrs || size == 0 || !fmt || argCount == 0) return;
    size_t pos = 0, space = size, nextArg = 0;
    const char *f = fmt;
    while (*f) {
        // Only a plain character can use up the last byte, since a conversion keeps one for its
        // NUL. With size 4 and "abcdef", 'd' lands in dst[3] and is replaced by the NUL here,
        // leaving "abc".
        if (space == 0) {
            dst[size - 1] = 0;
            return;
        }
        if (*f != '%') {
            dst[pos++] = *f++;
            --space;
            continue;
        }
        if (!*++f) break; // a lone trailing '%' writes nothing
        const void *arg = nextArg < argCount ? argPtrs[nextArg] : nullptr;
        // A pointer is used up even when the letter turns out to be unknown, so later conversions
        // keep their place in the array.
        ++nextArg;
        unsigned n = formatConversion(dst + pos, space, &f, arg);
        pos += n;
        space -= n;
    }
    // When the format ends just as the buffer fills, pos equals size and the last character gives
    // way to the NUL: size 3 and "abc" leave "ab".
    dst[pos < size ? pos : size - 1] = 0;
}

bool scanConversion(const char **inputCursor, const char **fmtCursor, void *target) {
    if (!inputCursor || !*inputCursor || !fmtCursor || !*fmtCursor || !target) return false;
    const char *in = *inputCursor;
    bool hasWidth;
    unsigned width;
    const char *letter = readWidth(*fmtCursor, &hasWidth, &width);
    unsigned consumed = 0;
    // The letter alone decides how the target is treated. For 's' it must point to a live
    // StringBuffer, and nothing here can check that.
    bool ok = *letter == 's' ? scanWord(in, hasWidth, width, static_cast<StringBuffer *>(target), &consumed)
                             : scanNumber(in, *letter, hasWidth, width, target, &consumed);
    if (!ok) return false;
    *inputCursor = in + consumed;
    *fmtCursor = letter + 1;
    return true;
}

int scanWithArgPtrs(const char *input, const char *fmt, unsigned argCount, void *const *argPtrs) {
    if (!input || !fmt || !argPtrs || argCount == 0 || !*fmt) return 0;
    const char *in = input, *f = fmt;
    unsigned stored = 0;
    // The loop ends as soon as the last target is stored, so format text after the last conversion
    // is not compared with the input.
    while (*f && *in && stored < argCount) {
        if (isScanSpace(*f)) {
            while (isScanSpace(*in))
                ++in;
            ++f;
        } else if (*f == '%') {
            ++f;
            // A failed conversion ends the scan but keeps the earlier results. For "10:20", the
            // format "%u:%u" returns 2, while "%u-%u" stops at the ':' and returns 1.
            if (!*f || !scanConversion(&in, &f, argPtrs[stored])) break;
            ++stored;
        } else {
            if (*in != *f) break;
            ++in;
            ++f;
        }
    }
    return static_cast<int>(stored);
}

// The fixed count passed on is what keeps a format with too many conversions from reading beyond
// the array.
void fmtPrint1(char *dst, size_t size, const char *fmt, const void *p1) {
    const void *args[] = {p1};
    formatWithArgPtrs(dst, size, fmt, 1, args);
}

void fmtPrint2(char *dst, size_t size, const char *fmt, const void *p1, const void *p2) {
    const void *args[] = {p1, p2};
    formatWithArgPtrs(dst, size, fmt, 2, args);
}

void fmtPrint3(char *dst, size_t size, const char *fmt, const void *p1, const void *p2, const void *p3) {
    const void *args[] = {p1, p2, p3};
    formatWithArgPtrs(dst, size, fmt, 3, args);
}

void fmtPrint4(char *dst, size_t size, const char *fmt, const void *p1, const void *p2, const void *p3,
               const void *p4) {
    const void *args[] = {p1, p2, p3, p4};
    formatWithArgPtrs(dst, size, fmt, 4, args);
}

void fmtPrint5(char *dst, size_t size, const char *fmt, const void *p1, const void *p2, const void *p3, const void *p4,
               const void *p5) {
    const void *args[] = {p1, p2, p3, p4, p5};
    formatWithArgPtrs(dst, size, fmt, 5, args);
}

void fmtPrint6(char *dst, size_t size, const char *fmt, const void *p1, const void *p2, const void *p3, const void *p4,
               const void *p5, const void *p6) {
    const void *args[] = {p1, p2, p3, p4, p5, p6};
    formatWithArgPtrs(dst, size, fmt, 6, args);
}

// Compare the result with the number of targets: a smaller one means that the later targets did
// not get a valid value.
int fmtScan1(const char *input, const char *fmt, void *p1) {
    void *args[] = {p1};
    return scanWithArgPtrs(input, fmt, 1, args);
}

int fmtScan2(const char *input, const char *fmt, void *p1, void *p2) {
    void *args[] = {p1, p2};
    return scanWithArgPtrs(input, fmt, 2, args);
}

int fmtScan3(const char *input, const char *fmt, void *p1, void *p2, void *p3) {
    void *args[] = {p1, p2, p3};
    return scanWithArgPtrs(input, fmt, 3, args);
}

int fmtScan4(const char *input, const char *fmt, void *p1, void *p2, void *p3, void *p4) {
    void *args[] = {p1, p2, p3, p4};
    return scanWithArgPtrs(input, fmt, 4, args);
}

} // namespace sarvik
