// Stand-ins for the layers above the transport: a secure channel whose "handshake" follows a
// script of failure reasons and then passes bytes through in clear, and an SSH transport whose
// channel delivers scripted chunks and whose tunnel calls are journalled.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/schannel.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"

namespace nettest {

// Replaces the TLS and SSH layers with objects whose results a test sets in advance, so the socket
// code above them can run without a real handshake. The TLS fake takes the next entry of the
// shared g_channelScript for a handshake, reports a nonzero entry as the connect failure reason,
// and passes bytes to its endpoint unencrypted. The SSH fake reads its script from public fields
// that have to be set before the calls they steer. Two scope classes put the fakes into the SDK's
// factories. The script and the next SSH transport are globals, so overlapping scopes of one kind
// would disturb each other.
struct ChannelScript {
    std::vector<int> reasons; // one per handshake: 0 succeeds
    // The value of isTls13Enabled() as each handshake starts, in order: a first try with TLS 1.3
    // and a retry without it leave {true, false}.
    std::vector<bool> tls13AtCall;
    // Atomic, so one thread may change it while another is asking isRenegotiating().
    std::atomic<bool> renegotiating{false};
    // Index of the next handshake's entry in reasons. It keeps growing past the end of the script.
    size_t next = 0;
};
extern ChannelScript g_channelScript;

class FakeChannel : public sarvik::SChannelSarvik {
public:
    // The scripted handshake is judged before the TCP connect, so a nonzero reason returns false
    // without contacting the host.
    bool connectImplicitSsl(const sarvik::StringBuffer &host, int port, sarvik::_clsTls &settings, uint32_t,
                            sarvik::SocketParams &sp, sarvik::LogBase &log) override {
        if (!handshake(sp)) return false;
        sarvik::SarvikSocket *s = m_endpoint.acquireSocket();
        const bool ok = s && s->connectSocket(host, port, settings, sp, log);
        m_endpoint.releaseUse();
        return ok;
    }
    // The endpoint takes over the connected socket before the handshake is judged, so a scripted
    // failure comes after the hand-over, not instead of it.
    bool convertToTls(const sarvik::StringBuffer &, sarvik::_clsTls &, sarvik::SarvikSocket &connected, uint32_t,
                      sarvik::SocketParams &sp, sarvik::LogBase &) override {
        sarvik::SarvikSocket *s = m_endpoint.acquireSocket();
        s->takeOver(connected);
        m_endpoint.releaseUse();
        return handshake(sp);
    }
    bool sendBytes(const uint8_t *data, uint32_t length, uint32_t timeoutMs, uint32_t *sent, sarvik::LogBase &log,
                   sarvik::SocketParams &sp) override {
        return m_endpoint.sendBytes(data, length, 0, false, timeoutMs, sent, log, sp);
    }
    // Moves at most 4096 bytes per call. n goes in as the buffer's size and comes back as the
    // count to append. That count is appended even when the read reports failure, and the result
    // is true only if both steps worked.
    bool scReceiveBytes(sarvik::DataBuffer &out, uint32_t timeoutMs, bool, bool *, sarvik::SocketParams &sp,
                        sarvik::LogBase &log, bool *) override {
        sarvik::SarvikSocket *s = m_endpoint.acquireSocket();
        uint8_t buf[4096];
        uint32_t n = sizeof buf;
        const bool ok = s->receiveBytes(buf, &n, false, timeoutMs, sp, log);
        m_endpoint.releaseUse();
        return out.append(buf, n) && ok;
    }
    // Makes no connection of its own: the tunnel becomes the endpoint's transport and the next
    // script entry decides the result.
    bool connectTlsThroughSsh(const sarvik::StringBuffer &, sarvik::_clsTls &, sarvik::Socket2 *tunnel, uint32_t,
                              sarvik::SocketParams &sp, sarvik::LogBase &) override {
        m_endpoint.setTunnelSocket(tunnel);
        return handshake(sp);
    }
    bool isRenegotiating() override { return g_channelScript.renegotiating; }

private:
    bool handshake(sarvik::SocketParams &sp) {
        g_channelScript.tls13AtCall.push_back(isTls13Enabled());
        const size_t i = g_channelScript.next++;
        // A handshake beyond the script succeeds. With reasons {103} the first one fails with 103;
        // the second has i = 1, which is not below the size 1, and gets 0.
        const int reason = i < g_channelScript.reasons.size() ? g_channelScript.reasons[i] : 0;
        // Success leaves m_connectFailReason alone, so a reason set by an earlier step stays
        // visible to the caller.
        if (reason) sp.m_connectFailReason = reason;
        return reason == 0;
    }
};

// Installs FakeChannel for the length of a scope.
class FakeTls {
public:
    explicit FakeTls(std::vector<int> reasons);
    ~FakeTls();

private:
    sarvik::SChannelSarvik::Factory previous_;
};

// An SSH transport without a server. Reads consume chunks, sends pile up in sent, and opened
// channels stay in openChannels until closeChannel removes them. The remaining public fields
// choose results or record the arguments of calls.
class FakeSsh : public sarvik::SshTransport {
public:
    std::deque<std::string> chunks; // each channel read delivers the next one
    // Chooses how the script ends: true closes the channel with the last chunk, false lets a
    // further read time out.
    bool closeAfterChunks = false;
    int reads = 0;
    std::string sent;
    bool connected = true;
    bool disconnectOnClose = false;
    std::vector<int> closedChannels;
    bool noDelay = false;

