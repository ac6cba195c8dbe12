// Application data over a finished handshake (RFC 5246 §6.2, RFC 8446 §5): receiving one record's
// worth, renegotiation when the server asks with a HelloRequest or, on a server, when the client
// sends a new hello (only with RFC 5746, §4.2 and §4.4),
// sending in full records while still reading the peer, and the close_notify exchange (§7.2.1).

#include <thread>

#include "platform/os/clock.h"
#include "sdk/core/calldeadline.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// A send waiting for a renegotiation looks at it this often.
constexpr uint32_t kRenegotiationWaitSliceMs = 10;

// The application data a closing connection may still park before its close_notify.
constexpr uint32_t kMaxDataBeforeCloseNotify = 1 << 20;

void fireRenegotiate(SocketParams &sp, const char *value) {
    if (ProgressMonitor *pm = sp.getProgressMonitor()) pm->progressInfo("TlsRenegotiate", value);
}

// Clears the engine's renegotiating flag at the end of a block.
class RenegotiatingFlag {
public:
    explicit RenegotiatingFlag(std::atomic<bool> &flag) : m_flag(flag) { m_flag.store(true); }
    ~RenegotiatingFlag() { m_flag.store(false); }
    RenegotiatingFlag(const RenegotiatingFlag &) = delete;
    RenegotiatingFlag &operator=(const RenegotiatingFlag &) = delete;

private:
    std::atomic<bool> &m_flag;
};

// Names the calling thread as the one running the renegotiation for the length of a block.
class RenegotiatingThread {
public:
    explicit RenegotiatingThread(std::atomic<std::thread::id> &id) : m_id(id), m_before(id.load()) {
        m_id.store(std::this_thread::get_id());
    }
    ~RenegotiatingThread() { m_id.store(m_before); }
    RenegotiatingThread(const RenegotiatingThread &) = delete;
    RenegotiatingThread &operator=(const RenegotiatingThread &) = delete;

private:
    std::atomic<std::thread::id> &m_id;
    const std::thread::id m_before;
};

} // namespace

void TlsProtocol::endRenegotiation(bool succeeded, SocketParams &sp) {
    if (succeeded) sp.m_sessionRenegotiated = true;
}

bool TlsProtocol::handleHelloRequest(TlsEndpoint &ep, uint32_t timeoutMs, bool &renegotiated, SocketParams &sp,
                                     LogBase &log) {
    LogContextExitor ctx(log, "handshake_hello_request");
    TlsHandshakeMessage *request = dequeueAny(log);
    if (request) request->decRefCount();
    if (!m_secureRenegotiation) {
        // Without RFC 5746 a renegotiation could be spliced onto an attacker's session (RFC 5746
        // §1): refused with a warning, and the connection goes on.
        log.logInfo("Refusing to renegotiate: the server does not support secure renegotiation.");
        return countIdleRecord(kIdleRefusedRenegotiation, ep, sp, log) &&
               sendAlert(1, kAlertNoRenegotiation, ep, timeoutMs, sp, log);
    }
    if (log.diag(LogDiag::TlsHandshake)) {
        log.logInfo("Dequeued HelloRequest message.");
        log.logInfo("Need to re-negotiate the security parameters.");
        log.logInfo("Starting the handshake process again...");
    }
    beginRenegotiation(sp, log);
    if (!ensureSettingsCopy()) return false;
    fireRenegotiate(sp, "starting");
    m_renegotiating.store(true);
    return goOnWithRenegotiation(ep, timeoutMs, renegotiated, sp, log);
}

bool TlsProtocol::goOnWithRenegotiation(TlsEndpoint &ep, uint32_t timeoutMs, bool &renegotiated, SocketParams &sp,
                                        LogBase &log) {
    bool paused = false;
    bool ok = false;
    {
        RenegotiatingThread running(m_renegotiator);
        ok = clientRenegotiation(ep, timeoutMs, paused, sp, log);
    }
    if (paused) {
        // The server's answer has not come within this call: the renegotiation stays under way
        // (sends wait for it), and the next read goes on with it.
        log.logInfo("The renegotiation goes on with the next read.");
        return false;
    }
    m_renegotiating.store(false);
    fireRenegotiate(sp, "finished");
    endRenegotiation(ok, sp);
    renegotiated = true;
    return ok;
}

