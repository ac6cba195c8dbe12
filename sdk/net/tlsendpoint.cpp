/*
 * Carries bytes over one of two carriers, a TCP socket of the endpoint's own or a tunnel
 * connection, and the calls that move bytes or set options pick whichever is present. Reads are
 * served from m_pendingInput first and go to the carrier only for the rest; what a read brings
 * beyond its request goes back into that buffer, so the stream keeps its order. Most calls hold an
 * EndpointUse while they run, and release waits for that count to reach zero before it frees
 * anything. Over a tunnel, m_tunnelEof remembers the peer's end of data until the carrier is
 * replaced.
 */
#include "sdk/net/tlsendpoint.h"

#include <cstring>
#include <new>

#include "platform/os/clock.h"
#include "sdk/core/calldeadline.h"
#include "sdk/core/critsec.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/net/bytetransport.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"

namespace sarvik {

namespace {

constexpr uint32_t kTunnelReadSize = 4096;
// What a receive may take past a TLS record header: a short record whole. Longer ones come in a
// second receive anyway, and more would only copy their bodies once more.
constexpr uint32_t kReadAhead = 2048;
// The room on the stack such a receive reads into: the request (a record header) and what follows.
constexpr uint32_t kReadAheadRoom = kReadAhead + 64;

// Returns false so that a caller can log and fail in one expression, as the last line of
// readN_socket does.
bool outOfMemory(LogBase &log) {
    log.logError("Out of memory for received data.");
    return false;
}

} // namespace

TlsEndpoint::TlsEndpoint() : m_tunnel(nullptr), m_socket(nullptr), m_socketTransport(nullptr), m_tunnelEof(false) {}

TlsEndpoint::~TlsEndpoint() {
    release();
}

void TlsEndpoint::release() {
    // Blocked readers and writers return once the carrier is shut down, so the wait below ends.
    if (m_socket && !m_socket->isInvalid()) platform::sockShutdown(m_socket->getSocketHandle(), platform::SD_BOTH);
    enterCriticalSection();
    // The lock is given up during each sleep so that a user who needs it can finish and lower the
    // count. When the loop ends the lock is held and the count is zero, which the deletions below
    // rely on. A thread that holds a use of this endpoint itself must not come here: it would wait
    // for its own count for ever.
    while (getUseCount() != 0) {
        leaveCriticalSection();
        platform::sleepMs(20);
        enterCriticalSection();
    }
    m_pendingInput.clear();
    m_tunnelEof = false;
    // The transport was built over *m_socket, so it goes first.
    delete m_socketTransport;
    m_socketTransport = nullptr;
    delete m_socket;
    m_socket = nullptr;
    if (m_tunnel) m_tunnel->decRefCount();
    m_tunnel = nullptr;
    leaveCriticalSection();
}

// The endpoint takes its own reference, which release drops again. With null the endpoint is left
// without a carrier, and acquireSocket can then make a new TCP socket.
void TlsEndpoint::setTunnelSocket(Socket2 *tunnel) {
    release();
    if (!tunnel) return;
    tunnel->incRefCount();
    m_tunnel = tunnel;
}

// Returns the own socket if there is one, else the one under the tunnel, and makes a new one only
// when there is neither. The new socket and its transport exist together or not at all: if the
// transport cannot be allocated the socket is deleted again, so a non-null m_socket implies a
// non-null m_socketTransport.
SarvikSocket *TlsEndpoint::getOrCreateSocket() {
    if (m_socket) return m_socket;
    if (m_tunnel) return m_tunnel->getUnderlyingSocket();
    m_socket = new (std::nothrow) SarvikSocket();
    if (m_socket) m_socketTransport = new (std::nothrow) TcpTransport(*m_socket);
    if (m_socketTransport) return m_socket;
    delete m_socket;
    m_socket = nullptr;
    return nullptr;
}

// The carrier is chosen and the use count raised under one lock, so release cannot free the
// transport in between. getOrCreateSocket is reached only without a tunnel, so after it succeeds
// m_socketTransport is the one to return. The count goes up only for a non-null result, which is
// why CarrierUse lowers it only then.
ByteTransport *TlsEndpoint::acquireCarrier(bool makeSocket) {
    CritSecExitor lock(*this);
    ByteTransport *carrier = nullptr;
    if (m_tunnel)
        carrier = &m_tunnel->transport();
    else if (m_socket || (makeSocket && getOrCreateSocket()))
        carrier = m_socketTransport;
    if (carrier) incUseCount();
    return carrier;
}

SarvikSocket *TlsEndpoint::acquireSocket() {
    CritSecExitor lock(*this);
    SarvikSocket *s = getOrCreateSocket();
    // The count raised is this endpoint's, even when the socket belongs to the tunnel; a null
    // result leaves it alone and needs no releaseUse.
    if (s) incUseCount();
    return s;
}

bool TlsEndpoint::getSockName(StringBuffer &ip, int *port, LogBase &log) {
    EndpointUse use(*this);
    if (m_socket) return m_socket->getSockName(ip, port, log);
    if (m_tunnel) return m_tunnel->getSockName(ip, port, log);
    return false;
}

bool TlsEndpoint::isConnected(LogBase &log) {
    EndpointUse use(*this);
    if (m_socket) return m_socket->isConnected_recv_peek(log);
    if (m_tunnel) return m_tunnel->isConnected(true, log);
    return false;
}

bool TlsEndpoint::terminateEndpoint(uint32_t maxWaitMs, ProgressMonitor *pm, LogBase &log, bool abortive) {
    EndpointUse use(*this);
    // Input of the old connection must not be served to reads on a later one. The abortive flag
    // reaches only the own socket; a tunnel is closed with fixed flags.
    m_pendingInput.clear();
    if (m_socket) return m_socket->terminateConnection(abortive, maxWaitMs, pm, log);
    return m_tunnel && m_tunnel->closeConnection(true, true, maxWaitMs, log, pm, false);
}

void TlsEndpoint::setMaxRecvBandwidth(int64_t bytesPerSec) {
    EndpointUse use(*this);
    if (m_socket)
        m_socket->setMaxRecvBandwidth(bytesPerSec);
    else if (m_tunnel)
        m_tunnel->setMaxRecvBandwidth(bytesPerSec);
}

void TlsEndpoint::setMaxSendBandwidth(int64_t bytesPerSec) {
    EndpointUse use(*this);
    if (m_socket)
        m_socket->setMaxSendBandwidth(bytesPerSec);
    else if (m_tunnel)
        m_tunnel->setMaxSendBandwidth(bytesPerSec);
}

bool TlsEndpoint::isInvalidSocket() {
    EndpointUse use(*this);
    if (m_socket) return m_socket->isInvalid();
    if (m_tunnel) return m_tunnel->isInvalidSocket();
    return false;
}

bool TlsEndpoint::setKeepAlive(bool on, LogBase &log) {
    EndpointUse use(*this);
    if (m_socket) return m_socket->setKeepAlive(on, log);
    if (m_tunnel) return m_tunnel->setKeepAlive(on, log);
    return false;
}

void TlsEndpoint::setTcpNoDelay(bool on, LogBase &log) {
    EndpointUse use(*this);
    if (m_socket)
        m_socket->setTcpNoDelay(on, log);
    else if (m_tunnel)
        m_tunnel->setTcpNoDelay(on, log);
}

bool TlsEndpoint::sendFinOnly(LogBase &log) {
    EndpointUse use(*this);
    // Without an own socket nothing is sent and the call still reports success, so true does not
    // prove that a FIN went out.
    return m_socket ? m_socket->sendFinOnly(log) : true;
}

void TlsEndpoint::interruptReceive() {
    EndpointUse use(*this);
    if (m_socket)
        m_socket->interruptReceive();
    else if (m_tunnel)
        m_tunnel->interruptReceive();
}

bool TlsEndpoint::sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool limitChunk,
                            uint32_t idleTimeoutMs, uint32_t *sentCount, LogBase &log, SocketParams &sp) {
    EndpointUse use(*this);
    sp.m_connectionKind = Socket2::kTls;
    // Zeroed before a carrier is chosen, so a caller reads 0 and not an old value when there is
    // none. The limitChunk flag is passed on only to the own socket.
    if (sentCount) *sentCount = 0;
    if (m_socket)
        return m_socket->sendBytes(data, length, chunkSize, limitChunk, false, idleTimeoutMs, sentCount, log, sp);
    if (m_tunnel) return m_tunnel->sendBytes(data, length, chunkSize, false, idleTimeoutMs, sentCount, log, sp);
    return false;
}

