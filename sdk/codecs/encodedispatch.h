// The dispatch from an encoding id (encodingids.h) or name to the transfer-encoding codecs, and
// _clsEncode, the encoding settings that public objects carry (current encoding, Unicode-escape
// style, uuencode mode and file name, the charset of Q and B words).
#pragma once

#include <cstdint>

#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

class DataBuffer;
class LogBase;

// What some encodings take besides the bytes.
struct EncodeSettings {
    const char *uuMode = "644";
    const char *uuFileName = "file.dat";
    const char *wordCharset = "utf-8"; // Q and B words (Q words also encode ',')
    int32_t qpLineLength = 76;
};

// Appends the bytes encoded by id; false for an id without an encoder (0, 5, 9, 27, 28 and above)
// and when the codec fails.
bool encodeBytesById(int id, const void *bytes, uint32_t length, const EncodeSettings &settings, StringBuffer &out,
                     LogBase &log);

// Appends the bytes encoded by name ("base64", "hex", "qp-100", "fingerprint", "url", "Q"...). An
// unknown name empties out (keeping its memory) and gives false.
bool encodeBytesByName(const char *name, const void *bytes, uint32_t length, StringBuffer &out);

// Decodes the text by id into out (emptied first unless append); false for an id without a
// decoder. The text may be trimmed in place (ids 1, 24, 3, 25, 7, 17) or replaced by its unescaped
// form (22).
bool decodeByEncodingId(int id, StringBuffer &text, DataBuffer &out, bool append, LogBase &log);

class _clsEncode {
public:
    _clsEncode();
    virtual ~_clsEncode();
    _clsEncode(const _clsEncode &) = delete;
    _clsEncode &operator=(const _clsEncode &) = delete;

    int getEncodingId() const { return m_encodingId; }
    void setEncodingId(int id) { m_encodingId = id; }
    int getEscapeStyle() const { return m_escapeStyle; }
    bool getEscapeUpper() const { return m_escapeUpper; }
    const StringBuffer &getUuMode() const { return m_uuMode; }
    XString &uuFileName() { return m_uuFileName; }
    XString &charsetLabel() { return m_charsetLabel; }

    // A known encoding name sets the id, the escape style and the upper flag; an unknown one
    // changes nothing.
    void setEncodingByName(XString &name);
    // Bytes to text in the current encoding; out is emptied first unless append.
    bool encodeBinary(const DataBuffer &bytes, XString &out, bool append, LogBase &log);
    // Text to bytes in the current encoding; out is emptied first unless append.
    bool decodeBinary(XString &text, DataBuffer &out, bool append, LogBase &log);
    // The text in the named charset (no byte-order mark), then encodeBinary. The two Unicode-escape
    // encodings work on the text itself.
    bool encodeString(XString &text, XString &charset, bool append, XString &out, LogBase &log);

private:
    bool escapeUnicode(XString &text, bool append, XString &out);

    int32_t m_encodingId;
    uint8_t m_escapeStyle;
    bool m_escapeUpper;
    StringBuffer m_uuMode;
    XString m_uuFileName;
    XString m_charsetLabel;
};

} // namespace sarvik
