// The CONNECT tunnel through an HTTP proxy: RFC 9110 section 9.3.6 (CONNECT), RFC 9112 (message
// framing, chunked bodies), RFC 7235 (proxy authentication), RFC 7617 (Basic), RFC 4559
// (Negotiate) and the NTLM-over-HTTP exchange, whose requests keep their historical form.
#include "sdk/net/httpproxyconnect.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/os/clock.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/oshelpers.h"
#include "sdk/core/xstring.h"
#include "sdk/net/clsntlm.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/sarviksspi.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

constexpr uint32_t kSendChunk = 2048;
// Size of the stack buffer through which dropBytes reads a body nobody wants.
constexpr uint32_t kDropPiece = 128;
// A chunk-size line with its extensions, and the trailer after the last chunk.
constexpr uint32_t kMaxChunkLine = 4096;
constexpr uint32_t kMaxTrailerBytes = 65536;

uint32_t boundedWait(uint32_t timeoutMs) {
    // A time-out of 0 selects the default wait, so no read or send made with this result is asked
    // to wait 0 ms.
    return timeoutMs ? timeoutMs : kProxyDefaultWaitMs;
}

// ---- reading a head ----

// The next line of a block, without its LF or CR LF; false at the end of the block.
bool nextLine(ByteReader &block, ByteReader &line) {
    if (block.empty()) return false;
    const void *lf = std::memchr(block.data(), '\n', block.remaining());
    // A last line without LF takes everything that is left, so the end of a block cut short is
    // still seen.
    const size_t n = lf ? static_cast<size_t>(static_cast<const uint8_t *>(lf) - block.data()) : block.remaining();
    ByteReader whole;
    if (!block.getBytes(n, whole)) return false;
    if (lf && !block.skip(1)) return false;
    // Removes one CR only, and only directly before the end: for "A: b\r\n", n is 5 and len
    // becomes 4.
    const size_t len = (n && whole.data()[n - 1] == '\r') ? n - 1 : n;
    line = ByteReader(whole.data(), len);
    return true;
}

// Returns a narrower view of the same bytes, not a copy. A range of blanks only shrinks to an
// empty one, because both loops stop at n == 0.
ByteReader trimBlanks(ByteReader r) {
    const uint8_t *p = r.data();
    size_t n = r.remaining();
    while (n && isBlank(static_cast<char>(*p)))
        ++p, --n;
    while (n && isBlank(static_cast<char>(p[n - 1])))
        --n;
    return ByteReader(p, n);
}

bool equalsNoCase(const ByteReader &r, const char *s) {
    const size_t n = std::strlen(s);
    // Comparing the lengths first keeps a mere prefix from matching and keeps the comparison
    // inside the range, which has no terminating null.
    return r.remaining() == n && strNICmpNullSafe(reinterpret_cast<const char *>(r.data()), s, n) == 0;
}

// Splits a field line at its colon; false for a line that is no field (a continuation, a status line).
bool splitField(ByteReader line, ByteReader &name, ByteReader &value) {
    const void *colon = std::memchr(line.data(), ':', line.remaining());
    // A leading blank marks a continuation of the previous field, which may well contain a colon,
    // so it is rejected before any split.
    if (!colon || line.empty() || isBlank(static_cast<char>(*line.data()))) return false;
    const size_t n = static_cast<size_t>(static_cast<const uint8_t *>(colon) - line.data());
    // The name keeps blanks that stand before the colon; callers trim it before comparing. The
    // line is a by-value copy, so skipping in it does not move the caller's reader.
    if (!line.getBytes(n, name) || !line.skip(1)) return false;
    value = trimBlanks(line);
    return true;
}

// Calls visit(name, value) for each field of a head after its first line, until visit says stop.
template <class Visit> void forEachField(const StringBuffer &head, Visit visit) {
    // The name and value given to visit point into head, so head must stay alive and unchanged for
    // the whole walk.
    ByteReader block(head.getString(), head.getSize()), line, name, value;
    // Drops the status line. An empty head ends here without a call to visit.
    if (!nextLine(block, line)) return;
    while (nextLine(block, line)) {
        if (splitField(line, name, value) && !visit(name, value)) return;
    }
}

bool setFrom(StringBuffer &out, const ByteReader &r) {
    // Clearing comes first, so the range must not point into out itself.
    out.clear();
    return out.appendN(r.data(), r.remaining());
}

// The block with the value of every field of that name replaced by " ****", for the log.
void appendMasked(const StringBuffer &block, const char *field, StringBuffer &out) {
    ByteReader rest(block.getString(), block.getSize()), line, name, value;
    bool ok = true;
    // Lines are written back with CR LF whatever end they had. A failed append stops the loop and
    // leaves the masked text short, never unmasked.
    while (ok && nextLine(rest, line)) {
        // Trimming the name makes "Proxy-Authorization : x", with a blank before the colon, match
        // as well.
        if (splitField(line, name, value) && equalsNoCase(trimBlanks(name), field)) {
            ok = out.append(field) && out.append(": ****\r\n");
        } else {
            ok = out.appendN(line.data(), line.remaining()) && out.append("\r\n");
        }
    }
}

void logMasked(LogBase &log, const char *tag, const StringBuffer &block, const char *field) {
    StringBuffer masked;
    appendMasked(block, field, masked);
    log.logDataSb(tag, masked);
}

