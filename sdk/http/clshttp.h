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
#include "sdk/http/httpconnpool.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/net/connsettings.h"

namespace sarvik {

class ClsBinData;
class ClsStringBuilder;
class DataBuffer;
class HttpConnectionRc;
class ProgressEvent;
class ProgressMonitor;
class SocketParams;
class UrlObject;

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

    static ClsHttp *createNewObject(); // null when memory is exhausted
    ~ClsHttp() override;

    // ---- quick requests (clshttp_quick.cpp) ----
    bool QuickGetBd(XString &url, ClsBinData &bd, ProgressEvent *event);
    bool QuickGetSb(XString &url, ClsStringBuilder &sb, ProgressEvent *event);
    bool QuickGetStr(XString &url, XString &out, ProgressEvent *event);
    bool QuickPutStr(XString &url, XString &out, ProgressEvent *event);
    bool QuickDeleteStr(XString &url, XString &out, ProgressEvent *event);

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

    // ---- settings and results ----
    int getReadTimeoutSecs();
    void getFinalRedirectUrl(XString &out);
    void setCookieDir(XString &dir);
    void getCookieDir(XString &out);
    void setCacheLookup(bool on);
    void setCacheStore(bool on);
    int get_LastStatus();
    void get_LastResponseHeader(XString &out);
    void get_LastResponseText(XString &out);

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
    // The URL parsed into the object and a pooled connection for it (one reference), or null.
    HttpConnectionRc *getHttpConnectionByUrl(const char *url, UrlObject &urlObj, LogBase &log);
    bool dropAllConnections(ProgressMonitor *pm, LogBase &log);
    void setBrowserLikeHeaders(bool on, LogBase &log);
    static void fixUrlBackslashes(XString &url, LogBase &log);
    void PossibleLoginDomainError(LogBase &log);

    uint32_t m_heartbeatMs;
    uint32_t m_percentDoneScale;

private:
    ClsHttp();

    bool quickRequestWithRetry(const char *url, const char *verb, DataBuffer &body, HttpResult &result,
                               SocketParams &sp, LogBase &log);
    bool quickRequestStr(const char *url, const char *verb, XString &out, HttpResult &result, SocketParams &sp,
                         LogBase &log);
    bool quickStrMethod(const char *method, const char *verb, XString &url, XString &out, ProgressEvent *event,
                        bool withRetry);
    bool downloadWithRetry(const char *url, const char *localPath, bool append, bool resume, HttpResult &result,
                           DataBuffer &errorBody, int64_t *bytesWritten, SocketParams &sp, LogBase &log);
    bool downloadToFile(XString &url, XString &localPath, bool append, DataBuffer &errorBody, ProgressEvent *event,
                        LogBase &log);
    bool downloadIntoTempFile(const char *url, XString &localPath, HttpResult &result, DataBuffer &errorBody,
                              int64_t *bytesWritten, SocketParams &sp, LogBase &log);
    bool isBotBlockResponse();
    void setLastResponseText(const DataBuffer &body, HttpResult &result);
};

} // namespace sarvik
