// One header field of a MIME entity or an HTTP message (RFC 5322 section 2.2, RFC 2047, RFC 2231):
// its name, its value in UTF-8 and the switches that say how the value is written (folded, as
// encoded words, as a parameter list or an address list), and MimeControl, the two mode flags of
// the header block it belongs to.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;
class _svCharset;
class _svContentType;
class TreeNode;

class MimeControl {
public:
    MimeControl() = default;
    ~MimeControl() = default;
    MimeControl(const MimeControl &) = delete;
    MimeControl &operator=(const MimeControl &) = delete;

    bool m_httpHeader = false;  // neither folded nor encoded; parameter values keep their quoting
    bool m_emailHeader = false; // address fields written address by address
    _svCharset *m_charset = nullptr;
    _svContentType *m_contentType = nullptr;
};

// A field name is refused when, once trimmed, it is empty or holds a ':' or a control byte.
bool isValidHeaderName(const char *name);

class MimeField : public SarvikObject {
public:
    static constexpr uint32_t kValidity = 0x34ab8702;
    enum ValueKind : uint8_t { kText = 1, kAttributes = 2, kAddresses = 3 };

    MimeField();
    ~MimeField() override;
    MimeField(const MimeField &) = delete;
    MimeField &operator=(const MimeField &) = delete;

    static MimeField *createNewObject();
    bool isValid() const { return m_validity == kValidity; }
    MimeField *mfClone() const;

    // Sets name (trimmed) and value, then decides the kind and the switches and cleans the value;
    // false when memory runs out.
    [[nodiscard]] bool mfSetContents(const char *name, const char *value, const MimeControl &ctrl, LogBase &log);
    // The same from one header line "Name: value"; false, name and value emptied, without a ':'.
    bool mfSetContentsSb(const StringBuffer &line, const MimeControl &ctrl, LogBase &log);
    bool mfNameEquals(const char *name) const;

    // Replaces out by "Name: value" as written in the code page (no line end); false when memory runs
    // out.
    [[nodiscard]] bool emitMfEncoded(StringBuffer &out, int codePage, const MimeControl &ctrl, LogBase &log);
    // Appends the value as written in the code page; false when memory runs out.
    [[nodiscard]] bool emitMfEncodedValue(StringBuffer &out, int codePage, const MimeControl &ctrl, LogBase &log);
    // Appends the field's element (its lower-cased name): addresses as address elements, content
    // fields with their parameters as attributes, any other value as written for the code page.
    bool mimeFieldToXml(TreeNode &parent, int codePage, const MimeControl &ctrl, LogBase &log);
    uint32_t mfSizeEstimate() const { return m_mfName.getSize() + m_value.getSize() + 4; }
    void mfLogValue(LogBase &log) const;
    void mfLogNameValue(LogBase &log) const;

    bool m_allowFolding;
    bool m_allowEncoding;
    uint8_t m_valueKind;
    StringBuffer m_mfName;
    StringBuffer m_value;

private:
    [[nodiscard]] bool setMfPostProcess(const MimeControl &ctrl, LogBase &log);
    [[nodiscard]] bool combineStarQB(const char *param, LogBase &log);
    bool mfNeedsEncoding(const uint8_t *data, uint32_t n, int codePage, LogBase &log) const;
    [[nodiscard]] bool emitMfData(StringBuffer &out, bool q, const uint8_t *data, uint32_t n, int codePage,
                                  const MimeControl &ctrl, LogBase &log);
    [[nodiscard]] bool emitMfText(StringBuffer &out, bool q, const uint8_t *data, uint32_t n, int codePage,
                                  LogBase &log);
    [[nodiscard]] bool appendWithFolding(StringBuffer &out, const uint8_t *data, uint32_t n, int codePage,
                                         LogBase &log);
    // Folds into out (null: only measures, never fails); maxColumn is the widest line.
    [[nodiscard]] bool foldPass(const uint8_t *data, uint32_t n, uint32_t column, StringBuffer *out,
                                uint32_t &maxColumn) const;
    [[nodiscard]] bool emitMfAttributes(StringBuffer &out, bool q, const uint8_t *data, uint32_t n, int codePage,
                                        const MimeControl &ctrl, LogBase &log);
    [[nodiscard]] bool emitMfAddressList(StringBuffer &out, bool q, int codePage, LogBase &log);

    uint32_t m_validity;
};

} // namespace sarvik
