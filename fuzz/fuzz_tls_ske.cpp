// The ServerKeyExchange parser and the client's refusals: the first byte picks DHE or ECDHE and
// the version (TLS 1.0 to 1.2), the rest is the message body.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    TlsProtocol e;
    TlsEndpoint ep;
    SocketParams sp(nullptr);
    LogNull quiet;
    if (!e.agreeVersion(3, 1 + data[0] % 3)) return 0;
    const uint8_t suite[2] = {0xc0, static_cast<uint8_t>(data[0] & 0x10 ? 0x2f : 0x30)};
    const uint8_t dheSuite[2] = {0x00, 0x9e};
    if (!e.selectCipherSuite(data[0] & 0x20 ? dheSuite : suite, quiet)) return 0;
    TlsHandshakeState hs;
    TlsServerHello *hello = TlsServerHello::createNewObject();
    if (!hello) return 0;
    TlsHandshakeState::takeInto(hs.serverHello, hello);
    if (!hello->random.appendByteN(1, 32)) return 0;
    if (e.processServerKeyExchange(hs, ep, sp, data + 1, static_cast<uint32_t>(size - 1), quiet)) {
        TlsServerKeyExchange *ske = e.dequeueServerKeyExchange(quiet);
        if (ske) ske->decRefCount();
    }
    return 0;
}
