// The readers of what a client sends a server, one message body each, straight through the codecs:
// ClientHello, ClientKeyExchange (of the kind and version the first byte picks), CertificateVerify
// and Finished.
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/tls/tlsmsg.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 100000) return 0;
    const uint8_t pick = data[0];
    const uint8_t *body = data + 1;
    const uint32_t len = static_cast<uint32_t>(size - 1);
    const int kind = kCkeRsa + (pick >> 2) % 3;
    const int minor = (pick >> 4) % 4; // SSL 3.0 to TLS 1.2
    LogNull log;
    TlsMsgError err;
    switch (pick % 4) {
    case 0: {
        TlsClientHelloFields hello;
        (void)readClientHello(body, len, hello, err, log);
        break;
    }
    case 1: {
        DataBuffer exchange;
        (void)readClientKeyExchange(body, len, minor, kind, exchange, log);
        break;
    }
    case 2: {
        TlsCertificateVerifyFields cv;
        (void)readCertificateVerify(body, len, minor == kTls12, cv, err, log);
        break;
    }
    default: {
        uint8_t verify[kTlsMaxVerifyData];
        uint32_t verifyLen = 0;
        (void)readFinished(body, len, verify, verifyLen, log);
        break;
    }
    }
    return 0;
}
