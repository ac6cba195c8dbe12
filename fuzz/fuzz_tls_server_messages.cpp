// The readers of what a server sends a client, one message body each, straight through the codecs:
// ServerHello (with or without TLS 1.3 offered, and after a HelloRetryRequest), Certificate (each
// certificate on to the X.509 parser), CertificateRequest, CertificateVerify and
// CertificateStatus, under the version the first byte picks.
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/tls/tlsmsg.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 100000) return 0;
    const uint8_t pick = data[0];
    const uint8_t *body = data + 1;
    const uint32_t len = static_cast<uint32_t>(size - 1);
    const int minor = kTls11 + (pick >> 4) % 3; // TLS 1.1, 1.2 or 1.3
    LogNull log;
    TlsMsgError err;
    switch (pick % 6) {
    case 0:
    case 1: {
        TlsServerHelloRules rules;
        rules.tls13Offered = pick % 6 == 0;
        rules.afterHelloRetry = (pick & 0x40) != 0;
        TlsServerHelloFields hello;
        (void)readServerHello(body, len, rules, hello, err, log);
        break;
    }
    case 2: {
        // Each certificate goes on to the X.509 parser, as a client's reading of the chain does.
        const auto parse = [&log](const uint8_t *der, uint32_t derLen) {
            delete SarvikX509Holder::createFromDer(der, derLen, log);
            return true;
        };
        DataBuffer context;
        (void)readCertificateMsg(body, len, minor == kTls13, context, parse, err, log);
        break;
    }
    case 3: {
        TlsCertificateRequestFields req;
        StringBuffer prefix("tls.certificateRequest");
        (void)readCertificateRequest(body, len, minor == kTls13, minor == kTls12, req, prefix, log);
        break;
    }
    case 4: {
        TlsCertificateVerifyFields cv;
        (void)readCertificateVerify(body, len, minor >= kTls12, cv, err, log);
        break;
    }
    default:
        (void)readCertificateStatus(body, len, log);
        break;
    }
    return 0;
}
