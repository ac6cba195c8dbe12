// The hello messages (RFC 5246 §7.4.1, RFC 8446 §4.1) as the engine keeps and queues them: their
// fields are the codecs' structs; the key exchange, the key schedules and the server's suite choice
// read them.
#pragma once

#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlsmsg.h"

namespace sarvik {

class TlsClientHello : public TlsHandshakeMessage, public TlsClientHelloFields {
public:
    TlsClientHello() : TlsHandshakeMessage(kHsClientHello) {}
    // A new hello holding one reference, or null when memory runs out.
    static TlsClientHello *createNewObject();
};

class TlsServerHello : public TlsHandshakeMessage, public TlsServerHelloFields {
public:
    TlsServerHello() : TlsHandshakeMessage(kHsServerHello) {}
    static TlsServerHello *createNewObject();
};

} // namespace sarvik
