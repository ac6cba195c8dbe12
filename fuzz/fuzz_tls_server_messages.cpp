// The parsers of what a server sends a client, one message body each: ServerHello (with and
// without TLS 1.3 offered), Certificate, CertificateRequest, CertificateVerify and
// CertificateStatus, under the version the first byte picks; whatever is queued is taken off.
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 100000) return 0;
    const uint8_t pick = data[0];
    const uint8_t *body = data + 1;
    const uint32_t len = static_cast<uint32_t>(size - 1);
    TlsProtocol e;
    TlsEndpoint ep;
    SocketParams sp(nullptr);
    LogNull log;
    e.m_negotiatedMajor = 3;
    e.m_negotiatedMinor = kTls11 + (pick >> 4) % 3; // TLS 1.1, 1.2 or 1.3
    switch (pick % 6) {
    case 0:
    case 1: {
        // The hello answers a ClientHello of ours, with or without TLS 1.3 offered.
        _clsTls settings;
        settings.m_tlsProtocol = pick % 6 == 0 ? 0 : 33;
        e.setProtocolVersionRange(settings.m_tlsProtocol, StringBuffer("tls"), log);
        LogNull quiet;
        // (The send fails, there being no socket; what was offered is known by then.)
        if (!e.initClientHello(false, settings, sp, quiet)) return 0;
        (void)e.sendClientHello(false, false, ep, 10, sp, quiet);
        (void)e.processServerHello(body, len, ep, sp, log);
        break;
    }
    case 2:
        (void)e.processTlsCertificates(body, len, log);
        break;
    case 3:
        (void)e.processCertificateRequest(body, len, log);
        break;
    case 4:
        (void)e.processCertificateVerify(body, len, log);
        break;
    default:
        (void)e.processCertificateStatus(body, len, log);
        break;
    }
    while (TlsHandshakeMessage *m = e.dequeueAny(log))
        m->decRefCount();
    return 0;
}
