// Header parameters (RFC 2045 section 5.1, RFC 2231): ParamString, which hides quoted parameter
// values behind numbered placeholders so that a value can be cut at ';' and '=' safely, and
// _svContentType, a Content-Type value in parsed form with its reader and writer.
#pragma once

#include <cstdint>

#include "sdk/core/extptrarray.h"
#include "sdk/core/keyedcollections.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;
class _svCharset;

class ParamString {
public:
    ParamString() { m_parts.setOwnsObjects(true); }
    virtual ~ParamString() = default;
    ParamString(const ParamString &) = delete;
    ParamString &operator=(const ParamString &) = delete;

    // Every double-quoted part of the text becomes "<[[" index "]]>" and its content (without the
    // quotes) is kept. A quote, CR or LF ends a part; with backslashEscapes, \" and \\ inside a part
    // stand for a quote and a backslash, and any other backslash pair is kept whole. Null, empty or text longer
    // than 100,000,000 bytes leaves both empty; so does running out of memory, which returns false.
    bool parse(const char *text, bool backslashEscapes);
    const char *getText() const { return m_text.getString(); }
    const StringBuffer &getTextSb() const { return m_text; }
    const char *getQuotedPart(int index) const; // null out of range
    int getNumQuotedParts() const { return m_parts.getSize(); }
    // The quoted part that a value of the form "<[[n]]>..." stands for; null for any other value.
    const char *partForPlaceholder(const char *value) const;

private:
    StringBuffer m_text;
    ExtPtrArraySb m_parts;
};

// The process-wide switch that keeps "format=flowed" out of every text/plain Content-Type.
void setNoFormatFlowed(bool on);
bool noFormatFlowed();

// Appends value between double quotes, with '"' and '\' escaped by a backslash and line breaks
// written as spaces.
bool appendQuotedParamValue(const char *value, StringBuffer &out);

class _svContentType {
public:
    _svContentType();
    virtual ~_svContentType() = default;
    _svContentType(const _svContentType &) = delete;
    _svContentType &operator=(const _svContentType &) = delete;

    void clear();
    [[nodiscard]] bool copyFrom(const _svContentType &other);
    // Reads a Content-Type value; the charset parameter goes to the caller's charset (cleared
    // first, like every field here). Null leaves everything cleared; so does running out of memory,
    // which returns false.
    bool loadFromHeaderValue(const char *value, _svCharset &charset, LogBase &log);
    // Replaces out by the value: media type, charset (us-ascii for text without one when usAsciiDefault;
    // with charsetOnlyWhereNeeded only for text, message and multipart/signed types), then the
    // known parameters in a fixed order and the others, quoted. False when memory runs out.
    bool writeHeaderValue(StringBuffer &out, const _svCharset &charset, bool usAsciiDefault,
                          bool charsetOnlyWhereNeeded, LogBase &log);

    StringBuffer m_mediaType;
    StringBuffer m_name;
    StringBuffer m_protocol;
    StringBuffer m_micalg;
    StringBuffer m_boundary;
    StringBuffer m_smimeType;
    StringBuffer m_type;
    StringBuffer m_reportType;
    bool m_formatFlowed;
    _svParamSet m_params;

private:
    [[nodiscard]] bool storeParam(const StringBuffer &name, const char *value, _svCharset &charset,
                                  StringBuffer &starName, bool &haveStarName);
};

} // namespace sarvik
