// The client handshake against a server whose every byte comes from the input: the engine talks
// through a scripted SSH channel (the endpoint's tunnel) that swallows what the client sends and
// answers with the input in chunks whose sizes the input also chooses. The first byte picks the
// version window and options; a handshake that gets through is followed by a receive.
#include <cstdint>

#include "scriptedchannel.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/tls/tlsprotocol.h"

using namespace sarvik;

namespace {

const int kProtocols[] = {0, 33, 331, 34, 32, 31};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 200000) return 0;
    Socket2 *tunnel =
        makeScriptedTunnel(data, size, 2, 7, [data](size_t pos) -> size_t { return 1 + (data[1] + pos) % 1500; });
    if (!tunnel) return 0;
    TlsEndpoint ep;
    ep.setTunnelSocket(tunnel);
    tunnel->decRefCount();
    _clsTls settings;
    settings.m_tlsProtocol = kProtocols[data[0] % 6];
    SocketParams sp(nullptr);
    LogNull log;
    if (data[0] & 0x40) (void)log.uncommonOptions().append("Tls13KeyShareSecp256r1");
    TlsProtocol engine;
    if (engine.clientHandshake(false, StringBuffer("fuzz.example"), ep, settings, 50, sp, log)) {
        DataBuffer received;
        bool renegotiated = false;
        (void)engine.receiveApplicationData(ep, received, 50, true, renegotiated, sp, log);
    }
    return 0;
}
