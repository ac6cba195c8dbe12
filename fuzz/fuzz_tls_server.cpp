// The server handshake against a client whose every byte comes from the input: the engine talks
// through a scripted SSH channel (the endpoint's tunnel) that swallows what the server sends and
// answers with the input in chunks whose sizes the input also chooses. The server presents a fixed
// RSA-1024 certificate and key; the first byte picks the version window, the suites, whether a
// client certificate is asked for, and whether a handshake that gets through is followed by a
// receive (where a new hello starts a renegotiation).
#include <cstdint>

#include "fuzzidentity.h"
#include "scriptedchannel.h"

#include "sdk/api/svstartup.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsserveridentity.h"

using namespace sarvik;

namespace {

const int kProtocols[] = {0, 33, 100, 30, 32, 112};
const char *const kCiphers[] = {"", "best-practices", "aes128, 3des", "TLS_RSA_WITH_AES_128_GCM_SHA256"};

TlsServerIdentity *g_identity = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    svStartup();
    LogNull log;
    g_identity = TlsServerIdentity::createFromPem(kCertPem, kKeyPem, nullptr, 0, log);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 200000 || g_identity == nullptr) return 0;
    Socket2 *tunnel =
        makeScriptedTunnel(data, size, 2, 7, [data](size_t pos) -> size_t { return 1 + (data[1] + pos) % 1500; });
    if (!tunnel) return 0;
    TlsEndpoint ep;
    ep.setTunnelSocket(tunnel);
    tunnel->decRefCount();
    _clsTls settings;
    settings.m_tlsProtocol = kProtocols[data[0] % 6];
    settings.m_allowedCiphers.setFromUtf8(kCiphers[(data[0] >> 3) % 4]);
    SocketParams sp(nullptr);
    LogNull log;
    TlsProtocol engine;
    if (data[0] & 0x20) (void)engine.addAcceptableCaName("CN=fuzz.example");
    if (engine.serverHandshake(false, settings, ep, 50, sp, g_identity, log) && (data[0] & 0x40)) {
        DataBuffer received;
        bool renegotiated = false;
        (void)engine.receiveApplicationData(ep, received, 50, false, renegotiated, sp, log);
    }
    return 0;
}
