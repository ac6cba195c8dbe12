// ContentCoding: the settings of one encoding job (line length and the flags of the mail
// encodings), made on the stack for one piece of work. It owns nothing.
#pragma once

#include <cstdint>

namespace sarvik {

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

private:
    int32_t m_lineLength = kDefaultLineLength;
    bool m_qEncodeComma = false;
    bool m_qpEntityForm = false;
};

} // namespace sarvik
