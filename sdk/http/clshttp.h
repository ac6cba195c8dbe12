// ClsHttp: the public HTTP client. One object holds the settings, the header template, the pool of
// open connections (kept from one request to the next), the result of the last request and the
// text of its body. Its quick methods GET (or PUT, DELETE) a URL into bytes, a string builder or a
// text; its downloads write a file (replaced only once a good response is complete), append to or
// resume one, or return the body, its text in a charset or its digest. The request drivers report
// any complete response as success; these methods fail for a status of 400 or more.
#pragma once

#include <cstdint>

#include "sdk/core/clstask.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/xstring.h"
#include "sdk/http/httpaws.h"
#include "sdk/http/httpconnpool.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/net/connsettings.h"

namespace sarvik {

class Certificate;
class ClsBinData;
class ClsCert;
class ClsHashtable;
class ClsHttpRequest;
class ClsHttpResponse;
class ClsJsonObject;
class ClsPrivateKey;
class ClsSecureString;
class ClsStringArray;
class ClsStringBuilder;
class DataBuffer;
class FileReplacement;
class HttpConnectionRc;
class ProgressEvent;
class ProgressMonitor;
class SocketParams;
class UrlObject;
class _svHttpRequest;

class _clsHttp : public _clsTls {
public:
    _clsHttp();
    ~_clsHttp() override;

    // Sets the "User-Agent" field of the header template; an empty value removes it.
    virtual void setUserAgent(XString &value);

    HttpResult m_lastResult;
    XString m_lastResponseText;
    HttpControl m_control;
    HttpConnPool m_pool;
    _svHashMap m_urlVariables;
    bool m_browserLike;
};

class ClsHttp : public _clsHttp, public _clsBgTask {
public:
    static constexpr int kClassId = 46;
    // A body larger than this is not kept as the last response text.
    static constexpr uint32_t kMaxResponseText = 65536;

    static ClsHttp *createNewObject(); // null when memory is exhausted
    ~ClsHttp() override;

    // ---- quick requests (clshttp_quick.cpp) ----
    bool QuickGetBd(XString &url, ClsBinData &bd, ProgressEvent *event);
    bool QuickGetSb(XString &url, ClsStringBuilder &sb, ProgressEvent *event);
    bool QuickGetStr(XString &url, XString &out, ProgressEvent *event);
    bool QuickPutStr(XString &url, XString &out, ProgressEvent *event);
    bool QuickDeleteStr(XString &url, XString &out, ProgressEvent *event);

    // ---- requests with bodies and response objects (clshttp_requests.cpp) ----
    ClsHttpResponse *QuickRequest(XString &verb, XString &url, ProgressEvent *event);
    ClsHttpResponse *QuickGetObj(XString &url, ProgressEvent *event);
    // The JSON object's string, number and boolean members appended to the URL as parameters.
    ClsHttpResponse *QuickRequestParams(XString &verb, XString &url, ClsJsonObject &params, ProgressEvent *event);
    bool QuickGet(XString &url, DataBuffer &out, ProgressEvent *event);
    ClsHttpResponse *PText(XString &verb, XString &url, XString &text, XString &charset, XString &contentType, bool md5,
                           bool gzip, ProgressEvent *event);
    ClsHttpResponse *PTextSb(XString &verb, XString &url, ClsStringBuilder &sb, XString &charset, XString &contentType,
                             bool md5, bool gzip, ProgressEvent *event);
    ClsHttpResponse *PBinary(XString &verb, XString &url, DataBuffer &bytes, XString &contentType, bool md5, bool gzip,
                             ProgressEvent *event);
    ClsHttpResponse *PBinaryBd(XString &verb, XString &url, ClsBinData &bd, XString &contentType, bool md5, bool gzip,
                               ProgressEvent *event);
    // The file is streamed as the body, never compressed.
    ClsHttpResponse *PFile(XString &verb, XString &url, XString &localPath, XString &contentType, bool md5, bool gzip,
                           ProgressEvent *event);
    ClsHttpResponse *PostJson(XString &url, XString &json, ProgressEvent *event);
    ClsHttpResponse *PostJson2(XString &url, XString &contentType, XString &json, ProgressEvent *event);
    ClsHttpResponse *PostJson3(XString &url, XString &contentType, ClsJsonObject &json, ProgressEvent *event);
    ClsHttpResponse *PostXml(XString &url, XString &xml, XString &charset, ProgressEvent *event);
    ClsHttpResponse *PostUrlEncoded(XString &url, ClsHttpRequest &req, ProgressEvent *event);
    ClsHttpResponse *GetHead(XString &url, ProgressEvent *event);
    // The domain alone (no scheme, no path); port 443 means TLS.
    ClsHttpResponse *SynchronousRequest(XString &domain, int port, bool tls, ClsHttpRequest &req, ProgressEvent *event);
    bool PutText(XString &url, XString &text, XString &charset, XString &contentType, bool md5, bool gzip, XString &out,
                 ProgressEvent *event);
    bool XmlRpcPut(XString &url, XString &xml, XString &out, ProgressEvent *event);
    bool XmlRpcPost(XString &url, XString &xml, XString &out, ProgressEvent *event);
    bool PostBinary(XString &url, DataBuffer &bytes, XString &contentType, bool md5, bool gzip, XString &out,
                    ProgressEvent *event);
    bool PutBinary(XString &url, DataBuffer &bytes, XString &contentType, bool md5, bool gzip, XString &out,
                   ProgressEvent *event);
    // The raw traffic of every connection goes to this file (empty: none).
    void put_SessionLogFilename(XString &path);
    void setLogin(XString &login);
    void setPassword(XString &password);

