// Handshake reassembly and the message queue: the input is cut into records (a length byte before
// each), every record goes through the reassembly with its transcript and marks, and the queue is
// emptied by typed and untyped dequeues as the input's last byte chooses. The real parsers of the
// ServerKeyExchange, Finished, CertificateVerify, and the server's ClientHello and ClientKeyExchange
// run (the key exchange of the suite the first byte picks); every other type is queued bare.
#include <cstddef>
#include <cstdint>

#include "sdk/core/log.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;

namespace {

bool bare(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *, uint32_t, LogBase &) {
    return e.queueMessage(TlsHandshakeMessage::createNewObject(kHsCertificate));
}

bool hello(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *, uint32_t, LogBase &) {
    return e.queueMessage(TlsServerHello::createNewObject());
}

bool clientHello(TlsProtocol &e, TlsEndpoint &ep, SocketParams &sp, const uint8_t *body, uint32_t len, LogBase &log) {
    return e.processClientHello(body, len, ep, sp, log);
}

bool clientKeyExchange(TlsProtocol &e, TlsEndpoint &ep, SocketParams &sp, const uint8_t *body, uint32_t len,
                       LogBase &log) {
    return e.processClientKeyExchange(body, len, ep, sp, log);
}

// For the ServerKeyExchange and ClientKeyExchange parsers: bit 1 of the first byte picks ECDHE,
// else bit 2 RSA key transport, else DHE.
const uint8_t *suiteOf(uint8_t first) {
    static const uint8_t ecdhe[2] = {0xc0, 0x2f}, rsa[2] = {0x00, 0x9c}, dhe[2] = {0x00, 0x9e};
    return first & 2 ? ecdhe : (first & 4 ? rsa : dhe);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 100000) return 0;
    TlsProtocol e;
    TlsEndpoint ep;
    SocketParams sp(nullptr);
    LogNull quiet;
    e.m_negotiatedMajor = 3;
    e.m_negotiatedMinor = data[0] & 1 ? kTls12 : (data[0] & 8 ? kSsl30 : kTls11);
    if (!e.selectCipherSuite(suiteOf(data[0]), quiet) || e.beginHandshake(false) == nullptr) return 0;
    e.setHandshakeParser(kHsServerHello, hello);
    e.setHandshakeParser(kHsClientHello, clientHello);
    e.setHandshakeParser(kHsClientKeyExchange, clientKeyExchange);
    for (int t : {kHsNewSessionTicket, kHsEncryptedExtensions, kHsCertificate, kHsCertificateRequest})
        e.setHandshakeParser(t, bare);
    size_t at = 1;
    while (at < size - 1) {
        const size_t n = data[at] < size - 1 - at - 1 ? data[at] : size - 1 - at - 1;
        e.m_record.reset();
        e.m_record.contentType = kTlsHandshake;
        if (!e.m_record.content.append(data + at + 1, n) || !e.processHandshakeRecord(ep, sp, quiet)) break;
        at += 1 + n;
    }
    const uint8_t pick = data[size - 1];
    while (e.hasQueuedMessages()) {
        TlsHandshakeMessage *m = nullptr;
        switch (pick % 6) {
        case 0:
            m = e.dequeueServerKeyExchange(quiet);
            break;
        case 1:
            m = e.dequeueFinished(quiet);
            break;
        case 2:
            m = e.dequeueServerHello(quiet);
            break;
        case 3:
            m = e.dequeueClientHello(quiet);
            break;
        case 4:
            m = e.dequeueClientKeyExchange(quiet);
            break;
        default:
            break;
        }
        if (m == nullptr) m = e.dequeueAny(quiet);
        if (m) m->decRefCount();
    }
    return 0;
}
