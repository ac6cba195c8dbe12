// Reads from a peer that sends anything: the blank-line read of the TCP socket over a socket pair,
// and the exact-length tunnel read of the connection endpoint over a scripted SSH channel whose
// chunk sizes come from the input.

#include <cstdint>

#include "fuzzloopback.h"
#include "platform/os/clock.h"
#include "scriptedchannel.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"

using namespace sarvik;

namespace {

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
    Socket2 *tunnel =
        makeScriptedTunnel(data, size, 2, 100, [data](size_t pos) -> size_t { return 1 + data[pos - 1] % 64; });
    if (!tunnel) return;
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