bool TlsEndpoint::sendBytesDb(const DataBuffer &bytes, uint32_t chunkSize, bool limitChunk, uint32_t idleTimeoutMs,
                              uint32_t *sentCount, LogBase &log, SocketParams &sp) {
    EndpointUse use(*this);
    sp.m_connectionKind = Socket2::kTls;
    if (sentCount) *sentCount = 0;
    if (m_socket) return m_socket->sendDb(bytes, chunkSize, limitChunk, false, idleTimeoutMs, sentCount, log, sp);
    if (m_tunnel) return m_tunnel->sendBytesDb(bytes, chunkSize, false, idleTimeoutMs, sentCount, log, sp);
    return false;
}

bool TlsEndpoint::pollDataAvailable(SocketParams &sp, LogBase &log) {
    EndpointUse use(*this);
    // Bytes already taken off the carrier no longer make it readable, so the buffer has to be
    // asked first.
    if (!m_pendingInput.isEmpty()) return true;
    if (m_socket) return m_socket->isReadableNow(sp, log);
    if (m_tunnel) return m_tunnel->pollDataAvailable(sp, log);
    return false;
}

bool TlsEndpoint::isIdleAndWriteable() {
    EndpointUse use(*this);
    return m_pendingInput.isEmpty() && m_socket && m_socket->isIdleAndWriteable();
}

