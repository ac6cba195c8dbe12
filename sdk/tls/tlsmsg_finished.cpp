// The messages that close a flight: Finished (RFC 5246 §7.4.9, RFC 8446 §4.4.4), whose body is the
// verify data, and the empty ServerHelloDone (RFC 5246 §7.4.5).

#include <cstring>

#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlsmsg.h"

namespace sarvik {

bool readFinished(const uint8_t *body, uint32_t len, uint8_t verifyData[kTlsMaxVerifyData], uint32_t &verifyLen,
                  LogBase &log) {
    if (len == 0) {
        log.logError("Zero-length Finished message");
        return false;
    }
    if (len > kTlsMaxVerifyData) {
        log.logError("Finished message data is too long");
        log.logDataUint("msgLen", len);
        return false;
    }
    std::memcpy(verifyData, body, len);
    verifyLen = len;
    return true;
}

bool writeFinished(const uint8_t *verifyData, uint32_t verifyLen, DataBuffer &out) {
    ByteWriter w(out);
    return w.addU8(kHsFinished) && w.openLengthPrefix(3) && w.addBytes(verifyData, verifyLen) &&
           w.closeLengthPrefix() && w.finish();
}

bool writeServerHelloDone(DataBuffer &out) {
    ByteWriter w(out);
    return w.addU8(kHsServerHelloDone) && w.addU24BE(0) && w.finish();
}

} // namespace sarvik
