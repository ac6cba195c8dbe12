// The session's message reads: time limits, keep-alives, the transport messages a server may send
// at any time, the reader seat and the waits beside it, the read loop that runs a server's key
// re-exchange inside whatever read waits, and the dispatch of channel messages (RFC 4254) to their
// channel records.

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/xstring.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshchannel.h"
#include "sdk/ssh/sshmsgparse.h"
#include "sdk/ssh/sshtransport.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

const uint32_t kMinTotalLimitMs = 1000;
// A waiter looks at its clock and the application's abort at least this often.
const uint32_t kWaitSliceMs = 100;
const uint32_t kRaisedTotalLimitMs = 30000;
const uint32_t kPacketReserve = 65800;
const int kTinyLimitMs = 5;
const int kTinyLimitReports = 10;

// How often the tiny-limit error has been logged in this process.
std::atomic<int> g_tinyLimitReports{0};

// A limit below a second is a caller's unit mistake; it gets 30 s.
uint32_t effectiveLimit(int limitMs) {
    const auto ms = static_cast<uint32_t>(limitMs);
    return ms < kMinTotalLimitMs ? kRaisedTotalLimitMs : ms;
}

bool isChannelMessage(uint32_t type) {
    return type >= kSshMsgChannelFirst && type <= kSshMsgChannelLast;
}

} // namespace

SshTransportImpl::ReadSeat::ReadSeat(SshTransportImpl &t) : m_t(t) {
    Lock lock(t.m_mutex);
    m_held = !t.m_readerBusy;
    if (m_held) t.m_readerBusy = true;
}

SshTransportImpl::ReadSeat::ReadSeat(SshTransportImpl &t, uint32_t waitMs, SocketParams &sp, LogBase &log) : m_t(t) {
    Lock lock(t.m_mutex);
    SshReadParams none;
    m_held = t.awaitLocked(
        lock, [&] { return !t.m_readerBusy; }, [] { return false; }, none, waitMs, 0, sp, log);
    if (m_held)
        t.m_readerBusy = true;
    else if (sp.m_timedOut)
        log.logError("Timed out waiting for another thread's read of this SSH connection.");
}

SshTransportImpl::ReadSeat::~ReadSeat() {
    if (!m_held) return;
    Lock lock(m_t.m_mutex);
    LogNull quiet;
    m_t.leaveSeatLocked(quiet);
}

void SshTransportImpl::leaveSeatLocked(LogBase &log) {
    m_readerBusy = false;
    if (m_closeOwed) {
        m_closeOwed = false;
        (void)m_endpoint.terminateEndpoint(m_idleTimeoutMs, nullptr, log, true);
    }
    m_changed.notify_all();
}

void SshTransportImpl::closeConnectionLocked(LogBase &log) {
    if (!m_readerBusy) {
        (void)m_endpoint.terminateEndpoint(m_idleTimeoutMs, nullptr, log, true);
        return;
    }
    // A thread reads the connection: only our side is shut now, so the server ends it and the
    // reader returns; the reader closes it as it leaves.
    m_closeOwed = true;
    (void)m_endpoint.sendFinOnly(log);
}

