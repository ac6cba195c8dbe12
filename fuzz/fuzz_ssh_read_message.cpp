// The session's read loop and its channel dispatch against a server whose messages come from the
// input: after an options byte, each message is a two-byte length and its payload, framed as a plain
// packet and sent through a loopback socket before the reads begin. Two channels are open. The
// reads go on until one fails, with the expected channel, the destinations and the drain of a send
// chosen by the options; no channel may ever hold more unread and still-granted bytes than the
// window it announced.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "fuzzloopback.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshchannel.h"
#include "sdk/ssh/sshtransport.h"

using namespace sarvik;

namespace {

const int kChannels[] = {100, 101};

void addChannel(SshTransportImpl &t, int num, uint32_t window) {
    SshChannel *ch = SshChannel::newSshChannel();
    check(ch != nullptr);
    ch->clientChannel = static_cast<uint32_t>(num);
    ch->serverChannel = static_cast<uint32_t>(num) + 1000;
    ch->clientWindow = window;
    ch->serverWinSize = 4096;
    ch->serverMaxPacketSize = 32768;
    t.m_channels.addOpenChannel(ch);
}

void checkWindows(SshTransportImpl &t) {
    for (int num : kChannels) {
        SshChannel *ch = t.m_channels.checkoutChannel(num);
        if (!ch) continue;
        check(uint64_t{ch->clientWindow} + ch->unreadBytes() <= ch->clientInitialWindowSize);
        t.m_channels.returnChannel(ch);
    }
}

// Plain packets (no keys yet) of the input's messages.
void frame(const uint8_t *data, size_t size, DataBuffer &wire) {
    for (size_t pos = 0; pos + 2 <= size;) {
        size_t n = (size_t{data[pos]} << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        const auto len = static_cast<uint32_t>(n);
        const uint32_t pad = 4 + (8 - (len + 9) % 8) % 8;
        check(wire.appendUInt32BE(len + pad + 1) && wire.appendByte(static_cast<uint8_t>(pad)) &&
              wire.append(data + pos, n) && wire.appendByteN(0, pad));
        pos += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    const uint8_t options = data[0];
    DataBuffer wire;
    frame(data + 1, size - 1, wire);

    int lfd = -1;
    const int port = fuzzloopback::listenerPort(&lfd);
    SshTransportImpl t;
    SocketParams sp(nullptr);
    LogNull log;
    _clsTls settings;
    SarvikSocket *s = t.endpoint().acquireSocket();
    const bool connected = s && s->connectSocket(StringBuffer("127.0.0.1"), port, settings, sp, log);
    t.endpoint().releaseUse();
    if (!connected) return 0;
    const int peer = accept(lfd, nullptr, nullptr);
    check(peer >= 0);
    // The peer keeps its end open (only its sending side ends), so what the client writes back
    // cannot reset the connection before the input is read.
    (void)!write(peer, wire.getData(), wire.getSize());
    shutdown(peer, SHUT_WR);

    addChannel(t, kChannels[0], kSshClientInitialWindow);
    addChannel(t, kChannels[1], (options & 0x10) ? 1000 : kSshClientInitialWindow);
    DataBuffer dest, extDest;
    for (int round = 0; round < 64; ++round) {
        SshReadParams rp;
        rp.idleTimeoutMs = 200;
        rp.channelNum = (options & 1) ? kChannels[round % 2] : -1;
        rp.output = (options & 2) ? &dest : nullptr;
        rp.extOutput = (options & 4) ? &extDest : nullptr;
        rp.extDataToData = (options & 8) == 0;
        bool ok;
        if ((options & 0x20) && round % 3 == 2) {
            const uint8_t bytes[100] = {};
            uint32_t sent = 0;
            ok = t.channelSendData2(kChannels[round % 2], bytes, sizeof bytes, 1024, sent, rp, sp, log);
        } else if (options & 0x40) {
            ok = t.readChannelData(kChannels[round % 2], rp, sp, log);
        } else {
            ok = t.sshReadMessage(rp, sp, log);
        }
        checkWindows(t);
        if (!ok || rp.disconnected) break;
        if (options & 0x80) t.tidyChannels(log);
    }
    close(peer);
    return 0;
}
