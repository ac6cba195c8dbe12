// Object storage over the S3 REST protocol: buckets created, listed and deleted, objects listed,
// tested, downloaded, uploaded and deleted, many objects deleted in one request. Each request names
// its bucket as a virtual host under the endpoint, carries that host in its Host field and is signed
// with Signature Version 2 or 4 (httpaws.h) before it takes the client's ordinary roads. A service
// that reports a skewed clock leaves the difference for the next Version 4 signature.
#include "platform/os/clock.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/core/datasource.h"
#include "sdk/core/datetext.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/crypto/md5.h"
#include "sdk/crypto/sha2.h"
#include "sdk/doc/clsxml.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttpresponse.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/urlobject.h"

namespace sarvik {

namespace {

// Hashing a large file can outlast the server's keep-alive: the pooled connection is then dropped.
constexpr uint32_t kLongHashMs = 8000;
// Answer bodies this small are logged whole; larger ones only when verbose (a listing can run to
// megabytes).
constexpr uint32_t kLoggedErrorBody = 8192;

// Puts the bucket's virtual host into the template's Host field (the client then adds none) and
// takes the template's Content-Type out of the request; both, and the Host switch, are put back at
// the end of the operation.
class _s3SaveRestore {
public:
    _s3SaveRestore(HttpControl &control, const StringBuffer &bucketHost, LogBase &log)
        : m_control(control), m_log(log), m_addHostHeader(control.m_addHostHeader) {
        MimeHeader &fields = control.m_requestHeader;
        (void)fields.getMimeFieldUtf8("Host", m_host, log);
        (void)fields.getMimeFieldUtf8("Content-Type", m_contentType, log);
        control.m_addHostHeader = false;
        (void)fields.replaceMimeFieldUtf8("Host", bucketHost.getString(), log);
        fields.removeMimeField("Content-Type", true);
    }
    virtual ~_s3SaveRestore() {
        MimeHeader &fields = m_control.m_requestHeader;
        m_control.m_addHostHeader = m_addHostHeader;
        putBack(fields, "Host", m_host);
        putBack(fields, "Content-Type", m_contentType);
    }
    _s3SaveRestore(const _s3SaveRestore &) = delete;
    _s3SaveRestore &operator=(const _s3SaveRestore &) = delete;

private:
    void putBack(MimeHeader &fields, const char *name, const StringBuffer &value) {
        if (value.isEmpty())
            fields.removeMimeField(name, true);
        else
            (void)fields.replaceMimeFieldUtf8(name, value.getString(), m_log);
    }

