// Reads from a peer that sends anything: the blank-line read of the TCP socket over a socket pair,
// and the exact-length tunnel read of the connection endpoint over a scripted SSH channel whose
// chunk sizes come from the input.

#include <cstdint>
#include <deque>
#include <string>

#include "fuzzloopback.h"
#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"
#include "sdk/net/tlsendpoint.h"

using namespace sarvik;

namespace {

class ChunkedChannel : public SshTransport {
public:
    std::deque<std::string> chunks;
    bool readChannelData(int, SshReadParams &rp, SocketParams &sp, LogBase &) override {
        if (chunks.empty()) {
            sp.m_timedOut = true;
            return false;
        }
        const bool ok = rp.output->append(chunks.front().data(), chunks.front().size());
        chunks.pop_front();
        return ok;
    }
    bool isConnected(LogBase &) override { return true; }
};

void blankLineRead(const uint8_t *data, size_t size) {
    int lfd = -1;
    const int port = fuzzloopback::listenerPort(&lfd);
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    if (!s.connectSocket(StringBuffer("127.0.0.1"), port, settings, sp, log) ||
        !fuzzloopback::feedPeer(lfd, data, size))
        return;
    DataBuffer out;
    (void)s.receiveUntilBlankLine(out, platform::getTickCount(), 2000, sp, log);
    if (out.getSize() > size) __builtin_trap();
}

void tunnelRead(const uint8_t *data, size_t size) {
    if (size < 2) return;
    auto *ch = new ChunkedChannel();
    ch->incRefCount();
    size_t pos = 2;
    while (pos < size) {
        const size_t n = 1 + data[pos - 1] % 64;
        ch->chunks.emplace_back(reinterpret_cast<const char *>(data + pos), n < size - pos ? n : size - pos);
        pos += n;
    }
    Socket2 *tunnel = Socket2::createNewObject();
    if (!tunnel) return;
    tunnel->attachSshChannel(ch, 100);
    TlsEndpoint ep;
    ep.setTunnelSocket(tunnel);
    tunnel->decRefCount();
    SocketParams sp(nullptr);
    LogNull log;
    uint32_t total = 0;
    for (int i = 0; i < 8; ++i) {
        uint8_t buf[300];
        uint32_t n = 1 + (data[0] * (i + 1)) % 300;
        if (!ep.receiveBytes(buf, &n, false, 1000, sp, log)) break;
        total += n;
    }
    DataBuffer line;
    (void)ep.receiveLine(line, 1000, sp, log);
    if (total > size) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    blankLineRead(data, size);
    tunnelRead(data, size);
    return 0;
}
