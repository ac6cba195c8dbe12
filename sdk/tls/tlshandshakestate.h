// TlsHandshakeState: what lives for one handshake only. The engine (tlsprotocol.h) makes one when a
// handshake driver starts, or when a client's hello arrives between handshakes (a renegotiation the
// client starts), and frees it when the driver ends; its secrets are wiped then. It holds the
// messages the handshake keeps, the transcript with its marks, what the hellos offered and chose,
// the key exchange's secrets and key shares, the server's ephemeral keys and the secrets of the
// TLS 1.3 key schedule. What outlives a handshake (the negotiated version and suite, the protection
// of both directions, the master secret, the server's chain, the renegotiation verify data) stays
// in the engine.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/tls/tlskeyexchange.h"

namespace sarvik {

class LogBase;
class SarvikDh;
class TlsCertificateRequest;
class TlsCertificates;
class TlsClientHello;
class TlsFinished;
class TlsHandshakeMessage;
class TlsServerHello;
class _svEccKey;

class TlsHandshakeState {
public:
    TlsHandshakeState();
    ~TlsHandshakeState();
    TlsHandshakeState(const TlsHandshakeState &) = delete;
    TlsHandshakeState &operator=(const TlsHandshakeState &) = delete;

    // Takes over the caller's reference of msg, releasing the message the slot held.
    template <class T, class U> static void takeInto(T *&slot, U *msg) {
        if (slot) slot->decRefCount();
        slot = static_cast<T *>(msg);
    }
    // Each takes a reference of its own and releases the previous message.
    void setClientHello(TlsClientHello *msg);
    void setServerHello(TlsServerHello *msg);
    void setServerKeyExchange(TlsServerKeyExchange *msg);
    // Empties the transcript and its marks.
    void resetTranscript();
    // After a HelloRetryRequest the first ClientHello (the transcript before the ServerHello mark)
    // gives way to a message_hash message holding its hash with the suite's hash (RFC 8446 §4.4.1).
    [[nodiscard]] bool restartTranscriptForRetry(int hashId, LogBase &log);
    bool wasSuiteOffered(uint16_t id) const { return offeredSuiteIds.firstIndexOf(id) >= 0; }
    // Both hellos are kept with their 32-byte randoms; otherwise the line says what cannot be done.
    bool hellosWithRandoms(const char *what, LogBase &log) const;
    // The ClientHello carries a key share of the group (x25519, secp256r1, secp384r1, secp521r1).
    bool hasKeyShare(int group) const;
    // The key shares of a ClientHello are forgotten (its secrets wiped) before a retry makes others.
    void dropKeyShares();

    // The messages the handshake keeps, one reference each (null: not received or built).
    TlsClientHello *clientHello = nullptr;
    TlsServerHello *serverHello = nullptr;
    TlsServerKeyExchange *serverKeyExchange = nullptr;
    TlsClientKeyExchange *clientKeyExchange = nullptr;
    TlsFinished *clientFinished = nullptr;
    TlsFinished *serverFinished = nullptr;
    TlsCertificateRequest *certificateRequest = nullptr; // the one a client answers
    TlsHandshakeMessage *serverHelloDone = nullptr;
    TlsCertificates *clientCerts = nullptr; // the chain a server received (null: none)

    // Every handshake message but HelloRequest, as sent and received; the marks are where the last
    // CertificateVerify, Finished and ServerHello received start in it.
    DataBuffer transcript;
    uint32_t markCertificateVerify = 0;
    uint32_t markFinished = 0;
    uint32_t markServerHello = 0;

    ExtIntArray offeredSuiteIds;  // the suites of the client's hello
    bool tls13Offered = false;    // the client's hello offers TLS 1.3
    bool afterHelloRetry = false; // a HelloRetryRequest came: the hellos are the second ones
    uint16_t helloRetrySuite = 0; // the suite the HelloRetryRequest chose
    int helloRetryGroup = 0;      // the key share group it asked for (0: none)

    TlsPublicKey serverPublicKey; // the key of the server's certificate, for the key exchange
    int serverKeyType = 0;        // a server's: the type of its certificate's key (kKeyRsa...)
    DataBuffer premaster;         // TLS 1.3: the shared secret, then the handshake secret
    bool premasterIsRsa = true;   // it carries the ClientHello's version (RSA key transport)
    int kxKindUsed = TlsClientKeyExchange::kRsa;
    DataBuffer x25519Public;
    DataBuffer x25519Private;
    _svEccKey *eccShares[3] = {};   // the TLS 1.3 key shares on secp256r1, secp384r1 and secp521r1
    SarvikDh *serverDh = nullptr;   // a server's DHE key
    _svEccKey *serverEcc = nullptr; // a server's ECDHE key

    uint8_t earlySecret[48] = {};
    DataBuffer clientTrafficSecret;
    DataBuffer serverTrafficSecret;
    DataBuffer clientKey;
    DataBuffer serverKey;
    DataBuffer clientIv;
    DataBuffer serverIv;
    DataBuffer clientFinishedKey;
    DataBuffer serverFinishedKey;
};

} // namespace sarvik