    HttpControl &m_control;
    LogBase &m_log;
    bool m_addHostHeader;
    StringBuffer m_host, m_contentType;
};

// The request target is encoded with the strict sets (the signature covers it byte for byte), and
// a redirect is not followed, for the length of one S3 request.
class S3RequestSwitches {
public:
    S3RequestSwitches(HttpControl &control, bool noRedirects)
        : m_control(control), m_strict(control.m_strictUriEncoding), m_follow(control.m_followRedirects) {
        control.m_strictUriEncoding = true;
        if (noRedirects) control.m_followRedirects = false;
    }
    ~S3RequestSwitches() {
        m_control.m_strictUriEncoding = m_strict;
        m_control.m_followRedirects = m_follow;
    }
    S3RequestSwitches(const S3RequestSwitches &) = delete;
    S3RequestSwitches &operator=(const S3RequestSwitches &) = delete;

private:
    HttpControl &m_control;
    bool m_strict, m_follow;
};

// The bucket lower-cased (as a host label must be) and the object without leading '/'.
bool s3Names(XString &bucket, XString *object, StringBuffer &bucketOut, StringBuffer &objectOut) {
    XString lower;
    lower.copyFromX(bucket);
    lower.toLowerCase();
    bool ok = bucketOut.setString(lower.getUtf8());
    if (object) {
        const char *o = object->getUtf8();
        while (*o == '/')
            ++o;
        ok = ok && objectOut.setString(o);
    }
    return ok;
}

// An answer's body as a log line, under the size rule above.
void s3LogBody(const char *name, const void *body, uint32_t size, LogBase &log) {
    if (!log.isVerbose() && size > kLoggedErrorBody) return;
    StringBuffer text;
    if (text.appendN(body, size)) log.logDataSb(name, text);
}

// The answer's header as a log line.
void s3LogHeader(HttpResult &result, LogBase &log) {
    StringBuffer header;
    if (result.responseHeader().getHeaderText(header, 65001, log)) log.logDataSb("responseHeader", header);
}

// An answer held as text: logged, then judged by its status; a refusal's body may report a skewed
// clock.
bool s3JudgeText(HttpResult &result, XString &text, int okStatus, LogBase &log) {
    s3LogHeader(result, log);
    s3LogBody("responseBody", text.getUtf8(), text.getSizeUtf8(), log);
    const bool ok = result.getStatusCode() == okStatus;
    if (!ok) checkClockSkew(text, log);
    return ok;
}

// "//" runs become "/" (an empty bucket or object name would otherwise leave one).
void collapseSlashes(StringBuffer &sb) {
    while (sb.replaceAllOccurrences("//", "/") != 0) {}
}

// "key;VersionId=v" names a version of key; a quoted value loses its quotes.
bool splitVersionedName(const char *name, StringBuffer &key, StringBuffer &version) {
    StringBuffer all(name);
    if (!all.containsChar(';') || !all.contains("VersionId=")) return key.setSb(all);
    StringBuffer rest;
    if (!all.splitAtFirstChar(';', key, rest) || !rest.getNamedValue("VersionId", version)) return key.setSb(all);
    version.trimWhitespace();
    if (version.getSize() >= 2 && version.charAt(0) == '"' && version.lastChar() == '"') {
        version.shorten(1);
        version.removeChunk(0, 1);
    }
    return true;
}

// The Delete document of a multi-object delete: Quiet, then one Object per name.
bool s3DeleteMultipleObjectsBody(ClsStringArray &names, StringBuffer &xml, LogBase &log) {
    ClsXml *doc = ClsXml::createNewObject();
    if (!doc) return false;
    bool ok = doc->setTag("Delete") && doc->appendNewChild2("Quiet", "true");
    const int n = names.get_Count();
    for (int i = 0; ok && i < n; ++i) {
        StringBuffer key, version;
        ok = splitVersionedName(names.getStringAt(i), key, version);
        ClsXml *object = ok ? doc->appendNewChild("Object", "", log) : nullptr;
        ok = object && object->appendNewChild2("Key", key.getString()) &&
             (version.isEmpty() || object->appendNewChild2("VersionId", version.getString()));
        if (object) object->decRefCount();
    }
    ok = ok && doc->getXmlSb(false, xml, log);
    doc->decRefCount();
    if (ok) log.logDataSb("xmlBody", xml);
    return ok;
}

// The host part of an endpoint that may carry ":port".
void endpointHost(XString &endpoint, StringBuffer &host) {
    (void)host.setString(endpoint.getUtf8());
    host.chopAtFirstChar(':');
    host.toLowerCase();
}

} // namespace

// ---- settings ----

void ClsHttp::put_AwsAccessKey(XString &value) {
    CritSecExitor lock(this);
    m_awsSigner.m_accessKey.copyFromX(value);
}

void ClsHttp::get_AwsAccessKey(XString &out) {
    CritSecExitor lock(this);
    out.copyFromX(m_awsSigner.m_accessKey);
}

void ClsHttp::put_AwsSecretKey(XString &value) {
    CritSecExitor lock(this);
    m_awsSigner.m_secretKey.secureClear();
    m_awsSigner.m_secretKey.copyFromX(value);
}

void ClsHttp::get_AwsSecretKey(XString &out) {
    CritSecExitor lock(this);
    out.setSecure(true);
    out.copyFromX(m_awsSigner.m_secretKey);
}

void ClsHttp::put_AwsRegion(XString &value) {
    CritSecExitor lock(this);
    (void)m_awsSigner.m_region.setString(value.getUtf8());
}

void ClsHttp::get_AwsRegion(XString &out) {
    CritSecExitor lock(this);
    out.setFromSbUtf8(m_awsSigner.m_region);
}

void ClsHttp::put_AwsSignatureVersion(int version) {
    CritSecExitor lock(this);
    m_awsSigner.m_signatureVersion = version;
}

int ClsHttp::get_AwsSignatureVersion() {
    CritSecExitor lock(this);
    return m_awsSigner.m_signatureVersion;
}

void ClsHttp::put_AwsEndpoint(XString &host) {
    CritSecExitor lock(this);
    m_awsEndpoint.copyFromX(host);
    m_awsEndpoint.trim();
}

void ClsHttp::get_AwsEndpoint(XString &out) {
    CritSecExitor lock(this);
    out.copyFromX(m_awsEndpoint);
}

void ClsHttp::put_S3Ssl(bool on) {
    CritSecExitor lock(this);
    m_awsUseTls = on;
}

bool ClsHttp::get_S3Ssl() {
    CritSecExitor lock(this);
    return m_awsUseTls;
}

void ClsHttp::put_AwsSubResources(XString &value) {
    CritSecExitor lock(this);
    m_awsSubResources.copyFromX(value);
    m_awsSubResources.trim();
}

void ClsHttp::get_AwsSubResources(XString &out) {
    CritSecExitor lock(this);
    out.copyFromX(m_awsSubResources);
}

// ---- shared pieces ----

void ClsHttp::s3BucketHost(const StringBuffer &bucket, StringBuffer &out) {
    out.clear();
    if (!bucket.isEmpty()) (void)(out.appendSb(bucket) && out.appendChar('.'));
    (void)out.append(m_awsEndpoint.getUtf8());
}

bool ClsHttp::s3Url(const StringBuffer &bucket, const char *pathAndQuery, XString &url) {
    StringBuffer host, u;
    s3BucketHost(bucket, host);
    const bool ok = u.append2(m_awsUseTls ? "https" : "http", "://") && u.appendSb(host) && u.append(pathAndQuery);
    return ok && url.setFromSbUtf8(u);
}

// "/" bucket "/" object for Version 2, "/" object for Version 4, and the URL's path; the
// sub-resources follow '?' in each (and are the Version 4 query).
bool ClsHttp::s3ObjectResource(const StringBuffer &bucket, const StringBuffer &object, StringBuffer &resource,
                               StringBuffer &canonicalUri, StringBuffer &urlPath) {
    const StringBuffer &sub = m_awsSubResources.getUtf8Sb();
    bool ok = resource.append("/") && resource.appendSb(bucket) && resource.append("/") && resource.appendSb(object) &&
              canonicalUri.append("/") && canonicalUri.appendSb(object) && urlPath.setSb(canonicalUri);
    if (ok && !sub.isEmpty())
        ok = resource.appendChar('?') && resource.appendSb(sub) && urlPath.appendChar('?') && urlPath.appendSb(sub);
    collapseSlashes(resource);
    return ok;
}

// Signs the request about to go out from the template: the Authorization, Date and, when the
// request has one, Content-MD5 fields are set, or no Authorization at all for a version that is
// neither 2 nor 4. Version 2 signs the MD5 of the body (or contentHash, a file's); Version 4 signs
// v4ContentMd5 as the Content-MD5 field when given, and contentHash as the payload hash. Fields a
// former S3 request left that this one would carry wrongly are taken out first: the Content-MD5 of
// another body, and the Version 4 stamps before a Version 2 request. False when a Version 4
// signature cannot be made (no Host).
bool ClsHttp::s3SignRequest(int version, const char *verb, const char *resource, const char *canonicalUri,
                            const char *canonicalQuery, const uint8_t *body, uint32_t bodyLen, const char *contentHash,
                            const char *contentType, const char *v4ContentMd5, LogBase &log) {
    MimeHeader &fields = m_control.m_requestHeader;
    fields.removeMimeField("Content-MD5", true);
    if (version == 2 && m_awsSigner.m_stampedV4Fields) {
        fields.removeMimeField("x-amz-date", true);
        fields.removeMimeField("x-amz-content-sha256", true);
        m_awsSigner.m_stampedV4Fields = false;
    }
    StringBuffer date, md5, auth;
    if (!generateCurrentGmtDateRFC822(date, log)) return false;
    if (version == 2) {
        m_awsSigner.awsAuthHeaderV2(verb, fields, resource, body, bodyLen, contentHash, contentType, date.getString(),
                                    md5, auth, log);
    } else if (version == 4) {
        if (v4ContentMd5 && !md5.setString(v4ContentMd5)) return false;
        if (!md5.isEmpty()) (void)fields.replaceMimeFieldUtf8("Content-MD5", md5.getString(), log);
        StringBuffer payloadHash(contentHash);
        payloadHash.toLowerCase();
        if (!m_awsSigner.awsAuthHeaderV4(verb, canonicalUri, canonicalQuery, fields, body, bodyLen, payloadHash, auth,
                                         log))
            return false;
    }
    if (auth.isEmpty()) {
        fields.removeMimeField("Authorization", true);
    } else {
        log.logDataSb("Authorization", auth);
        (void)fields.replaceMimeFieldUtf8("Authorization", auth.getString(), log);
    }
    (void)fields.replaceMimeFieldUtf8("Date", date.getString(), log);
    if (!md5.isEmpty()) (void)fields.replaceMimeFieldUtf8("Content-MD5", md5.getString(), log);
    return true;
}

// ---- downloads and the existence test ----

bool ClsHttp::s3Download(const StringBuffer &bucket, const StringBuffer &object, const char *verb, DataBuffer &out,
                         XString *localPath, int &status, ProgressEvent *event, LogBase &log) {
    status = 0;
    out.clear();
    m_control.m_percentByResponse = true;
    StringBuffer resource, canonicalUri, urlPath, bucketHost;
    if (!s3ObjectResource(bucket, object, resource, canonicalUri, urlPath)) return false;
    log.logDataSb("sbResource", resource);
    log.logDataX("sbCanonicalQueryString", m_awsSubResources);
    s3BucketHost(bucket, bucketHost);
    _s3SaveRestore saved(m_control, bucketHost, log);
    if (!s3SignRequest(m_awsSigner.m_signatureVersion, verb, resource.getString(), canonicalUri.getString(),
                       m_awsSubResources.getUtf8(), nullptr, 0, nullptr, nullptr, nullptr, log))
        return false;
    XString url;
    if (!s3Url(bucket, urlPath.getString(), url)) return false;
    log.logDataX("sbUrl", url);
    S3RequestSwitches switches(m_control, false);
    if (localPath) {
        DataBuffer errorBody;
        if (!downloadToFile(url, *localPath, false, errorBody, event, log)) {
            // The download road has cleared the text.
            setLastResponseText(errorBody, m_lastResult);
            log.logError("S3 download directly to local file failed.");
            checkClockSkew(errorBody.getData(), errorBody.getSize(), log);
        }
    } else {
        // Clears the result and keeps an error body as the response text.
        (void)quickRequestDb(verb, url, m_lastResult, out, event, log);
        if (m_lastResult.getStatusCode() > 299) {
            log.logDataUint("responseBodySize", out.getSize());
            checkClockSkew(out.getData(), out.getSize(), log);
            if (!out.isEmpty()) s3LogBody("errResponseBody1", out.getData(), out.getSize(), log);
        }
    }
    status = m_lastResult.getStatusCode();
    // An error document is no object.
    if (status != 200) out.clear();
    return status == 200;
}

// The frame of every method on one object: the client's lock and log context, the names logged and
// made, run's own lines and work, the verdict.
template <class Run> bool ClsHttp::s3ObjectMethod(const char *method, XString &bucket, XString &object, Run &&run) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, method);
    LogBase &log = getLog();
    log.logDataX("bucketName", bucket);
    log.logDataX("objectName", object);
    StringBuffer b, o;
    const bool ok = s3Names(bucket, &object, b, o) && run(b, o, log);
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::S3_DownloadBytes(XString &bucket, XString &object, DataBuffer &out, ProgressEvent *event) {
    return s3ObjectMethod("S3_DownloadBytes", bucket, object,
                          [&](const StringBuffer &b, const StringBuffer &o, LogBase &log) {
                              int status = 0;
                              return s3Download(b, o, "GET", out, nullptr, status, event, log);
                          });
}

