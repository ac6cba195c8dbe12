// Handshake reassembly and the message queue: the input is cut into records (a length byte before
// each), every record goes through the reassembly with its transcript and marks, and the queue is
// emptied by typed and untyped dequeues as the input's last byte chooses.
//
// Bit 4 of the first byte picks the connection's state. Clear: a handshake in progress, where the
// real parsers of the ServerKeyExchange, Finished, CertificateVerify, and the server's ClientHello
// and ClientKeyExchange run (the key exchange of the suite the first byte picks) and every other
// type is queued bare. Set: a connection whose handshake is done (TLS 1.3 when bit 5 is set, else
// TLS 1.2; a server when bit 6 is set, else a client), with the real parsers of its side, where
// only what may follow a handshake is taken (a HelloRequest, a client's hello opening a
// renegotiation, a TLS 1.3 ticket or KeyUpdate) and all else ends the connection.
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

bool handshakeInProgress(TlsProtocol &e, uint8_t first, LogBase &log) {
    if (!e.agreeVersion(3, first & 1 ? kTls12 : (first & 8 ? kSsl30 : kTls11)) ||
        !e.selectCipherSuite(suiteOf(first), log) || e.beginHandshake(false) == nullptr)
        return false;
    e.setHandshakeParser(kHsServerHello, hello);
    e.setHandshakeParser(kHsClientHello, clientHello);
    e.setHandshakeParser(kHsClientKeyExchange, clientKeyExchange);
    for (int t : {kHsNewSessionTicket, kHsEncryptedExtensions, kHsCertificate, kHsCertificateRequest})
        e.setHandshakeParser(t, bare);
    return true;
}

// The state a driver leaves when its handshake completes; under TLS 1.3 with fixed application
// traffic keys and secrets, which a KeyUpdate derives from.
bool handshakeDone(TlsProtocol &e, uint8_t first, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    const bool tls13 = (first & 0x20) != 0, server = !tls13 && (first & 0x40) != 0;
    static const uint8_t aes128gcm[2] = {0x13, 0x01}, ecdhe[2] = {0xc0, 0x2f};
    if (!e.agreeVersion(3, tls13 ? kTls13 : kTls12) || !e.selectCipherSuite(tls13 ? aes128gcm : ecdhe, log))
        return false;
    // The server's parser of a client's hello (the engine installs the server's table when it serves).
    if (server) e.setHandshakeParser(kHsClientHello, clientHello);
    e.handshakeStarting(server, sp);
    TlsHandshakeState *hs = e.beginHandshake(false);
    if (hs == nullptr) return false;
    const uint8_t secret[32] = {1}, key[16] = {2}, iv[12] = {3};
    for (DataBuffer *b : {&hs->clientTrafficSecret, &hs->serverTrafficSecret})
        (void)b->append(secret, sizeof secret);
    for (DataBuffer *b : {&hs->clientKey, &hs->serverKey})
        (void)b->append(key, sizeof key);
    for (DataBuffer *b : {&hs->clientIv, &hs->serverIv})
        (void)b->append(iv, sizeof iv);
    const bool done = e.handshakeDone(*hs, ep, sp, log);
    e.endHandshake();
    return done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 100000) return 0;
    TlsProtocol e;
    TlsEndpoint ep;
    SocketParams sp(nullptr);
    LogNull quiet;
    const bool ready =
        data[0] & 0x10 ? handshakeDone(e, data[0], ep, sp, quiet) : handshakeInProgress(e, data[0], quiet);
    if (!ready) return 0;
    size_t at = 1;
    TlsIncomingSummary summary;
    while (at < size - 1) {
        const size_t n = data[at] < size - 1 - at - 1 ? data[at] : size - 1 - at - 1;
        if (!e.processPlainRecord(kTlsHandshake, data + at + 1, static_cast<uint32_t>(n), ep, sp, summary, quiet))
            break;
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