// A decimal number of digits only, not above max.
bool parseBoundedDecimal(const StringBuffer &text, uint64_t max, uint64_t &value) {
    if (text.isEmpty()) return false;
    value = 0;
    for (uint32_t i = 0; i < text.getSize(); ++i) {
        const char c = text.getString()[i];
        if (!isAsciiDigit(c)) return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit stops a long number before it can overflow: with max 100,
        // "101" fails at its last digit. The value may already be altered when false is returned.
        if (value > max) return false;
    }
    return true;
}

// The hexadecimal size that starts a chunk-size line (extensions after it are ignored); false
// without a digit or when it does not fit in 64 bits.
bool parseChunkSize(const StringBuffer &line, uint64_t &size) {
    size = 0;
    uint32_t digits = 0;
    for (; digits < line.getSize() && isHexDigitByte(static_cast<uint8_t>(line.getString()[digits])); ++digits) {
        // If the top four bits are in use, one more shift would lose them. "1A;x=1" gives 26 and
        // stops at the semicolon; a 1 followed by sixteen zeros is refused at its seventeenth
        // digit.
        if (size >> 60) return false;
        size = (size << 4) | hexValueOrZero(static_cast<uint8_t>(line.getString()[digits]));
    }
    return digits > 0;
}

// ---- reading from the proxy ----

// One reply is read within one time-out as a whole, so a proxy that trickles its bytes cannot
// stretch it.
struct ReplyTime {
    // Taken once, before the first byte. Each read of the reply gets this same start and total, so
    // time spent on one part is gone for the next.
    uint32_t startTick;
    uint32_t totalMs;
};

// Exactly count bytes, or false.
bool receiveAll(SarvikSocket &socket, uint8_t *buffer, uint32_t count, const ReplyTime &t, SocketParams &sp,
                LogBase &log) {
    return socket.receiveExactlyWithin(buffer, count, t.startTick, t.totalMs, sp, log);
}

// One line, a byte at a time so that nothing behind it is taken from the socket; without its
// line end. False when it cannot be read or is longer than maxLength.
bool receiveLine(SarvikSocket &socket, uint32_t maxLength, const ReplyTime &t, SocketParams &sp, LogBase &log,
                 StringBuffer &line) {
    // Runs maxLength + 1 times so that a line of full length can still be followed by its LF. A CR
    // counts toward the length. Characters are appended, so the caller passes an empty line.
    for (uint32_t count = 0; count <= maxLength; ++count) {
        uint8_t b = 0;
        if (!receiveAll(socket, &b, 1, t, sp, log)) return false;
        if (b == '\n') {
            // The CR of a CR LF pair was stored like any other character and is removed only here.
            line.trimTrailingCRLFs();
            return true;
        }
        if (!line.appendChar(static_cast<char>(b))) return false;
    }
    return false;
}

// Ends the connection, because after a framing error nobody can tell where the next message would
// begin. The result is false in all cases, so callers can return it directly.
bool chunkFailure(SarvikSocket &socket, const ReplyTime &t, SocketParams &sp, LogBase &log, const char *message) {
    socket.terminateConnection(false, t.totalMs, sp.getProgressMonitor(), log);
    log.logError(message);
    return false;
}

// The trailer fields after the last chunk, up to the empty line.
bool dropTrailer(SarvikSocket &socket, const ReplyTime &t, SocketParams &sp, LogBase &log) {
    // The total is checked between lines, so it may pass the limit by at most one line before the
    // loop gives up. Line ends are not counted.
    for (uint32_t total = 0; total <= kMaxTrailerBytes;) {
        StringBuffer line;
        if (!receiveLine(socket, kMaxChunkLine, t, sp, log, line)) return false;
        if (line.isEmpty()) return true;
        total += line.getSize();
    }
    return false;
}

bool dropBytes(SarvikSocket &socket, uint64_t count, const ReplyTime &t, SocketParams &sp, LogBase &log) {
    uint8_t piece[kDropPiece];
    while (count) {
        // Works in pieces of at most 128 bytes: a count of 300 is read as 128, 128 and 44. A count
        // of 0 reads nothing.
        const uint32_t n = count < kDropPiece ? static_cast<uint32_t>(count) : kDropPiece;
        if (!receiveAll(socket, piece, n, t, sp, log)) return false;
        count -= n;
    }
    return true;
}

bool dropSizedBody(SarvikSocket &socket, const StringBuffer &head, const ReplyTime &t, SocketParams &sp, LogBase &log) {
    StringBuffer text;
    // A reply without this field is taken to have no body, so nothing is read and the call
    // succeeds.
    if (!getProxyHeaderField(head, "Content-Length", text)) return true;
    uint64_t length = 0;
    // The length is checked before the first body byte is read, so an oversized or malformed one
    // costs no transfer. The failure makes readProxyReply fail as a whole.
    if (!parseBoundedDecimal(text, kProxyMaxBodyBytes, length)) {
        log.logError("The proxy's Content-Length is not a number of at most 1 MiB.");
        log.logDataSbMax("contentLength", text, 80);
        return false;
    }
    if (log.isVerbose()) log.logDataInt64("contentLength", static_cast<int64_t>(length));
    if (!dropBytes(socket, length, t, sp, log)) {
        log.logError("Failed to read the CONNECT response body.");
        return false;
    }
    return true;
}

} // namespace

