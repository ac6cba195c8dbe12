#include "sdk/http/httprequest.h"

#include <cstring>
#include <new>

#include "platform/os/codepage.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/gzip.h"
#include "sdk/codecs/urlcoding.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/crypto/md5.h"
#include "sdk/http/urlobject.h"

namespace sarvik {

namespace {

constexpr uint32_t kMaxLoggedValue = 1024;

// The charset's code page when the text must be converted from UTF-8 into it; 0 to keep UTF-8.
int paramCodePage(const char *charset) {
    if (!charset || !*charset) return 0;
    StringBuffer name(charset);
    const int codePage = charsetNameToCodePage(name);
    return codePage < 100 || codePage == kCodePageUtf8 ? 0 : codePage;
}

bool utf8To(int codePage, const void *bytes, uint32_t n, DataBuffer &out, LogBase &log) {
    if (codePage == 0 || codePage == kCodePageUtf8) return out.append(bytes, n);
    EncodingConvert conv;
    return conv.EncConvert(kCodePageUtf8, codePage, static_cast<const uint8_t *>(bytes), n, out, log);
}

// Multipart names and file names are quoted-strings: browsers write these three as escapes.
bool appendFormDataQuoted(const DataBuffer &text, StringBuffer &out) {
    bool ok = out.appendChar('"');
    for (uint32_t i = 0; ok && i < text.getSize(); ++i) {
        const char c = static_cast<char>(text.byteAt(i));
        ok = c == '"'    ? out.append("%22")
             : c == '\r' ? out.append("%0D")
             : c == '\n' ? out.append("%0A")
                         : out.appendChar(c);
    }
    return ok && out.appendChar('"');
}

bool multipartNameInUtf8(int codePage) {
    return codePage == kCodePageUtf8 || codePage == 20127 || codePage == 1200 || codePage == 1201 ||
           codePage == 12000 || codePage == 12001;
}

// The bytes of the multipart body go to the output, or are only counted.
class MultipartSink {
public:
    MultipartSink(_svOutput *out, _svIoParams &io, LogBase &log) : m_out(out), m_io(io), m_log(log), m_size(0) {}
    bool put(const void *bytes, uint32_t n, const char *failure) {
        m_size += n;
        if (!m_out || n == 0 || m_out->writeData(bytes, n, m_io, m_log)) return true;
        m_log.logError(failure);
        return false;
    }
    bool putSb(const StringBuffer &sb, const char *failure) { return put(sb.getString(), sb.getSize(), failure); }
    int64_t size() const { return m_size; }

private:
    _svOutput *m_out;
    _svIoParams &m_io;
    LogBase &m_log;
    int64_t m_size;
};

} // namespace

// ---- HttpRequestItem ----

HttpRequestItem *HttpRequestItem::createNewObject() {
    return new (std::nothrow) HttpRequestItem();
}

const DataBuffer *HttpRequestItem::getTextValue(const char *charset, DataBuffer &converted, LogBase &log) {
    const StringBuffer name(charset ? charset : "");
    bool ok;
    if (!name.isEmpty() && !name.equalsIgnoreCase("ansi")) {
        if (log.isVerbose()) log.logDataSb("convertToCharset", name);
        StringBuffer lookup(name.getString());
        if (charsetNameToCodePage(lookup) == kCodePageUtf8) return &m_value; // already UTF-8
        EncodingConvert conv;
        ok = conv.convertToCharset(kCodePageUtf8, name, m_value.getData(), m_value.getSize(), converted, log);
    } else {
        if (log.isVerbose()) log.logInfo("Converting utf-8 text to ANSI.");
        const int ansi = platform::getAnsiCodePage();
        if (ansi == kCodePageUtf8) return &m_value;
        ok = utf8To(ansi, m_value.getData(), m_value.getSize(), converted, log);
    }
    return ok ? &converted : nullptr;
}

void HttpRequestItem::requestItem(LogBase &log) {
    LogContextExitor ctx(log, "requestItem");
    log.logDataX("name", m_name);
    if (m_value.getSize() < kMaxLoggedValue) {
        StringBuffer v;
        if (v.appendN(m_value.getData(), m_value.getSize())) log.logDataSb("value", v);
    } else {
        log.logDataUint("numValueBytes", m_value.getSize());
    }
}

// ---- HttpRequestData ----

HttpRequestData::HttpRequestData() : m_bodySize(0), m_bodyFileSize(0) {
    m_items.setOwnsObjects(true);
}

HttpRequestData::~HttpRequestData() {
    m_items.removeAllObjects();
}

bool HttpRequestData::addParam(const char *name, const char *value, bool allowDuplicates, bool nameOnly) {
    const StringBuffer n(name ? name : "");
    const size_t valueLen = value ? std::strlen(value) : 0;
    if (!allowDuplicates && !n.isEmpty()) {
        for (int i = 0; i < m_items.getSize(); ++i) {
            HttpRequestItem *item = getItem(i);
            if (!item || !item->m_name.equalsUtf8(n.getString())) continue;
            item->m_value.clear();
            item->m_nameOnly = nameOnly;
            return item->m_value.append(value, valueLen);
        }
    }
    HttpRequestItem *item = HttpRequestItem::createNewObject();
    if (!item) return false;
    item->m_nameOnly = nameOnly;
    if (!item->m_name.setFromUtf8(n.getString()) || !item->m_value.append(value, valueLen) ||
        !m_items.appendObject(item)) {
        delete item;
        return false;
    }
    return true;
}

void HttpRequestData::clearParams() {
    m_items.removeAllObjects();
    m_paramsText.clear();
}

HttpRequestItem *HttpRequestData::getItem(int index) const {
    return static_cast<HttpRequestItem *>(m_items.elementAt(index));
}

void HttpRequestData::clearAll() {
    clearParams();
    m_bodyBytes.clear();
    m_bodyFile.clear();
    m_bodySize = 0;
    m_bodyFileSize = 0;
}

bool HttpRequestData::genParamsText(StringBuffer &out, const char *charset, bool encode, LogBase &log) {
    m_paramsText.clear();
    const int codePage = paramCodePage(charset);
    bool ok = true, first = true;
    for (int i = 0; ok && i < m_items.getSize(); ++i) {
        HttpRequestItem *item = getItem(i);
        if (!item || item->m_name.isEmpty()) continue;
        DataBuffer name, value;
        const StringBuffer &nameUtf8 = item->m_name.getUtf8Sb();
        ok = utf8To(codePage, nameUtf8.getString(), nameUtf8.getSize(), name, log) &&
             utf8To(codePage, item->m_value.getData(), item->m_value.getSize(), value, log);
        if (!first) ok = ok && m_paramsText.appendChar('&');
        first = false;
        if (!encode) {
            ok = ok && m_paramsText.appendN(name.getData(), name.getSize()) && m_paramsText.appendChar('=') &&
                 m_paramsText.appendN(value.getData(), value.getSize());
            continue;
        }
        StringBuffer n;
        ok = ok && n.appendN(name.getData(), name.getSize());
        n.replaceChar(' ', '+');
        ok = ok && m_paramsText.appendSb(n);
        if (!(value.isEmpty() && item->m_nameOnly)) ok = ok && m_paramsText.appendChar('=');
        ok = ok && urlEncode(value.getData(), value.getSize(), m_paramsText);
    }
    if (!ok) log.logError("Failed to generate the parameter text.");
    return ok && out.appendSb(m_paramsText);
}

bool HttpRequestData::genUrlEncodedBody(StringBuffer &out, const char *charset, LogBase &log) {
    return genParamsText(out, charset, true, log);
}

bool HttpRequestData::genNameValueBody(StringBuffer &out, const char *charset, LogBase &log) {
    return genParamsText(out, charset, false, log);
}

bool HttpRequestData::genMultipartFormData(const char *charset, const char *boundary, _svOutput *out, _svIoParams &io,
                                           LogBase &log) {
    LogContextExitor ctx(log, "genMultipartFormData");
    m_bodySize = 0;
    if (m_items.getSize() == 0) {
        m_bodySize = m_bodyBytes.getSize();
        return true;
    }
    if ((charset && !m_charset.setString(charset)) || (boundary && !m_boundary.setString(boundary))) return false;
    StringBuffer charsetName;
    if (!charsetName.setSb(m_charset)) return false;
    charsetName.trimWhitespace();
    charsetName.toLowerCase();
    int codePage = kCodePageUtf8;
    if (!charsetName.isEmpty()) {
        StringBuffer lookup(charsetName.getString());
        codePage = charsetNameToCodePage(lookup);
    }

    MultipartSink sink(out, io, log);
    for (int i = 0; i < m_items.getSize(); ++i) {
        HttpRequestItem *item = getItem(i);
        if (!item) continue;
        LogContextExitor ictx(log, "requestParam");
        StringBuffer head;
        bool ok = head.append3("--", m_boundary.getString(), "\r\n") && head.append("Content-Disposition: form-data");
        if (ok && !item->m_name.isEmpty()) {
            const StringBuffer &nameUtf8 = item->m_name.getUtf8Sb();
            log.logDataSb("name", nameUtf8);
            DataBuffer name;
            const bool converted =
                !multipartNameInUtf8(codePage) && utf8To(codePage, nameUtf8.getString(), nameUtf8.getSize(), name, log);
            if (!converted) {
                name.clear();
                ok = name.append(nameUtf8.getString(), nameUtf8.getSize());
            }
            ok = ok && head.append("; name=") && appendFormDataQuoted(name, head);
        }
        ok = ok && head.append("\r\n\r\n");
        if (!ok || !sink.putSb(head, "Failed to send HTTP sub-header to output.")) return false;
        DataBuffer converted;
        const DataBuffer *value = item->getTextValue(charsetName.getString(), converted, log);
        if (!value) {
            log.logError("Failed to load HTTP item data from file.");
            return false;
        }
        if (log.isVerbose()) log.logInfo("this item is utf-8 text...");
        if (!sink.put(value->getData(), value->getSize(), "Failed to send HTTP item text body to output.") ||
            !sink.put("\r\n", 2, "Failed to send HTTP item text body to output."))
            return false;
    }
    StringBuffer last;
    if (!last.append3("--", m_boundary.getString(), "--\r\n") ||
        !sink.putSb(last, "Failed to send final boundary string to output."))
        return false;
    m_bodySize = sink.size();
    return true;
}

int64_t HttpRequestData::computeRequestDataSize(int bodyKind, LogBase &log) {
    LogContextExitor ctx(log, "computeRequestDataSize");
    _svIoParams io(nullptr);
    switch (bodyKind) {
    case kBodyMultipartForm:
    case kBodyMultipartOther:
        return genMultipartFormData(nullptr, nullptr, nullptr, io, log) ? m_bodySize : 0;
    case kBodyBytes:
        return m_bodyBytes.getSize();
    case kBodyFile: {
        bool ok = false;
        const uint64_t size = fileSize64(m_bodyFile, &log, &ok);
        return ok ? static_cast<int64_t>(size) : 0;
    }
    case kBodyParams:
        return m_paramsText.getSize();
    default:
        return 0;
    }
}

void HttpRequestData::requestParams(LogBase &log) {
    LogContextExitor ctx(log, "requestParams");
    for (int i = 0; i < m_items.getSize(); ++i)
        if (HttpRequestItem *item = getItem(i)) item->requestItem(log);
}

// ---- _svHttpRequest ----

_svHttpRequest::_svHttpRequest()
    : m_verb("GET"), m_httpVersion("1.1"), m_path("/"), m_sendCharset(false), m_contentTypeAlways(false),
      m_originallySetFromUrl(false), m_refusedField(false) {
    m_header.m_control.m_httpHeader = true;
    (void)codePageToCharsetName(platform::getAnsiCodePage(), m_charset); // a short name: fits the inline buffer
    m_charset.toLowerCase();
}

_svHttpRequest::~_svHttpRequest() = default;

void _svHttpRequest::setVerb(const char *verb) {
    if (!m_verb.setString(verb)) m_verb.clear();
    m_verb.trimWhitespace();
    if (m_verb.isEmpty()) (void)m_verb.setString("GET");
}

void _svHttpRequest::setPath(const char *path) {
    if (!m_path.setString(path)) m_path.clear();
    m_path.trimWhitespace();
    if (m_path.isEmpty()) {
        (void)m_path.setString("/");
        return;
    }
    if (m_path.charAt(0) == '\\') m_path.replaceChar('\\', '/');
    if (m_path.charAt(0) != '/' && !m_path.prepend("/")) m_path.clear();
}

void _svHttpRequest::setHeaderField(const char *name, const char *value, bool allowEmpty, LogBase &log) {
    if (!name) return;
    StringBuffer n(name);
    n.trimWhitespace();
    if (!value) value = "";
    if (!isHttpToken(n.getString()) || !isSafeHeaderValue(value)) {
        log.logError("A header field name or value may not contain CR, LF, NUL or other control characters.");
        log.logDataSb("fieldName", n);
        m_refusedField = true;
        return;
    }
    if (n.equalsIgnoreCase("Host")) {
        (void)m_hostOverride.setString(value);
    } else if (n.equalsIgnoreCase("Content-Type")) {
        (void)m_contentType.setString(value);
    } else if (!n.equalsIgnoreCase("Content-Length")) {
        StringBuffer v(value);
        v.trimWhitespace();
        if (v.isEmpty() && !allowEmpty) {
            m_header.removeMimeField(n.getString(), true);
            return;
        }
        if (!m_header.replaceMimeFieldEx(n.getString(), value, false, allowEmpty, log))
            log.logError("Failed to set a request header field.");
    }
}

void _svHttpRequest::removeHeaderField(const char *name) {
    const StringBuffer n(name);
    if (n.equalsIgnoreCase("Host"))
        m_hostOverride.clear();
    else if (n.equalsIgnoreCase("Content-Type"))
        m_contentType.clear();
    else
        m_header.removeMimeField(name, true);
}

bool _svHttpRequest::hasHeaderField(const char *name, LogBase &log) const {
    const StringBuffer n(name);
    if (n.equalsIgnoreCase("Host")) return !m_hostOverride.isEmpty();
    if (n.equalsIgnoreCase("Content-Type")) return !m_contentType.isEmpty();
    return m_header.hasField(name, log);
}

bool _svHttpRequest::addParam(const char *name, const char *value) {
    StringBuffer n(name ? name : "");
    n.trimWhitespace();
    for (char c : {' ', '\n', '\r', '\t'})
        n.removeCharOccurrences(c);
    return m_data.addParam(n.getString(), value, true, false);
}

bool _svHttpRequest::setFromUrl(const char *url, bool keepQuery, bool clearParams, LogBase &log) {
    m_originallySetFromUrl = true;
    if (keepQuery) {
        UrlObject u;
        if (u.urlObject_loadUrl(url, log)) (void)setPathFromUrl(u);
        return true;
    }
    StringBuffer host, login, password, path, query, fragment;
    int port = 80;
    bool ipv6 = false;
    password.setSecure(true);
    if (!SarvikUrl::crackUrl(url, host, &port, login, password, path, query, fragment, &ipv6, &log)) return true;
    if (clearParams) m_data.clearParams();
    setPath(path.getString());
    ExtPtrArraySb pieces;
    pieces.setOwnsObjects(true);
    if (!query.split(pieces, '&', true, true)) return true;
    for (int i = 0; i < pieces.getSize(); ++i) {
        StringBuffer *piece = pieces.sbAt(i);
        if (!piece) continue;
        StringBuffer name, value;
        const bool hasEquals = piece->containsChar('=');
        if (hasEquals) {
            (void)piece->splitAtFirstChar('=', name, value);
        } else if (!name.setSb(*piece)) {
            continue;
        }
        DataBuffer n, v;
        if (!urlDecodeAppend(name.getString(), n) || !urlDecodeAppend(value.getString(), v) ||
            !n.ensureNulTerminated() || !v.ensureNulTerminated())
            continue;
        (void)m_data.addParam(reinterpret_cast<const char *>(n.getData()), reinterpret_cast<const char *>(v.getData()),
                              true, !hasEquals);
    }
    return true;
}

void _svHttpRequest::removeDigestAuthorization(LogBase &log) {
    StringBuffer auth;
    if (!m_header.getMimeFieldUtf8("Authorization", auth, log)) return;
    auth.trimWhitespace();
    if (auth.beginsWithNoCase("Digest")) m_header.removeMimeField("Authorization", true);
}

void _svHttpRequest::httpRequest(LogBase &log) {
    LogContextExitor ctx(log, "httpRequest");
    log.logDataSb("httpVersion", m_httpVersion);
    log.logDataSb("verb", m_verb);
    log.logDataSb("path", m_path);
    log.logDataSb("contentType", m_contentType);
    log.logDataSb("charset", m_charset);
    log.logDataBool("sendCharset", m_sendCharset);
    StringBuffer fields;
    if (m_header.getMimeHeader(fields, nullptr, kCodePageUtf8, false, log)) log.logDataSb("mimeHeader", fields);
    m_data.requestParams(log);
}

void _svHttpRequest::setBodyBytes(const DataBuffer &bytes) {
    m_data.m_bodyBytes.clear();
    if (!m_data.m_bodyBytes.appendDb(bytes)) m_data.m_bodyBytes.clear();
}

bool _svHttpRequest::setBodyFromText(XString &text, const char *charset, LogBase &log) {
    _svCharset cs;
    if (!cs.setByName(charset)) {
        log.logError("Unknown charset.");
        log.logDataStr("charset", charset);
        return false;
    }
    m_data.m_bodyBytes.clear();
    const bool ok = ClsBase::getTextInCharset(cs, text, m_data.m_bodyBytes, false, false, false, log);
    m_data.m_bodyBytes.setSecure(false); // a body, not a secret: no wipe on every copy
    return ok;
}

bool _svHttpRequest::hasMimeBody_fsize(LogBase &log) {
    const bool hasBytes = !m_data.m_bodyBytes.isEmpty();
    const bool hasParams = m_data.getNumParams() > 0;
    if (m_verb.equalsIgnoreCase("GET") || m_verb.equalsIgnoreCase("HEAD") || m_verb.equalsIgnoreCase("DELETE"))
        return hasBytes && !hasParams;
    if (hasBytes || hasParams) return true;
    if (m_data.m_bodyFile.isEmpty()) return false;
    LogContextExitor ctx(log, "hasMimeBody_fsize");
    bool ok = false;
    const uint64_t size = fileSize64(m_data.m_bodyFile, &log, &ok);
    return ok && size > 0;
}

int _svHttpRequest::getBodyKind(bool authOnly, LogBase &log) {
    if (authOnly) return kBodyNone;
    if (m_contentType.containsNoCase("multipart/form-data")) return kBodyMultipartForm;
    if (m_contentType.beginsWithNoCase("multipart/")) return kBodyMultipartOther;
    if (!hasMimeBody_fsize(log)) return kBodyNone;
    if (!m_data.m_bodyBytes.isEmpty()) return kBodyBytes;
    if (m_data.m_bodyFile.isEmpty()) return kBodyParams;
    bool ok = false;
    (void)fileSize64(m_data.m_bodyFile, &log, &ok);
    return ok ? kBodyFile : kBodyParams;
}

bool _svHttpRequest::setBodyCompressed(const DataBuffer &plain, LogBase &log) {
    DataBuffer packed;
    if (!gzipData(plain, 6, packed, log, nullptr)) {
        log.logError("Gzip of HTTP body failed.");
        return false;
    }
    m_data.m_bodyBytes.clear();
    m_data.m_bodyBytes.takeFrom(packed);
    setHeaderField("Content-Encoding", "gzip", false, log);
    return true;
}

bool _svHttpRequest::setPathFromUrl(const UrlObject &url) {
    StringBuffer path;
    if (!url.appendPathAndQuery(path)) return false;
    setPath(path.getString());
    return true;
}

bool _svHttpRequest::buildTextRequest(const char *verb, const UrlObject &url, XString &text, const char *charset,
                                      const char *contentType, bool addMd5, bool gzip, LogBase &log) {
    LogContextExitor ctx(log, "buildTextRequest");
    setVerb(verb);
    if (!m_charset.setString(charset) || !m_contentType.setString(contentType)) return false;
    if (!setBodyFromText(text, charset, log)) return false;
    if (addMd5) {
        StringBuffer md5;
        if (!computeContentMd5(m_data.m_bodyBytes, md5)) return false;
        setHeaderField("Content-MD5", md5.getString(), false, log);
    }
    if (gzip && !m_data.m_bodyBytes.isEmpty()) {
        DataBuffer plain;
        plain.takeFrom(m_data.m_bodyBytes);
        if (!setBodyCompressed(plain, log)) return false;
    }
    return setPathFromUrl(url);
}

bool _svHttpRequest::buildBinaryRequest(const char *verb, const UrlObject &url, const char *bodyFile,
                                        const DataBuffer &bytes, const char *contentType, bool addMd5, bool gzip,
                                        LogBase &log) {
    LogContextExitor ctx(log, "buildBinaryRequest");
    setVerb(verb);
    if (!m_contentType.setString(contentType)) return false;
    if (!m_contentType.isEmpty()) m_contentTypeAlways = true;
    const bool fromFile = bodyFile && *bodyFile;
    if (addMd5 && !fromFile) {
        StringBuffer md5;
        if (!computeContentMd5(bytes, md5)) return false;
        setHeaderField("Content-MD5", md5.getString(), false, log);
    }
    m_data.m_bodyBytes.clear();
    if (fromFile) {
        // A file is streamed as it is, never compressed.
        if (!m_data.m_bodyFile.setFromUtf8(bodyFile)) return false;
    } else if (gzip && !bytes.isEmpty()) {
        if (!setBodyCompressed(bytes, log)) return false;
    } else {
        // Large bodies are not copied: the request only reads them.
        m_data.m_bodyBytes.borrowData(bytes.getData(), bytes.getSize());
    }
    return setPathFromUrl(url);
}

bool computeContentMd5(const DataBuffer &bytes, StringBuffer &out) {
    uint8_t digest[16];
    _svMd5 md5;
    md5.digestDb(bytes, digest);
    out.clear();
    return out.appendBase64(digest, sizeof digest);
}

bool isHttpToken(const char *text) {
    if (!text || !*text) return false;
    static const char kDelimiters[] = "\"(),/:;<=>?@[\\]{}";
    for (const char *p = text; *p; ++p) {
        const uint8_t c = static_cast<uint8_t>(*p);
        if (c <= 0x20 || c >= 0x7f || std::strchr(kDelimiters, c)) return false;
    }
    return true;
}

bool isSafeHeaderValue(const char *text) {
    for (const char *p = text ? text : ""; *p; ++p) {
        const uint8_t c = static_cast<uint8_t>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

} // namespace sarvik
