// ContentCoding: the settings of one encoding job (line length and the flags of the mail
// encodings), made on the stack for one piece of work. It owns nothing.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;
class _svIoParams;
class _svOutput;

class ContentCoding {
public:
    static constexpr int32_t kDefaultLineLength = 76;

    ContentCoding() = default;
    virtual ~ContentCoding() = default;

    int32_t getLineLength() const { return m_lineLength; }
    void setLineLength(int32_t n) { m_lineLength = n > 10 ? n : 10; }
    bool getQEncodeComma() const { return m_qEncodeComma; }
    void setQEncodeComma(bool on) { m_qEncodeComma = on; }
    bool getQpEntityForm() const { return m_qpEntityForm; }
    void setQpEntityForm(bool on) { m_qpEntityForm = on; }

    // ---- Base64 lines (base64.cpp) ----
    // Standard Base64 broken into lines of the line length raised to a multiple of 4, each ended by
    // CR LF; the text always ends with exactly one CR LF. Nothing for empty input.
    bool encodeBase64Lines(const void *bytes, uint32_t count, StringBuffer &out) const;
    // The same with "&#xD;" CR LF between lines (for text inside XML) and a plain CR LF at the end.
    bool encodeBase64CrEntityLines(const void *bytes, uint32_t count, StringBuffer &out) const;
    // ---- end of Base64 lines ----

    // ---- Base64 lines to an output (contentcoding_output.cpp) ----
    // The text of encodeBase64Lines written to the output in pieces of whole lines, each written
    // once more than 255 characters are waiting; false when a write fails.
    bool encodeBase64LinesToOutput(const void *bytes, uint32_t count, _svOutput &out, _svIoParams &io,
                                   LogBase &log) const;
    // ---- end of Base64 lines to an output ----

    // ---- Quoted-printable (quotedprintable.cpp) and MIME header words (mimewords.cpp) ----
    // RFC 2045 quoted-printable: no line longer than the line length, its soft-break '=' included;
    // a '.' or "From " at the start of a line is encoded; CR LF pairs stay line breaks, every other
    // CR or LF is encoded. Null or empty input appends nothing; false only when memory runs out.
    bool encodeQuotedPrintable(const void *bytes, uint32_t count, StringBuffer &out) const;
    // Appends the decoded bytes; the text ends after count bytes or at a NUL. Lines are taken
    // without their trailing blanks and end in CR LF unless they end in a soft break; what cannot
    // be decoded is kept as it is. False for a null text, a count of 0 or a text that starts with NUL.
    bool decodeQuotedPrintable(const char *text, uint32_t count, DataBuffer &out) const;
    // The same text written to the output in chunks of up to 2,000 bytes; false at the first write
    // that fails, after which nothing more is written.
    bool encodeQuotedPrintableToOutput(const void *bytes, uint32_t count, _svOutput &out, _svIoParams &io,
                                       LogBase &log) const;

    // One RFC 2047 word, "=?charset?Q?...?=" / "=?charset?B?...?=", however long the input. A null or
    // empty charset is "utf-8" for Q; for B a null charset appends nothing. A charset that is not a
    // token (a control character, a space or '?' in it) is refused: false, nothing appended.
    bool encodeQWord(const void *bytes, uint32_t count, const char *charset, StringBuffer &out) const;
    bool encodeBWord(const void *bytes, uint32_t count, const char *charset, StringBuffer &out) const;
    // A header value as encoded words of at most 50 UTF-16 units (Q) or 72 characters (B) each,
    // joined by CR LF and a space when fold is set and the value is longer than 60 bytes. Without a
    // code page or charset, 65001 and "utf-8". The B form leaves printable ASCII values (and
    // ISO-2022-JP values without escapes) unencoded. Text the code page cannot carry goes out as one
    // word of the bytes as they are.
    bool encodeQWordFolded(const void *bytes, uint32_t count, bool fold, int codePage, const char *charset,
                           StringBuffer &out) const;
    bool encodeBWordFolded(const void *bytes, uint32_t count, bool fold, int codePage, const char *charset,
                           StringBuffer &out, LogBase &log) const;
    // ---- end of quoted-printable and MIME words ----

private:
    int32_t m_lineLength = kDefaultLineLength;
    bool m_qEncodeComma = false;
    bool m_qpEntityForm = false;
};

} // namespace sarvik