bool SshTransportImpl::awaitLocked(Lock &lock, const std::function<bool()> &done, const std::function<bool()> &readFor,
                                   SshReadParams &rp, uint32_t waitMs, uint32_t sliceMs, SocketParams &sp,
                                   LogBase &log) {
    const uint32_t start = platform::getTickCount();
    auto leftMs = [&] {
        const uint32_t spent = platform::getTickCount() - start;
        return spent < waitMs ? waitMs - spent : 0u;
    };
    bool read = false, readTimedOut = false;
    for (;;) {
        if (done()) {
            // A read of this wait that found nothing is not this call's result.
            if (readTimedOut) sp.m_timedOut = false;
            return true;
        }
        if (read || m_readerBusy) {
            // The application may end the wait (its callback runs without the mutex).
            lock.unlock();
            const bool abort = sp.abortRequested(log);
            lock.lock();
            if (abort) {
                sp.m_aborted = true;
                log.logError("Aborted by the application while waiting on the SSH connection.");
                return false;
            }
            if (done()) continue;
        }
        if (!m_writerBusy && !m_closedBecause && hasUnwrittenLocked()) {
            // What a timed-out write left (a reply, a key exchange's message the server waits for)
            // goes out as the wait goes on, a slice at a time, so that reads go on beside it; a
            // failure shows in the next send.
            m_writerBusy = true;
            SocketParams writeSp(sp.getProgressMonitor());
            LogNull quiet(log);
            (void)writeSealedLocked(lock, std::max(std::min(leftMs(), kWaitSliceMs), 1u), writeSp, quiet);
            releaseWriterLocked();
            if (done()) continue;
        }
        const uint32_t left = leftMs();
        if (!m_readerBusy && readFor() && (left > 0 || !read)) {
            read = true;
            m_readerBusy = true;
            lock.unlock();
            const uint32_t saved = rp.idleTimeoutMs;
            rp.idleTimeoutMs = sliceMs != 0 && sliceMs < left ? sliceMs : left;
            const bool ok = readAsReader(rp, true, sp, log);
            rp.idleTimeoutMs = saved;
            lock.lock();
            leaveSeatLocked(log);
            if (!ok && !sp.isTimeoutOnly()) return done();
            readTimedOut = !ok;
            continue;
        }
        if (m_disconnected || m_closedBecause) {
            rp.disconnected = rp.disconnected || m_disconnected;
            sp.m_connectionClosed = true;
            if (m_disconnected)
                log.logError("The SSH server disconnected.");
            else
                logClosedForGood(".", log);
            return false;
        }
        if (left == 0) {
            sp.m_timedOut = true;
            return false;
        }
        m_changed.wait_for(lock, std::chrono::milliseconds(std::min(left, kWaitSliceMs)));
    }
}

void SshTransportImpl::raiseTinyTotalLimit(SshReadParams &rp, int where, LogBase &log) {
    if (rp.m_totalTimeoutMs_wf != kTinyLimitMs) return;
    rp.m_totalTimeoutMs_wf = static_cast<int>(kRaisedTotalLimitMs);
    if (g_tinyLimitReports.fetch_add(1) >= kTinyLimitReports) return;
    StringBuffer line("sshRp.m_totalTimeoutMs_wf is too small (");
    (void)(line.appendInt(where) && line.append(")"));
    log.logError(line.getString());
}

uint32_t SshTransportImpl::effectiveTotalLimit(const SshReadParams &rp) {
    return effectiveLimit(rp.m_totalTimeoutMs_wf);
}

bool SshTransportImpl::checkMaxWait(SshReadParams &rp, SocketParams &sp, LogBase &) {
    if (rp.m_totalTimeoutMs_wf == 0) return false;
    const uint32_t now = platform::getTickCount();
    if (rp.startTick == 0) rp.startTick = now;
    if (now <= rp.startTick || now - rp.startTick <= effectiveLimit(rp.m_totalTimeoutMs_wf)) return false;
    sp.clearResults();
    sp.m_timedOut = true;
    return true;
}

bool SshTransportImpl::sendIgnore(const DataBuffer &data, SocketParams &sp, LogBase &log) {
    DataBuffer msg;
    if (msg.appendByte(kSshMsgIgnore) && sshPackBinaryString(data, msg) && sendMessage("IGNORE", nullptr, msg, sp, log))
        return true;
    log.logError("Error sending IGNORE message");
    return false;
}

bool SshTransportImpl::keepAliveIfIdle(SocketParams &sp, LogBase &log) {
    if (m_keepAliveMs == 0) return true;
    const uint32_t now = platform::getTickCount();
    if (now >= m_lastSendTick && now - m_lastSendTick <= m_keepAliveMs) return true;
    const DataBuffer empty;
    return sendIgnore(empty, sp, log);
}

bool SshTransportImpl::pollDataAvailable(SocketParams &sp, LogBase &log) {
    if (!keepAliveIfIdle(sp, log)) return false;
    ReadSeat seat(*this);
    return seat.held() && m_endpoint.pollDataAvailable(sp, log);
}

