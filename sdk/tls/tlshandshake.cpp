/*
 * Translates handshake types and hash bytes by linear search of small constant tables, and creates
 * the handshake message objects. Each factory allocates without throwing and takes the first
 * reference for its caller, who gets null when memory runs out.
 */
#include "sdk/tls/tlshandshake.h"

#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/tls/tlshello.h"

namespace sarvik {

namespace {

struct TypeName {
    int type;
    const char *name;
};

// kHsMessageHash has no row, since it only marks a synthetic transcript entry, so its lookup gives
// null like that of an unknown type. Callers must check before printing the name.
const TypeName kTypeNames[] = {
    {kHsHelloRequest, "HelloRequest"},
    {kHsClientHello, "ClientHello"},
    {kHsServerHello, "ServerHello"},
    {kHsHelloVerifyRequest, "HelloVerifyRequest"},
    {kHsNewSessionTicket, "NewSessionTicket"},
    {kHsEndOfEarlyData, "EndOfEarlyData"},
    {kHsEncryptedExtensions, "EncryptedExtensions"},
    {kHsCertificate, "Certificate"},
    {kHsServerKeyExchange, "ServerKeyExchange"},
    {kHsCertificateRequest, "CertificateRequest"},
    {kHsServerHelloDone, "ServerHelloDone"},
    {kHsCertificateVerify, "CertificateVerify"},
    {kHsClientKeyExchange, "ClientKeyExchange"},
    {kHsFinished, "Finished"},
    {kHsCertificateUrl, "CertificateUrl"},
    {kHsCertificateStatus, "CertificateStatus"},
    {kHsKeyUpdate, "KeyUpdate"},
};

} // namespace

const char *tlsHandshakeTypeName(int type) {
    for (const TypeName &t : kTypeNames)
        if (t.type == type) return t.name;
    return nullptr;
}

namespace {

// One table serves both directions, so a row added here keeps them in step: byte 4 gives
// kHashSha256, and kHashSha256 gives 4 again. Byte 3 has no row and yields 0.
const struct {
    int hashByte;
    int hashId;
} kHashBytes[] = {{1, kHashMd5}, {2, kHashSha1}, {4, kHashSha256}, {5, kHashSha384}, {6, kHashSha512}};

} // namespace

int tlsHashIdOfByte(int hashByte) {
    for (const auto &h : kHashBytes)
        if (h.hashByte == hashByte) return h.hashId;
    return 0;
}

int tlsHashByteOfId(int hashId) {
    for (const auto &h : kHashBytes)
        if (h.hashId == hashId) return h.hashByte;
    return 0;
}

TlsHandshakeMessage *TlsHandshakeMessage::createNewObject(int type) {
    TlsHandshakeMessage *m = new (std::nothrow) TlsHandshakeMessage(type);
    if (m) m->incRefCount();
    return m;
}

// The empty initializer zeroes the whole array, so no byte is indeterminate before the verify data
// is filled in.
TlsFinished::TlsFinished() : TlsHandshakeMessage(kHsFinished), verifyData(), verifyDataLen(0) {}

TlsFinished::~TlsFinished() {
    // A plain memset on an object about to die could be optimized away, hence the dedicated wipe.
    secureWipe(verifyData, sizeof(verifyData));
}

TlsFinished *TlsFinished::createNewObject() {
    TlsFinished *m = new (std::nothrow) TlsFinished();
    if (m) m->incRefCount();
    return m;
}

TlsClientHello *TlsClientHello::createNewObject() {
    TlsClientHello *m = new (std::nothrow) TlsClientHello();
    if (m) m->incRefCount();
    return m;
}

TlsServerHello *TlsServerHello::createNewObject() {
    TlsServerHello *m = new (std::nothrow) TlsServerHello();
    if (m) m->incRefCount();
    return m;
}

} // namespace sarvik
