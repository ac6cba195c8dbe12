// One quick exchange on a connection (a request without a body, RFC 9110 §9.3) into an output, and
// one download exchange into a local file, which only a good response's body reaches.
#include <memory>

#include "sdk/codecs/gzip.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/paths.h"
#include "sdk/core/progress.h"
#include "sdk/http/httpauth.h"
#include "sdk/http/httpcache.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpcookies.h"
#include "sdk/http/httpevents.h"
#include "sdk/http/httpresult.h"
#include "sdk/http/requestheader.h"
#include "sdk/http/urlobject.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// Interim responses a server may send before the final one.
constexpr int kMaxInterimResponses = 10;
} // namespace

bool abortedByApplication(ProgressMonitor *pm, LogBase &log) {
    if (!pm || !pm->abortCheck(log)) return false;
    log.logError("Aborted by application.");
    return true;
}

void reportStatus(HttpResponseHeader &head, ProgressMonitor *pm, LogBase &log) {
    const int status = head.getStatusCode();
    StringBuffer reason;
    (void)head.getReasonText(reason); // only logged
    if (pm) pm->progressInfoInt("HttpStatusCode", status);
    log.logDataLong("statusCode", status);
    log.logDataSb("statusText", reason);
}

bool HttpConnectionRc::readFinalResponseHead(HttpControl &control, HttpResult &result, SocketParams &sp, LogBase &log) {
    ProgressMonitor *pm = sp.getProgressMonitor();
    for (int interim = 0;; ++interim) {
        DataBuffer head;
        if (!readResponseHeader(control, head, sp, log)) {
            if (interim > 0) m_closedBeforeAnswer = false; // an interim answer came
            return false;
        }
        if (!result.responseHeader().parseResponseHeaderDb(head, log)) {
            log.logError("Failed to set response header.");
            log.logDataQpBracketed("responseHeader", head.getData(), head.getSize());
            quickCloseHttpConnection(pm, false, log);
            return false;
        }
        const int status = result.getStatusCode();
        if (status >= 200) {
            (void)checkSaveCookies(result, control, m_host.getString(), sp.getProgressMonitor(), log);
            return true;
        }
        // 100 Continue and the other interim answers come before the response asked for; a switch of
        // protocols was never asked for.
        if (status == 101 || interim >= kMaxInterimResponses) {
            log.logError("Unexpected 1xx response.");
            log.logDataLong("statusCode", status);
            quickCloseHttpConnection(pm, false, log);
            return false;
        }
        log.logInfo("Skipping an interim response.");
        log.logDataLong("statusCode", status);
    }
}

bool HttpConnectionRc::answerProxyChallenge(HttpResult &result, _clsTls &settings, LogBase &log) {
    StringBuffer method;
    if (!result.responseHeader().getProxyAuthMethod(method)) return false;
    log.logDataSb("proxyAuthMethodRequired2", method);
    method.toLowerCase();
    method.trimWhitespace();
    method.chopAtFirstChar(' ');
    XString m;
    m.setFromSbUtf8(method);
    put_HttpProxyAuthMethod(m);
    settings.put_HttpProxyAuthMethod(m);
    return true;
}

