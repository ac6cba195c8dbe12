// The request object of the full road: a verb, a path, header fields, parameters and at most one
// body (raw bytes, a file, the parameters as a URL-encoded or name-value text, or a
// multipart/form-data body built from them, RFC 7578), with the sizes behind Content-Length and
// the builders of text and byte bodies with optional gzip (RFC 1952) and Content-MD5 (RFC 1864).
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/mime/mimeheader.h"

namespace sarvik {

class LogBase;
class ProgressMonitor;
class UrlObject;
class _svIoParams;
class _svOutput;

// What a request sends after its head; the connection layer streams it by kind.
enum HttpBodyKind : int {
    kBodyNone = 0,
    kBodyMultipartForm = 1,
    kBodyParams = 2,
    kBodyFile = 3,
    kBodyBytes = 4,
    kBodyMultipartOther = 5,
};

// One parameter: a name and a UTF-8 text value, or a multipart part whose data is a file streamed
// unchanged; either may carry extra fields for its multipart part header.
class HttpRequestItem : public SarvikObject {
public:
    static HttpRequestItem *createNewObject();
    HttpRequestItem();

    // The value in the charset ("ansi" or empty: the process ANSI code page): the value itself when
    // the charset is UTF-8, else its conversion into the given buffer; null when that fails.
    const DataBuffer *getTextValue(const char *charset, DataBuffer &converted, LogBase &log);
    // The file's size for a file item (remembered for the send), else the number of value bytes.
    int64_t getDataSize(LogBase &log, bool *ok);
    // Streams the file (exactly the size last measured: a shorter file fails) or the value bytes.
    [[nodiscard]] bool sendDataToOutput(_svOutput &out, LogBase &log, _svIoParams &io, int64_t &counter);
    void requestItem(LogBase &log);

    DataBuffer m_value;
    XString m_name;
    StringBuffer m_contentType;
    bool m_fromFile;
    XString m_filePath;
    MimeHeader m_header; // extra fields of the multipart part
    bool m_isText;
    bool m_nameOnly; // a URL-encoded text writes the name without '='

private:
    int64_t m_fileSize; // -1 until measured
};

class HttpRequestData {
public:
    HttpRequestData();
    virtual ~HttpRequestData();
    HttpRequestData(const HttpRequestData &) = delete;
    HttpRequestData &operator=(const HttpRequestData &) = delete;

    bool addParam(const char *name, const char *value, bool allowDuplicates, bool nameOnly);
    void clearParams();
    int getNumParams() const { return m_items.getSize(); }
    HttpRequestItem *getItem(int index) const;
    // Everything: parameters, bytes, file and the texts generated from them.
    void clearAll();

    // The parameters as name=value pairs joined by '&', percent-encoded (spaces in names as '+'),
    // in the charset (UTF-8 when none is given or known); also kept as the parameter text.
    bool genUrlEncodedBody(StringBuffer &out, const char *charset, LogBase &log);
    // The same pairs written as they are.
    bool genNameValueBody(StringBuffer &out, const char *charset, LogBase &log);
    // Writes the multipart body to the output, or with a null output only computes its size. Null
    // charset and boundary reuse the stored ones.
    [[nodiscard]] bool genMultipartFormData(const char *charset, const char *boundary, _svOutput *out, _svIoParams &io,
                                            LogBase &log);
    // The body size for progress.
    int64_t computeRequestDataSize(int bodyKind, LogBase &log);
    // The multipart size for progress: without the items' own fields and charset conversion.
    int64_t estimateMultipartSize(LogBase &log);
    // Writes the whole body of the kind to the output: a file body piece by piece, never whole in
    // memory.
    [[nodiscard]] bool writeRequestBody(int bodyKind, _svOutput &out, _svIoParams &io, LogBase &log);
    // Appends the whole body of the kind.
    [[nodiscard]] bool genRequestBody(int bodyKind, DataBuffer &out, _svIoParams &io, LogBase &log);
    // The number of body file bytes to send: the chunk length when set, else the file from the offset.
    [[nodiscard]] bool bodyFileSendSize(int64_t &size, LogBase &log);
    void requestParams(LogBase &log);

