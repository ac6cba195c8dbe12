// What the HTTP client knows about a response (RFC 9110, RFC 9112): the parsed response head with
// its status and framing fields (HttpResponseHeader), the record of one request with its redirect
// and cache marks (HttpResult), the redirect target made from a Location field, the redirect event
// offered to the application, and the conversion of a response body to UTF-8 text.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/mimeheader.h"

namespace sarvik {

class DataBuffer;
class ExtPtrArray;
class LogBase;
class ProgressMonitor;
class XString;

class HttpResponseHeader : public SarvikCritSec {
public:
    HttpResponseHeader();
    ~HttpResponseHeader() override;

    // A complete head: the status line and the fields. Content-Length fields must be digits only
    // and agree with each other.
    [[nodiscard]] bool parseResponseHeader(const char *text, LogBase &log);
    [[nodiscard]] bool parseResponseHeaderDb(const DataBuffer &bytes, LogBase &log);
    // A head kept without its status line (the response cache's): status 200.
    [[nodiscard]] bool loadCachedHeader(const char *text, LogBase &log);
    // Every field as name ": " value CRLF in the code page (0 and 65000: UTF-8), no final CRLF.
    [[nodiscard]] bool getHeaderText(StringBuffer &out, int codePage, LogBase &log);
    [[nodiscard]] bool getReasonText(StringBuffer &out);
    bool getHeaderField(const char *name, StringBuffer &out);
    bool hasField(const char *name);
    bool hasFieldWithValue(const char *name, const char *value);
    bool hasFieldMatching(const char *name, const char *pattern);
    // Whether the field lines of the name, read as one list (RFC 9110 §5.3), name the element
    // (ignoring case).
    bool listHasElement(const char *name, const char *element);
    // The transfer codings of the Transfer-Encoding lines, read as one list (RFC 9112 §6.1): whether
    // the last is chunked and whether any other coding is named. False when there is no such line.
    bool getTransferCodings(bool *chunkedLast, bool *otherCodings);
    bool getFieldAttribute(const char *field, const char *attribute, StringBuffer &out);
    void getCharset(StringBuffer &out);
    // The scheme a 407 asks for, preferring NTLM, then Basic, over Negotiate and Kerberos.
    bool getProxyAuthMethod(StringBuffer &out);
    // The cookies of the "Set-Cookie" and "Set-Cookie2" fields, appended to out (which owns them).
    [[nodiscard]] bool getSetCookies(ExtPtrArray &out, const char *defaultDomain, LogBase &log);
    void clear();
    // False when memory ran out: the copy is then incomplete.
    [[nodiscard]] bool copyFrom(HttpResponseHeader &other);

    int getStatusCode();
    int64_t getContentLength();
    bool hasContentLength();
    [[nodiscard]] bool getStatusLine(StringBuffer &out);

private:
    bool findContentLength(LogBase &log);

    StringBuffer m_reasonText;
    StringBuffer m_statusLine;
    MimeHeader m_fields;
    int32_t m_statusCode;
    int64_t m_contentLength;
    bool m_hasContentLength;
};

// An answer to a range request that carries the whole resource: any 2xx but a part (206) or no
// content (204). It replaces what was held instead of following it.
inline bool isWholeBodyAnswer(int status) {
    return status >= 200 && status < 300 && status != 206 && status != 204;
}

class HttpResult : public SarvikCritSec {
public:
    HttpResult();
    ~HttpResult() override;

    // Clears the response part for the next pass of a request loop; the request head and the
    // redirect marks stay.
    void resetForRequest();
    // Starts a new request: also clears the redirect marks.
    void clear();
    // False when memory ran out: the copy is then incomplete.
    [[nodiscard]] bool copyFrom(HttpResult &other);
    [[nodiscard]] bool setRequestHeaderText(const StringBuffer &text);
    [[nodiscard]] bool getRequestHeaderText(StringBuffer &out);
    // The request head as sent has a Range field.
    bool requestAskedRange();
    // The URL a redirect response leads to from the current URL; false (with the reason logged)
    // when there is no usable Location.
    bool getRedirectUrl(const char *currentUrl, StringBuffer &location, StringBuffer &newUrl, LogBase &log);
    [[nodiscard]] bool getFinalRedirectUrl(StringBuffer &out);
    [[nodiscard]] bool setFinalRedirectUrl(const StringBuffer &url);

    HttpResponseHeader &responseHeader() { return m_responseHeader; }
    int getStatusCode() { return m_responseHeader.getStatusCode(); }

    bool m_wasRedirected;
    bool m_abandoned;
    bool m_fromCache;
    // The response's head and body arrived whole (and its gzip coding came off): a call whose
    // response did not hands out no body, whatever the status line said.
    bool m_receivedWhole;
    // The response's body began to go to the output (a resumed file: the part it replaced or
    // continued), whether or not it arrived whole.
    bool m_bodyStarted;

private:
    StringBuffer m_requestHeaderText;
    StringBuffer m_finalRedirectUrl;
    HttpResponseHeader m_responseHeader;
};

bool isRedirectStatus(int status);

// The elements of a comma-separated field value (RFC 9110 §5.6.1), one at a time, without the
// blanks around them; empty elements are skipped.
class FieldListReader {
public:
    explicit FieldListReader(const char *list) : m_next(list ? list : "") {}
    // False at the end of the list.
    bool next(const char **element, size_t *length);

private:
    const char *m_next;
};

// For a 206 answering a request for the bytes from offset on: whether its Content-Range names
// bytes that start there and run to the end of the total length it gives (when it gives one), and
// number what a Content-Length says; *rangeLength gets that number. False, with the reason logged,
// otherwise.
[[nodiscard]] bool partialContentFits(HttpResponseHeader &head, int64_t offset, int64_t *rangeLength, LogBase &log);
// For a 416: whether its Content-Range ("bytes */complete", RFC 9110 §14.4) says the representation
// has exactly size bytes, so that a part of that size is all of it.
bool unsatisfiedRangeEndsAt(HttpResponseHeader &head, int64_t size);

// What a resume may send in If-Range for a part of the response's representation (RFC 9110
// §13.1.5): its strong ETag; without an ETag, its Last-Modified date when the response's Date is at
// least a second later (a strong date, §8.8.2.2). False when there is none.
bool getRangeValidator(HttpResponseHeader &head, StringBuffer &out);

// A status of 400 or above fails the request it answers: true, with the status logged.
bool failsOnStatus(HttpResult &result, LogBase &log);

// After a failed request: the body is emptied unless the response arrived whole, so that no part of
// one passes for a response (a whole error or redirect response keeps its body).
void discardPartialBody(HttpResult &result, DataBuffer &body, LogBase &log);

// Offers a redirect to the application; false when it refused it.
bool fireRedirectEvent(ProgressMonitor *pm, const char *currentUrl, const char *location, const char *newUrl);

// "text/..." or one of the three textual application types.
bool isTextContentType(const char *contentType);

// The body as UTF-8 text by its content type and charset (windows-1252 when nothing says which);
// the body is emptied when text came out. A body that is not text still becomes the text, with its
// NUL bytes as spaces, and an error line.
bool convertResponseBodyToUtf8(DataBuffer &body, HttpResult &result, XString &out, LogBase &log);

} // namespace sarvik
