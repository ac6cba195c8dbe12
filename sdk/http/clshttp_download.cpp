// The downloads of the client: a GET into a local file (the new content of a FileReplacement, moved
// over the target or written into it only once a good response is complete), appended to one
// (held aside, appended with O_APPEND once complete), or resumed from its size with a Range request
// (RFC 9110 §14.2) that names the version of the part it continues when the client wrote that part
// (If-Range, §13.1.5), a file already whole being complete (a 416 that gives its size, §15.5.17);
// into bytes, whole or resumed; into a string builder in a charset; or into a digest in a named
// encoding.
#include "platform/os/clock.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringbuilder.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/paths.h"
#include "sdk/core/progress.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httploops.h"
#include "sdk/http/httpresult.h"
#include "sdk/http/urlobject.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

bool ClsHttp::downloadWithRetry(const char *url, const char *localPath, FileReplacement *into, bool resume,
                                HttpResult &result, DataBuffer &errorBody, int64_t *bytesWritten, SocketParams &sp,
                                LogBase &log) {
    bool lost = false;
    bool ok;
    {
        UrlObject urlObj;
        HttpConnectionRc *conn = getHttpConnectionByUrl(url, urlObj, log);
        if (!conn) return false;
        ok = a_httpDownload(conn, m_pool, urlObj, m_control, *this, localPath, into, resume, result, errorBody,
                            bytesWritten, &lost, sp, log);
    }
    if (ok || !lost) return ok;
    LogContextExitor ctx(log, "retryAfterLostConnectionDiscovered1");
    UrlObject urlObj;
    HttpConnectionRc *conn = getHttpConnectionByUrl(url, urlObj, log);
    if (!conn) return false;
    return a_httpDownload(conn, m_pool, urlObj, m_control, *this, localPath, into, resume, result, errorBody,
                          bytesWritten, &lost, sp, log);
}

bool ClsHttp::downloadThroughFile(const char *url, XString &localPath, bool append, HttpResult &result,
                                  DataBuffer &errorBody, int64_t *bytesWritten, SocketParams &sp, LogBase &log) {
    // The body is the new content of the file, which replaces it (or is written into it), or is
    // held aside and appended to it, only once a good response is complete: a failed download leaves
    // the file as it was, with whatever other writers appended meanwhile. A FIFO or a device takes
    // it as it comes.
    StringBuffer target(localPath.getUtf8());
    sanitizeFilename(target, true, &log); // as every open of a named file takes it
    FileReplacement file;
    if (append ? !file.beginAppending(target.getString(), &log)
               : !file.begin(target.getString(), ReplaceOptions(), &log))
        return false;
    const bool ok = downloadWithRetry(url, target.getString(), &file, false, result, errorBody, bytesWritten, sp, log);
    if (ok && result.getStatusCode() < 300) return file.commit(&log);
    return ok;
}

namespace {

// The size of a local file; -1 when it cannot be read or is no regular file (a FIFO is never opened
// to read: that would wait for a writer).
int64_t localFileSize(const char *path) {
    if (!isRegularFile(path)) return -1;
    LogNull quiet;
    bool sized = false;
    const uint64_t size = fileSize64(path, &quiet, &sized);
    return sized ? static_cast<int64_t>(size) : -1;
}

} // namespace

void ClsHttp::rememberDownloadedPart(const StringBuffer &url, const char *path, const void *object, int64_t size) {
    DownloadedPart &part = m_downloadedPart;
    part.object = object;
    part.size = size;
    // Without memory for it nothing is remembered, and a resume says no version.
    if (!(part.url.setSb(url) && part.path.setString(path ? path : "") &&
          getRangeValidator(m_lastResult.responseHeader(), part.validator)))
        part.validator.clear();
}

void ClsHttp::resumeDownloadedPart(const StringBuffer &url, const char *path, const void *object, int64_t held,
                                   LogBase &log) {
    const DownloadedPart &part = m_downloadedPart;
    if (held <= 0 || part.validator.isEmpty() || part.size != held || part.object != object ||
        !part.url.equals(url.getString()) || !part.path.equals(path ? path : ""))
        return;
    if (m_control.m_rangeValidator.setSb(part.validator)) log.logDataSb("ifRange", part.validator);
}