    // ---- downloads (clshttp_download.cpp) ----
    bool Download(XString &url, XString &localPath, ProgressEvent *event);
    bool DownloadAppend(XString &url, XString &localPath, ProgressEvent *event);
    bool ResumeDownload(XString &url, XString &localPath, ProgressEvent *event);
    bool DownloadBd(XString &url, ClsBinData &bd, ProgressEvent *event);
    bool ResumeDownloadBd(XString &url, ClsBinData &bd, ProgressEvent *event);
    bool DownloadSb(XString &url, XString &charset, ClsStringBuilder &sb, ProgressEvent *event);
    bool DownloadHash(XString &url, XString &hashAlg, XString &encoding, XString &out, ProgressEvent *event);

    // ---- the header template and the connections (clshttp.cpp) ----
    // Names and values holding CR, LF or NUL are refused (logged; the template is unchanged).
    void SetRequestHeader(XString &name, XString &value);
    void removeRequestHeader(const char *name);
    bool CloseAllConnections(ProgressEvent *event);
    void put_MaxSendBandwidth(int n) override;
    void put_MaxRecvBandwidth(int n) override;
    // Closes the connections and forgets the saved TLS sessions.
    void dropPooledConnections(LogBase &log) override;
    void dispose() override;

    // ---- the server's certificate (clshttp_servercert.cpp) ----
    // Connects with TLS, verification off for this call only, and returns the server's certificate
    // (one reference for the caller), sharing this object's collection, which receives the chain.
    ClsCert *GetServerSslCert(XString &domain, int port, ProgressEvent *event);

    // ---- object storage over the S3 REST protocol (clshttp_s3.cpp) ----
    // Buckets are addressed as virtual hosts under the endpoint ("bucket.endpoint"); every request
    // is signed with Signature Version 2 or 4. Bucket names are lower-cased, leading '/' of object
    // names dropped. The boolean methods succeed on the status the operation expects (200, or 204
    // for deletes); the response text of a failure stays in LastResponseText.
    bool S3_CreateBucket(XString &bucket, ProgressEvent *event);
    bool S3_DeleteBucket(XString &bucket, ProgressEvent *event);
    bool S3_ListBuckets(XString &outXml, ProgressEvent *event);
    // The bucket may be followed by "?" and list parameters ("?prefix=a/").
    bool S3_ListBucketObjects(XString &bucketAndParams, XString &outXml, ProgressEvent *event);
    bool S3_DeleteObject(XString &bucket, XString &object, ProgressEvent *event);
    // A name "key;VersionId=v" deletes that version. Null when no response came back.
    ClsHttpResponse *S3_DeleteMultipleObjects(XString &bucket, ClsStringArray &names, ProgressEvent *event);
    bool S3_DownloadBytes(XString &bucket, XString &object, DataBuffer &out, ProgressEvent *event);
    bool S3_DownloadBd(XString &bucket, XString &object, ClsBinData &bd, ProgressEvent *event);
    bool S3_DownloadString(XString &bucket, XString &object, XString &charset, XString &out, ProgressEvent *event);
    bool S3_DownloadFile(XString &bucket, XString &object, XString &localPath, ProgressEvent *event);
    // 1 when the object is there (a status from 200 to 399), 0 for another status, -1 when no
    // status came back.
    int S3_FileExists(XString &bucket, XString &object, ProgressEvent *event);
    bool S3_UploadString(XString &text, XString &charset, XString &contentType, XString &bucket, XString &object,
                         ProgressEvent *event);
    bool S3_UploadBytes(DataBuffer &bytes, XString &contentType, XString &bucket, XString &object,
                        ProgressEvent *event);
    bool S3_UploadBd(ClsBinData &bd, XString &contentType, XString &bucket, XString &object, ProgressEvent *event);
    bool S3_UploadFile(XString &localPath, XString &contentType, XString &bucket, XString &object,
                       ProgressEvent *event);