bool TlsEndpoint::waitForInput(uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    EndpointUse use(*this);
    // The end of the tunnel's data counts as input: the next read then fails at once with the
    // reason instead of waiting for bytes that cannot come.
    if (!m_pendingInput.isEmpty() || m_tunnelEof) return true;
    if (m_socket) return m_socket->waitReadableSocket(timeoutMs, sp, log);
    if (!m_tunnel) return false;
    DataBuffer received;
    // A tunnel is tested by really reading one byte. If 300 bytes arrive, received gets 1 and
    // readN_ssh keeps 299 pending; putBack then puts the one in front, so the next read sees all
    // 300 in order. After a time-out received is empty, putBack has nothing to do and ok decides
    // the result.
    const bool ok = readN_ssh(1, received, false, timeoutMs, sp, log);
    return putBack(received.getData(), received.getSize(), nullptr, 0, log) && (ok || m_tunnelEof);
}

bool TlsEndpoint::receiveBytes(uint8_t *dest, uint32_t *length, bool poll, uint32_t timeoutMs, SocketParams &sp,
                               LogBase &log) {
    if (!length) return false;
    if (*length == 0) return true;
    if (!dest) return false;
    EndpointUse use(*this);
    // With nothing pending the socket can read straight into dest. Otherwise readInto has to serve
    // the pending bytes first, or later bytes would overtake them.
    if (m_socket && m_pendingInput.isEmpty()) return m_socket->receiveExactly(dest, length, poll, timeoutMs, sp, log);
    return readInto(dest, length, 0, poll, timeoutMs, sp, log);
}

bool TlsEndpoint::receiveN(uint32_t count, DataBuffer &out, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    EndpointUse use(*this);
    const bool poll = timeoutMs == kNoWaitTimeout;
    // readN_ssh appends to out by itself and sorts out a count of 0, so the tunnel case leaves
    // before the direct write into out that a socket allows.
    if (!m_socket) return m_tunnel && readN_ssh(count, out, poll, timeoutMs, sp, log);
    if (count == 0) return true;
    // The whole length at once: one block of the right size, not one grown from what was pending.
    uint8_t *p = out.getAppendPtr(count);
    if (!p) return outOfMemory(log);
    uint32_t got = 0;
    const bool ok = readN_socket(count, 0, p, got, poll, timeoutMs, sp, log);
    // Only the bytes that arrived count towards the size, so after a failed read out still holds
    // the part received and no unfilled room.
    out.addToSize(got);
    return ok;
}

bool TlsEndpoint::receiveAhead(uint8_t *dest, uint32_t *length, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (!dest || !length) return false;
    EndpointUse use(*this);
    // The read-ahead matters only for a socket. Through a tunnel readInto ignores it, since
    // readN_ssh keeps any surplus anyway.
    return readInto(dest, length, kReadAhead, timeoutMs == kNoWaitTimeout, timeoutMs, sp, log);
}