bool ClsHttp::S3_DownloadBd(XString &bucket, XString &object, ClsBinData &bd, ProgressEvent *event) {
    return s3ObjectMethod("S3_DownloadBd", bucket, object,
                          [&](const StringBuffer &b, const StringBuffer &o, LogBase &log) {
                              CritSecExitor bdLock(bd);
                              DataBuffer bytes;
                              int status = 0;
                              if (!s3Download(b, o, "GET", bytes, nullptr, status, event, log)) return false;
                              bd.bytes().clear();
                              return bd.bytes().appendDb(bytes);
                          });
}

bool ClsHttp::S3_DownloadString(XString &bucket, XString &object, XString &charset, XString &out,
                                ProgressEvent *event) {
    out.clear();
    return s3ObjectMethod("S3_DownloadString", bucket, object,
                          [&](const StringBuffer &b, const StringBuffer &o, LogBase &log) {
                              log.logDataX("charset", charset);
                              DataBuffer bytes;
                              int status = 0;
                              if (!s3Download(b, o, "GET", bytes, nullptr, status, event, log)) return false;
                              log.logDataUint("numContentBytes", bytes.getSize());
                              return bytes.decodeCharsetToX(charset.getUtf8(), out);
                          });
}

bool ClsHttp::S3_DownloadFile(XString &bucket, XString &object, XString &localPath, ProgressEvent *event) {
    return s3ObjectMethod("S3_DownloadFile", bucket, object,
                          [&](const StringBuffer &b, const StringBuffer &o, LogBase &log) {
                              log.logDataX("localFilePath", localPath);
                              DataBuffer none;
                              int status = 0;
                              return s3Download(b, o, "GET", none, &localPath, status, event, log);
                          });
}