    // The S3 settings. The secret key is kept in wiped memory and never logged.
    void put_AwsAccessKey(XString &value);
    void get_AwsAccessKey(XString &out);
    void put_AwsSecretKey(XString &value);
    void get_AwsSecretKey(XString &out);
    void put_AwsRegion(XString &value);
    void get_AwsRegion(XString &out);
    void put_AwsSignatureVersion(int version); // 2 or 4
    int get_AwsSignatureVersion();
    void put_AwsEndpoint(XString &host); // default "s3.amazonaws.com"; may carry ":port"
    void get_AwsEndpoint(XString &out);
    void put_S3Ssl(bool on); // https (the default) or http
    bool get_S3Ssl();
    // Sub-resources ("acl", "versionId=...") every object and bucket request carries and signs.
    void put_AwsSubResources(XString &value);
    void get_AwsSubResources(XString &out);

    // ---- settings and results ----
    int getReadTimeoutSecs();
    void getFinalRedirectUrl(XString &out);
    void setCookieDir(XString &dir);
    void getCookieDir(XString &out);
    void put_SendCookies(bool on) { m_control.m_sendCookies = on; }
    void put_SaveCookies(bool on) { m_control.m_saveCookies = on; }
    void setCacheLookup(bool on);
    void setCacheStore(bool on);
    // The response cache: its root folders, the depth of numbered subfolders, the file locks.
    void AddCacheRoot(XString &dir);
    void put_NumCacheLevels(int levels);
    void put_CacheLockFiles(bool on);
    int get_LastStatus();
    void get_LastResponseHeader(XString &out);
    void get_LastResponseText(XString &out);

    // ---- certificate status (clshttp_ocsp.cpp) ----
    // The OCSP status of the certificate the TLS server at domain:port presents: 0 good, 1 revoked,
    // 2 unknown, from a reply signed for its issuer and current; -1 on any failure.
    int OcspCheck(XString &domain, int port, ProgressEvent *event);

    // ---- internal operations other classes call ----
    // One quick request into the body buffer; the status is judged by the caller.
    [[nodiscard]] bool quickRequestDb(const char *verb, XString &url, HttpResult &result, DataBuffer &body,
                                      ProgressEvent *event, LogBase &log);
    // A GET that fails for a status of 400 or more.
    [[nodiscard]] bool quickGet(XString &url, DataBuffer &body, ProgressEvent *event, LogBase &log);
    [[nodiscard]] bool httpRequestStr(const char *verb, XString &url, XString &out, ProgressMonitor *pm, LogBase &log);
    // httpRequestStr, repeated once with browser-like fields after an answer that looks like a bot
    // block.
    [[nodiscard]] bool httpRequestStrWithRetry(const char *verb, XString &url, XString &out, ProgressMonitor *pm,
                                               LogBase &log);
    // A request with a body into the result and out body; fails for a status of 400 or more, the
    // body kept. With a file path the file is the body.
    [[nodiscard]] bool binaryRequest(const char *verb, XString &url, const char *bodyFile, const DataBuffer &bytes,
                                     const char *contentType, bool md5, bool gzip, HttpResult &result,
                                     DataBuffer &outBody, ProgressMonitor *pm, LogBase &log);
    // The client's own header fields onto the request; true when one of them is a Host.
    bool addClientFields(_svHttpRequest &req, LogBase &log);
    // The client's header fields, Host and Accept-Encoding onto a request object.
    void finalizeRequestHeader(_svHttpRequest &req, const char *host, int port, LogBase &log);
    // One request object with its redirects and retries; any status counts as success.
    [[nodiscard]] bool fullRequest(const char *host, int port, bool tls, bool ipv6, _svHttpRequest &req,
                                   HttpResult &result, DataBuffer &body, ProgressMonitor *pm, LogBase &log);
    // The URL parsed into the object and a pooled connection for it (one reference), or null.
    HttpConnectionRc *getHttpConnectionByUrl(const char *url, UrlObject &urlObj, LogBase &log);
    bool dropAllConnections(ProgressMonitor *pm, LogBase &log);
    void setBrowserLikeHeaders(bool on, LogBase &log);
    static void fixUrlBackslashes(XString &url, LogBase &log);
    void PossibleLoginDomainError(LogBase &log);