    uint32_t readWaitMs = 0, sendWaitMs = 0; // each packet read's wait in the last read and send

    bool readChannelData(int, sarvik::SshReadParams &rp, sarvik::SocketParams &sp, sarvik::LogBase &) override {
        ++reads;
        readWaitMs = rp.idleTimeoutMs;
        if (chunks.empty()) {
            // With no chunk left, a close is a successful read that delivers no bytes. Without one
            // the read fails at once with m_timedOut set; no time is spent waiting.
            rp.channelClosed = closeAfterChunks;
            if (!closeAfterChunks) sp.m_timedOut = true;
            return closeAfterChunks;
        }
        const bool appended = rp.output->append(chunks.front().data(), chunks.front().size());
        chunks.pop_front();
        // The chunk has already left the queue here, so a failed append does not deliver it again.
        if (!appended) return false;
        // The close comes together with the last chunk, not with an extra read: of two chunks, the
        // first read reports false and the second true.
        rp.channelClosed = closeAfterChunks && chunks.empty();
        return true;
    }
    // Takes the whole buffer in one call, so sentCount equals length. The channel number is
    // ignored: bytes of all channels land in sent in the order of the calls.
    bool channelSendData2(int, const uint8_t *data, uint32_t length, uint32_t, uint32_t &sentCount,
                          sarvik::SshReadParams &rp, sarvik::SocketParams &, sarvik::LogBase &) override {
        sendWaitMs = rp.idleTimeoutMs;
        sent.append(reinterpret_cast<const char *>(data), length);
        sentCount = length;
        return true;
    }
    bool closeChannel(int channelNum, bool *disconnected, sarvik::SshReadParams &, sarvik::SocketParams &,
                      sarvik::LogBase &) override {
        closedChannels.push_back(channelNum);
        note("close " + std::to_string(channelNum));
        // A number that is not in the list leaves it unchanged, and the close still succeeds.
        openChannels.erase(std::remove(openChannels.begin(), openChannels.end(), channelNum), openChannels.end());
        *disconnected = disconnectOnClose;
        return true;
    }
    void setTcpNoDelay(bool on, sarvik::LogBase &) override { noDelay = on; }
    bool isConnected(sarvik::LogBase &) override { return connected; }
    bool isInvalidSocket() override { return !connected; }

    // ---- the tunnel's calls: each lands in the journal the test owns, which outlives the fake ----
    std::vector<std::string> *journal = nullptr;
    std::string hostname, expectedFingerprint;
    int port = 0;
    uint32_t keepAliveMs = 0;
    bool setUpOk = true;
    bool loginOk = false;
    // Matters only while loginOk is false.
    bool loginLosesConnection = false;
    // Channel opens: numbers from nextChannel, or this failure.
    int nextChannel = 100;
    bool openOk = true;
    uint32_t openFailCode = 0;
    // Matters only while openOk is false; a successful open never reports a disconnect.
    bool openDisconnects = false;
    std::vector<int> openChannels; // what the pool holds open

