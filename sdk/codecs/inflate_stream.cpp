// The inflater's streaming entry points: pieces of compressed bytes into an output, and a whole
// data source into an output.
#include <new>

#include "sdk/codecs/inflate.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"

namespace sarvik {

namespace {

// Drives the resumable decoder and moves its window to an output. inflateSource reads a data
// source chunk by chunk and hands each chunk to inflateBlock, which alternates decodeSome with
// flushWindow until the input is used up, the stream ends or something fails. Decoder state lives
// in the object between calls, so a stream may be split anywhere, but the pieces must arrive in
// order. Failures are logged here and returned as false.
const char kTruncated[] = "The compressed data ended before the end of the deflate stream.";

// The three output errors share one text; the number logged beside it tells them apart.
const char *decodeErrorText(int errNum) {
    switch (errNum) {
    case InflateState::kErrZlibHeader:
        return "invalid zlib header";
    case InflateState::kErrCodeLengthCode:
        return "invalid code-length code";
    case InflateState::kErrLiteralCode:
        return "invalid literal/length code";
    case InflateState::kErrOutputLiteral:
    case InflateState::kErrOutputMatch:
    case InflateState::kErrOutputStored:
        return "output failed";
    case InflateState::kErrDistanceCode:
        return "invalid distance code";
    case InflateState::kErrStoredLength:
        return "stored block length does not match its complement";
    case InflateState::kErrBlockType:
        return "reserved block type";
    case InflateState::kErrCodeSet:
        return "invalid literal/length or distance code lengths";
    case InflateState::kErrLiteralSymbol:
        return "reserved literal/length symbol";
    case InflateState::kErrDistanceSymbol:
        return "reserved distance symbol";
    case InflateState::kErrDistanceTooFar:
        return "distance reaches before the start of the data";
    case InflateState::kErrNoMemory:
        return "out of memory";
    case InflateState::kErrOutputLimit:
        return "decompressed data larger than allowed";
    }
    return "unknown";
}

} // namespace

// Output failures are numbered by what was being written when the window filled.
int InflateState::writeErrorForState() const {
    if (m_state == kStateStored) return kErrOutputStored;
    if (m_state == kStateCopy) return kErrOutputMatch;
    // Every state other than a stored block or a paused match is counted as literal output.
    return kErrOutputLiteral;
}

bool InflateState::flushWindow(_svOutput &out, ProgressMonitor *pm, LogBase &log) {
    uint32_t n = 0;
    const uint8_t *p = pendingOutput(&n);
    if (!n) return true;
    // The limit is tested before the pending bytes are marked as taken, and a run that crosses it
    // is refused whole. With 32768 bytes already out, a limit of 40000 and 10000 pending, the
    // total of 42768 is too much and none of the 10000 is written. Reaching exactly 40000 is
    // allowed.
    if (overLimit()) return false;
    // p and n were fetched first because this moves the flush mark. The mark and the CRC advance
    // even if the write then fails, so a failed flush cannot be repeated.
    outputTaken();
    if (m_computeCrc) m_crc.addBytes(p, n);
    return out.writeDataPM(p, n, pm, log);
}

// Why output could not be written: the limit, or the output itself.
void InflateState::logFlushFailure(LogBase &log) {
    m_errNum = overLimit() ? kErrOutputLimit : writeErrorForState();
    if (m_errNum == kErrOutputLimit) log.logDataInt64("maxOutput", static_cast<int64_t>(m_outputLimit));
    logDecodeError(log);
}

// Reports m_errNum as it stands, so it must be set before the call.
void InflateState::logDecodeError(LogBase &log) {
    log.logDataLong("decodeErrNum", m_errNum);
    log.logDataStr("decodeError", decodeErrorText(m_errNum));
    if (m_errNum == kErrZlibHeader) log.logDataHex("zlib_header", m_zlibHeaderValue);
    log.logError("inflate decode error.");
}

bool InflateState::inflateBlock(const uint8_t *input, int32_t length, int32_t *pastEnd, _svOutput &out,
                                ProgressMonitor *pm, LogBase &log) {
    if (pastEnd) *pastEnd = 0;
    // A null input becomes an empty piece, so the decoder still runs on what it already holds.
    if (!input || length < 0) length = 0;
    if (m_finished) {
        // Everything given after the end belongs to whatever follows the stream.
        if (pastEnd) *pastEnd = length;
        return true;
    }
    const uint8_t *in = input;
    const uint8_t *const end = input + length;
    for (;;) {
        const StepResult r = decodeSome(in, end);
        if (r == kWindowFull) {
            // decodeSome has advanced in, so the next round resumes at the first unread byte with
            // room in the window again.
            if (flushWindow(out, pm, log)) continue;
            logFlushFailure(log);
            return false;
        }
        if (r == kFailed) {
            // What was decoded before the error still reaches the output.
            flushWindow(out, pm, log);
            logDecodeError(log);
            return false;
        }
        // Reached when the input ran out or the stream ended; the window is emptied before
        // returning, so no output waits for the next call.
        if (!flushWindow(out, pm, log)) {
            if (overLimit())
                logFlushFailure(log);
            else
                log.logError("Failed to flush to output.");
            return false;
        }
        // The decoder may have pulled bytes past the end into its bit buffer, so these count too:
        // 10 unread bytes plus 3 whole buffered ones give 13.
        if (r == kFinished && pastEnd) *pastEnd = static_cast<int32_t>((end - in) + bufferedBytes());
        return true;
    }
}

bool InflateState::inflateSource(_svDataSource &src, uint32_t chunkSize, _svOutput &out, _svIoParams &io,
                                 uint32_t timeoutMs, LogBase &log) {
    LogContextExitor ctx(log, "inflateSource");
    if (chunkSize == 0) chunkSize = 32768;
    if (chunkSize > 262144) chunkSize = 262144;
    if (chunkSize < 256) chunkSize = 256;
    uint8_t *buf = nullptr;
    // Each failed attempt halves the request, for example 262144, 131072, 65536. chunkSize
    // follows, so reads never exceed the buffer obtained.
    for (int attempt = 0; attempt < 3 && !buf; ++attempt) {
        buf = new (std::nothrow) uint8_t[chunkSize];
        if (!buf) chunkSize /= 2;
    }
    if (!buf) return false;

    ProgressMonitor *pm = io.getProgressMonitor();
    out.resetRateStats(pm, log);
    bool ok = false;
    for (;;) {
        uint32_t n = 0;
        bool eof = false;
        if (!src.readSource(buf, chunkSize, &n, &eof, io, timeoutMs, log)) {
            log.logError("Data source read failed.");
            break;
        }
        // A finished stream has already left the loop, so an empty read means the data stopped
        // short.
        if (n == 0) {
            log.logError(kTruncated);
            break;
        }
        if (pm && pm->abortCheck(log)) break;
        int32_t pastEnd = 0;
        if (!inflateBlock(buf, static_cast<int32_t>(n), &pastEnd, out, pm, log)) {
            log.logError("inflateBlock failed.");
            break;
        }
        // Tested before eof, since the last chunk may both end the stream and exhaust the source.
        // If a 32768-byte chunk holds 8 bytes beyond the end, the source moves back by 8.
        if (m_finished) {
            // Leave the source right after the compressed data (at a gzip trailer, say).
            ok = pastEnd == 0 || src.seekRelative(-static_cast<int64_t>(pastEnd), log);
            if (!ok) log.logError("Failed to move back to the end of the compressed data.");
            break;
        }
        if (pm && pm->abortCheck(log)) break;
        if (eof) {
            log.logError(kTruncated);
            break;
        }
    }
    // Every exit from the loop is a break, so the rate statistics are closed and the buffer freed
    // on failure as well.
    out.endRateStats(pm, log);
    delete[] buf;
    return ok;
}

} // namespace sarvik
