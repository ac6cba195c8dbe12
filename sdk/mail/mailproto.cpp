// What the line-based mail clients share.
#include "sdk/mail/mailproto.h"

#include <cstring>

#include "platform/os/clock.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/bufferview.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/oshelpers.h"
#include "sdk/core/output.h"
#include "sdk/core/readuntilmatch.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/clsntlm.h"

namespace sarvik {

namespace {

// The most bytes asked for in one receive; a longer line is put together over several rounds.
constexpr uint32_t kReplyReadPiece = 4096;

// Moves bytes from the front of the queue into line until a CRLF ends it. Returns true when the
// line is complete; *tooLong when it reached cap bytes first, *noMemory when it could not grow.
bool takeLineFromQueue(DataBufferView &queue, StringBuffer &line, uint32_t cap, bool *tooLong, bool *noMemory) {
    const uint8_t *p = queue.getUnconsumedData();
    const uint32_t n = queue.getUnconsumedSize();
    // An empty queue is no error: both flags stay unset, so the caller goes on to receive more.
    if (!p || n == 0) return false;
    uint32_t take = 0;
    bool complete = false;
    for (; take < n; ++take) {
        // Counts what line already holds: with cap 10 and 8 bytes in line, at most 2 more are
        // taken. A CRLF ending exactly on byte 10 still completes the line.
        if (line.getSize() + take >= cap) break;
        if (p[take] != '\n') continue;
        // A CRLF can be split between two receives: after "OK\r" was moved earlier, the "\n" is at
        // take 0 and the CR is found at the end of line. A bare LF is kept as content.
        const bool crBefore = take > 0 ? p[take - 1] == '\r' : line.lastChar() == '\r';
        if (crBefore) {
            ++take;
            complete = true;
            break;
        }
    }
    if (!line.appendN(p, take)) {
        *noMemory = true;
        return false;
    }
    // Consumed only after the append worked, so a failed append loses no bytes from the queue.
    queue.consume(take);
    if (!complete && line.getSize() >= cap) *tooLong = true;
    return complete;
}

} // namespace

bool readMailLine(ReadUntilMatchSrc &src, StringBuffer &line, uint32_t cap, uint32_t timeoutMs, bool *tooLong,
                  _svIoParams &io, LogBase &log) {
    DataBufferView *queue = src.getBufferedInput();
    if (!queue) return false;
    const uint32_t start = platform::getTickCount();
    bool noMemory = false;
    for (;;) {
        // The queue is tried before the network, as an earlier read may have left a whole line
        // there.
        if (takeLineFromQueue(*queue, line, cap, tooLong, &noMemory)) return true;
        if (*tooLong || noMemory) return false;
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32.
        const uint32_t elapsed = platform::getTickCount() - start;
        if (elapsed >= timeoutMs) {
            io.setTimedOut();
            return false;
        }
        DataBuffer piece;
        bool eof = false;
        // Each receive gets only the time left: after 12000 of 30000 ms it may wait 18000, so slow
        // single bytes can't stretch the total.
        const bool ok = src.receiveBytes(piece, kReplyReadPiece, timeoutMs - elapsed, &eof, io, log);
        if (piece.getSize() && !queue->appendDb(piece)) return false;
        // Bytes that came along with an error or end of stream are searched for a line before the
        // failure counts.
        if (piece.getSize()) continue;
        if (!ok || eof) {
            // Closed is set only when no other cause is recorded, so a time-out or error keeps its
            // own flag.
            if (!io.isTimedOut() && !io.hasAnyError()) io.setConnectionClosed();
            return false;
        }
    }
}

bool hasControlByte(const StringBuffer &s) {
    for (uint32_t i = 0; i < s.getSize(); ++i) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is
        // signed, and pass as control bytes.
        const uint8_t c = static_cast<uint8_t>(s.charAt(i));
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

bool appendXoauth2Base64(const char *login, XString &token, StringBuffer &out) {
    StringBuffer message;
    // Marked before the token goes in, so the buffer is never unmarked while holding it.
    message.setSecure(true);
    return message.append3("user=", login, "\x01") &&
           message.append(token.beginsWithUtf8("Bearer ", false) ? "auth=" : "auth=Bearer ") &&
           message.append(token.getUtf8()) && message.append("\x01\x01") &&
           encodeBase64(message.getString(), message.getSize(), out);
}

bool setUpNtlmClient(ClsNtlm &ntlm, const char *login, XString &password, const char *domain, StringBuffer &computer,
                     LogBase &log) {
    XString text;
    // A failed name lookup is an error, but an empty name is accepted and merely leaves the
    // workstation unset.
    if (!getComputerName(computer) || !text.setFromUtf8(login)) return false;
    ntlm.put_UserName(text);
    ntlm.put_Password(password);
    // text is reused for login, domain and workstation, so each value must be handed over before
    // the next is set.
    if (!text.setFromUtf8(domain)) return false;
    ntlm.put_Domain(text);
    ntlm.put_NtlmVersion(ClsNtlm::defaultNtlmVersion());
    log.logDataSb("computerName", computer);
    if (!computer.isEmpty()) {
        if (!text.setFromSbUtf8(computer)) return false;
        ntlm.put_Workstation(text);
    }
    return true;
}

} // namespace sarvik
