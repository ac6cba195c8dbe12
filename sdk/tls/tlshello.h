// The hello messages (RFC 5246 §7.4.1, RFC 8446 §4.1): the fields the key exchange, the key
// schedules and the server's suite choice read. Building and parsing them is the handshake's.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/tls/tlshandshake.h"

namespace sarvik {

class LogBase;
class StringBuffer;
class TlsProtocol;

class TlsClientHello : public TlsHandshakeMessage {
public:
    TlsClientHello() : TlsHandshakeMessage(kHsClientHello) {}
    // A new hello holding one reference, or null when memory runs out.
    static TlsClientHello *createNewObject();

    // Appends the whole handshake message: the body, then the extensions in their fixed order,
    // padded to a 512-byte message when shorter. The key shares come from the engine; after a
    // HelloRetryRequest (the engine's current ServerHello) only the group it asked for is sent.
    [[nodiscard]] bool buildMessage(TlsProtocol &engine, bool afterHelloRetry, bool renegotiating,
                                    const DataBuffer &clientVerifyData, const StringBuffer &sniHost, bool eccOffered,
                                    bool tls13Offered, DataBuffer &out, LogBase &log);

    int majorVersion = 3;
    int minorVersion = 3;
    DataBuffer random;       // 32 bytes
    DataBuffer sessionId;    // empty, or the session to resume
    DataBuffer cipherSuites; // 2 bytes per suite, big-endian
    DataBuffer compressionMethods;
};

class TlsServerHello : public TlsHandshakeMessage {
public:
    TlsServerHello() : TlsHandshakeMessage(kHsServerHello) { cipherSuite[0] = cipherSuite[1] = 0; }
    static TlsServerHello *createNewObject();

    // key_share: the group (one of the four offered), and the server's key unless this is a
    // HelloRetryRequest.
    [[nodiscard]] bool processKeyShareExtension(const uint8_t *data, uint32_t len, LogBase &log);
    // supported_versions: the version the server chose replaces the message's.
    bool processSupportedVersionsExtension(const uint8_t *data, uint32_t len);

    int majorVersion = 3;
    int minorVersion = 3; // replaced by supported_versions
    DataBuffer random;    // 32 bytes
    DataBuffer sessionId;
    int keyShareGroup = 0;
    DataBuffer keyShareKey; // the server's public key; empty in a HelloRetryRequest
    uint8_t cipherSuite[2];
    uint8_t compressionMethod = 0;
    bool extendedMasterSecret = false;
    bool statusRequest = false;
    bool renegotiationInfo = false;
    bool renegotiationInfoMalformed = false;
    DataBuffer renegotiatedConnection;
    bool supportedVersions = false;
    bool signatureAlgorithms = false;
    bool isHelloRetryRequest = false;
};

} // namespace sarvik