// Accepts a strict "HTTP/1.x NNN" start and writes code only on success. "HTTP/1.1 407 Proxy
// Authentication Required" gives 407.
bool parseProxyStatusCode(const StringBuffer &head, int &code) {
    ByteReader r(head.getString(), head.getSize());
    uint8_t c = 0;
    // The comparison is exact, so a lower-case "http/1." or another major version is refused.
    for (const char *p = "HTTP/1."; *p; ++p) {
        if (!r.getU8(c) || c != static_cast<uint8_t>(*p)) return false;
    }
    // One minor-version digit, then a space. The digits of the code must follow immediately, so a
    // second space fails below.
    if (!r.getU8(c) || !isAsciiDigit(static_cast<char>(c)) || !r.getU8(c) || c != ' ') return false;
    int value = 0;
    for (int i = 0; i < 3; ++i) {
        if (!r.getU8(c) || !isAsciiDigit(static_cast<char>(c))) return false;
        value = value * 10 + (c - '0');
    }
    if (value < 100 || value > 599) return false;
    // The text may end after the third digit; otherwise a blank or a line end must follow. This
    // keeps "HTTP/1.1 2000" from being read as 200.
    if (r.getU8(c) && c != ' ' && c != '\r' && c != '\n') return false;
    code = value;
    return true;
}

// The first field of that name wins, since the visitor stops the walk there. A field with an empty
// value still counts as found. False means absent or not copied; when the field is absent, value
// keeps its old content.
bool getProxyHeaderField(const StringBuffer &head, const char *name, StringBuffer &value) {
    bool found = false, ok = true;
    forEachField(head, [&](const ByteReader &n, const ByteReader &v) {
        if (!equalsNoCase(trimBlanks(n), name)) return true;
        found = true;
        ok = setFrom(value, v);
        return false;
    });
    return found && ok;
}

// Finds the first field that opens with the scheme and returns the text after it. For scheme
// "NTLM", "NTLM abc" gives "abc", and a bare "NTLM" gives true with an empty text, which is how an
// offer without a challenge looks.
bool getProxyAuthParam(const StringBuffer &head, const char *field, const char *scheme, StringBuffer &param) {
    const size_t schemeLen = std::strlen(scheme);
    bool found = false, ok = true;
    forEachField(head, [&](const ByteReader &n, const ByteReader &v) {
        if (!equalsNoCase(trimBlanks(n), field) || v.remaining() < schemeLen) return true;
        ByteReader rest = v, word;
        if (!rest.getBytes(schemeLen, word) || !equalsNoCase(word, scheme)) return true;
        // The scheme must end at a blank or at the end of the value, so that "NTLMx abc" is not
        // taken for "NTLM".
        if (!rest.empty() && !isBlank(static_cast<char>(*rest.data()))) return true;
        found = true;
        ok = setFrom(param, trimBlanks(rest));
        return false;
    });
    return found && ok;
}

namespace {

// Collects the data of all chunks in out. Except when no memory can be had for a chunk, a failure
// also ends the connection through chunkFailure.
bool readChunked(SarvikSocket &socket, const ReplyTime &t, SocketParams &sp, LogBase &log, DataBuffer &out) {
    for (uint64_t total = 0;;) {
        StringBuffer line;
        uint64_t size = 0;
        // The total never exceeds the limit, so the subtraction cannot wrap; adding total and size
        // instead could overflow with a huge announced size. The line is parsed only once it has
        // been read completely.
        if (!receiveLine(socket, kMaxChunkLine, t, sp, log, line) || !parseChunkSize(line, size) ||
            size > kProxyMaxBodyBytes - total) {
            return chunkFailure(socket, t, sp, log, "Failed to get chunked HTTP proxy response (1)");
        }
        // A size of 0 marks the last chunk, but the body is complete only after the trailer and
        // its empty line have been read.
        if (size == 0) {
            if (dropTrailer(socket, t, sp, log)) return true;
            return chunkFailure(socket, t, sp, log, "Failed to get chunked HTTP proxy response (1)");
        }
        uint8_t *at = out.getAppendPtr(static_cast<size_t>(size));
        if (!at) return false;
        if (!receiveAll(socket, at, static_cast<uint32_t>(size), t, sp, log))
            return chunkFailure(socket, t, sp, log, "Failed to get chunked HTTP proxy response (2)");
        // The size grows only after all bytes of the chunk have arrived, so a chunk that broke off
        // is not counted as data.
        out.addToSize(static_cast<uint32_t>(size));
        uint8_t crlf[2] = {0, 0};
        // Each chunk's data must be followed by exactly CR LF. Anything else means the announced
        // size did not fit the data, and the next size line could not be trusted to start here.
        if (!receiveAll(socket, crlf, 2, t, sp, log) || crlf[0] != '\r' || crlf[1] != '\n')
            return chunkFailure(socket, t, sp, log, "Failed to get chunked HTTP proxy response (3)");
        total += size;
    }
}

} // namespace

bool readChunkedProxyResponse(SarvikSocket &socket, uint32_t timeoutMs, SocketParams &sp, LogBase &log,
                              DataBuffer &out) {
    // Starts a time allowance of its own. readProxyReply calls readChunked directly instead, so
    // that head and body share one allowance.
    return readChunked(socket, ReplyTime{platform::getTickCount(), boundedWait(timeoutMs)}, sp, log, out);
}