bool TlsEndpoint::readInto(uint8_t *dest, uint32_t *length, uint32_t ahead, bool poll, uint32_t timeoutMs,
                           SocketParams &sp, LogBase &log) {
    const uint32_t wanted = *length;
    *length = 0;
    if (m_socket) return readN_socket(wanted, ahead, dest, *length, poll, timeoutMs, sp, log);
    if (!m_tunnel) return false;
    DataBuffer received;
    const bool ok = readN_ssh(wanted, received, poll, timeoutMs, sp, log);
    *length = received.getSize() < wanted ? received.getSize() : wanted;
    // A failed read still hands over what had arrived, and *length tells the caller how much of
    // dest is filled.
    if (*length) std::memcpy(dest, received.getData(), *length);
    return ok;
}

bool TlsEndpoint::putBack(const uint8_t *first, uint32_t firstLen, const uint8_t *then, uint32_t thenLen,
                          LogBase &log) {
    if (firstLen + static_cast<uint64_t>(thenLen) == 0) return true;
    DataBuffer input;
    // The new order is first, then, and last what was already pending. It is built in a separate
    // buffer and swapped in only when complete, so a failed allocation leaves the pending input as
    // it was.
    if (!input.ensureCapacity(static_cast<size_t>(firstLen) + thenLen + m_pendingInput.getSize()) ||
        !input.append(first, firstLen) || !input.append(then, thenLen) || !input.appendDb(m_pendingInput))
        return outOfMemory(log);
    m_pendingInput.takeFrom(input);
    return true;
}

void TlsEndpoint::consumePending(uint32_t n) {
    m_pendingInput.removeFirst(n);
    // An idle connection holds no block for input it no longer has.
    if (m_pendingInput.isEmpty()) m_pendingInput.clearAndFree();
}

bool TlsEndpoint::readN_socket(uint32_t count, uint32_t ahead, uint8_t *dest, uint32_t &got, bool poll,
                               uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    got = m_pendingInput.getSize() < count ? m_pendingInput.getSize() : count;
    if (got) {
        std::memcpy(dest, m_pendingInput.getData(), got);
        consumePending(got);
        // Part of the request is already taken from the buffer, so the socket read for the rest is
        // no longer a mere poll.
        poll = false;
    }
    if (got == count) return true;
    // With room to read ahead, a short request reads into the stack and only what came past it is
    // kept: no block of read-ahead room stays with the connection between reads.
    uint8_t room[kReadAheadRoom];
    const uint32_t rest = count - got;
    // A 5-byte header with 2048 ahead asks for 2053 bytes and fits the 2112 of room. A rest of up
    // to 64 bytes still fits; with 100 the sum is 2148, so the read goes straight into dest and
    // takes nothing extra.
    const bool viaRoom = ahead > 0 && static_cast<uint64_t>(rest) + ahead <= sizeof room;
    uint8_t *p = viaRoom ? room : dest + got;
    const uint32_t wanted = viaRoom ? rest + ahead : rest;
    const CallDeadline deadline(timeoutMs);
    uint32_t read = 0;
    bool ok = true;
    while (read < rest) {
        // n goes in as the space left and comes back as the bytes received. One receive may pass
        // rest, which ends the loop; the deadline spans all rounds, so slow small pieces do not
        // extend the time-out.
        uint32_t n = wanted - read;
        ok = m_socket->receiveBytes(p + read, &n, poll, deadline.leftMs(), sp, log);
        poll = false;
        read += n;
        if (!ok || sp.m_aborted) break;
    }
    const uint32_t surplus = read > rest ? read - rest : 0;
    if (viaRoom) std::memcpy(dest + got, room, read - surplus);
    got += read - surplus;
    // Getting here means the pending input was used up above, so appending keeps the stream in
    // order. If 700 bytes came for a 5-byte request, 695 are stored. The surplus is stored before
    // ok is looked at, so a failed receive does not lose it.
    return (surplus == 0 || m_pendingInput.append(room + rest, surplus) || outOfMemory(log)) && ok;
}

bool TlsEndpoint::receiveLine(DataBuffer &out, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    sp.clearResults();
    ProgressMonitor *pm = sp.getProgressMonitor();
    const CallDeadline deadline(timeoutMs);
    // Reading one byte at a time leaves everything after the line feed for the next read. The
    // limit counts bytes read here, not what out held before: a line of exactly 65536 bytes with
    // its line feed still passes. If out already ends in a line feed on entry, nothing is read.
    for (uint32_t count = 0; out.isEmpty() || out.lastByte() != '\n'; ++count) {
        if (count >= kMaxLineLength) {
            log.logError("No line end within the first 64 KiB; giving up.");
            return false;
        }
        if (pm && pm->abortCheck(log)) return false;
        if (!receiveN(1, out, deadline.leftMs(), sp, log)) return false;
    }
    return true;
}

