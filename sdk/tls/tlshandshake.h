// Handshake messages (RFC 5246 §7.4, RFC 8446 §4): the reference-counted message base with its
// type names and the Finished message.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/tls/tlsmsg.h"

namespace sarvik {

class LogBase;

enum TlsHandshakeType {
    kHsHelloRequest = 0,
    kHsClientHello = 1,
    kHsServerHello = 2,
    kHsHelloVerifyRequest = 3,
    kHsNewSessionTicket = 4,
    kHsEndOfEarlyData = 5,
    kHsEncryptedExtensions = 8,
    kHsCertificate = 11,
    kHsServerKeyExchange = 12,
    kHsCertificateRequest = 13,
    kHsServerHelloDone = 14,
    kHsCertificateVerify = 15,
    kHsClientKeyExchange = 16,
    kHsFinished = 20,
    kHsCertificateUrl = 21,
    kHsCertificateStatus = 22,
    kHsKeyUpdate = 24,
    kHsMessageHash = 254,
};

// The name of a handshake type, or null for a type outside the table.
const char *tlsHandshakeTypeName(int type);

// TLS 1.2's HashAlgorithm byte (RFC 5246 §7.4.1.4.1) as a hash id, 0 for none or one not listed
// (MD5, SHA-1 and the SHA-2 family are); and a hash id as its byte, 0 for one without.
int tlsHashIdOfByte(int hashByte);
int tlsHashByteOfId(int hashId);

// A parsed or built handshake message. The queue holds one reference; a consumer that dequeues a
// message takes that reference over and releases it (decRefCount) when done. A bare message (type
// only) stands for the messages that carry nothing the engine keeps.
class TlsHandshakeMessage : public RefCountedObject {
public:
    explicit TlsHandshakeMessage(int type) : m_handshakeType(type) {}
    ~TlsHandshakeMessage() override {}

    // A bare message holding one reference, or null when memory runs out.
    static TlsHandshakeMessage *createNewObject(int type);
    int handshakeType() const { return m_handshakeType; }

private:
    int m_handshakeType;
};

// Finished: the verify data (at most 64 bytes).
class TlsFinished : public TlsHandshakeMessage {
public:
    static constexpr uint32_t kMaxVerifyData = kTlsMaxVerifyData;

    TlsFinished();
    ~TlsFinished() override;
    static TlsFinished *createNewObject();

    uint8_t verifyData[kMaxVerifyData];
    uint32_t verifyDataLen;
};

} // namespace sarvik