bool HttpConnectionRc::quickHttpRequest(UrlObject &url, const char *verb, HttpControl &control, _clsTls &settings,
                                        _svOutput &out, bool wholeBodyRestarts, HttpResult &result, SocketParams &sp,
                                        LogBase &log) {
    LogContextExitor ctx(log, "quickHttpRequest");
    sp.clearResults();
    ProgressMonitor *pm = sp.getProgressMonitor();
    const StringBuffer verbSb(verb);
    const bool isHead = verbSb.equalsIgnoreCase("HEAD");
    log.logDataStr("httpVerb", verb);
    log.logDataSb("url", url.m_urlText);
    result.resetForRequest();
    m_closedBeforeAnswer = false;
    m_requestBytesSent = false;
    if (pm) {
        StringBuffer info(verb);
        (void)info.append2(",", url.m_urlText.getString()); // only reported as progress
        pm->progressInfo("HttpRequestBegin", info.getString());
    }
    if (url.m_urlText.containsNoCase("about:blank")) {
        log.logInfo("Skipping about:blank");
        return true;
    }
    if (url.m_urlText.getSize() > static_cast<uint32_t>(control.m_maxUrlLen)) {
        log.logError("URL is longer than the maximum allowed length.");
        log.logDataLong("maxUrlLen", control.m_maxUrlLen);
        return false;
    }

    const bool isGet = verbSb.equalsIgnoreCase("GET");
    CachedResponse cached;
    if (isGet && control.m_cacheLookupEnabled) lookUpQuickGet(url.m_urlText.getString(), control, cached, log);
    if (cached.hit && !cached.expired) {
        if (pm) pm->progressInfo("HttpCacheHit", "Returning page from cache.");
        return serveCachedResponse(cached, result, out, pm, log);
    }

    const uint32_t timeoutMs = static_cast<uint32_t>(control.m_readTimeoutMs);
    for (bool proxyRetried = false;;) {
        if (!openHttpConnection(control, settings, url.m_host.getString(), url.m_port, url.m_isHttps, url.m_isIpv6, sp,
                                log))
            return false;
        if (abortedByApplication(pm, log)) return false;
        StringBuffer head;
        if (!buildQuickRequest(url.m_host.getString(), url.m_isIpv6, url.m_isHttps, url.m_port, verb,
                               url.m_path.getString(), url.m_query.getString(), control, settings,
                               m_authState.getString(), result, head, log)) {
            log.logError("Failed to build request header.");
            return false;
        }
        if (!addConditionalFields(cached, head, result)) return false;
        // The head as shown, its credentials masked, only where someone looks at it.
        if (log.isVerbose() || pm) {
            StringBuffer shown;
            if (!maskCredentialFields(head, shown)) return false;
            if (log.isVerbose()) {
                LogContextExitor hctx(log, "quickRequestHeader");
                log.logDataSb("requestHeader", shown);
            }
            if (pm) pm->progressInfo("RequestHeader", shown.getString());
        }

        fireHttpBeginSend(pm);
        if (!sendRequestHeader(head, timeoutMs, settings, sp, log)) {
            fireHttpEndSend(pm, false);
            return false;
        }
        fireHttpEndSend(pm, true);
        if (pm) pm->progressInfo("HttpInfo", "Begin reading response");
        if (abortedByApplication(pm, log)) return false;
        fireHttpBeginReceive(pm);
        if (!readFinalResponseHead(control, result, sp, log)) {
            fireHttpEndReceive(pm, false);
            return false;
        }
        const int status = result.getStatusCode();
        if (status < 300 && !checkRequiredContentType(control, result, sp, log)) return false;
        reportStatus(result.responseHeader(), pm, log);

        if (!isHead && skipsRedirectBody(control, result, pm, log)) {
            fireHttpEndReceive(pm, true);
            return true;
        }
        if (!isHead) {
            // A server that ignores the range, or holds another version of the resource, sends the
            // whole body, which must not follow the part.
            if (wholeBodyRestarts && isWholeBodyAnswer(status) && control.m_resumePoint > 0) {
                log.logInfo("The server sent the whole resource instead of the requested range.");
                if (!out.seekTo(0, log)) return false;
            }
            // A part that would not follow what is held is refused before any of it is written.
            int64_t rangeLength = -1;
            if (!checkPartialContent(control, result, &rangeLength, pm, log)) {
                fireHttpEndReceive(pm, false);
                return false;
            }
            const uint64_t before = out.getNumBytesWritten();
            result.m_bodyStarted = true;
            if (!readResponseBody(control, result, out, false, sp, log)) {
                fireHttpEndReceive(pm, false);
                log.logError("Failed to read response body.");
                quickCloseHttpConnection(pm, false, log);
                return false;
            }
            if (rangeLength >= 0 && out.getNumBytesWritten() - before != static_cast<uint64_t>(rangeLength)) {
                fireHttpEndReceive(pm, false);
                log.logError("The partial response does not hold the bytes its Content-Range names.");
                quickCloseHttpConnection(pm, false, log);
                return false;
            }
        }
        fireHttpEndReceive(pm, true);
        result.m_receivedWhole = true;

        if (status == 407) {
            if (!answerProxyChallenge(result, settings, log) || proxyRetried) {
                log.logError("Proxy authentication failed or not satisfied.");
                quickCloseHttpConnection(pm, false, log);
                return false;
            }
            proxyRetried = true;
            log.logInfo("Retrying the HTTP request with the indicated proxy authentication method.");
            result.resetForRequest();
            if (!out.resetOutput(log)) return false;
            quickCloseHttpConnection(pm, false, log);
            continue;
        }
        const bool revalidated = cached.hit && status == 304;
        checkCloseConnection(false, control, result, pm, log);
        return !revalidated ||
               answerFromRevalidatedEntry(control, cached, url.m_urlText.getString(), result, out, pm, log);
    }
}