int ClsHttp::S3_FileExists(XString &bucket, XString &object, ProgressEvent *event) {
    int result = -1;
    (void)s3ObjectMethod("S3_FileExists", bucket, object,
                         [&](const StringBuffer &b, const StringBuffer &o, LogBase &log) {
                             DataBuffer body;
                             int status = 0;
                             (void)s3Download(b, o, "HEAD", body, nullptr, status, event, log);
                             result = status == 0 ? -1 : (status >= 200 && status <= 399) ? 1 : 0;
                             log.logDataLong("retval", result);
                             return result >= 0;
                         });
    return result;
}

// ---- uploads ----

bool ClsHttp::s3PutAgainAfter307(const char *url, const char *localPath, const DataBuffer &body,
                                 const char *contentType, DataBuffer &responseBody, ProgressMonitor *pm, LogBase &log) {
    StringBuffer location, newUrl;
    if (!m_lastResult.getRedirectUrl(url, location, newUrl, log) || newUrl.isEmpty()) return false;
    log.logDataSb("redirectUrl", newUrl);
    // The object and its signed fields go only to the service itself, over TLS.
    UrlObject target;
    StringBuffer endpoint;
    endpointHost(m_awsEndpoint, endpoint);
    bool allowed = target.urlObject_loadUrl(newUrl.getString(), log) && target.m_isHttps;
    if (allowed) {
        StringBuffer host(target.m_host.getString()), suffix(".");
        host.toLowerCase();
        allowed = suffix.appendSb(endpoint) && (host.equalsSb(endpoint) || host.endsWith(suffix.getString()));
    }
    if (!allowed) {
        log.logError("The 307 redirect leads away from the S3 endpoint or off https: the upload is not sent there.");
        return false;
    }
    XString again;
    again.setFromSbUtf8(newUrl);
    (void)binaryRequest("PUT", again, localPath, body, contentType, false, false, m_lastResult, responseBody, pm, log);
    return true;
}