    // Puts the transport's destruction into the journal, so a test can check where it falls among
    // the other events.
    ~FakeSsh() override { note("gone"); }
    void setHostname(const char *h) override { hostname = h; }
    void setPort(int p) override { port = p; }
    void setKeepAliveInterval(uint32_t ms) override { keepAliveMs = ms; }
    void setExpectedHostKeyFingerprint(const char *fp) override { expectedFingerprint = fp; }
    bool connectAndSetUp(sarvik::_clsTls &, sarvik::SocketParams &sp, sarvik::LogBase &) override {
        note("connect");
        if (!setUpOk) sp.m_connectFailReason = 2;
        return setUpOk;
    }
    bool sshAuthenticatePw(sarvik::XString &user, sarvik::XString &, int &resultCode, sarvik::SocketParams &sp,
                           sarvik::LogBase &, bool &change) override {
        change = false;
        return login("password", user, resultCode, sp);
    }
    bool sshAuthenticatePk(sarvik::XString &user, const char *, sarvik::_svPublicKey &, int &resultCode,
                           sarvik::SocketParams &sp, sarvik::LogBase &) override {
        return login("publickey", user, resultCode, sp);
    }
    // The request is journalled before it is decided, so refused opens show up too. Success takes
    // the next number (100, then 101) and sets failCode to 0. A refusal gives channel -1 and
    // openFailCode, and uses up no number.
    bool openDirectTcpChannel(const char *host, int targetPort, uint32_t maxPacket, sarvik::SshReadParams &,
                              sarvik::SocketParams &, sarvik::LogBase &, int &clientChannel, uint32_t &failCode,
                              sarvik::StringBuffer &failReason, bool &disconnected) override {
        note("open " + std::string(host) + ":" + std::to_string(targetPort) + " max " + std::to_string(maxPacket));
        clientChannel = openOk ? nextChannel++ : -1;
        failCode = openOk ? 0 : openFailCode;
        failReason.clear();
        if (!openOk) (void)failReason.append("Connection refused");
        disconnected = !openOk && openDisconnects;
        if (openOk) openChannels.push_back(clientChannel);
        return openOk;
    }
    bool isChannelOpen(int channelNum) override {
        return std::find(openChannels.begin(), openChannels.end(), channelNum) != openChannels.end();
    }
    // Only journalled: the channel stays in openChannels, so isChannelOpen still answers true
    // until closeChannel is called.
    void markChannelForRelease(int channelNum) override { note("release " + std::to_string(channelNum)); }
    bool sendIgnore(const sarvik::DataBuffer &data, sarvik::SocketParams &, sarvik::LogBase &) override {
        note("ignore " + std::to_string(data.getSize()));
        return true;
    }
    bool sendDisconnect(sarvik::SocketParams &, sarvik::LogBase &) override {
        note("disconnect");
        return true;
    }
    void closeTunnelConnection(sarvik::LogBase &) override { note("close tcp"); }

private:
    // Without a journal the event is dropped, so tests that do not look at the order of calls need
    // not supply one.
    void note(const std::string &event) {
        if (journal) journal->push_back(event);
    }
    // Shared by both login methods. The journal gets the method and the user name, never the
    // password or key.
    bool login(const char *method, sarvik::XString &user, int &resultCode, sarvik::SocketParams &sp) {
        note(std::string(method) + " " + user.getUtf8());
        resultCode = loginOk ? 0 : 1;
        if (!loginOk && loginLosesConnection) sp.m_connectionClosed = true;
        return loginOk;
    }
};

// Hands the prepared transport to the next tunnel (once) for the length of a scope.
class FakeSshFactory {
public:
    // Installing take() yields the factory to put back later. The raw pointer goes to whoever
    // calls take(); this class never deletes it, so a transport that nobody took remains the
    // test's.
    explicit FakeSshFactory(FakeSsh *next) : previous_(sarvik::SshTransport::setFactory(&take)) { s_next = next; }
    ~FakeSshFactory() {
        sarvik::SshTransport::setFactory(previous_);
        s_next = nullptr;
    }
    // A copy would restore the previous factory a second time, possibly while another scope is
    // active.
    FakeSshFactory(const FakeSshFactory &) = delete;
    FakeSshFactory &operator=(const FakeSshFactory &) = delete;

private:
    // Empties the slot while handing the transport out, so a second call gets nullptr and one
    // object never reaches two owners.
    static sarvik::SshTransport *take() { return std::exchange(s_next, nullptr); }
    inline static FakeSsh *s_next = nullptr;
    sarvik::SshTransport::Factory previous_;
};

} // namespace nettest