bool TlsProtocol::handleClientHelloDuringAppData(TlsEndpoint &ep, uint32_t timeoutMs, bool &renegotiated,
                                                 SocketParams &sp, LogBase &log) {
    if (!m_secureRenegotiation) {
        // RFC 5746 §4.4: a client that did not signal RFC 5746 gets a warning, and the connection
        // goes on under its keys.
        log.logInfo("Refusing to renegotiate: the client does not support secure renegotiation.");
        TlsHandshakeMessage *hello = dequeueAny(log);
        if (hello) hello->decRefCount();
        endHandshake();
        return countIdleRecord(kIdleRefusedRenegotiation, ep, sp, log) &&
               sendAlert(1, kAlertNoRenegotiation, ep, timeoutMs, sp, log);
    }
    if (!ensureSettingsCopy()) return false;
    bool ok = false;
    {
        // The client's hello has come: from the start the renegotiation is under way, and a send
        // from the event's callback cannot wait for it. It is over by the time "finished" fires.
        RenegotiatingFlag flag(m_renegotiating);
        RenegotiatingThread running(m_renegotiator);
        fireRenegotiate(sp, "starting");
        ok = serverHandshake(true, *m_settingsCopy, ep, timeoutMs, sp, nullptr, log);
    }
    fireRenegotiate(sp, "finished");
    endRenegotiation(ok, sp);
    renegotiated = true;
    return ok;
}

bool TlsProtocol::receiveApplicationData(TlsEndpoint &ep, DataBuffer &dest, uint32_t idleTimeoutMs,
                                         bool stopAfterRenegotiation, bool &renegotiated, SocketParams &sp,
                                         LogBase &log) {
    EngineLock lock(*this);
    LogContextExitor ctx(log, "receiveApplicationData", log.diag(LogDiag::TlsHandshake));
    renegotiated = false;
    // A receive from a callback of the renegotiation (on the thread running it) would read inside
    // the renegotiation's own read, and go on with it there: a handshake it failed would free the
    // state the running one still holds.
    if (renegotiatesOnThisThread()) {
        log.logError("A receive from within the TLS renegotiation cannot read beside it.");
        return false;
    }
    if (!awaitSendsRead(idleTimeoutMs, sp, log)) return false;
    ReadTurn reading(*this, idleTimeoutMs, sp, log);
    if (!reading.held()) return false;
    if (!m_pendingAppData.isEmpty()) {
        const bool ok = dest.appendDb(m_pendingAppData);
        if (ok) m_pendingAppData.secureClear();
        return ok;
    }
    if (m_closeNotifyReceived) {
        log.logError("Already received close-notify.");
        sp.m_closeNotifyReceived = true;
        closeAfterPeersCloseNotify(ep, idleTimeoutMs, sp, log);
        sp.setConnectionClosed();
        return false;
    }
    // Closed (by this side, another thread, or a fatal alert): nothing of it is read again.
    if (connectionEnded()) {
        log.logError("This TLS connection is closed.");
        sp.clearResults();
        sp.setConnectionClosed();
        return false;
    }
    const uint32_t before = dest.getSize();
    TlsIncomingSummary summary;
    m_appDataDest = &dest;
    bool result = false;
    // The records that come before the data (empty ones, alerts, KeyUpdates) share the time-out.
    const CallDeadline deadline(idleTimeoutMs);
    const uint32_t start = platform::getTickCount();
    // A renegotiation this call's time paused: data the server sent meanwhile is the call's result.
    const auto pausedWithData = [&](bool ok) {
        if (ok || m_pausedRenegotiation < 0 || dest.getSize() == before) return ok;
        sp.clearResults();
        return true;
    };
    for (;;) {
        if (m_pausedRenegotiation >= 0) {
            const bool ok = goOnWithRenegotiation(ep, deadline.leftMs(), renegotiated, sp, log);
            if (!ok || (renegotiated && stopAfterRenegotiation) || dest.getSize() > before) {
                result = pausedWithData(ok);
                break;
            }
        }
        if (!readIncomingMessages(false, ep, deadline.leftMs(), sp, summary, log)) {
            if (!(sp.isTimeoutOnly() && !sp.m_logTimeouts)) {
                log.logError("Failed to receive more TLS application data.");
                sp.logResults("tlsApp", log);
                if (sp.m_timedOut) log.logDataUint("elapsedMs", platform::getTickCount() - start);
            }
            break;
        }
        if (summary.fatalAlert) break;
        // Between handshakes only these two are queued (the rest is refused as it arrives).
        if (isHelloRequestQueued()) {
            const bool ok = handleHelloRequest(ep, deadline.leftMs(), renegotiated, sp, log);
            if (!ok || (renegotiated && stopAfterRenegotiation)) {
                result = pausedWithData(ok);
                break;
            }
            // Data the server sent during the renegotiation is already in the destination.
        }
        if (m_isServer && peekHandshakeType() == kHsClientHello) {
            const bool ok = handleClientHelloDuringAppData(ep, idleTimeoutMs, renegotiated, sp, log);
            if (!ok || (renegotiated && stopAfterRenegotiation)) {
                result = ok;
                break;
            }
        }
        if (summary.closeNotify) {
            if (log.isVerbose()) {
                log.logInfo("Received close-notify.");
                if (dest.getSize() > before)
                    log.logDataUint("szReceivedApplicationData", dest.getSize() - before);
                else
                    log.logInfo("Did not receive additional application data.");
            }
            result = true;
            break;
        }
        if (dest.getSize() > before) {
            result = true;
            break;
        }
    }
    m_appDataDest = nullptr;
    return result;
}