bool TlsEndpoint::readN_ssh(uint32_t count, DataBuffer &out, bool poll, uint32_t idleTimeoutMs, SocketParams &sp,
                            LogBase &log) {
    if (poll) idleTimeoutMs = kNoWaitTimeout;
    if (!out.ensureCapacity(static_cast<size_t>(out.getSize()) + count + 1024)) {
        log.logError("Out of memory for receive buffer..");
        log.logDataUint("numBytesRequested", count);
        return false;
    }
    ProgressMonitor *pm = sp.getProgressMonitor();
    const uint32_t pending = m_pendingInput.getSize();
    if (pending) {
        // With 10 bytes pending, a request for 4 leaves 6 behind and one for 10 empties the
        // buffer, both without touching the tunnel. A request for 25 takes the 10 and goes on
        // below for 15.
        if (count < pending) {
            if (!out.append(m_pendingInput.getData(), count)) return outOfMemory(log);
            consumePending(count);
            if (pm) pm->consumeProgressNoHeartbeat(count, log);
            return true;
        }
        if (!out.appendDb(m_pendingInput)) return outOfMemory(log);
        consumePending(pending);
        if (count == pending) {
            if (pm) pm->consumeProgressNoHeartbeat(pending, log);
            return true;
        }
        count -= pending;
    }
    if (count == 0) return true;
    const CallDeadline deadline(idleTimeoutMs);
    // An end of data seen earlier keeps the loop from starting, so the pending bytes above are
    // still served and only a request beyond them fails.
    while (m_tunnel && !m_tunnelEof) {
        EndpointUse use(*this);
        const uint32_t before = out.getSize();
        if (!m_tunnel->receiveToBuffer(out, kTunnelReadSize, deadline.leftMs(), sp, log)) break;
        const uint32_t got = out.getSize() - before;
        // The peer's end of its data comes after all of it: once every byte before it is read,
        // the tunnel is closed for reading, as a socket is by a FIN.
        m_tunnelEof = m_tunnelEof || sp.m_sshChannelEof;
        // Bytes that came together with the end of data are still counted below; only an empty
        // read stops here.
        if (got == 0 && m_tunnelEof) break;
        if (got == 0) {
            // A read that found nothing for the channel ends once the time is up (at once for a
            // poll) instead of spinning.
            if (!deadline.over()) continue;
            sp.m_timedOut = true;
            break;
        }
        if (got == count) return true;
        // The channel delivers whole pieces, not exact lengths. If 100 bytes are wanted and 300
        // arrive, the last 200 move to the pending input and out is cut back to the 100. The
        // pending input is empty by now, so the order holds.
        if (got > count) {
            const uint32_t surplus = got - count;
            if (!m_pendingInput.append(out.getData() + out.getSize() - surplus, surplus)) return outOfMemory(log);
            out.shorten(surplus);
            return true;
        }
        count -= got;
    }
    // Each way out of the loop without enough bytes ends here, and the reason is reported by
    // state: the peer's end of data, a failed or timed-out read, or no tunnel at all. Bytes
    // received so far stay in out.
    if (m_tunnelEof) {
        log.logError("The peer ended its data on the SSH channel.");
        sp.setConnectionClosed();
    } else if (m_tunnel) {
        sp.logResults("readN_ssh", log);
        log.logDataUint("idleTimeoutMs_wf", idleTimeoutMs);
    } else {
        log.logError("No connection anymore.");
    }
    return false;
}

SshTransport *TlsEndpoint::sshTlsEndpointCloseChannel(SshReadParams &rp, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sshTlsEndpointCloseChannel");
    if (!m_tunnel) {
        log.logInfo("No SSH tunnel connection exists.");
        return nullptr;
    }
    // A failed close is only logged; the transport is detached and handed over all the same.
    if (!m_tunnel->sshCloseChannel(rp, sp, log)) log.logError("Failed to close the SSH channel.");
    return m_tunnel->detachSshTransport();
}

bool TlsEndpoint::sshTlsEndpointCloseTunnel(SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sshTlsEndpointCloseTunnel");
    if (!m_tunnel) {
        log.logInfo("No SSH tunnel connection exists.");
        // With no tunnel there is nothing to close, which counts as success here, while the
        // channel call above reports it with null.
        return true;
    }
    return m_tunnel->sshCloseTunnel(sp, log);
}

} // namespace sarvik
