// MimeHeader: the ordered header fields of a MIME entity (RFC 5322, RFC 2045) or of an HTTP/1.1
// request or response (RFC 9110), with the code page its values are written in. Look-ups ignore the
// case of names; the writers produce a MIME header block or an HTTP request header in a fixed field
// order; the reader parses raw header text, tolerating damaged line ends and undeclared charsets.
#pragma once

#include <cstdint>

#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/mimefield.h"

namespace sarvik {

class LogBase;
class TreeNode;

// The fields a multipart/form-data part header leaves out.
struct HttpPartExclusions {
    bool contentType = false;
    bool contentLength = false;
    bool expect = false;
    bool transferEncoding = false;
    bool contentEncoding = false;
    bool contentTransferEncoding = false;
};

class MimeHeader : public SarvikObject {
public:
    MimeHeader();
    ~MimeHeader() override;
    MimeHeader(const MimeHeader &) = delete;
    MimeHeader &operator=(const MimeHeader &) = delete;

    // Look-ups and access. A null or empty name finds nothing.
    int getNumFields() const { return m_fields.getSize(); }
    MimeField *getMimeFieldAt(int index) const;
    bool getMimeFieldNameByIndex(int index, StringBuffer &out, LogBase &log) const;
    bool getMimeFieldValueByIndex(int index, StringBuffer &out, LogBase &log) const;
    bool hasField(const char *name, LogBase &log) const;
    bool hasFieldWithValue(const char *name, const char *value) const;
    bool hasFieldMatching(const char *name, const char *pattern, bool ignoreCase, LogBase &log) const;
    MimeField *getMimeField(const char *name, LogBase &log) const;
    bool getMimeFieldUtf8(const char *name, StringBuffer &out, LogBase &log) const;
    bool getMimeFieldUtf8N(const char *name, uint32_t nameLength, StringBuffer &out, LogBase &log) const;
    // The value of parameter param of the first field named fieldName (out cleared first).
    bool getFieldAttribute(const char *fieldName, const char *param, StringBuffer &out, LogBase &log) const;
    uint32_t getHeaderSizeEstimate() const;
    uint32_t getHeaderSizeQuick() const { return static_cast<uint32_t>(getNumFields()) * 60; }

    // Changing the list. A name that is not a valid field name (isValidHeaderName) is refused.
    void clear();
    // The field is adopted (deleted when it cannot be added); false for null or when memory runs out.
    [[nodiscard]] bool appendMimeField(MimeField *field);
    [[nodiscard]] bool prependMimeField(MimeField *field);
    bool addMimeField(const char *name, const char *value, bool prepend, LogBase &log);
    bool replaceMimeFieldUtf8(const char *name, const char *value, LogBase &log);
    bool replaceMimeFieldEx(const char *name, const char *value, bool prepend, bool allowEmpty, LogBase &log);
    void removeMimeField(const char *name, bool all);
    MimeField *getFirstRemoveDuplicates(const char *name);
    [[nodiscard]] bool collapseMultiple(const char *name, LogBase &log);
    void replaceInValues(const char *text, const char *replacement, LogBase &log);
    void mergeFrom(const MimeHeader &other, LogBase &log);
    [[nodiscard]] bool replaceWithField(const MimeField &field, LogBase &log);
    [[nodiscard]] bool copyFrom(const MimeHeader &other, LogBase &log);
    bool copyAllFrom(const MimeHeader &other, LogBase &log);

    // Writing. A code page of 0 means the header's own; 0 and 65000 are then written as utf-8. The
    // writers return false when memory runs out.
    bool appendMimeFieldLine(const char *name, StringBuffer &out, int codePage, LogBase &log);
    // The header block, fields joined by CRLF, without a final CRLF; fields whose name begins with
    // excludedPrefix are left out, and with contentFieldsOnly all but the three Content- fields.
    bool getMimeHeader(StringBuffer &out, const char *excludedPrefix, int codePage, bool contentFieldsOnly,
                       LogBase &log);
    // The header of a quick HTTP request: allowGzip and sendContentType are the request options'
    // compressed-response and Content-Type switches; extra (the cookie lines) is written as it is.
    bool getMimeHeaderHttp1(StringBuffer &out, const char *verb, int codePage, bool allowGzip, bool sendContentType,
                            const char *extra, LogBase &log);
    // The header of one multipart/form-data part.
    [[nodiscard]] bool getMimeHeaderHttp2(StringBuffer &out, int codePage, const HttpPartExclusions &excluded,
                                          LogBase &log);
    // The header of a full HTTP request; the three lines are written as they are when not empty.
    [[nodiscard]] bool getMimeHeaderHttp3(StringBuffer &out, int codePage, const char *cookies,
                                          const char *contentTypeLine, const char *contentLengthLine,
                                          bool expectContinue, LogBase &log);

    // Appends a "header" element holding one element per field and, when a Bcc list is given and
    // not empty, a "bcc" element of addresses. A code page of 0 means the header's own.
    bool mimeHeaderToXml(TreeNode &parent, int codePage, const ExtPtrArray *bcc, LogBase &log);

    // Parses raw header text (up to endMarker, CRLF CRLF when null) into fields, choosing the code
    // page of 8-bit text; the fields are then held in UTF-8. False, the header left empty, when memory
    // runs out.
    bool loadMimeHeaderText(const char *text, const char *endMarker, int knownCodePage, const StringBuffer &charsetClue,
                            LogBase &log);

    int m_codePage;
    bool m_foldSwitch;
    MimeControl m_control;

private:
    int indexOfField(const char *name, int from) const;
    // Makes the field at index (or a new last one, at the end) a copy of from.
    [[nodiscard]] bool copyFieldTo(const MimeField &from, int index);
    int writeCodePage(int codePage) const;
    // Emits one field and CRLF (folding off when the fold switch is); the line is logged when verbose,
    // Authorization values masked when maskAuth.
    [[nodiscard]] bool writeFieldLine(MimeField *field, StringBuffer &out, int codePage, bool maskAuth, LogBase &log);
    // found (when not null) says whether the header has the field; false when writing it failed.
    [[nodiscard]] bool writeFirstNamed(const char *name, StringBuffer &out, int codePage, bool maskAuth, bool *found,
                                       LogBase &log);
    [[nodiscard]] bool detectCodePage(StringBuffer &block, const char *wholeText, int knownCodePage,
                                      const StringBuffer &charsetClue, int &codePage, LogBase &log);
    [[nodiscard]] bool addParsedField(StringBuffer &fieldText, int codePage, LogBase &log);

    ExtPtrArray m_fields;
};

} // namespace sarvik