bool ClsHttp::downloadToFile(XString &url, XString &localPath, bool append, DataBuffer &errorBody, ProgressEvent *event,
                             LogBase &log) {
    url.replaceVariables(m_urlVariables, kEncUrl);
    errorBody.clear();
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    SocketParams sp(pmp.getPm());
    m_lastResult.clear();
    m_lastResponseText.clear();
    const uint32_t start = platform::getTickCount();
    int64_t written = 0;
    bool ok = downloadThroughFile(url.getUtf8(), localPath, append, m_lastResult, errorBody, &written, sp, log);
    m_connectFailReason = sp.m_connectFailReason;
    log.logElapsedMs("totalElapsedMs", start);
    if (!ok) {
        m_pool.removeNonConnected(log);
        return false;
    }
    pmp.consumeRemaining(log);
    log.logDataInt64("ContentLength", m_lastResult.responseHeader().getContentLength());
    return !failsOnStatus(m_lastResult, log);
}

bool ClsHttp::Download(XString &url, XString &localPath, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "Download");
    LogBase &log = getLog();
    const StringBuffer given(url.getUtf8());
    PossibleLoginDomainError(log);
    log.logDataX("url", url);
    log.logDataX("toLocalPath", localPath);
    XString cwd;
    (void)getCurrentDirectory(cwd); // only logged
    log.logDataX("currentWorkingDir", cwd);
    fixUrlBackslashes(url, log);
    m_control.m_percentByResponse = true;
    DataBuffer errorBody;
    const bool ok = downloadToFile(url, localPath, false, errorBody, event, log);
    if (ok && m_lastResult.getStatusCode() == 200)
        rememberDownloadedPart(given, localPath.getUtf8(), nullptr, localFileSize(localPath.getUtf8()));
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::DownloadAppend(XString &url, XString &localPath, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "DownloadAppend");
    LogBase &log = getLog();
    PossibleLoginDomainError(log);
    log.logDataX("url", url);
    log.logDataX("toLocalPath", localPath);
    fixUrlBackslashes(url, log);
    m_control.m_percentByResponse = true;
    DataBuffer errorBody;
    const bool ok = downloadToFile(url, localPath, true, errorBody, event, log);
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::ResumeDownload(XString &url, XString &localPath, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "ResumeDownload");
    LogBase &log = getLog();
    ResumeScope resuming(m_control);
    const StringBuffer given(url.getUtf8());
    log.logDataX("url", url);
    if (!m_pool.m_sessionLogFilename.isEmpty()) log.logDataX("sessionLogFilename", m_pool.m_sessionLogFilename);
    fixUrlBackslashes(url, log);
    url.replaceVariables(m_urlVariables, kEncUrl);
    m_control.m_percentByResponse = true;
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    SocketParams sp(pmp.getPm());
    m_lastResult.clear();
    DataBuffer errorBody;
    int64_t written = 0;
    // The name as it is written, once: the part measured, the range asked for and the file written
    // are one file.
    StringBuffer file;
    if (!writtenPathFor(localPath.getUtf8(), file)) {
        log.logError("No local file name was given.");
        logSuccessFailure(false);
        return false;
    }
    const int64_t held = localFileSize(file.getString());
    resumeDownloadedPart(given, file.getString(), nullptr, held, log);
    bool ok =
        downloadWithRetry(url.getUtf8(), file.getString(), nullptr, true, m_lastResult, errorBody, &written, sp, log);
    // What arrived stays in the file, to go on from, even when the rest did not come; but a whole body
    // replaces a part held only when it came whole.
    const int status = m_lastResult.getStatusCode();
    if (m_lastResult.m_bodyStarted && (status == 206 || (isWholeBodyAnswer(status) && (ok || held <= 0))))
        rememberDownloadedPart(given, file.getString(), nullptr, localFileSize(file.getString()));
    m_connectFailReason = sp.m_connectFailReason;
    if (ok) {
        pmp.consumeRemaining(log);
        ok = resumedFileIsWhole(status, held, log) || !failsOnStatus(m_lastResult, log);
    }
    if (!ok) m_pool.removeNonConnected(log);
    logSuccessFailure(ok);
    return ok;
}

