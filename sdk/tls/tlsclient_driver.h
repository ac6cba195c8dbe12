// The client handshake as a state machine over the TLS engine (RFC 5246 §7.3, RFC 8446 §2): one
// function per state, each doing its step with the engine's records, key schedules, messages and
// alerts, and naming the state that follows. A failing step has set the connect-fail reason and
// sent its alert; the machine then stops with false.
#pragma once

#include <cstdint>

#include "sdk/tls/tlsdriver.h"

namespace sarvik {

class LogBase;
class SocketParams;
class TlsEndpoint;
class TlsProtocol;
class _clsTls;

class TlsClientDriver : private TlsHandshakeDriver {
public:
    // goingOn: the machine goes on in the handshake state a paused renegotiation kept.
    TlsClientDriver(TlsProtocol &engine, TlsEndpoint &ep, _clsTls &settings, uint32_t timeoutMs, SocketParams &sp,
                    bool goingOn, LogBase &log);

    // From the first ClientHello to the handshake's end (in a renegotiation, over the protection
    // of the connection it renews).
    [[nodiscard]] bool run(bool renegotiation);
    // A renegotiation that paused (pausedAt), from the state it paused at.
    [[nodiscard]] bool goOn(int pausedState);
    using TlsHandshakeDriver::pausedAt;

private:
    enum class State {
        Start,
        SendClientHello,
        ReadServerHello,
        HelloRetryRequest,
        AdoptVersion,
        // TLS 1.3
        Tls13HandshakeKeys,
        Tls13ReadEncrypted,
        Tls13ReadCertificateRequest,
        Tls13ReadCertificate,
        Tls13ReadCertificateVerify,
        Tls13ReadFinished,
        Tls13SendFinished,
        // SSL 3.0 to TLS 1.2, resumed
        ResumeSession,
        ResumedServerFinished,
        RevertToFullHandshake,
        // SSL 3.0 to TLS 1.2, full
        ReadServerCertificate,
        ReadCertificateStatus,
        ReadServerKeyExchange,
        ReadCertificateRequest,
        ReadServerHelloDone,
        SendClientCertificate,
        SendClientKeyExchange,
        SendCertificateVerify,
        SendClientFinished,
        ReadServerFinished,
        ReadServerFinishedMessage,
        Done,
        Failed,
    };

    State start();
    State sendClientHello();
    State readServerHello();
    State helloRetryRequest();
    State adoptVersion();
    State tls13HandshakeKeys();
    State tls13ReadEncrypted();
    State tls13ReadCertificateRequest();
    State tls13ReadCertificate();
    State tls13ReadCertificateVerify();
    State tls13ReadFinished();
    State tls13SendFinished();
    State resumeSession();
    State resumedServerFinished();
    State revertToFullHandshake();
    State readServerCertificate();
    State readCertificateStatus();
    State readServerKeyExchange();
    State readCertificateRequest();
    State readServerHelloDone();
    State sendClientCertificate();
    State sendClientKeyExchange();
    State sendCertificateVerify();
    State sendClientFinished();
    State readServerFinished();
    State readServerFinishedMessage();
    State step(State state);

    // Helpers the states share.
    bool sendHello(bool afterHelloRetry);
    bool takeServerHello();
    // The client's ChangeCipherSpec, its new write keys and its Finished, in one flight.
    bool sendFinishedFlight();
    // The server's Finished taken from the queue and checked against the transcript before it.
    bool checkServerFinished(bool fullHandshake);
};

} // namespace sarvik