bool SshTransportImpl::handleTransportMessage(uint32_t type, const DataBuffer &payload, SshReadParams &,
                                              SocketParams &sp, LogBase &log) {
    sp.clearResults();
    switch (type) {
    case kSshMsgIgnore:
        return true;
    case kSshMsgDebug:
        if (log.isVerbose()) log.logInfo("[SSH] Received DEBUG message");
        return true;
    case kSshMsgUserAuthBanner: {
        log.logInfo("[SSH] Received USERAUTH_BANNER");
        XString banner, language;
        if (!parseUserAuthBanner(payload, banner, language, log)) return true;
        (void)m_authBanner.setString(banner.getUtf8());
        sshLogServerText("banner", m_authBanner.getString(), log);
        if (m_sessionLogEnabled && m_serverMessages.shown(type)) {
            StringBuffer shown;
            sshEscapeServerText(m_authBanner.getString(), shown);
            transcript("TRAN* ", "Banner", shown.getString());
        }
        ProgressMonitor *pm = sp.getProgressMonitor();
        if (pm && !m_authBanner.isEmpty()) pm->progressInfo("authBanner", m_authBanner.getString());
        return true;
    }
    case kSshMsgGlobalRequest: {
        log.logInfo("[SSH] Received GLOBAL_REQUEST");
        XString name;
        bool wantReply = false;
        if (parseGlobalRequest(payload, name, wantReply, log)) {
            sshLogServerText("GlobalRequestName", name.getUtf8(), log);
            log.logDataBool("WantReply", wantReply);
        }
        if (!wantReply) return true;
        // Every global request is refused: this client offers no forwarding to the server.
        DataBuffer msg;
        if (!msg.appendByte(kSshMsgRequestFailure) || !sendMessage("SSH2_MSG_REQUEST_FAILURE", nullptr, msg, sp, log))
            log.logError("Error sending SSH2_MSG_REQUEST_FAILURE message to server");
        return true;
    }
    default:
        return false;
    }
}

bool SshTransportImpl::sshReadMessage(SshReadParams &rp, SocketParams &sp, LogBase &log) {
    sp.clearResults();
    // One time-out for the call: the seat, the queue's write and the read share it.
    const CallDeadline call(rp.idleTimeoutMs);
    ReadSeat seat(*this, rp.idleTimeoutMs, sp, log);
    if (!seat.held()) return false;
    // The message the reply answers may still wait in the queue (its write timed out): it goes first.
    WriteBound bound(call);
    if (!writeHeld(sp, log)) return false;
    const uint32_t whole = rp.idleTimeoutMs;
    rp.idleTimeoutMs = call.leftMs();
    const bool read = readAsReader(rp, false, sp, log);
    rp.idleTimeoutMs = whole;
    return read;
}