    // ---- request signers (clshttp_signers.cpp, clshttp_oauth2.cpp, clshttp_sharepoint.cpp) ----
    // "basic", "digest", "ntlm", "negotiate" or "oauth1".
    void put_AuthMethod(XString &method);
    void get_AuthMethod(XString &out);
    // OAuth 1.0a: the consumer and token credentials, realm, callback, verifier, version ("" sends
    // none), signature method ("HMAC-SHA1", "HMAC-SHA256", "RSA-SHA1", "RSA-SHA256"), the extra
    // parameters signed and sent, the RSA key, whether the body digest is sent.
    void put_OAuthConsumerKey(XString &value);
    void get_OAuthConsumerKey(XString &out);
    void put_OAuthConsumerSecret(XString &value);
    void put_OAuthToken(XString &value);
    void get_OAuthToken(XString &out);
    void put_OAuthTokenSecret(XString &value);
    void put_OAuthRealm(XString &value);
    void get_OAuthRealm(XString &out);
    void put_OAuthCallback(XString &value);
    void get_OAuthCallback(XString &out);
    void put_OAuthVerifier(XString &value);
    void get_OAuthVerifier(XString &out);
    void put_OAuthVersion(XString &value);
    void get_OAuthVersion(XString &out);
    void put_OAuthSigMethod(XString &value);
    void get_OAuthSigMethod(XString &out);
    void put_OAuthBodyHash(bool on);
    bool get_OAuthBodyHash();
    // A URL holding this word sends oauth_token in the Authorization value; empty: none.
    void put_OAuthTokenHostWord(XString &value);
    void get_OAuthTokenHostWord(XString &out);
    bool AddOAuthExtraParam(XString &name, XString &value);
    void ClearOAuthExtraParams();
    // An RSA key for the RSA-SHA1 and RSA-SHA256 methods; false for another kind of key.
    bool SetOAuthRsaKey(ClsPrivateKey &key);
    // The HTTP-signature configuration (JSON: keyId, hmacKey, algorithm, headers); empty: none.
    void put_HttpSignatureConfig(XString &json);
    // The RSA key and its public key id that sign Amazon Pay requests; false for another kind of key.
    bool SetAuthPrivateKey(XString &publicKeyId, ClsPrivateKey &key);
    // The host fragments that select a service signer (empty: none), the OAuth 2 token endpoint used
    // when the claims name no audience (empty: none), and the SharePoint Online login host.
    void put_AmazonPayHostPrefix(XString &value);
    void get_AmazonPayHostPrefix(XString &out);
    void put_DuoHostDomain(XString &value);
    void get_DuoHostDomain(XString &out);
    void put_MastercardHost(XString &value);
    void get_MastercardHost(XString &out);
    void put_OAuth2TokenEndpoint(XString &value);
    void get_OAuth2TokenEndpoint(XString &out);
    void put_SharePointLoginHost(XString &value);
    void get_SharePointLoginHost(XString &out);

    // An OAuth 2 access token for a service account: a JWT (RS256) of the claims iss, scope, sub and
    // aud (the token endpoint; empty: the default endpoint), signed with the certificate's key and
    // posted as a JWT bearer grant (RFC 7523). False unless a non-empty token came back.
    bool G_SvcOauthAccessToken2(ClsHashtable &claims, int secondsUntilExpiry, ClsCert &cert, XString &token,
                                ProgressEvent *event);
    bool svcOauthAccessTokenByClaims(XString &iss, XString &scope, XString &sub, int secondsUntilExpiry, ClsCert &cert,
                                     XString &token, ProgressEvent *event);
    // Logs this client in to a SharePoint Online site: the identity cookie ends in its cookie jar (in
    // memory unless a cookie directory is set). The fourth argument is not read.
    bool SharePointOnlineAuth(XString &siteUrl, XString &userName, ClsSecureString &password, ClsJsonObject *extra,
                              ProgressEvent *event);
    // The engines of the two above, logging into the given log.
    bool svcOauthAccessToken(ClsHashtable &claims, int secondsUntilExpiry, ClsCert &cert, XString &token,
                             ProgressEvent *event, LogBase &log);
    bool sharePointOnlineAuth(XString &siteUrl, XString &userName, ClsSecureString &password, ProgressEvent *event,
                              LogBase &log);
    // A POST of the text as it is, with the client's header fields; any status is returned.
    ClsHttpResponse *postBody(XString &url, XString &body, ProgressEvent *event, LogBase &log);
    // A POST of the request's parameters as UTF-8 form data; the client's header fields are not sent.
    ClsHttpResponse *postUrlEncodedUtf8(XString &url, ClsHttpRequest &request, ProgressEvent *event, LogBase &log);