    DataBuffer m_bodyBytes;
    XString m_bodyFile;
    int64_t m_fileOffset;
    int64_t m_fileChunkLength;
    ExtPtrArray m_items; // owned HttpRequestItem
    StringBuffer m_charset;
    StringBuffer m_boundary;
    StringBuffer m_paramsText;
    int64_t m_bodySize;     // computed by the last multipart generation
    int64_t m_bodyFileSize; // the body file bytes its Content-Length announced

private:
    bool genParamsText(StringBuffer &out, const char *charset, bool encode, LogBase &log);
    bool partHead(HttpRequestItem &item, int codePage, bool upsBinary, ProgressMonitor *writingPm, StringBuffer &head,
                  LogBase &log);
};

class _svHttpRequest : public SarvikObject {
public:
    _svHttpRequest();
    ~_svHttpRequest() override;

    void setVerb(const char *verb);
    void setPath(const char *path);
    // Host and Content-Type go to their own fields, Content-Length is ignored; an empty value
    // removes the field unless allowEmpty. A name that is no token or a value holding a line break
    // is refused, and the request with it.
    void setHeaderField(const char *name, const char *value, bool allowEmpty, LogBase &log);
    void removeHeaderField(const char *name);
    bool hasHeaderField(const char *name, LogBase &log) const;
    bool addParam(const char *name, const char *value);
    // A multipart part whose data is the file, streamed when sent; an empty type comes from the
    // file name's extension.
    [[nodiscard]] bool addFileItem(const char *name, const char *filePath, const char *contentType, LogBase &log);
    // An extra field in the part header of the last item of that name. A name that is no token or a
    // value holding a line break is refused, and the request with it.
    [[nodiscard]] bool addItemHeader(const char *itemName, const char *fieldName, const char *value, LogBase &log);
    // The body is length bytes of the file from offset (0: up to its end).
    [[nodiscard]] bool setBodyFileRange(const char *filePath, int64_t offset, int64_t length, LogBase &log);
    // With keepQuery the URL's path and query become the path; otherwise the query is split at '&'
    // into parameters (after emptying them when clearParams).
    bool setFromUrl(const char *url, bool keepQuery, bool clearParams, LogBase &log);
    // A Digest answer is computed per exchange, never reused.
    void removeDigestAuthorization(LogBase &log);
    void httpRequest(LogBase &log);

    void setBodyBytes(const DataBuffer &bytes);
    [[nodiscard]] bool setBodyFromText(XString &text, const char *charset, LogBase &log);
    // Whether the request carries a body at all.
    bool hasMimeBody_fsize(LogBase &log);
    int getBodyKind(bool authOnly, LogBase &log);

    [[nodiscard]] bool buildTextRequest(const char *verb, const UrlObject &url, XString &text, const char *charset,
                                        const char *contentType, bool addMd5, bool gzip, LogBase &log);
    // Uncompressed bytes are read in place: they must outlive the request.
    [[nodiscard]] bool buildBinaryRequest(const char *verb, const UrlObject &url, const char *bodyFile,
                                          const DataBuffer &bytes, const char *contentType, bool addMd5, bool gzip,
                                          LogBase &log);
    // The URL's path and query as the request's path.
    [[nodiscard]] bool setPathFromUrl(const UrlObject &url);

    StringBuffer m_verb;
    StringBuffer m_httpVersion;
    StringBuffer m_path;
    StringBuffer m_boundary; // empty: a fresh one per request
    StringBuffer m_charset;
    bool m_sendCharset;
    bool m_contentTypeAlways;
    StringBuffer m_contentType;
    StringBuffer m_hostOverride;
    MimeHeader m_header; // in HTTP mode
    HttpRequestData m_data;
    bool m_originallySetFromUrl;
    bool m_refusedField; // a field was refused: the request is not sent

private:
    bool setBodyCompressed(const DataBuffer &plain, LogBase &log);
};

// Base64 of the MD5 digest of the bytes (RFC 1864).
bool computeContentMd5(const DataBuffer &bytes, StringBuffer &out);

// An RFC 9110 token: a verb or a header field name.
bool isHttpToken(const char *text);
// One character of such a token (tchar).
bool isHttpTokenChar(uint8_t c);
// A value that may go into a header line: no CR, LF, NUL or other control bytes but TAB.
bool isSafeHeaderValue(const char *text);

} // namespace sarvik
