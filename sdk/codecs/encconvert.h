// EncodingConvert: converts text from one code page to another and appends the result to a
// DataBuffer. UTF-16LE (1200) is the pivot: text between two code pages that are neither UTF-16
// nor UTF-8 goes through it. The engine handles the UTF forms, byte-order marks and the routing
// itself; code pages with mapping tables are converted by the table steps (encconvert_table.cpp).
// Callers build one on the stack for one or a few conversions.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class HashConvert;
class LogBase;
class StringBuffer;
class UnicodeLookup;

// Code pages the engine treats by number rather than through a table.
constexpr int kCodePageUtf16LE = 1200;
constexpr int kCodePageUtf16BE = 1201;
constexpr int kCodePageUtf32LE = 12000;
constexpr int kCodePageUtf32BE = 12001;
constexpr int kCodePageUtf7 = 65000;
constexpr int kCodePageUtf8 = 65001;
constexpr int kCodePageUsAscii = 20127;
constexpr int kCodePageGsm7 = 55000;
constexpr int kCodePageMacArabic = 10004;

// The pages read through hashed double-byte tables (pairs of bytes before single bytes).
bool isDoubleByteCodePage(int codePage);

class EncodingConvert {
public:
    // What happens to input that cannot be converted. The handlers write into the output of the
    // step under way (the UTF-16 pivot in the first half of a pivot conversion).
    enum ErrorAction {
        kDrop = 0,
        kSubstitute = 1,  // the substitution bytes
        kHexEscape = 2,   // "&#x", the input bytes as upper-case hex, ";"
        kFallback = 6,    // converted again to the fallback code page
        kPassThrough = 7, // the input bytes unchanged
        kLatin1Unit = 8,  // a bad byte read as U+0000-U+00FF; everything else dropped
    };
    static constexpr uint32_t kMaxSubstLen = 100;

    EncodingConvert() = default;
    virtual ~EncodingConvert() = default;
    EncodingConvert(const EncodingConvert &) = delete;
    EncodingConvert &operator=(const EncodingConvert &) = delete;

    void setErrorAction(int action) { m_errorAction = action; }
    int getErrorAction() const { return m_errorAction; }
    void setFallbackCodePage(int codePage) { m_fallbackCodePage = codePage; }
    void setSubstitution(const uint8_t *bytes, uint32_t n); // at most kMaxSubstLen bytes are kept
    void setCombineSurrogates(bool on) { m_combineSurrogates = on; }
    // The text is a secret: the converter's own temporary buffers are wiped before they are freed.
    void setSecure(bool on) { m_secure = on; }
    // Some input could not be converted during the last conversion.
    bool hadErrors() const { return m_hadErrors; }
    // Test hook: every conversion between a single-byte page and UTF-8 takes the UTF-16 pivot, so
    // that tests can hold the direct route's results against it.
    void setPivotOnlyForTests(bool on) { m_pivotOnly = on; }