namespace {
// Opened for appending (O_APPEND): every write goes at the end of the file, wherever another
// process left it.
OutputFile *openAppendingOutput(const char *localPath, LogBase &log) {
    bool opened = false;
    int kind = 0;
    OutputFile *f = new (std::nothrow) OutputFile(localPath, 3, &opened, &kind, log);
    if (f && opened) return f;
    delete f;
    return nullptr;
}

// What a download's response body is written through: a good response's (2xx) body goes to the
// file; any other (an error page, a 416 that says a resumed file is whole) never touches it, and is
// read and dropped, its start kept for the log when it is short. A whole body that answers a resume
// (restartPath set) starts again at 0 in a replacement of the file instead, which takes the file's
// place only once it is whole, so that the part held stays on any failure.
class GoodBodyOutput : public _svOutput {
public:
    GoodBodyOutput(OutputFile &file, HttpResult &result, DataBuffer &errorBody, const char *restartPath,
                   FileReplacement &restart)
        : m_out(&file), m_result(result), m_errorBody(errorBody), m_restartPath(restartPath), m_restart(restart) {}

    bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log) override {
        const int status = m_result.getStatusCode();
        if (status >= 200 && status < 300) return m_out->writeBytes(bytes, count, io, log);
        m_dropped += count;
        if (m_dropped < HttpConnectionRc::kMaxLoggedErrorBody) return m_errorBody.append(bytes, count);
        m_errorBody.clear();
        return true;
    }
    bool seekToEnd(LogBase &log) override { return m_out->seekToEnd(log); }
    bool seekTo(uint64_t position, LogBase &log) override {
        if (position != 0 || !m_restartPath || m_restarted) return m_out->seekTo(position, log);
        if (!m_restart.begin(m_restartPath, ReplaceOptions(), &log)) return false;
        m_restarted.reset(openReplacementOutput(m_restart, log));
        if (!m_restarted) return false;
        m_out = m_restarted.get();
        return true;
    }
    uint64_t getPosition() override { return m_out->getPosition(); }
    bool resetOutput(LogBase &log) override {
        m_errorBody.clear();
        m_dropped = 0;
        return m_out->resetOutput(log);
    }
    uint64_t dropped() const { return m_dropped; }
    // The replacement's output once a whole body restarted the file; null before.
    OutputFile *restarted() const { return m_restarted.get(); }

private:
    OutputFile *m_out;
    HttpResult &m_result;
    DataBuffer &m_errorBody;
    const char *m_restartPath;
    FileReplacement &m_restart;
    std::unique_ptr<OutputFile> m_restarted;
    uint64_t m_dropped = 0;
};
} // namespace