bool ClsHttp::s3UploadData(const char *localPath, const char *contentHash, const DataBuffer &body,
                           const char *contentType, const StringBuffer &bucket, const StringBuffer &object,
                           ProgressMonitor *pm, LogBase &log) {
    LogContextExitor ctx(log, "s3__uploadData");
    m_control.m_percentByResponse = false;
    StringBuffer resource, canonicalUri, urlPath, bucketHost;
    if (!s3ObjectResource(bucket, object, resource, canonicalUri, urlPath)) return false;
    log.logDataSb("sbResource", resource);
    s3BucketHost(bucket, bucketHost);
    _s3SaveRestore saved(m_control, bucketHost, log);
    // Version 2 needs a body pointer to sign the MD5 of an empty body as well.
    static const uint8_t kNoBytes = 0;
    const uint8_t *bytes = localPath ? nullptr : body.getData() ? body.getData() : &kNoBytes;
    if (!s3SignRequest(m_awsSigner.m_signatureVersion, "PUT", resource.getString(), canonicalUri.getString(),
                       m_awsSubResources.getUtf8(), bytes, body.getSize(), contentHash, contentType, nullptr, log))
        return false;
    XString url;
    if (!s3Url(bucket, urlPath.getString(), url)) return false;
    log.logDataX("sbUrl", url);
    DataBuffer responseBody;
    {
        S3RequestSwitches switches(m_control, true);
        (void)binaryRequest("PUT", url, localPath, body, contentType, false, false, m_lastResult, responseBody, pm,
                            log);
        if (m_lastResult.getStatusCode() == 307)
            (void)s3PutAgainAfter307(url.getUtf8(), localPath, body, contentType, responseBody, pm, log);
    }
    m_lastResponseText.clear();
    setLastResponseText(responseBody, m_lastResult);
    const bool ok = m_lastResult.getStatusCode() == 200;
    if (!ok) checkClockSkew(responseBody.getData(), responseBody.getSize(), log);
    return ok;
}