    // The main entry: converts n bytes from one code page to another (a target of 0 means the
    // source) and appends the result. True when everything converted; see encconvert.cpp for the
    // cases that lose input yet report true (m_hadErrors tells).
    bool EncConvert(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    bool ansiToCodePage(int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    bool codePageToAnsi(int fromCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    // From a named charset; a name that is not known is logged ("Unrecognized fromCharset") and
    // read as UTF-8. The caller's name is not changed.
    bool convertFromCharset(const StringBuffer &fromCharset, int toCodePage, const uint8_t *data, uint32_t n,
                            DataBuffer &out, LogBase &log);
    bool convertFromCharsetName(const char *fromCharset, int toCodePage, const uint8_t *data, uint32_t n,
                                DataBuffer &out, LogBase &log);
    // To a named charset; a name that is not known means UTF-8.
    bool convertToCharset(int fromCodePage, const StringBuffer &toCharset, const uint8_t *data, uint32_t n,
                          DataBuffer &out, LogBase &log);
    // The target's byte-order mark first (UTF-8, UTF-16LE and UTF-16BE have one), then the text; a
    // target of 0 means the source.
    bool convertWithPreamble(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out,
                             LogBase &log);
    bool convertToCharsetWithPreamble(int fromCodePage, const StringBuffer &toCharset, const uint8_t *data, uint32_t n,
                                      DataBuffer &out, LogBase &log);

    // The general conversion below EncConvert: byte-order marks, GSM, the us-ascii shortcut, the
    // UTF normalisation and the route through the pivot.
    bool convert_a(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    // UTF-16LE to UTF-8. False for an odd length (every whole unit is still converted) and, when
    // surrogates are combined, for a surrogate left unpaired (written as it stands, an error).
    bool convertFromUnicode(const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    // UTF-8 to UTF-16LE. Every sequence is checked; invalid input goes to the error action one
    // byte at a time. True unless out cannot grow.
    bool cv_utf8_to_utf16(const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);

    // The table steps. To-Unicode steps return true whatever the content (unmapped bytes go to
    // the error action); the from-Unicode step returns false when any unit was not converted. All
    // return false when out cannot grow.
    bool convertToUnicodeHC(int codePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    bool convertFromUnicodeHC(int codePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    bool convertToUnicodeByLookup(const UnicodeLookup &table, const uint8_t *data, uint32_t n, DataBuffer &out,
                                  LogBase &log);
    bool convertToUnicodeHCVar(const HashConvert *table, const uint8_t *data, uint32_t n, DataBuffer &out,
                               LogBase &log);
    bool fromUnicodeByHash(const HashConvert *table, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);

private:
    // The output is written through a buffer of this many bytes, and ASCII runs are copied at most
    // this long.
    static constexpr uint32_t kOutputChunk = 512;

    // What a nested conversion changes, put back when it returns.
    struct State {
        int errorAction, fromCodePage, toCodePage;
        bool writeMarkers, readMarkers, markersWritten, hadErrors;
    };
    State saveState() const;
    void restoreState(const State &s);

    // Error handlers: each sets m_hadErrors and writes what the error action says into out; false
    // when out cannot grow. The ones that consume input report the bytes taken in *consumed. A
    // nested conversion (the fallback, a unit converted back) is lossy by design: its own result
    // is not a failure of the handler.
    [[nodiscard]] bool onBadUtf16Unit(const uint8_t *unit, DataBuffer &out, LogBase &log);
    [[nodiscard]] bool onBadByte(uint8_t b, DataBuffer &out, LogBase &log);
    [[nodiscard]] bool onBadUtf8Sequence(const uint8_t *seq, uint32_t available, uint32_t *consumed, DataBuffer &out,
                                         LogBase &log);
    [[nodiscard]] bool onBadMultiByte(const uint8_t *bytes, uint32_t *consumed, DataBuffer &out, LogBase &log);
    // Actions 1, 2, 6 and 7 for n input bytes; action 6 converts them from fallbackFrom (0: not at all).
    [[nodiscard]] bool applyErrorAction(const uint8_t *bytes, uint32_t n, int fallbackFrom, DataBuffer &out,
                                        LogBase &log);
    // A unit the from-Unicode table step cannot convert (its error action is not 0).
    [[nodiscard]] bool onUnconvertibleUnit(const uint8_t *unit, DataBuffer &out, LogBase &log);
    [[nodiscard]] bool writeMarked(const uint8_t *bytes, uint32_t n, DataBuffer &out);
    [[nodiscard]] bool writeHexForm(const uint8_t *bytes, uint32_t n, DataBuffer &out);
    // The unit converted back to the pivot's source code page under error action 0.
    void convertUnitBack(const uint8_t *unit, DataBuffer &out, LogBase &log);
    // The number of bytes a pass-through marker at p carries (they follow its 3 header bytes); 0
    // when p holds no complete marker.
    static uint32_t markerAt(const uint8_t *p, uint32_t left);
    bool readingMarkers() const { return m_readMarkers && m_markersWritten; }
    // Appends the bytes of the marker at p (markerAt found it) and returns the bytes it takes; 0
    // when out cannot grow.
    [[nodiscard]] static uint32_t passMarker(const uint8_t *p, DataBuffer &out);

    bool fromUnicodeByTable(const HashConvert *table, bool asciiDigits, const uint8_t *data, uint32_t n,
                            DataBuffer &out, LogBase &log);
    bool toUtf32(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    bool toUtf16BE(int fromCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    bool convertGsm(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    bool route(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    bool viaPivot(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    // A single-byte page straight to or from UTF-8 (encconvert_direct.cpp): true when the text
    // converted cleanly that way; false, with out as it was, when it must take the pivot.
    bool directSingleByte(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out,
                          LogBase &log);
    bool fromIso2022(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    bool toIso2022(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    bool toUtf7(int fromCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    int codePageOfName(const StringBuffer &name, bool logUnknown, LogBase &log);

    bool m_combineSurrogates = true;
    int m_errorAction = kDrop;
    int m_fallbackCodePage = 0;
    uint32_t m_substLen = 0;
    uint8_t m_subst[kMaxSubstLen] = {};
    int m_fromCodePage = 0;
    int m_toCodePage = 0;
    bool m_writeMarkers = false;
    bool m_readMarkers = false;
    // The first half of a pivot wrote a marker: only then does the second half look for them, so a
    // text holding U+EFFD (whose bytes are the marker's) is not misread when no marker was written.
    bool m_markersWritten = false;
    bool m_hadErrors = false;
    bool m_secure = false;
    bool m_pivotOnly = false;
};

} // namespace sarvik