bool HttpConnectionRc::openDownloadFile(const char *localPath, FileReplacement *into, bool resume, HttpControl &control,
                                        OutputFile **file, int64_t *initialSize, bool *existed, LogBase &log) {
    *file = nullptr;
    *initialSize = 0;
    bool unableToCheck = false;
    *existed = fileExistsX(localPath, &unableToCheck, &log);
    log.logDataBool("localFileAlreadyExists", *existed);
    if (resume) control.m_resumePoint = 0;
    if (into) {
        // The new content of the file being replaced: written from its start, and never removed
        // here (an abandoned replacement leaves the file as it was).
        *existed = true;
        *file = openReplacementOutput(*into, log);
        return *file != nullptr;
    }
    *file = openAppendingOutput(localPath, log);
    if (!*file) return false;
    if (*existed) {
        // Measured on the file opened, so that the range asked for follows what is in the file
        // written; a FIFO or a device holds nothing to go on from.
        const int64_t size = (*file)->getFileSize(log);
        if (size < 0 && resume) {
            log.logError("Cannot resume because unable to get size of existing local file.");
            delete *file;
            *file = nullptr;
            return false;
        }
        *initialSize = size < 0 ? 0 : size;
        log.logDataInt64("initialLocalFileSize", *initialSize);
        log.logInfo("opening for append.");
    }
    if (resume && *existed) {
        control.m_resumePoint = *initialSize;
        log.logDataInt64("resumePoint", *initialSize);
    }
    return true;
}

// The error response's body never reached the file; a file created for it (a resume of a file that
// was missing) is removed again while it is still the one made and nobody has written to it.
void HttpConnectionRc::afterErrorResponse(OutputFile &file, const char *localPath, const FileIdentity *created,
                                          uint64_t bodySize, const DataBuffer &errorBody, LogBase &log) {
    log.logDataInt64("errResponseBodySize", static_cast<int64_t>(bodySize));
    if (!errorBody.isEmpty()) {
        StringBuffer text;
        (void)text.appendN(errorBody.getData(), errorBody.getSize()); // only logged
        log.logDataSb("errResponseBody2", text);
    }
    file.closeOutputFile();
    if (created) removeIfStillEmpty(localPath, *created, &log);
}

bool HttpConnectionRc::httpDownloadFile(UrlObject &url, HttpControl &control, _clsTls &settings, const char *localPath,
                                        FileReplacement *into, bool resume, HttpResult &result, DataBuffer &errorBody,
                                        int64_t *bytesWritten, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "httpDownloadFile");
    ProgressMonitor *pm = sp.getProgressMonitor();
    errorBody.clear();
    log.logDataStr("localFilePath", localPath);
    // The name as it is written, once: what is measured, asked for and written is one file.
    StringBuffer written;
    if (!into && !writtenPathFor(localPath, written)) {
        log.logError("httpDownloadFile failed: no file name.");
        return false;
    }
    if (!into) localPath = written.getString();
    *bytesWritten = 0;
    result.resetForRequest();

    OutputFile *file = nullptr;
    int64_t initialSize = 0;
    bool existed = false;
    if (!openDownloadFile(localPath, into, resume, control, &file, &initialSize, &existed, log)) {
        log.logError("httpDownloadFile failed.");
        return false;
    }
    FileIdentity made;
    const bool madeHere = !existed && identifyFile(localPath, made);
    const bool savedLookup = control.m_cacheLookupEnabled, savedStore = control.m_cacheStoreEnabled;
    control.m_cacheLookupEnabled = control.m_cacheStoreEnabled = false;
    FileReplacement restart;
    GoodBodyOutput body(*file, result, errorBody, resume && !into && initialSize > 0 ? localPath : nullptr, restart);
    bool ok = quickHttpRequest(url, "GET", control, settings, body, resume, result, sp, log);
    control.m_cacheLookupEnabled = savedLookup;
    control.m_cacheStoreEnabled = savedStore;

    const int status = result.getStatusCode();
    if (ok && status < 300) {
        // A whole body that answered a resume is the whole file, moved over the part once undone.
        OutputFile *out = body.restarted() ? body.restarted() : file;
        const int64_t start = body.restarted() ? 0 : initialSize;
        const int64_t size = out->getFileSize(log);
        log.logDataInt64("outputLocalFileSize", size);
        log.logDataInt64("numOutputBytesWritten", static_cast<int64_t>(body.getNumBytesWritten()));
        if (initialSize > 0) log.logDataInt64("outputLocalFileSizeIncrease", size - initialSize);
        *bytesWritten = size - start;
        out->closeOutputFile();
        file->closeOutputFile();
        FileReplacement *whole = body.restarted() ? &restart : into;
        if (*bytesWritten > 0)
            ok = ungzipDownloadedFile(localPath, whole, start, size, control.m_maxResponseSize, result, pm, log);
        if (ok && body.restarted()) ok = restart.commit(&log);
    } else if (status >= 300) {
        afterErrorResponse(*file, localPath, madeHere ? &made : nullptr, body.dropped(), errorBody, log);
    }
    delete file;
    if (ok) return true;
    // A body that did not arrive whole is no download (an abandoned replacement drops it by
    // itself); a resumed one keeps what came within the range it asked for, to go on from.
    if (resume && status == 206) keepRequestedRange(localPath, initialSize, result, log);
    log.logError("httpDownloadFile failed.");
    return false;
}