// Reads one whole answer, head and body, so that the next request on the same connection meets its
// own answer and not leftovers. The result is false for a failed head or body; headRead tells the
// two apart.
bool readProxyReply(SarvikSocket &socket, uint32_t timeoutMs, SocketParams &sp, LogBase &log, ProxyReply &reply,
                    bool *headRead) {
    const ReplyTime t{platform::getTickCount(), boundedWait(timeoutMs)};
    *headRead = false;
    reply.status = 0;
    reply.head.clear();
    DataBuffer head;
    const bool received = socket.receiveUntilBlankLine(head, t.startTick, t.totalMs, sp, log);
    // Copies what arrived even when the read failed, so that the caller can log a partial head.
    if (!reply.head.appendDataBuffer(head) || !received) return false;
    *headRead = true;
    // An unreadable status line does not end the read: the status stays 0 and any body is still
    // consumed.
    if (!parseProxyStatusCode(reply.head, reply.status)) reply.status = 0;
    // A tunnel starts right after a successful answer: whatever follows belongs to the target.
    if (reply.isSuccess()) return true;
    StringBuffer coding;
    // Looked at before Content-Length, so chunked framing wins when a reply carries both fields.
    if (getProxyHeaderField(reply.head, "Transfer-Encoding", coding) && coding.containsNoCase("chunked")) {
        log.logInfo("Reading chunked HTTP proxy response...");
        // The body is only taken off the connection; its content is dropped with this buffer.
        DataBuffer body;
        if (readChunked(socket, t, sp, log, body)) return true;
        log.logError("Failed to read chunked response.");
        return false;
    }
    return dropSizedBody(socket, reply.head, t, sp, log);
}

namespace {

// The SDK's own NTLM: TYPE1, then the TYPE3 for the proxy's TYPE2.
class NtlmTokens : public ProxyAuthTokens {
public:
    explicit NtlmTokens(ClsNtlm *ntlm) : m_ntlm(ntlm) { m_owner.m_obj = ntlm; }
    // Tokens pass through this class as text, as ClsNtlm gives and takes them; SspiTokens converts
    // to and from Base64 itself.
    bool firstToken(StringBuffer &out, LogBase &log) override {
        XString type1;
        return m_ntlm->genType1(type1, log) && out.append(type1.getUtf8());
    }
    bool nextToken(const StringBuffer &challenge, StringBuffer &out, LogBase &log) override {
        XString type2, type3;
        if (type2.setFromSbUtf8(challenge) && m_ntlm->genType3(type2, type3, log) && out.append(type3.getUtf8()))
            return true;
        log.logError("Failed to generate NTLM Type 3 message.");
        return false;
    }
    // ProxyConnector asks for this only in a Negotiate handshake, and usesSspi sends each of those
    // to SspiTokens.
    bool acceptFinalToken(const StringBuffer &, LogBase &log) override {
        // NTLM ends with the client's AUTHENTICATE message; the server has nothing to prove.
        log.logError("An NTLM server sends no final token.");
        return false;
    }

private:
    ClsNtlm *m_ntlm;
    _clsOwner m_owner;
};

std::unique_ptr<ProxyAuthTokens> createNtlmTokens(XString &domain, XString &user, XString &password) {
    ClsNtlm *ntlm = ClsNtlm::createNewObject();
    // Both failures, no NTLM object and no memory for the wrapper, end in a null pointer and are
    // handled together below.
    std::unique_ptr<ProxyAuthTokens> tokens(ntlm ? new (std::nothrow) NtlmTokens(ntlm) : nullptr);
    if (!tokens) {
        // Without a wrapper there is no m_owner to hold the object, so it is released here.
        if (ntlm) ntlm->releaseIfValid();
        return nullptr;
    }
    ntlm->put_UserName(user);
    ntlm->put_Password(password);
    ntlm->put_Domain(domain);
    ntlm->put_NtlmVersion(ClsNtlm::defaultNtlmVersion());
    StringBuffer computer;
    XString workstation;
    // The workstation name is optional: if the computer name cannot be had, the handshake goes on
    // without it.
    if (getComputerName(computer) && !computer.isEmpty() && workstation.setFromSbUtf8(computer))
        ntlm->put_Workstation(workstation);
    return tokens;
}

// A security package of the system, for the logon's or explicit credentials.
class SspiTokens : public ProxyAuthTokens {
public:
    SspiTokens(const char *package, XString &domain, XString &user, XString &password, const char *target)
        : m_package(package), m_domain(domain), m_user(user), m_password(password), m_target(target) {
        // Without it the server's last token proves nothing (any copy of an earlier one would pass).
        m_sspi.setMutualAuth(true);
    }
    bool firstToken(StringBuffer &out, LogBase &log) override {
        DataBuffer token;
        token.setSecure(true);
        // The package works on raw bytes; the header field needs Base64, so the token is encoded
        // on its way out.
        return m_sspi.sspiBegin(m_package, m_domain, m_user, m_password, m_target, token, log) &&
               out.appendBase64(token.getData(), token.getSize());
    }
    bool nextToken(const StringBuffer &challenge, StringBuffer &out, LogBase &log) override {
        DataBuffer serverToken, token;
        bool finished = false, succeeded = false;
        // An empty token counts as failure, because this step must yield something to send. The
        // finished and succeeded flags are not consulted here; acceptFinalToken checks them once
        // the proxy has answered.
        if (decodeBase64(challenge.getString(), challenge.getSize(), serverToken) &&
            m_sspi.sspiNext(serverToken, token, finished, succeeded, log) && !token.isEmpty() &&
            out.appendBase64(token.getData(), token.getSize()))
            return true;
        log.logError("Failed to MS SSPI generate Type3 message");
        return false;
    }
    bool acceptFinalToken(const StringBuffer &token, LogBase &log) override {
        DataBuffer serverToken, reply;
        bool finished = false, succeeded = false;
        // Both flags are needed: a context that still wants another step is refused just like one
        // that failed. A reply token, if any, is dropped, as nothing more is sent.
        return decodeBase64(token.getString(), token.getSize(), serverToken) &&
               m_sspi.sspiNext(serverToken, reply, finished, succeeded, log) && finished && succeeded;
    }

private:
    SarvikSSPI m_sspi;
    // This pointer, the target and the three references are borrowed, not copied, so whatever they
    // refer to must outlive the object.
    const char *m_package;
    XString &m_domain;
    XString &m_user;
    XString &m_password;
    const char *m_target;
};

} // namespace