bool SshTransportImpl::readAsReader(SshReadParams &rp, bool oneMessage, SocketParams &sp, LogBase &log) {
    // What the read must send on the way (replies, window adjustments, a key exchange the server
    // began) is written within the read's own wait, and what does not go then stays queued for the
    // next write: the reader's slice never gives a step up.
    WriteBound bound(rp.idleTimeoutMs);
    m_packetsSent = 0;
    sp.clearResults();
    rp.endOfData = rp.channelClosed = rp.disconnected = false;
    rp.lastMsgType = 0;
    rp.lastChannel = -1;
    if (rp.diagnostic && !rp.m_dbReturnPayload.isEmpty()) log.logInfo("m_dbReturnPayload is non-empty.");
    rp.m_dbReturnPayload.clear();
    if (rp.startTick == 0) rp.startTick = platform::getTickCount();
    DataBuffer packet;
    if (!packet.ensureCapacity(kPacketReserve)) return false;
    for (;;) {
        rp.lastMsgType = 0;
        raiseTinyTotalLimit(rp, 1, log);
        // (A wait that reads a message at a time keeps its own time.)
        if (!oneMessage && rp.channelNum != -1 && checkMaxWait(rp, sp, log)) return false;
        // A server's key re-exchange goes on at the next read: a read waits only its own time-out.
        if (!readSshPacket(packet, rp.idleTimeoutMs == 0, rp.idleTimeoutMs, sp, log)) {
            if (!sp.isTimeoutOnly()) sp.logResults("sshReadMessage", log);
            return false;
        }
        if (sp.abortRequested(log)) {
            log.logError("Aborted by app.");
            sp.m_aborted = true;
            return false;
        }
        if (packet.getSize() == 0) continue;
        ++rp.messagesRead;
        const uint32_t type = sshPayloadType(packet);
        if (isChannelMessage(type)) {
            if (!dispatchChannelMessage(type, packet, rp, sp, log)) return false;
            if (oneMessage || rp.channelNum == -1 || rp.channelNum == rp.lastChannel) return true;
            continue;
        }
        StringBuffer name;
        sshMessageName(type, name);
        // A flood of the messages a server may send at any time is handled whole but shown only
        // at its start.
        const bool shown = m_serverMessages.take(type, log);
        LogNull quiet(log);
        LogBase &msgLog = shown ? log : quiet;
        if (shown && m_sessionLogEnabled) transcript("TRAN< ", name.getString(), nullptr);
        if (msgLog.isVerbose()) msgLog.logDataSb("mType", name);
        bool ok = true;
        const bool kexStep =
            type == kSshMsgKexInit || type == kSshMsgKex31 || type == kSshMsgKex33 || type == kSshMsgNewKeys;
        switch (type) {
        case kSshMsgKexInit:
            log.logInfo("Received KEXINIT from server...");
            ok = rekeyStart(packet, sp, log);
            m_serverRekeyRunning = ok;
            if (!ok) log.logError("rekeyStart failed.");
            break;
        case kSshMsgKex31:
            if (m_gexGroupPending) {
                ok = rekeyKexDhGexGroup(packet, sp, log);
                if (!ok) log.logError("rekeyKexDhGexGroup failed.");
                break;
            }
            ok = rekeyKexDhReply(packet, sp, log);
            if (!ok) log.logError("rekeyKexDhReply failed.");
            break;
        case kSshMsgKex33:
            ok = rekeyKexDhReply(packet, sp, log);
            if (!ok) log.logError("rekeyKexDhReply failed.");
            break;
        case kSshMsgNewKeys:
            ok = rekeyNewKeys(packet, sp, log);
            m_serverRekeyRunning = false;
            if (!ok) log.logError("rekeyNewKeys failed.");
            break;
        case kSshMsgExtInfo:
            // Handled wherever it arrives: it decides the RSA signature kind of user keys.
            ok = takeExtInfo(packet, log);
            break;
        case kSshMsgDisconnect:
            takeDisconnect(packet, rp, sp, log);
            return false;
        default:
            if (handleTransportMessage(type, packet, rp, sp, msgLog)) {
                ok = !sp.hasAnyError();
                break;
            }
            rp.lastMsgType = static_cast<int>(type);
            rp.m_dbReturnPayload.takeFrom(packet);
            return true;
        }
        if (!ok && kexStep) endAfterFailedKeyExchange(sp, log);
        if (!ok || oneMessage) return ok;
    }
}

void SshTransportImpl::takeDisconnect(const DataBuffer &payload, SshReadParams &rp, SocketParams &sp, LogBase &log) {
    rp.disconnected = true;
    log.logInfo("Received DISCONNECT message");
    if (parseDisconnect(payload, m_disconnectCode, m_disconnectReason, log)) {
        sshLogServerText("DisconnectReason", m_disconnectReason.getString(), log);
        if (m_sessionLogEnabled) {
            StringBuffer shown;
            sshEscapeServerText(m_disconnectReason.getString(), shown);
            transcript("TRAN* ", "Reason", shown.getString());
        }
    }
    {
        Lock lock(m_mutex);
        m_disconnected = true;
        m_changed.notify_all();
    }
    terminateConnection(sp, log);
    sp.m_connectionClosed = true;
}

bool SshTransportImpl::readExpectedMessage(SshReadParams &rp, bool skipWindowAdjust, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "readExpectedMessage", rp.diagnostic);
    if (rp.diagnostic && !rp.m_pHandler) log.logInfo("No m_pHandler.");
    rp.lastMsgType = 0;
    if (rp.startTick == 0) rp.startTick = platform::getTickCount();
    for (;;) {
        raiseTinyTotalLimit(rp, 2, log);
        if (rp.m_totalTimeoutMs_wf != 0) {
            const uint32_t elapsed = platform::getTickCount() - rp.startTick;
            if (elapsed > effectiveLimit(rp.m_totalTimeoutMs_wf)) {
                sp.clearResults();
                sp.m_timedOut = true;
                if (log.isVerbose()) {
                    log.logInfo("Too much time elapsed waiting for response.");
                    log.logDataLong("totalTimeoutMs", rp.m_totalTimeoutMs_wf);
                }
                return false;
            }
        }
        if (!sshReadMessage(rp, sp, log) || sp.hasAnyError()) return false;
        if (!(skipWindowAdjust && rp.lastMsgType == kSshMsgChannelWindowAdjust)) return true;
    }
}

