// The server handshake of SSL 3.0 to TLS 1.2 as a state machine over the TLS engine (RFC 5246 §7.3):
// one function per state, each doing its step with the engine's records, key schedule, messages and
// alerts, and naming the state that follows. A failing step has set the connect-fail reason and
// sent its alert; the machine then stops with false. No resumption and no TLS 1.3: a client that
// offers 1.3 is served 1.2.
#pragma once

#include <cstdint>

#include "sdk/tls/tlsdriver.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class SocketParams;
class TlsEndpoint;
class TlsProtocol;
struct TlsCipherSuite;
struct TlsSuiteSwitches;
class _clsTls;

class TlsServerDriver : private TlsHandshakeDriver {
public:
    TlsServerDriver(TlsProtocol &engine, TlsEndpoint &ep, _clsTls &settings, uint32_t timeoutMs, SocketParams &sp,
                    LogBase &log);

    // From the client's hello to the server's Finished (in a renegotiation, over the protection of
    // the connection it renews, with the new hello already queued).
    [[nodiscard]] bool run(bool renegotiation);

private:
    enum class State {
        Start,
        ReadClientHello,
        ChooseVersion,
        BuildServerHello,
        SendFirstFlight,
        ReadClientCertificate,
        ReadClientKeyExchange,
        ReadCertificateVerify,
        ReadChangeCipherSpec,
        ReadClientFinished,
        SendServerFinished,
        Done,
        Failed,
    };

    State start();
    State readClientHello();
    State chooseVersion();
    State buildServerHello();
    State sendFirstFlight();
    State readClientCertificate();
    State readClientKeyExchange();
    State readCertificateVerify();
    State readChangeCipherSpec();
    State readClientFinished();
    State sendServerFinished();
    State step(State state);

    // Helpers the states share.
    bool checkRenegotiationInfo();
    bool refuseFallback();
    bool chooseSuite();
    bool chooseDefaultSuite(bool bestPractices, const TlsSuiteSwitches &on);
    bool chooseExplicitSuite(const char *text);
    bool pickItem(const char *item);
    bool compileServerHello(DataBuffer &flight);
    bool compileToServerHelloDone(DataBuffer &flight);
    bool addCertificateRequest(DataBuffer &flight);
    bool processCertificate();
    bool checkClientChain();
    bool processCertificateUrl();
    bool processCertificateVerify();
    bool checkCertificateVerifyAlgorithm(int hashByte, int signatureByte, int &hashId);
    bool verifyCertificateVerifySignature(const DataBuffer &signature, const uint8_t *digest, uint32_t digestLen,
                                          int hashId);

    bool m_certificateRequested;
};

} // namespace sarvik
