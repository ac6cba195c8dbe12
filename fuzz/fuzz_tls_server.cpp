// The server handshake against a client whose every byte comes from the input: the engine talks
// through a scripted SSH channel (the endpoint's tunnel) that swallows what the server sends and
// answers with the input in chunks whose sizes the input also chooses. The server presents a fixed
// RSA-1024 certificate and key; the first byte picks the version window, the suites, whether a
// client certificate is asked for, and whether a handshake that gets through is followed by a
// receive (where a new hello starts a renegotiation).
#include <cstdint>
#include <deque>
#include <string>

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

// A self-signed certificate for fuzz.example and its key, made for this target only.
const char kCertPem[] = "-----BEGIN CERTIFICATE-----\n"
                        "MIICDDCCAXWgAwIBAgIUGAC4Yp1I7ws3KXvtt2G3HWuWzrcwDQYJKoZIhvcNAQEL\n"
                        "BQAwFzEVMBMGA1UEAwwMZnV6ei5leGFtcGxlMCAXDTI2MTIxNDA2MTc1N1oYDzIx\n"
                        "MjYxMTIwMDYxNzU3WjAXMRUwEwYDVQQDDAxmdXp6LmV4YW1wbGUwgZ8wDQYJKoZI\n"
                        "hvcNAQEBBQADgY0AMIGJAoGBANdhXK7tyTlxKk7oOxj31DGQO1kAbjBpAIzNHgRr\n"
                        "j//SY1sQGVFLPcD6CB4EZrQORY1xUB6LMJffhBQGBjfnhBkLXwE+3Js4Eo7L4b6n\n"
                        "5eq085IIsNfP4FnSIVkk1z5WLjAZ+jH/6rrA6xIApswYoYvGPAuzyayJ1/6dJKLa\n"
                        "hvs3AgMBAAGjUzBRMB0GA1UdDgQWBBTbnuMGc99yfskEie4+uCYKIIZjqDAfBgNV\n"
                        "HSMEGDAWgBTbnuMGc99yfskEie4+uCYKIIZjqDAPBgNVHRMBAf8EBTADAQH/MA0G\n"
                        "CSqGSIb3DQEBCwUAA4GBAKqnFFAPV+1znRwBbjQ9Wfe2A3bTb9zrsGnCW3EQKgQi\n"
                        "P7iRw/1OH8mf7BsCNyp5WxsS3kUaoDqQjzRrpy2p7Kb2RXok6a2e6Texq5XVQWm4\n"
                        "KXtntiZSHtH1VXSPr403B/3A3D+0rAX6pcFzZHyyNPzB4JJqNEOTAPGr5ih8rF9S\n"
                        "-----END CERTIFICATE-----\n";
const char kKeyPem[] = "-----BEGIN PRIVATE KEY-----\n"
                       "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBANdhXK7tyTlxKk7o\n"
                       "Oxj31DGQO1kAbjBpAIzNHgRrj//SY1sQGVFLPcD6CB4EZrQORY1xUB6LMJffhBQG\n"
                       "BjfnhBkLXwE+3Js4Eo7L4b6n5eq085IIsNfP4FnSIVkk1z5WLjAZ+jH/6rrA6xIA\n"
                       "pswYoYvGPAuzyayJ1/6dJKLahvs3AgMBAAECgYBelRcKisnPO+8Eb99j+5Fnopst\n"
                       "Xo8FG1dufbUs47987HtNRiiYFp6r3CEsbWpcr9fDYXt5rk5Mo49w66RXcIgFWN6Z\n"
                       "ymfdBzxmx76s15/bgsTGJlWkcJ3LZ2GKa69Aw5iBfEG6T6IAOIPcgi0m8WeJ0LK+\n"
                       "aUAG/ry7O4IamA82QQJBAPotbgFZK1n3kZbXThGKJ4G8Mi7neLMEVED+TmdFhV6D\n"
                       "sdl2dcP9mrN1Z8xhkXJbn4aNIR/iO+lxUDe0H16LQN8CQQDcZJvy0NQ/XoCjrrVq\n"
                       "KVpbdH4+hCSrexnWVQQlsqFaNkdGEnXhOrog2aLkYMIdzP4ShuV9ZUkAStcG2vN4\n"
                       "w9ipAkEAmm5GtJBdoVigR3O6njsg7gXFGI0MRb1LYR9aOIeCr3gt5eYpBgXbZCH6\n"
                       "JACqbuQ+Eim2I99cSlsHQItwvcTKEwJBAMM/rpjzQNXTFwvrn3Sppg8XqTAhSYtR\n"
                       "x5YGQ2JSWnfdVk9R03Tx3it0I8dHoTFdhklLkMwCiyXjJ5Q/LStz9eECQFV2sjAC\n"
                       "H76DdUORK03G2EWXqAtSeKzfadwGWNsLvnEsMvX6wjcMNlv1VUPx7TnJwrYlTy7E\n"
                       "p9BeqLOu8f7Q05Y=\n"
                       "-----END PRIVATE KEY-----\n";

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