// A 416 whose Content-Range gives the size of the file held: nothing follows it, the file is whole.
bool ClsHttp::resumedFileIsWhole(int status, int64_t held, LogBase &log) {
    if (status != 416) return false;
    if (held > 0 && unsatisfiedRangeEndsAt(m_lastResult.responseHeader(), held)) {
        log.logInfo("The local file is already complete.");
        return true;
    }
    log.logError("The server has no bytes that follow the local file (416), which is left as it was.");
    return false;
}

bool ClsHttp::DownloadBd(XString &url, ClsBinData &bd, ProgressEvent *event) {
    CritSecExitor lock(this);
    CritSecExitor bdLock(bd);
    LogContextExitor ctx(this, "DownloadBd");
    LogBase &log = getLog();
    const StringBuffer given(url.getUtf8());
    log.logDataX("url", url);
    m_control.m_percentByResponse = true;
    bd.bytes().clear();
    const bool ok =
        quickRequestDb("GET", url, m_lastResult, bd.bytes(), event, log) && !failsOnStatus(m_lastResult, log);
    if (ok && m_lastResult.getStatusCode() == 200) rememberDownloadedPart(given, nullptr, &bd, bd.bytes().getSize());
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::ResumeDownloadBd(XString &url, ClsBinData &bd, ProgressEvent *event) {
    CritSecExitor lock(this);
    CritSecExitor bdLock(bd);
    LogContextExitor ctx(this, "ResumeDownloadBd");
    LogBase &log = getLog();
    ResumeScope resuming(m_control);
    const StringBuffer given(url.getUtf8());
    log.logDataX("url", url);
    m_control.m_percentByResponse = true;
    const uint32_t held = bd.bytes().getSize();
    m_control.m_resumePoint = held;
    log.logDataInt64("resumePoint", held);
    resumeDownloadedPart(given, nullptr, &bd, held, log);
    DataBuffer body;
    bool ok = quickRequestDb("GET", url, m_lastResult, body, event, log);
    const int status = m_lastResult.getStatusCode();
    if (ok && (status < 200 || status > 299)) {
        log.logDataLong("responseStatus", status);
        ok = false;
    }
    if (ok) {
        // A 200 is the whole resource: it replaces what was held instead of following it.
        if (isWholeBodyAnswer(status) && held > 0) {
            log.logInfo("The server sent the whole resource instead of the requested range.");
            bd.bytes().clear();
        }
        ok = bd.bytes().appendDb(body);
        if (ok) rememberDownloadedPart(given, nullptr, &bd, bd.bytes().getSize());
    }
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::DownloadSb(XString &url, XString &charset, ClsStringBuilder &sb, ProgressEvent *event) {
    CritSecExitor lock(this);
    CritSecExitor sbLock(sb);
    LogContextExitor ctx(this, "DownloadSb");
    LogBase &log = getLog();
    log.logDataX("url", url);
    m_control.m_percentByResponse = true;
    DataBuffer body;
    bool ok = quickRequestDb("GET", url, m_lastResult, body, event, log) && !failsOnStatus(m_lastResult, log);
    if (ok) {
        StringBuffer name(charset.getUtf8());
        XString text;
        if (!isKnownCharsetName(name) || !text.setFromCharsetDb(name.getString(), body, &log)) {
            log.logError("The file downloaded successfully, but..");
            log.logError("Failed to convert downloaded file from specified charset.");
            log.logDataX("charset", charset);
            ok = false;
        } else {
            ok = sb.content().appendX(text);
        }
    }
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::DownloadHash(XString &url, XString &hashAlg, XString &encoding, XString &out, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "DownloadHash");
    LogBase &log = getLog();
    PossibleLoginDomainError(log);
    out.clear();
    log.logDataX("url", url);
    log.logDataX("hashAlg", hashAlg);
    log.logDataX("encoding", encoding);
    m_control.m_percentByResponse = true;
    DataBuffer body;
    bool ok = quickRequestDb("GET", url, m_lastResult, body, event, log) && !failsOnStatus(m_lastResult, log);
    if (ok) {
        DataBuffer digest;
        StringBuffer encoded;
        const int id = hashAlgIdFromName(hashAlg.getUtf8());
        ok = hashBytesToDb(body.getData(), body.getSize(), id, digest) &&
             digest.encodeToSb(encoding.getUtf8(), encoded) && out.setFromSbUtf8(encoded);
        if (!ok) log.logError("Failed to hash or encode the downloaded data.");
    }
    logSuccessFailure(ok);
    return ok;
}

} // namespace sarvik
