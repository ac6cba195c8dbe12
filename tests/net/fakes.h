// Stand-ins for the layers above the transport: a secure channel whose "handshake" follows a
// script of failure reasons and then passes bytes through in clear, and an SSH transport whose
// channel delivers scripted chunks.
#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/schannel.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"

namespace nettest {

struct ChannelScript {
    std::vector<int> reasons; // one per handshake: 0 succeeds
    std::vector<bool> tls13AtCall;
    std::atomic<bool> renegotiating{false};
    size_t next = 0;
};
extern ChannelScript g_channelScript;

class FakeChannel : public sarvik::SChannelSarvik {
public:
    bool connectImplicitSsl(const sarvik::StringBuffer &host, int port, sarvik::_clsTls &settings, uint32_t,
                            sarvik::SocketParams &sp, sarvik::LogBase &log) override {
        if (!handshake(sp)) return false;
        sarvik::SarvikSocket *s = m_endpoint.acquireSocket();
        const bool ok = s && s->connectSocket(host, port, settings, sp, log);
        m_endpoint.releaseUse();
        return ok;
    }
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
    bool scReceiveBytes(sarvik::DataBuffer &out, uint32_t timeoutMs, bool, bool *, sarvik::SocketParams &sp,
                        sarvik::LogBase &log, bool *) override {
        sarvik::SarvikSocket *s = m_endpoint.acquireSocket();
        uint8_t buf[4096];
        uint32_t n = sizeof buf;
        const bool ok = s->receiveBytes(buf, &n, false, timeoutMs, sp, log);
        m_endpoint.releaseUse();
        return out.append(buf, n) && ok;
    }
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
        const int reason = i < g_channelScript.reasons.size() ? g_channelScript.reasons[i] : 0;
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

class FakeSsh : public sarvik::SshTransport {
public:
    std::deque<std::string> chunks; // each channel read delivers the next one
    bool closeAfterChunks = false;
    int reads = 0;
    std::string sent;
    bool connected = true;
    bool disconnectOnClose = false;
    std::vector<int> closedChannels;
    bool noDelay = false;

    bool readChannelData(int, sarvik::SshReadParams &rp, sarvik::SocketParams &sp, sarvik::LogBase &) override {
        ++reads;
        if (chunks.empty()) {
            rp.channelClosed = closeAfterChunks;
            if (!closeAfterChunks) sp.m_timedOut = true;
            return closeAfterChunks;
        }
        const bool appended = rp.output->append(chunks.front().data(), chunks.front().size());
        chunks.pop_front();
        if (!appended) return false;
        rp.channelClosed = closeAfterChunks && chunks.empty();
        return true;
    }
    bool channelSendData2(int, const uint8_t *data, uint32_t length, uint32_t, sarvik::SshReadParams &,
                          sarvik::SocketParams &, sarvik::LogBase &) override {
        sent.append(reinterpret_cast<const char *>(data), length);
        return true;
    }
    bool closeChannel(int channelNum, bool *disconnected, sarvik::SshReadParams &, sarvik::SocketParams &,
                      sarvik::LogBase &) override {
        closedChannels.push_back(channelNum);
        *disconnected = disconnectOnClose;
        return true;
    }
    void setTcpNoDelay(bool on, sarvik::LogBase &) override { noDelay = on; }
    bool isConnected(sarvik::LogBase &) override { return connected; }
    bool isInvalidSocket() override { return !connected; }
};

} // namespace nettest
