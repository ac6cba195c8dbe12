// ClientKeyExchange (RFC 5246 §7.4.7; RFC 6101 §5.6.7 for SSL 3.0's bare RSA secret; RFC 8422
// §5.7 for the ECDH point): the exchange bytes behind the length the version and kind call for.

#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlsmsg.h"

namespace sarvik {

bool writeClientKeyExchange(int minor, int kind, const DataBuffer &exchange, DataBuffer &out) {
    ByteWriter w(out);
    if (!w.addU8(kHsClientKeyExchange) || !w.openLengthPrefix(3)) return false;
    // SSL 3.0 sends the encrypted pre-master secret without a length (RFC 6101 §5.6.7.1).
    const unsigned width = (minor == 0 && kind == kCkeRsa) ? 0 : (kind == kCkeEcdhe ? 1 : 2);
    if (width && !w.openLengthPrefix(width)) return false;
    if (!w.addBytes(exchange.getData(), exchange.getSize())) return false;
    if (width && !w.closeLengthPrefix()) return false;
    return w.closeLengthPrefix() && w.finish();
}

bool readClientKeyExchange(const uint8_t *body, uint32_t len, int minor, int kind, DataBuffer &exchange, LogBase &log) {
    ByteReader r(body, len);
    ByteReader value = r;
    bool ok = true;
    if (!(minor == 0 && kind == kCkeRsa)) {
        ok = kind == kCkeEcdhe ? r.getU8LengthPrefixed(value) : r.getU16LengthPrefixed(value);
        ok = ok && r.empty();
    }
    if (!ok || value.empty()) {
        log.logError("Invalid ClientKeyExchange message.");
        return false;
    }
    exchange.clear();
    return exchange.append(value.data(), value.remaining());
}

} // namespace sarvik