bool ClsHttp::s3UploadMemory(const DataBuffer &bytes, XString &contentType, const StringBuffer &bucket,
                             const StringBuffer &object, ProgressEvent *event, LogBase &log) {
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    return s3UploadData(nullptr, nullptr, bytes, contentType.getUtf8(), bucket, object, pmp.getPm(), log);
}

bool ClsHttp::s3UploadBytes(const char *method, SarvikCritSec *bytesOwner, DataBuffer &bytes, XString &contentType,
                            XString &bucket, XString &object, ProgressEvent *event) {
    return s3ObjectMethod(method, bucket, object, [&](const StringBuffer &b, const StringBuffer &o, LogBase &log) {
        // Taken after the client's lock, as every method that locks both does.
        CritSecExitor ownerLock(bytesOwner);
        log.logDataX("contentType", contentType);
        log.logDataUint("numBytes", bytes.getSize());
        return s3UploadMemory(bytes, contentType, b, o, event, log);
    });
}

bool ClsHttp::S3_UploadBytes(DataBuffer &bytes, XString &contentType, XString &bucket, XString &object,
                             ProgressEvent *event) {
    return s3UploadBytes("S3_UploadBytes", nullptr, bytes, contentType, bucket, object, event);
}

bool ClsHttp::S3_UploadBd(ClsBinData &bd, XString &contentType, XString &bucket, XString &object,
                          ProgressEvent *event) {
    return s3UploadBytes("S3_UploadBd", &bd, bd.bytes(), contentType, bucket, object, event);
}

bool ClsHttp::S3_UploadString(XString &text, XString &charset, XString &contentType, XString &bucket, XString &object,
                              ProgressEvent *event) {
    return s3ObjectMethod("S3_UploadString", bucket, object,
                          [&](const StringBuffer &b, const StringBuffer &o, LogBase &log) {
                              log.logDataX("contentType", contentType);
                              log.logDataX("charset", charset);
                              _svCharset cs;
                              DataBuffer bytes;
                              bool ok = cs.setByName(charset.getUtf8());
                              if (!ok) log.logError("Unknown charset.");
                              cs.m_bomPreference = _svCharset::kBomNever;
                              ok = ok && ClsBase::getTextInCharset(cs, text, bytes, false, false, false, log);
                              if (!ok) return false;
                              log.logDataUint("numBytesToUpload", bytes.getSize());
                              return s3UploadMemory(bytes, contentType, b, o, event, log);
                          });
}

bool ClsHttp::S3_UploadFile(XString &localPath, XString &contentType, XString &bucket, XString &object,
                            ProgressEvent *event) {
    return s3ObjectMethod(
        "S3_UploadFile", bucket, object, [&](const StringBuffer &b, const StringBuffer &o, LogBase &log) {
            log.logDataX("contentType", contentType);
            log.logDataX("localFilePath", localPath);
            bool sized = false;
            const uint64_t size = fileSize64(localPath, &log, &sized);
            if (!sized) {
                log.logError("Local file does not exist.");
                return false;
            }
            ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, static_cast<int64_t>(size));
            const bool v2 = m_awsSigner.m_signatureVersion == 2;
            uint8_t digest[32] = {};
            bool ok = true;
            {
                // An empty file is read all the same: its digest is that of nothing.
                LogContextExitor hashCtx(log, "hashFile", size != 0);
                const uint32_t start = platform::getTickCount();
                _svFileDataSource source;
                ok = source.openDataSourceFile(localPath, log);
                if (v2) {
                    _svMd5 md5;
                    ok = ok && md5.digestSource(source, pmp.getPm(), log, digest, nullptr);
                } else {
                    ok = ok && _svSha2::calcSha256Source(source, digest, pmp.getPm(), log, nullptr);
                }
                if (platform::getTickCount() - start > kLongHashMs) {
                    StringBuffer host;
                    s3BucketHost(b, host);
                    m_pool.closeConnectionForDomain(host.getString(), log);
                }
            }
            StringBuffer hash;
            if (ok && v2) {
                ok = hash.appendBase64(digest, 16);
                log.logDataSb("fileMd5", hash);
            } else if (ok) {
                ok = toLowerHex(digest, 32, hash);
                log.logDataSb("fileSha256", hash);
            }
            const DataBuffer none;
            return ok && s3UploadData(localPath.getUtf8(), hash.getString(), none, contentType.getUtf8(), b, o,
                                      pmp.getPm(), log);
        });
}

