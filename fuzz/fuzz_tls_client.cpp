// The client handshake against a server whose every byte comes from the input: the engine talks
// through a scripted SSH channel (the endpoint's tunnel) that swallows what the client sends and
// answers with the input in chunks whose sizes the input also chooses. The first byte picks the
// version window and options; a handshake that gets through is followed by a receive.
#include <cstdint>
#include <deque>
#include <string>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/tls/tlsprotocol.h"

using namespace sarvik;

namespace {

class ScriptedServer : public SshTransport {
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
    bool channelSendData2(int, const uint8_t *, uint32_t, uint32_t, SshReadParams &, SocketParams &,
                          LogBase &) override {
        return true;
    }
    bool isConnected(LogBase &) override { return true; }
    bool isInvalidSocket() override { return false; }
};

const int kProtocols[] = {0, 33, 331, 34, 32, 31};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 200000) return 0;
    auto *server = new ScriptedServer();
    server->incRefCount();
    for (size_t pos = 2; pos < size;) {
        const size_t n = 1 + (data[1] + pos) % 1500;
        server->chunks.emplace_back(reinterpret_cast<const char *>(data + pos), n < size - pos ? n : size - pos);
        pos += n;
    }
    Socket2 *tunnel = Socket2::createNewObject();
    if (!tunnel) {
        server->decRefCount();
        return 0;
    }
    tunnel->attachSshChannel(server, 7);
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
