// The server handshake against a client whose every byte comes from the input: the engine talks
// through a scripted SSH channel (the endpoint's tunnel) that swallows what the server sends and
// answers with the input in chunks whose sizes the input also chooses. The server presents a fixed
// RSA-1024 certificate and key; the first byte picks the version window, the suites, whether a
// client certificate is asked for, and whether a handshake that gets through is followed by a
// receive (where a new hello starts a renegotiation).
#include <cstdint>
#include <deque>
#include <string>

#include "fuzzidentity.h"

#include "sdk/api/svstartup.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/pki/certchain.h"
#include "sdk/pki/certificate.h"
#include "sdk/pki/systemcerts.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsserveridentity.h"

using namespace sarvik;

namespace {

class ScriptedClient : public SshTransport {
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

const int kProtocols[] = {0, 33, 100, 30, 32, 112};
const char *const kCiphers[] = {"", "best-practices", "aes128, 3des", "TLS_RSA_WITH_AES_128_GCM_SHA256"};

TlsServerIdentity *g_identity = nullptr;

TlsServerIdentity *makeIdentity() {
    LogNull log;
    Certificate *cert = createFromText(kCertPem, sizeof kCertPem - 1, nullptr, log);
    SystemCerts *certs = SystemCerts::createNewObject();
    _svPublicKey key;
    XString pem;
    pem.setFromUtf8(kKeyPem);
    if (cert == nullptr || certs == nullptr || !key.loadPem(true, pem, log)) return nullptr;
    cert->incRefCount();
    certs->incRefCount();
    SharedCertChain *chain = SharedCertChain::createFromCertWithKey(*cert, &key, certs, log);
    cert->decRefCount();
    certs->decRefCount();
    TlsServerIdentity *id = TlsServerIdentity::createFromChain(chain);
    if (chain) chain->decRefCount();
    return id;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    svStartup();
    g_identity = makeIdentity();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 200000 || g_identity == nullptr) return 0;
    auto *client = new ScriptedClient();
    client->incRefCount();
    for (size_t pos = 2; pos < size;) {
        const size_t n = 1 + (data[1] + pos) % 1500;
        client->chunks.emplace_back(reinterpret_cast<const char *>(data + pos), n < size - pos ? n : size - pos);
        pos += n;
    }
    Socket2 *tunnel = Socket2::createNewObject();
    if (!tunnel) {
        client->decRefCount();
        return 0;
    }
    tunnel->attachSshChannel(client, 7);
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