// ---- channel messages ----

bool SshTransportImpl::dispatchChannelMessage(uint32_t type, const DataBuffer &packet, SshReadParams &rp,
                                              SocketParams &sp, LogBase &log) {
    const int num = channelNumOfMessage(packet);
    rp.lastChannel = num;
    if (log.isVerbose() && !rp.diagnostic) log.logDataLong("channelNum", num);
    if (rp.diagnostic) log.logInfo("Handling channel specific message without m_pHandler.");
    bool ok;
    {
        Lock lock(m_mutex);
        ok = processChannelMsgLocked(type, num, packet, rp, sp, log);
        m_changed.notify_all();
    }
    // What the message called for (a window adjustment, a reply, a close) goes out now, within the
    // read's wait, or with the next write; also when the message itself was refused.
    if (!writeHeld(sp, log)) ok = false;
    if (!ok) log.logError("Failed to process channel message.");
    return ok;
}

bool SshTransportImpl::processChannelMsgLocked(uint32_t type, int channelNum, const DataBuffer &msg, SshReadParams &rp,
                                               SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "processChannelMsg");
    rp.lastMsgType = static_cast<int>(type);
    rp.lastChannel = channelNum;
    if (rp.diagnostic && log.isVerbose()) log.logDataUint("messageType", type);
    sp.clearResults();
    SshChannelReturn held(m_channels, m_channels.checkoutChannel(channelNum));
    SshChannel *ch = held.channel();
    if (!ch) {
        // A server's fault, or a message for a channel already let go: no open channel's read
        // fails for it.
        log.logInfo("Internal error: The SshChannel is missing.");
        log.logDataLong("clientChannelNum", channelNum);
        log.logInfo("Ignored a message for a channel that is not open.");
        return true;
    }
    switch (type) {
    case kSshMsgChannelWindowAdjust:
        takeWindowAdjust(*ch, msg, log);
        return true;
    case kSshMsgChannelData:
    case kSshMsgChannelExtendedData:
    case kSshMsgChannelRequest:
        // A reader of the channel learns of it, whichever thread read it.
        ++ch->eventCount;
        ch->lastEventType = static_cast<int>(type);
        if (type == kSshMsgChannelData) return takeChannelData(*ch, msg, rp, sp, log);
        if (type == kSshMsgChannelExtendedData) return takeExtendedData(*ch, msg, rp, sp, log);
        return takeChannelRequest(*ch, msg, sp, log);
    case kSshMsgChannelEof:
        ch->eof = rp.endOfData = true;
        break;
    case kSshMsgChannelClose:
        ch->closed = rp.channelClosed = true;
        break;
    case kSshMsgChannelOpenConfirmation:
    case kSshMsgChannelOpenFailure:
        // The opener parses the server's answer; a second one changes nothing.
        if (ch->openAnswer == 0 && !ch->openReply.appendDb(msg)) return false;
        if (ch->openAnswer == 0) ch->openAnswer = static_cast<int>(type);
        if (ch->openGivenUp) takeLateOpenAnswerLocked(*ch, sp, log);
        break;
    case kSshMsgChannelSuccess:
    case kSshMsgChannelFailure:
        break;
    default:
        log.logError("Unexpected SSH channel message.");
        log.logDataUint("messageType", type);
        return true;
    }
    // The waiting operation reads the message itself.
    if (!rp.m_dbReturnPayload.appendDb(msg)) return false;
    if (m_sessionLogEnabled) {
        StringBuffer name, text;
        sshMessageName(type, name);
        sshTranscriptPair(text, "channel", static_cast<uint32_t>(channelNum));
        transcript("TRAN< ", name.getString(), text.getString());
    }
    // A server's CLOSE is answered at once, so its close completes without the owner's help.
    if (type == kSshMsgChannelClose && !ch->sentClose) (void)sealChannelCloseLocked(*ch, sp, log);
    return true;
}