    // ---- background tasks (clshttp_tasks.cpp) ----
    // The task function that runs the method of that name from a ClsTask (the task's caller is
    // this object); null for a method that cannot run as a task. The service-account token
    // request is "G_SvcOauthAccessToken" with the claims as issuer, scope and subject texts and
    // "G_SvcOauthAccessToken2" with them in a table.
    static TaskFunction taskFunction(const char *method);

    uint32_t m_heartbeatMs;
    uint32_t m_percentDoneScale;

private:
    ClsHttp();

    // The server's leaf certificate (one reference for the caller), every certificate the server sent
    // added to the object's collection. The connection serves for nothing else and is closed at once.
    Certificate *fetchServerCert(const StringBuffer &host, int port, ProgressMonitor *pm, LogBase &log);

    // ---- request signers ----
    StringBuffer m_oauth2TokenEndpoint;
    StringBuffer m_sharePointLoginHost{"login.microsoftonline.com"};

    bool quickRequestWithRetry(const char *url, const char *verb, DataBuffer &body, HttpResult &result,
                               SocketParams &sp, LogBase &log);
    bool quickRequestStr(const char *url, const char *verb, XString &out, HttpResult &result, SocketParams &sp,
                         LogBase &log);
    bool quickStrMethod(const char *method, const char *verb, XString &url, XString &out, ProgressEvent *event,
                        bool withRetry);
    bool downloadWithRetry(const char *url, const char *localPath, FileReplacement *into, bool resume,
                           HttpResult &result, DataBuffer &errorBody, int64_t *bytesWritten, SocketParams &sp,
                           LogBase &log);
    bool downloadToFile(XString &url, XString &localPath, bool append, DataBuffer &errorBody, ProgressEvent *event,
                        LogBase &log);
    bool resumedFileIsWhole(int status, int64_t held, LogBase &log);
    bool downloadThroughFile(const char *url, XString &localPath, bool append, HttpResult &result,
                             DataBuffer &errorBody, int64_t *bytesWritten, SocketParams &sp, LogBase &log);
    // The part the downloads last wrote from the start of a resource: the URL as the application gave
    // it, the target (a local path, or a ClsBinData) with the size it reached, and the validator of
    // the response that wrote it. Only a resume of the same URL into the same target, still of that
    // size, may say in If-Range which version it continues.
    struct DownloadedPart {
        StringBuffer url;
        StringBuffer path;
        const void *object = nullptr;
        int64_t size = 0;
        StringBuffer validator;
    };
    // After the last response wrote the target (holding size bytes now) from the start or went on
    // with it.
    void rememberDownloadedPart(const StringBuffer &url, const char *path, const void *object, int64_t size);
    // Before a resume of the target that holds `held` bytes: the validator of the remembered part goes
    // into the request when the part is that one.
    void resumeDownloadedPart(const StringBuffer &url, const char *path, const void *object, int64_t held,
                              LogBase &log);
    DownloadedPart m_downloadedPart;
    bool isBotBlockResponse();
    // fullRequest, its result copied to the last result.
    bool sendRequestForResult(UrlObject &url, _svHttpRequest &req, HttpResult &result, DataBuffer &body,
                              ProgressMonitor *pm, LogBase &log);
    // binaryRequest that leaves the status to the caller: any whole response counts as success.
    bool binaryExchange(const char *verb, XString &url, const char *bodyFile, const DataBuffer &bytes,
                        const char *contentType, bool md5, bool gzip, HttpResult &result, DataBuffer &outBody,
                        ProgressMonitor *pm, LogBase &log);
    // The end of every method that returns a response object: the object (its result copied to the
    // last result) when the call succeeded, whatever the status, which is the caller's to judge; on
    // failure the object is released and null returned, also when a whole response came (a redirect
    // refused or given up on), whose status stays in LastStatus. Logs the method's outcome.
    ClsHttpResponse *finishResponseCall(ClsHttpResponse *resp, bool ok, LogBase &log);
    // Sends the request with a progress monitor of its own; the method's success is logged.
    ClsHttpResponse *sendRequestForResponse(UrlObject &url, _svHttpRequest &req, ProgressEvent *event, LogBase &log);
    // The URL, its variables replaced, loaded and its path and query set on the request; a failure is
    // logged as the method's.
    bool loadRequestUrl(XString &url, _svHttpRequest &req, UrlObject &u, LogBase &log);
    bool textRequest(const char *verb, XString &url, XString &text, const char *charset, const char *contentType,
                     bool md5, bool gzip, XString &out, ProgressMonitor *pm, LogBase &log);
    bool xmlRpcRequest(const char *verb, XString &url, XString &xml, XString &out, ProgressMonitor *pm, LogBase &log);
    ClsHttpResponse *quickRequestObj(const char *method, const char *verb, XString &url, ProgressEvent *event);
    ClsHttpResponse *postJsonBody(const char *method, XString &url, const char *contentType, XString &json,
                                  ProgressEvent *event);
    ClsHttpResponse *binaryRequestObj(const char *verb, XString &url, const char *bodyFile, const DataBuffer &bytes,
                                      const char *contentType, bool md5, bool gzip, ProgressEvent *event);
    ClsHttpResponse *textRequestObj(const char *method, XString &verb, XString &url, XString &text, XString &charset,
                                    XString &contentType, bool md5, bool gzip, ProgressEvent *event);
    bool binaryRequestX(const char *method, const char *verb, XString &url, DataBuffer &bytes, XString &contentType,
                        bool md5, bool gzip, XString &out, ProgressEvent *event);
    // The request object sent to the URL, its response returned; null when no status came back.
    ClsHttpResponse *bodyRequestToResponse(XString &url, _svHttpRequest &req, bool finalize, ProgressEvent *event,
                                           LogBase &log);
    void setLastResponseText(const DataBuffer &body, HttpResult &result);