void TlsProtocol::closeAfterPeersCloseNotify(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    // TLS 1.3's close_notify closes the peer's direction only (RFC 8446 §6.1): this side may still
    // send, and closes when the application does.
    if (negotiatedTls13()) return;
    // Before it, the connection closes (RFC 5246 §7.2.1), but never under a record another thread
    // is sending.
    SendTurn turn(*this, ep, sp, log);
    if (!turn.take(true, timeoutMs)) return;
    if (m_writeSide == WriteSide::Open) m_writeSide = WriteSide::Closed;
    ep.terminateEndpoint(50, sp.getProgressMonitor(), log, false);
}

bool TlsProtocol::sendApplicationData(const uint8_t *data, uint32_t len, TlsEndpoint &ep, uint32_t timeoutMs,
                                      SocketParams &sp, uint32_t &handedOn, LogBase &log) {
    EngineLock lock(*this);
    handedOn = 0;
    if (m_currentWrite == nullptr) {
        log.logError("No current output security params for sending application data.");
        sp.clearResults();
        return false;
    }
    if (len == 0 || data == nullptr) return false;
    bool ok = true;
    // A record's waits (for a renegotiation and for the turn, again after going back for one begun
    // meanwhile) and its write share the time-out.
    CallDeadline deadline(timeoutMs);
    uint32_t deadlineOf = 0;
    while (ok && handedOn < len) {
        if (handedOn > 0 && sp.m_dataReceiver && !readWhileSending(ep, timeoutMs, sp, log)) {
            ok = false;
            break;
        }
        if (handedOn != deadlineOf) {
            deadline = CallDeadline(timeoutMs);
            deadlineOf = handedOn;
        }
        if (!awaitRenegotiation(ep, deadline.leftMs(), sp, log)) {
            ok = false;
            break;
        }
        SendTurn turn(*this, ep, sp, log);
        if (!turn.take(true, deadline.leftMs())) {
            ok = false;
            break;
        }
        // A renegotiation another thread began while this one waited for the turn is waited for too.
        if (m_renegotiating.load()) continue;
        const uint32_t n = len - handedOn > kTlsMaxPlaintext ? kTlsMaxPlaintext : len - handedOn;
        bool committed = false;
        ok = sendRecord(data + handedOn, n, kTlsApplicationData, m_negotiatedMajor, m_negotiatedMinor, ep,
                        deadline.leftMs(), sp, committed, log);
        // A record whose rest waits for the next write counts as handed on: a layer above must not
        // send its bytes again. One cut for good does not: the peer never opens it.
        if (committed) handedOn += n;
    }
    // The send's records were sealed in one block, which the connection does not keep idle.
    releaseRecordBlock();
    if (ok || handedOn < len || !sp.isTimeoutOnly()) return ok;
    // Every byte is sealed, and the rest of the last record goes first with the connection's next
    // write or read: the send is done (a caller told otherwise would send the bytes again).
    log.logInfo("Every byte is in a TLS record; what the socket has not taken yet goes with the next write.");
    sp.clearResults();
    return true;
}