void HttpConnectionRc::keepRequestedRange(const char *localPath, int64_t initialSize, HttpResult &result,
                                          LogBase &log) {
    // A FIFO or a device keeps nothing to cut, and is never opened to read: that would wait.
    if (!isRegularFile(localPath)) return;
    LogNull quiet;
    int64_t rangeLength = 0;
    bool sized = false;
    const uint64_t size = fileSize64(localPath, &log, &sized);
    if (!sized || !partialContentFits(result.responseHeader(), initialSize, &rangeLength, quiet) ||
        size <= static_cast<uint64_t>(initialSize + rangeLength))
        return;
    bool opened = false;
    int kind = 0;
    OutputFile file(localPath, 3, &opened, &kind, log); // found as the resume found it
    if (!opened || !file.truncateTo(static_cast<uint64_t>(initialSize + rangeLength), log))
        log.logError("Failed to cut the file back to the range that was asked for.");
}

bool HttpConnectionRc::ungzipDownloadedFile(const char *localPath, FileReplacement *into, int64_t startOffset,
                                            int64_t fileSize, int64_t maxResponseSize, HttpResult &result,
                                            ProgressMonitor *pm, LogBase &log) {
    StringBuffer coding;
    result.responseHeader().getHeaderField("content-encoding", coding);
    coding.trimWhitespace();
    if (!coding.equalsIgnoreCase("gzip")) return true;
    const StringBuffer path(localPath);
    if (path.endsWithNoCase(".gz") || path.endsWithNoCase(".tgz")) {
        log.logInfo("Skipped ungzip because the file downloaded is a .gz/.tgz");
        return true;
    }
    LogContextExitor ctx(log, "ungzipDownloadedFile");
    // A file is bounded like a body in memory, though not by memory: a small body must not fill the disk.
    const int64_t bound = inflatedSizeBound(fileSize - startOffset, maxResponseSize, INT64_MAX);
    // The body undone in the replacement it was written into, never through a second one.
    if (into) return unGzipReplacement(*into, static_cast<uint64_t>(bound), log, pm);
    if (!isRegularFile(localPath)) {
        log.logInfo("The gzip body is left as it came: what it was written to is not a regular file.");
        return true;
    }
    DataBuffer start;
    if (!start.loadFileChunk(localPath, startOffset, 10, log) || !start.beginsWith("\x1f\x8b", 2)) return true;
    return inPlaceUnGzipFile(localPath, startOffset, static_cast<uint64_t>(bound), log, pm);
}

} // namespace sarvik