void SshTransportImpl::takeWindowAdjust(SshChannel &ch, const DataBuffer &msg, LogBase &log) {
    uint32_t off = 1, num = 0, amount = 0;
    const bool ok = sshParseUint32(msg, off, num) && sshParseUint32(msg, off, amount);
    if (m_sessionLogEnabled) {
        StringBuffer text;
        sshTranscriptPair(text, "channel", num);
        sshTranscriptPair(text, "numBytes", amount);
        transcript("TRAN< ", "WINDOW_ADJUST", text.getString());
    }
    if (!ok) {
        log.logError("Failed to parse WINDOW_ADJUST message.");
        return;
    }
    // RFC 4254 section 5.2: the window may be raised up to 2^32-1 and no further.
    ch.serverWinSize = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{ch.serverWinSize} + amount, 0xFFFFFFFFu));
    if (log.isVerbose()) {
        log.logDataUint("adjustSize", amount);
        log.logDataUint("serverWinSize", ch.serverWinSize);
    }
}

bool SshTransportImpl::refuseOverflow(SshChannel &ch, uint32_t numBytes, SocketParams &sp, LogBase &log) {
    // RFC 4254 section 5.2: a peer may not send beyond the window it was given, and what it sends
    // past it may be dropped. The fault is the channel's: its reads report it.
    if (ch.overran) return true;
    ch.overran = true;
    log.logInfo("Dropped channel data beyond the receive window; closing the channel.");
    log.logDataUint("numBytes", numBytes);
    log.logDataUint("clientWindow", ch.clientWindow);
    if (!ch.sentClose) (void)sealChannelCloseLocked(ch, sp, log);
    return true;
}

bool SshTransportImpl::takeChannelData(SshChannel &ch, const DataBuffer &msg, SshReadParams &rp, SocketParams &sp,
                                       LogBase &log) {
    uint32_t num = 0, len = 0;
    const bool head = parseChannelDataLength(msg, num, len, log);
    if (m_sessionLogEnabled) {
        StringBuffer text;
        sshTranscriptPair(text, "channel", num);
        sshTranscriptPair(text, "payloadSize", len);
        transcript("TRAN< ", "CHANNEL_DATA", text.getString());
    }
    if (ch.overran || (head && len > ch.clientWindow)) return refuseOverflow(ch, len, sp, log);
    DataBuffer *dest = &ch.m_dataPickup;
    if (rp.output && static_cast<int>(num) == rp.channelNum) {
        // Bytes parked by an earlier read (a send's drain, say) go first: the stream keeps its order.
        sshMovePickup(ch.m_dataPickup, *rp.output);
        dest = rp.output;
    } else if (rp.diagnostic && log.isVerbose()) {
        log.logInfo("Returning channel data to m_dataPickup");
    }
    uint32_t got = 0;
    if (!head || !parseChannelData(msg, num, *dest, got, log)) {
        log.logError("Failed to parse CHANNEL_DATA message.");
        return true;
    }
    return consumeWindowLocked(ch, got, sp, log);
}

bool SshTransportImpl::takeExtendedData(SshChannel &ch, const DataBuffer &msg, SshReadParams &rp, SocketParams &sp,
                                        LogBase &log) {
    DataBuffer data;
    uint32_t num = 0, dataType = 0, len = 0;
    const bool ok = parseChannelExtendedData(msg, num, dataType, data, len, log);
    if (m_sessionLogEnabled) {
        StringBuffer text;
        sshTranscriptPair(text, "channel", num);
        sshTranscriptPair(text, "payloadSize", len);
        transcript("TRAN< ", "CHANNEL_EXTENDED_DATA", text.getString());
    }
    if (!ok) {
        log.logError("Failed to parse EXTENDED_DATA message.");
        return true;
    }
    if (ch.overran || len > ch.clientWindow) return refuseOverflow(ch, len, sp, log);
    DataBuffer *dest = rp.extOutput ? rp.extOutput : (rp.extDataToData ? &ch.m_dataPickup : &ch.extDataPickup);
    if (rp.extOutput) sshMovePickup(ch.extDataPickup, *rp.extOutput);
    if (!dest->appendDb(data)) return false;
    if (log.isVerbose()) log.logInfo("Received extended data.");
    return consumeWindowLocked(ch, len, sp, log);
}