bool TlsProtocol::awaitRenegotiation(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    // A peer in the middle of a handshake refuses application data: none is sealed until the
    // renegotiation under way (another thread's, or one paused until the next read) is over.
    const CallDeadline deadline(timeoutMs);
    while (m_renegotiating.load()) {
        // A send from a callback of the renegotiation (its monitor's, on the thread running it): the
        // renegotiation goes on only once the callback returns, so the send would wait in vain, or
        // run the paused renegotiation again inside itself.
        if (renegotiatesOnThisThread()) {
            log.logError("A send from within the TLS renegotiation cannot wait for it to finish.");
            return false;
        }
        // One a read paused, with no thread reading, would wait for a read this thread may never
        // make: the send goes on with it itself, in its own time.
        if (m_pausedRenegotiation >= 0 && !readByAnotherThread()) {
            ReadTurn reading(*this, deadline.leftMs(), sp, log);
            if (!reading.held()) return false;
            m_sendReads = true;
            bool renegotiated = false;
            const bool ok = goOnWithRenegotiation(ep, deadline.leftMs(), renegotiated, sp, log);
            m_sendReads = false;
            if (!ok) return false;
            continue;
        }
        if (!mayWaitLonger(deadline, "the renegotiation to finish", sp, log)) return false;
        IoUnlock unlock(*this);
        platform::sleepMs(waitSliceMs(deadline, kRenegotiationWaitSliceMs));
    }
    return true;
}

bool TlsProtocol::awaitSendsRead(uint32_t &timeoutMs, SocketParams &sp, LogBase &log) {
    // A send reads only to go on with a paused renegotiation, for no longer than it may wait: a
    // receive meanwhile waits for it, and reads in what is left of its time.
    const CallDeadline deadline(timeoutMs);
    while (m_sendReads && readByAnotherThread()) {
        if (!mayWaitLonger(deadline, "a send to go on with the renegotiation", sp, log)) {
            // A time-out is then this receive's only result.
            if (sp.m_timedOut) {
                sp.clearResults();
                sp.m_timedOut = true;
            }
            return false;
        }
        IoUnlock unlock(*this);
        platform::sleepMs(waitSliceMs(deadline, kRenegotiationWaitSliceMs));
    }
    timeoutMs = deadline.leftMs();
    return true;
}

bool TlsProtocol::readWhileSending(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    // Another thread reading the connection takes what arrives; this one reads only beside no one,
    // and what it writes for the connection meanwhile waits as long as the send may.
    if (readByAnotherThread()) return true;
    ReadTurn reading(*this, timeoutMs, sp, log);
    if (!reading.held()) return m_readStop.load() == ReadStop::None;
    if (!ep.pollDataAvailable(sp, log)) return true;
    DataBuffer received;
    bool renegotiated = false;
    if (!receiveApplicationData(ep, received, 10, true, renegotiated, sp, log) && sp.hasNonTimeoutError()) {
        log.logError("Failed to receive TLS application data while sending.");
        return false;
    }
    if (m_closeNotifyReceived) {
        log.logError("Aborting the TLS send because the peer sent the TLS close-notify alert.");
        return false;
    }
    if (received.isEmpty()) return true;
    bool abort = false;
    (void)sp.m_dataReceiver->dataReceived(received.getData(), received.getSize(), &abort, sp, log);
    if (!abort) return true;
    log.logError("Aborting the TLS send..");
    return false;
}

bool TlsProtocol::readCloseNotify(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    EngineLock lock(*this);
    LogContextExitor ctx(log, "readCloseNotify");
    // A thread blocked in a read owns what arrives: it is woken, not read beside.
    if (readByAnotherThread()) {
        log.logError("Another thread is reading this TLS connection: the peer's close-notify is not read here.");
        return false;
    }
    ReadTurn reading(*this, timeoutMs, sp, log);
    if (!reading.held()) return false;
    // The wait is bounded as a whole, and so is what it parks: a peer that keeps sending while the
    // connection closes must neither hold the close nor fill memory.
    const uint32_t start = platform::getTickCount();
    TlsIncomingSummary summary;
    while (!summary.closeNotify && !m_closeNotifyReceived) {
        const uint32_t spent = platform::getTickCount() - start;
        if (spent >= timeoutMs || m_pendingAppData.getSize() > kMaxDataBeforeCloseNotify) {
            log.logError("The peer did not send its TLS close-notify within the wait.");
            log.logDataUint("maxWaitMs", timeoutMs);
            log.logDataUint("bytesParked", m_pendingAppData.getSize());
            return false;
        }
        if (!readIncomingMessages(false, ep, timeoutMs - spent, sp, summary, log)) {
            log.logError("Failed to read TLS close-notify");
            return false;
        }
        if (summary.fatalAlert) return false;
    }
    return true;
}

} // namespace sarvik
