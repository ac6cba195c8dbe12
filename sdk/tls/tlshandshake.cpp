#include "sdk/tls/tlshandshake.h"

#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/tls/tlshello.h"

namespace sarvik {

namespace {

struct TypeName {
    int type;
    const char *name;
};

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
};

} // namespace

const char *tlsHandshakeTypeName(int type) {
    for (const TypeName &t : kTypeNames)
        if (t.type == type) return t.name;
    return nullptr;
}

TlsHandshakeMessage *TlsHandshakeMessage::createNewObject(int type) {
    TlsHandshakeMessage *m = new (std::nothrow) TlsHandshakeMessage(type);
    if (m) m->incRefCount();
    return m;
}

TlsFinished::TlsFinished() : TlsHandshakeMessage(kHsFinished), verifyData(), verifyDataLen(0) {}

TlsFinished::~TlsFinished() {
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