// ---- buckets ----

// A bodiless request for a bucket (create, delete, list its objects) or, with a null bucket, for the
// list of buckets, through the quick road; its answer's text into out. bucketIn may end in "?" and
// list parameters, which are then the query in place of the sub-resources. okStatus 0 accepts any
// status below 400.
bool ClsHttp::s3BucketRequest(const char *method, const char *verb, XString *bucketIn, int okStatus, XString &out,
                              ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, method);
    LogBase &log = getLog();
    out.clear();
    StringBuffer bucket, none, params, query, resource("/"), urlPath("/"), bucketHost;
    if (bucketIn) {
        log.logDataX("bucketName", *bucketIn);
        // Only the bucket is a host label: the list parameters (keys, continuation tokens) keep their case.
        const StringBuffer &given = bucketIn->getUtf8Sb();
        StringBuffer name;
        bool ok;
        if (given.findChar('?')) {
            log.logInfo("Using params...");
            ok = given.splitAtFirstChar('?', name, params);
            log.logDataSb("params", params);
        } else {
            ok = name.setSb(given);
        }
        XString bucketName;
        ok = ok && bucketName.setFromSbUtf8(name) && s3Names(bucketName, nullptr, bucket, none);
        const StringBuffer &sub = m_awsSubResources.getUtf8Sb();
        ok = ok && query.setSb(params.isEmpty() ? sub : params) && resource.appendSb(bucket) && resource.append("/");
        if (ok && params.isEmpty() && !sub.isEmpty()) ok = resource.appendChar('?') && resource.appendSb(sub);
        if (ok && !query.isEmpty()) ok = urlPath.appendChar('?') && urlPath.appendSb(query);
        if (!ok) return false;
        collapseSlashes(resource);
    }
    log.logDataSb("resource", resource);
    // The list of buckets is signed with Version 4 unless Version 2 is chosen.
    const int version = bucketIn || m_awsSigner.m_signatureVersion == 2 ? m_awsSigner.m_signatureVersion : 4;
    log.logDataLong("awsSignatureVersion", version);
    s3BucketHost(bucket, bucketHost);
    log.logDataSb("hostHeader", bucketHost);
    _s3SaveRestore saved(m_control, bucketHost, log);
    XString url;
    bool ok = s3SignRequest(version, verb, resource.getString(), "/", query.getString(), nullptr, 0, nullptr, nullptr,
                            nullptr, log) &&
              s3Url(bucket, urlPath.getString(), url);
    if (ok) {
        log.logDataX("getURL", url);
        ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
        S3RequestSwitches switches(m_control, false);
        ok = httpRequestStr(verb, url, out, pmp.getPm(), log);
        if (okStatus != 0)
            ok = s3JudgeText(m_lastResult, out, okStatus, log);
        else if (!ok)
            checkClockSkew(out, log);
        // The list of buckets is shown only when asked for.
        else if (!bucketIn && log.isVerbose())
            s3LogBody("responseBody", out.getUtf8(), out.getSizeUtf8(), log);
    }
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::S3_CreateBucket(XString &bucket, ProgressEvent *event) {
    XString out;
    return s3BucketRequest("S3_CreateBucket", "PUT", &bucket, 0, out, event);
}

bool ClsHttp::S3_DeleteBucket(XString &bucket, ProgressEvent *event) {
    XString out;
    return s3BucketRequest("S3_DeleteBucket", "DELETE", &bucket, 204, out, event);
}