    // The S3 roads (clshttp_s3.cpp).
    void s3BucketHost(const StringBuffer &bucket, StringBuffer &out);
    bool s3Url(const StringBuffer &bucket, const char *pathAndQuery, XString &url);
    bool s3SignRequest(int version, const char *verb, const char *resource, const char *canonicalUri,
                       const char *canonicalQuery, const uint8_t *body, uint32_t bodyLen, const char *contentHash,
                       const char *contentType, const char *v4ContentMd5, LogBase &log);
    template <class Run> bool s3ObjectMethod(const char *method, XString &bucket, XString &object, Run &&run);
    bool s3UploadMemory(const DataBuffer &bytes, XString &contentType, const StringBuffer &bucket,
                        const StringBuffer &object, ProgressEvent *event, LogBase &log);
    bool s3UploadBytes(const char *method, SarvikCritSec *bytesOwner, DataBuffer &bytes, XString &contentType,
                       XString &bucket, XString &object, ProgressEvent *event);
    bool s3Download(const StringBuffer &bucket, const StringBuffer &object, const char *verb, DataBuffer &out,
                    XString *localPath, int &status, ProgressEvent *event, LogBase &log);
    bool s3UploadData(const char *localPath, const char *contentHash, const DataBuffer &body, const char *contentType,
                      const StringBuffer &bucket, const StringBuffer &object, ProgressMonitor *pm, LogBase &log);
    bool s3PutAgainAfter307(const char *url, const char *localPath, const DataBuffer &body, const char *contentType,
                            DataBuffer &responseBody, ProgressMonitor *pm, LogBase &log);
    bool s3BucketRequest(const char *method, const char *verb, XString *bucket, int okStatus, XString &out,
                         ProgressEvent *event);
    bool s3ObjectResource(const StringBuffer &bucket, const StringBuffer &object, StringBuffer &resource,
                          StringBuffer &canonicalUri, StringBuffer &urlPath);

    _svAwsS3 m_awsSigner;
    XString m_awsSubResources;
    XString m_awsEndpoint;
    bool m_awsUseTls;
};

} // namespace sarvik