// Package and target matter only with SSPI, and there they and the credentials must outlive the
// result. Null means that the token object could not be created.
std::unique_ptr<ProxyAuthTokens> createAuthTokens(bool sspi, const char *package, XString &domain, XString &user,
                                                  XString &password, const char *target) {
    if (sspi)
        return std::unique_ptr<ProxyAuthTokens>(new (std::nothrow) SspiTokens(package, domain, user, password, target));
    return createNtlmTokens(domain, user, password);
}

namespace {

// Whether a target host can stand in a request line: not empty, no space or control byte.
bool isSafeTargetHost(const StringBuffer &host) {
    if (host.isEmpty()) return false;
    for (uint32_t i = 0; i < host.getSize(); ++i) {
        const uint8_t c = static_cast<uint8_t>(host.getString()[i]);
        // A space would end the target early, and a CR or LF would let the host start a line of
        // its own in the request. The unsigned type lets bytes from 0x80 up pass.
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The host as it stands in a request: an IPv6 literal gets its brackets.
bool appendRequestHost(const StringBuffer &host, StringBuffer &out) {
    // "::1" becomes "[::1]", while "[::1]" and "example.com" stay as they are. charAt is reached
    // only when a colon was found, so the host is not empty there.
    const bool bracket = host.containsChar(':') && host.charAt(0) != '[';
    return (!bracket || out.appendChar('[')) && out.appendSb(host) && (!bracket || out.appendChar(']'));
}

bool isDefault(XString &s) {
    return s.equalsUtf8("default");
}

// One CONNECT call: the proxy, the target, the credentials and the call's context.
class ProxyConnector {
public:
    // Keeps references to all arguments but the port and the time-out, so they must outlive the
    // object.
    ProxyConnector(SarvikSocket &socket, const StringBuffer &host, int port, uint32_t timeoutMs, _clsTls &settings,
                   SocketParams &sp, LogBase &log)
        : m_socket(socket), m_host(host), m_port(port), m_waitMs(boundedWait(timeoutMs)), m_settings(settings),
          m_sp(sp), m_log(log) {
        // Set before readSettings copies the password in.
        m_password.setSecure(true);
    }

    // Meant for one call per object: checkTarget appends to the authority and the host, so a
    // second run would double them.
    bool run(bool useTls);

private:
    bool checkTarget();
    bool readSettings(bool useTls);
    bool tunnel(bool useTls);
    bool connectToProxy();
    bool buildRequest(const char *authorization, bool ntlmForm, StringBuffer &request);
    bool sendRequest(const StringBuffer &request, const char *logTag);
    bool exchangeConnect(ProxyReply &reply);
    bool basicRetryApplies(const ProxyReply &reply);
    bool proxyConnectNtlm(bool &proxyQuirk);
    bool confirmNegotiateSuccess(ProxyAuthTokens &tokens, const ProxyReply &reply);
    bool ntlmLeg(const char *scheme, const StringBuffer &token, const char *logTag, const char *sendInfo,
                 const char *receiveInfo, const char *readError, ProxyReply &reply);
    bool isNegotiate() { return m_method.equalsIgnoreCaseAscii("negotiate"); }
    bool usesSspi();

    SarvikSocket &m_socket;
    const StringBuffer &m_host;
    const int m_port;
    const uint32_t m_waitMs;
    _clsTls &m_settings;
    SocketParams &m_sp;
    LogBase &m_log;
    StringBuffer m_proxyHost;
    int m_proxyPort = 0;
    StringBuffer m_authority; // host:port of the request line
    // The target host without port, bracketed if it is an IPv6 literal; the NTLM form of the
    // request uses it in its Host field.
    StringBuffer m_hostOnly;
    // Copies of the settings, so that tunnel can switch the method to "basic" for this call
    // without changing what the user configured.
    XString m_method, m_user, m_password, m_domain;
    // Set when a handshake has succeeded and the CONNECT is to be repeated plainly;
    // exchangeConnect then sends no Basic credentials.
    bool m_authenticated = false;
    // Remembers that a 407 arrived, because m_sp loses its failure reason with the next read; run
    // puts the reason back.
    bool m_authRequired = false;
};

bool ProxyConnector::checkTarget() {
    if (!isSafeTargetHost(m_host) || m_port <= 0 || m_port > 65535) {
        m_log.logError("The CONNECT target is empty or holds a space or control character, or its port is invalid.");
        return false;
    }
    // The authority form of a CONNECT target always names the port (RFC 9112 section 3.2.3).
    return appendRequestHost(m_host, m_hostOnly) && m_authority.appendSb(m_hostOnly) && m_authority.appendChar(':') &&
           m_authority.appendInt(m_port);
}

bool ProxyConnector::readSettings(bool useTls) {
    // May take the proxy from the user's system setting when none is configured, and then stores
    // it in the settings.
    if (!m_settings.getHttpProxyHostPort(useTls, m_proxyHost, &m_proxyPort, m_log)) return false;
    m_settings.get_HttpProxyAuthMethod(m_method);
    m_method.trim();
    m_method.toLowerCase();
    m_settings.get_HttpProxyUsername(m_user);
    m_settings.get_HttpProxyPassword(m_password);
    m_settings.get_HttpProxyDomain(m_domain);
    m_log.logDataSb("proxyHostname", m_proxyHost);
    m_log.logDataLong("proxyPort", m_proxyPort);
    if (m_method.isEmpty())
        m_log.logInfo("No proxy authentication method specified.");
    else
        m_log.logDataX("proxyAuthMethod", m_method);
    if (m_user.isEmpty())
        m_log.logInfo("proxyUsername is empty");
    else
        m_log.logDataX("proxyUsername", m_user);
    // The log tells only whether the password is empty or "default", never its text.
    if (m_password.isEmpty()) m_log.logInfo("proxyPassword is empty");
    if (isDefault(m_password)) m_log.logInfo("proxyPassword is default");
    // The port can be 0 when the settings were given that value directly, so it is checked here
    // before any connection is tried.
    if (m_proxyPort == 0 || m_proxyHost.isEmpty()) {
        m_log.logError("No HTTP proxy hostname and/or port");
        return false;
    }
    return true;
}

bool ProxyConnector::connectToProxy() {
    if (m_socket.connectSocket(m_proxyHost, m_proxyPort, m_settings, m_sp, m_log)) return true;
    m_log.logError("Failed to connect to HTTP proxy server.");
    return false;
}

// Builds the two request forms. For example.com and port 443, the plain form puts any
// Proxy-Authorization before "Host: example.com:443"; the NTLM form sends "Host: example.com"
// first and the credentials after it. A null or empty authorization leaves that field out.
bool ProxyConnector::buildRequest(const char *authorization, bool ntlmForm, StringBuffer &request) {
    const bool withAuth = authorization && *authorization;
    bool ok = request.append3("CONNECT ", m_authority.getString(), " HTTP/1.1\r\n") &&
              request.append("Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n");
    if (withAuth && !ntlmForm) ok = ok && request.append3("Proxy-Authorization: ", authorization, "\r\n");
    ok = ok && request.append3("Host: ", ntlmForm ? m_hostOnly.getString() : m_authority.getString(), "\r\n");
    if (withAuth && ntlmForm) ok = ok && request.append3("Proxy-Authorization: ", authorization, "\r\n");
    return ok && request.append("\r\n");
}

// Sends a request, logged under the tag (credentials masked) unless it is null.
bool ProxyConnector::sendRequest(const StringBuffer &request, const char *logTag) {
    if (logTag) logMasked(m_log, logTag, request, "Proxy-Authorization");
    if (m_socket.sendSb(request, kSendChunk, false, m_waitMs, m_log, m_sp)) return true;
    m_log.logError("Failed to send CONNECT request.");
    return false;
}

// Sends the CONNECT, with Basic credentials when they apply, and reads the answer.
bool ProxyConnector::exchangeConnect(ProxyReply &reply) {
    StringBuffer authorization, request;
    authorization.setSecure(true);
    request.setSecure(true);
    // Basic credentials go out at once only when the method is "basic". Without a method the first
    // CONNECT is bare, and a 407 that offers Basic makes tunnel set the method for the next one.
    if (!m_authenticated && m_method.equalsIgnoreCaseAscii("basic") && !m_user.isEmpty()) {
        StringBuffer plain;
        plain.setSecure(true);
        // User "user" and password "pw" are joined to "user:pw" and give "Basic dXNlcjpwdw==".
        if (!plain.append(m_user.getUtf8()) || !plain.appendChar(':') || !plain.append(m_password.getUtf8()) ||
            !authorization.append("Basic ") || !authorization.appendBase64(plain.getString(), plain.getSize()))
            return false;
    }
    if (!buildRequest(authorization.getString(), false, request) || !sendRequest(request, "connectRequest"))
        return false;
    bool headRead = false;
    const bool ok = readProxyReply(m_socket, m_waitMs, m_sp, m_log, reply, &headRead);
    // Also reached when only the body failed, so the log shows the head although the exchange
    // returns false.
    if (headRead) logMasked(m_log, "connectResponseHeader", reply.head, "Proxy-Authenticate");
    if (!headRead) m_log.logError("Failed to read CONNECT response.");
    return ok;
}

// Logs what a 407 offers; true when the retry is a Basic one.
bool ProxyConnector::basicRetryApplies(const ProxyReply &reply) {
    m_authRequired = true;
    m_log.logInfo("Proxy authentication is required.");
    logMasked(m_log, "proxyResponseHeader", reply.head, "Proxy-Authenticate");
    StringBuffer param;
    // Only the return values of these lookups count; param is a throw-away buffer for the text
    // after the scheme.
    const bool basic = getProxyAuthParam(reply.head, "Proxy-Authenticate", "Basic", param);
    if (basic) m_log.logInfo("The server supports the Basic proxy authentication method.");
    if (getProxyAuthParam(reply.head, "Proxy-Authenticate", "NTLM", param))
        m_log.logInfo("The server supports the NTLM proxy authentication method.");
    if (getProxyAuthParam(reply.head, "Proxy-Authenticate", "Negotiate", param))
        m_log.logInfo("The server supports the Negotiate proxy authentication method.");
    // A configured "ntlm" or "negotiate" is not replaced by Basic, which would send the password
    // merely encoded. This matters on the plain CONNECT after a handshake. "default" stands for
    // the logon's credentials and has no text to send.
    return basic && !m_user.isEmpty() && !isDefault(m_user) && !m_method.equalsIgnoreCaseAscii("ntlm") &&
           !m_method.equalsIgnoreCaseAscii("negotiate");
}

bool ProxyConnector::tunnel(bool useTls) {
    // With these methods the handshake starts at once, without first waiting for a 407.
    if (m_method.equalsIgnoreCaseAscii("ntlm") || m_method.equalsIgnoreCaseAscii("negotiate")) {
        bool quirk = false;
        const bool ok = proxyConnectNtlm(quirk);
        m_log.logInfo(ok ? "NTLM proxy connect success" : "NTLM proxy connect failed");
        // A failure is final, and a success is too unless TLS is wanted and the proxy is one of
        // those proxyConnectNtlm recognises.
        if (!ok || !useTls || !quirk) return ok;
        // These proxies want the tunnel for TLS asked again, without credentials, on a new connection.
        m_authenticated = true;
        m_socket.closeSocketNow();
    }
    if (!connectToProxy()) return false;
    // Bounds the loop to two passes: the first may set retries to 1 and go round, while in the
    // second each branch returns. A 407 that offers Basic twice thus ends in false after one
    // re-send.
    for (int retries = 0;;) {
        ProxyReply reply;
        if (!exchangeConnect(reply)) return false;
        StringBuffer firstLine;
        (void)firstLine.appendN(reply.head.getString(), strcspn(reply.head.getString(), "\r\n"));
        m_log.logDataSb("firstLine", firstLine);
        if (reply.isSuccess()) return true;
        if (reply.status != 407) {
            m_log.logError("Non-success CONNECT response.");
            m_log.logDataSb("firstResponseLine", firstLine);
            return false;
        }
        m_sp.m_connectFailReason = kCfrProxyAuth;
        // The refusal's own text counts as much as the text proxyConnectNtlm finds in the answer
        // to its first message; either one leads to the repeated CONNECT.
        const bool isaQuirk = reply.head.contains("ISA Server requires authorization");
        if (basicRetryApplies(reply)) {
            // Must precede the next exchangeConnect, which adds the credentials only for this
            // method.
            m_method.setFromUtf8("basic");
            if (retries == 1) return false;
            m_log.logInfo("Re-sending with Basic Authorization header...");
            retries = 1;
            if (!connectToProxy()) return false;
            continue;
        }
        // Reached for any 407 that Basic does not settle, whether or not the proxy offered NTLM.
        // With an empty or unknown method the handshake uses the NTLM scheme.
        m_log.logInfo("Re-trying with NTLM proxy authentication...");
        bool quirk = false;
        const bool ok = proxyConnectNtlm(quirk);
        if (!ok || !useTls || !(quirk || isaQuirk) || retries != 0) return ok;
        m_authenticated = true;
        m_socket.closeSocketNow();
        retries = 1;
        if (!connectToProxy()) return false;
    }
}

bool ProxyConnector::run(bool useTls) {
    LogContextExitor ctx(m_log, "httpProxyConnect");
    m_sp.clearResults();
    // The order matters: an invalid target or missing proxy ends the call before a connection is
    // opened.
    const bool ok = checkTarget() && readSettings(useTls) && tunnel(useTls);
    // Every read clears the call's results: the proxy's demand for credentials is kept for the caller.
    if (m_authRequired && m_sp.m_connectFailReason == 0) m_sp.m_connectFailReason = kCfrProxyAuth;
    m_log.logInfo(ok ? "HTTP proxy connect success" : "HTTP proxy connect failed");
    return ok;
}

// ---- NTLM and Negotiate ----

// The logon's credentials (no user, or "default", with no password or "default") go to the
// system's security package; so does every Negotiate handshake, which only it can make.
bool ProxyConnector::usesSspi() {
    const bool defaultUser = m_user.isEmpty() || isDefault(m_user);
    const bool defaultPassword = m_password.isEmpty() || isDefault(m_password);
    // An empty user with password "default" goes to the system; user "bob" with an empty password
    // does not, unless the method is "negotiate".
    return (defaultUser && defaultPassword) || isNegotiate();
}

// One request of the handshake on the open connection, and the proxy's answer.
bool ProxyConnector::ntlmLeg(const char *scheme, const StringBuffer &token, const char *logTag, const char *sendInfo,
                             const char *receiveInfo, const char *readError, ProxyReply &reply) {
    StringBuffer authorization, request;
    if (!authorization.append3(scheme, " ", token.getString()) ||
        !buildRequest(authorization.getString(), true, request))
        return false;
    m_log.logInfo(sendInfo);
    if (!sendRequest(request, logTag)) return false;
    if (receiveInfo) m_log.logInfo(receiveInfo);
    bool headRead = false;
    if (readProxyReply(m_socket, m_waitMs, m_sp, m_log, reply, &headRead)) return true;
    if (!headRead) {
        m_log.logError(readError);
        m_log.logDataLong("numBytesReceived", static_cast<int32_t>(reply.head.getSize()));
        m_log.logDataSbMax("responseData", reply.head, 2048);
    }
    return false;
}

// Makes the two-leg handshake: first token, the proxy's challenge, then the answer to it. Both
// legs must use one connection, as NTLM authenticates the connection and not the single request.
bool ProxyConnector::proxyConnectNtlm(bool &proxyQuirk) {
    LogContextExitor ctx(m_log, "proxyConnectNtlm");
    m_log.logDataX("login", m_user);
    m_log.logDataX("domain", m_domain);
    m_log.logDataX("proxyAuthMethod", m_method);
    if (m_password.isEmpty()) m_log.logInfo("password is empty");
    if (isDefault(m_password)) m_log.logInfo("password is default");
    // Set early so that the caller reads a defined value after each early return.
    proxyQuirk = false;
    m_sp.clearResults();
    const bool sspi = usesSspi();
    if (sspi) m_log.logInfo("Will use MS SSPI...");
    StringBuffer target("HTTP@");
    if (!target.appendSb(m_proxyHost)) return false;
    // RFC 4559 names the Negotiate scheme; any other method here is NTLM's exchange.
    const char *scheme = isNegotiate() ? "Negotiate" : "NTLM";
    std::unique_ptr<ProxyAuthTokens> tokens =
        createAuthTokens(sspi, scheme, m_domain, m_user, m_password, target.getString());
    if (!tokens) return false;
    // Drops a connection left from an earlier refused CONNECT, so that the handshake starts on a
    // fresh one.
    m_socket.closeSocketNow();
    StringBuffer token;
    if (!connectToProxy() || !tokens->firstToken(token, m_log)) return false;

    ProxyReply reply;
    if (!ntlmLeg(scheme, token, "ConnectRequest", "Sending CONNECT with NTLM Type1 message to proxy...",
                 "Receiving NTLM TYPE2 message from proxy...", "Failed to read CONNECT NTLM TYPE1 response.", reply))
        return false;
    // Must be read here, from the answer to the first message; the second leg overwrites the
    // reply.
    proxyQuirk = reply.head.contains("WinGate Engine") || reply.head.contains("ISA Server requires authorization");
    if (m_log.isVerbose()) logMasked(m_log, "type1ResponseHeader", reply.head, "Proxy-Authenticate");
    // A Kerberos ticket is accepted in one leg.
    if (reply.isSuccess() && isNegotiate()) return confirmNegotiateSuccess(*tokens, reply);

    StringBuffer challenge;
    // An offer of the scheme without a challenge is handled as a refusal, since nextToken would
    // have nothing to answer.
    if (!getProxyAuthParam(reply.head, "Proxy-Authenticate", scheme, challenge) || challenge.isEmpty()) {
        m_sp.m_connectFailReason = kCfrProxyAuth;
        m_log.logError("Error response from CONNECT request. (2)");
        logMasked(m_log, "ConnectResponse", reply.head, "Proxy-Authenticate");
        return false;
    }
    m_log.logDataSb("NtlmChallenge", challenge);
    // nextToken appends, so the first token has to go before the same buffer is used again.
    token.clear();
    if (!tokens->nextToken(challenge, token, m_log)) return false;
    // A line break inside the token would end the header field in the middle, so both characters
    // are taken out before the request is built.
    token.removeCharOccurrences('\r');
    token.removeCharOccurrences('\n');
    // The null tag keeps this request out of the log altogether, while the first one is logged
    // masked.
    if (!ntlmLeg(scheme, token, nullptr, "Sending CONNECT with NTLM Type3 message to proxy...", nullptr,
                 "Failed to read CONNECT response.", reply))
        return false;
    if (m_log.isVerbose()) logMasked(m_log, "type3ResponseHeader", reply.head, "Proxy-Authenticate");
    // For NTLM the status alone decides; Negotiate must also get past the check of the proxy's
    // final token.
    return reply.isSuccess() && (!isNegotiate() || confirmNegotiateSuccess(*tokens, reply));
}

// The proxy's last Negotiate token must complete the context, which proves the proxy holds the
// service's key; RFC 4559 lets a success go without one, which then proves nothing either way.
bool ProxyConnector::confirmNegotiateSuccess(ProxyAuthTokens &tokens, const ProxyReply &reply) {
    StringBuffer token;
    if (!getProxyAuthParam(reply.head, "Proxy-Authenticate", "Negotiate", token) || token.isEmpty()) {
        m_log.logInfo("The proxy's success carries no final Negotiate token.");
        return true;
    }
    if (tokens.acceptFinalToken(token, m_log)) return true;
    m_log.logError("The proxy's final Negotiate token fails mutual authentication.");
    // The proxy has already opened the tunnel at this point, so the connection is closed to keep
    // anyone from using it.
    m_socket.closeSocketNow();
    return false;
}

} // namespace

// The connector lives only for this call, so its references to the arguments stay valid. The
// settings are not constant: the proxy found for the user may be stored in them.
bool httpProxyConnect(bool useTls, SarvikSocket &socket, const StringBuffer &host, int port, uint32_t timeoutMs,
                      _clsTls &settings, SocketParams &sp, LogBase &log) {
    ProxyConnector connector(socket, host, port, timeoutMs, settings, sp, log);
    return connector.run(useTls);
}

} // namespace sarvik