bool ClsHttp::S3_ListBuckets(XString &outXml, ProgressEvent *event) {
    return s3BucketRequest("S3_ListBuckets", "GET", nullptr, 0, outXml, event);
}

bool ClsHttp::S3_ListBucketObjects(XString &bucketAndParams, XString &outXml, ProgressEvent *event) {
    return s3BucketRequest("S3_ListBucketObjects", "GET", &bucketAndParams, 200, outXml, event);
}

// ---- deletes ----

bool ClsHttp::S3_DeleteObject(XString &bucket, XString &object, ProgressEvent *event) {
    return s3ObjectMethod(
        "S3_DeleteObject", bucket, object, [&](const StringBuffer &b, const StringBuffer &o, LogBase &log) {
            StringBuffer resource, canonicalUri, urlPath, bucketHost;
            if (!s3ObjectResource(b, o, resource, canonicalUri, urlPath)) return false;
            s3BucketHost(b, bucketHost);
            _s3SaveRestore saved(m_control, bucketHost, log);
            XString url, text;
            if (!s3SignRequest(m_awsSigner.m_signatureVersion, "DELETE", resource.getString(), canonicalUri.getString(),
                               m_awsSubResources.getUtf8(), nullptr, 0, nullptr, nullptr, nullptr, log) ||
                !s3Url(b, urlPath.getString(), url))
                return false;
            ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
            S3RequestSwitches switches(m_control, false);
            (void)httpRequestStr("DELETE", url, text, pmp.getPm(), log);
            // Deleted is 204; anything else, 200 included, is not the answer to a delete.
            return s3JudgeText(m_lastResult, text, 204, log);
        });
}

ClsHttpResponse *ClsHttp::S3_DeleteMultipleObjects(XString &bucket, ClsStringArray &names, ProgressEvent *event) {
    CritSecExitor lock(this);
    CritSecExitor namesLock(names);
    LogContextExitor ctx(this, "S3_DeleteMultipleObjects");
    LogBase &log = getLog();
    log.logDataX("bucketName", bucket);
    StringBuffer b, none, xml, resource, bucketHost, bodyMd5;
    uint8_t digest[16];
    bool ok = s3Names(bucket, nullptr, b, none) && s3DeleteMultipleObjectsBody(names, xml, log) &&
              resource.append3("/", b.getString(), "/?delete");
    // Version 2 takes the MD5 of the body it is given.
    if (ok && m_awsSigner.m_signatureVersion == 4) {
        _svMd5().digestBytes(xml.getString(), xml.getSize(), digest);
        ok = bodyMd5.appendBase64(digest, sizeof digest);
    }
    if (!ok) {
        logSuccessFailure(false);
        return nullptr;
    }
    collapseSlashes(resource);
    s3BucketHost(b, bucketHost);
    _s3SaveRestore saved(m_control, bucketHost, log);
    const uint8_t *body = reinterpret_cast<const uint8_t *>(xml.getString());
    XString url;
    _svHttpRequest req;
    UrlObject u;
    if (!s3SignRequest(m_awsSigner.m_signatureVersion, "POST", resource.getString(), "/", "delete=", body,
                       xml.getSize(), nullptr, "application/xml", bodyMd5.getString(), log) ||
        !s3Url(b, "/", url) || !loadRequestUrl(url, req, u, log)) {
        logSuccessFailure(false);
        return nullptr;
    }
    (void)m_control.m_requestHeader.replaceMimeFieldUtf8("Content-Type", "application/xml", log);
    req.setVerb("POST");
    req.setPath("/?delete");
    if (!req.m_data.m_bodyBytes.append(xml.getString(), xml.getSize())) {
        logSuccessFailure(false);
        return nullptr;
    }
    finalizeRequestHeader(req, u.m_host.getString(), u.m_port, log);
    m_control.m_percentByResponse = xml.getSize() < 8193;
    ClsHttpResponse *resp;
    {
        S3RequestSwitches switches(m_control, false);
        resp = sendRequestForResponse(u, req, event, log);
    }
    if (resp) {
        resp->setDomainFromUrl(url.getUtf8(), log);
        if (resp->getResult().getStatusCode() > 399)
            checkClockSkew(resp->getBody().getData(), resp->getBody().getSize(), log);
    }
    s3LogHeader(m_lastResult, log);
    return resp;
}

} // namespace sarvik