bool SshTransportImpl::takeChannelRequest(SshChannel &ch, const DataBuffer &msg, SocketParams &sp, LogBase &log) {
    uint32_t num = 0;
    StringBuffer requestType;
    bool wantReply = false;
    if (!parseChannelRequest(msg, num, requestType, wantReply)) {
        log.logError("Failed to parse CHANNEL_REQUEST");
        return false;
    }
    StringBuffer shownType, text;
    sshEscapeServerText(requestType.getString(), shownType);
    if (log.isVerbose()) {
        log.logInfo("Received CHANNEL REQUEST message");
        log.logDataUint("channelNum", num);
        log.logDataSb("requestType", shownType);
        log.logDataBool("wantReply", wantReply);
    }
    sshTranscriptPair(text, "channel", num);
    sshTranscriptPair(text, "requestType", shownType.getString());
    bool answered = true;
    if (requestType.equals("exit-status")) {
        ch.exitStatusReceived = true;
        StringBuffer again;
        bool unusedReply = false;
        if (parseExitStatus(msg, num, again, unusedReply, ch.exitStatusCode)) {
            if (log.isVerbose()) log.logDataUint("exitStatusCode", ch.exitStatusCode);
            sshTranscriptPair(text, "statusCode", ch.exitStatusCode);
        }
    } else if (requestType.containsNoCase("keepalive") || requestType.containsNoCase("keep-alive")) {
        // A server's keep-alive gets an IGNORE and, when it wants one, a refusal, as servers expect.
        DataBuffer ignore;
        answered = ignore.appendByte(kSshMsgIgnore) && sshPackUint32(0, ignore) &&
                   sealMessageLocked("IGNORE", nullptr, ignore, sp, log) &&
                   (!wantReply || sealChannelReplyLocked(false, ch, sp, log));
        if (wantReply && m_sessionLogEnabled)
            transcript("TRAN* ", "(this is not actually a failure, it is normal)", nullptr);
    } else if (requestType.equals("exit-signal")) {
        ch.exitSignalReceived = true;
        if (parseExitSignal(msg, ch, log)) {
            StringBuffer shown;
            sshEscapeServerText(ch.signalName.getString(), shown);
            sshTranscriptPair(text, "signalName", shown.getString());
            sshTranscriptPair(text, "coreDumped", ch.coreDumped ? "true" : "false");
            sshEscapeServerText(ch.errorMessage.getString(), shown);
            sshTranscriptPair(text, "errorMessage", shown.getString());
        }
    } else if (wantReply) {
        answered = sealChannelReplyLocked(false, ch, sp, log);
    }
    if (m_sessionLogEnabled) transcript("TRAN< ", "CHANNEL_REQUEST", text.getString());
    return answered;
}

bool SshTransportImpl::sealChannelReplyLocked(bool success, const SshChannel &ch, SocketParams &sp, LogBase &log) {
    DataBuffer msg;
    if (msg.appendByte(success ? kSshMsgChannelSuccess : kSshMsgChannelFailure) &&
        sshPackUint32(ch.serverChannel, msg) &&
        sealMessageLocked(success ? "CHANNEL_SUCCESS" : "CHANNEL_FAILURE", nullptr, msg, sp, log))
        return true;
    log.logError("Error sending channel reply message");
    return false;
}

bool SshTransportImpl::stringPropContains(const char *name, const char *text) {
    CritSecExitor lock(*this);
    StringBuffer key(name);
    (void)key.trimWhitespace();
    key.toLowerCase();
    if (key.equals("serverversion")) return m_serverIdent.containsNoCase(text);
    if (key.contains("fingerprint")) return m_hostKeyFingerprints.md5Line.contains(text);
    if (key.equals("hostname")) return m_hostname.contains(text);
    if (key.equals("forcecipher")) return m_offer.cipherPrefList.contains(text);
    if (key.equals("clientversion")) return m_clientIdent.contains(text);
    if (key.contains("authbanner")) return m_authBanner.contains(text);
    if (key.contains("disconnectreason")) return m_disconnectReason.contains(text);
    return false;
}

} // namespace sarvik
