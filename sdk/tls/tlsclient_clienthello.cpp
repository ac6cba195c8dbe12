// The client's hello (RFC 5246 §7.4.1.2, RFC 8446 §4.1.2) from the handshake's state: the random,
// the offered session, the suite list with the fallback signal of a retry (RFC 7507), and what its
// extensions carry (server name, ALPN, renegotiation verify data, the TLS 1.3 key shares of RFC
// 8446 §4.2.8); the message itself is the codec's.

#include <ctime>

#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsmsg.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// TLS_FALLBACK_SCSV (RFC 7507): this hello is a retry with a lower version than the first one.
const uint16_t kFallbackScsv = 0x5600;

} // namespace

// Four bytes of the current time and 28 random ones make up the 32 bytes of a hello random. out is
// cleared first, so that a buffer used before does not add to the length.
bool TlsProtocol::createRandom(bool, DataBuffer &out, LogBase &log) {
    out.clear();
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    ByteWriter w(out);
    if (!w.addU32BE(now) || !genRandomBytesDb(28, out)) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    return true;
}

// The new hello goes to hs before its fields are set, so a failure further down leaves a
// half-filled one there, and the caller must not go on to send it.
bool TlsProtocol::initClientHello(TlsHandshakeState &hs, bool afterHelloRetry, _clsTls &settings, SocketParams &sp,
                                  LogBase &log) {
    TlsClientHello *hello = TlsClientHello::createNewObject();
    TlsHandshakeState::takeInto(hs.clientHello, hello);
    if (hello == nullptr) return false;
    hello->majorVersion = 3;
    hello->minorVersion = m_window.helloMinor;
    if (log.isVerbose()) {
        StringBuffer v;
        (void)(v.appendInt(3) && v.appendChar('.') && v.appendInt(m_window.helloMinor));
        log.logData("clientVersion", v.getString());
    }
    if (!createRandom(false, hello->random, log)) return false;
    if (!offerSessionForReuse(sp, hello->sessionId, log)) return false;
    // The list holds the single method 0, null compression, which a TLS client has to offer.
    if (!hello->compressionMethods.appendByte(0)) return false;
    if (!buildCipherSuiteList(hs, afterHelloRetry, settings, hello->cipherSuites, log)) return false;
    // The signal goes after the real suites, as the bytes 0x56 and 0x00. A server that supports a
    // higher version than this hello offers refuses the connection on seeing it, so a needless
    // fallback does not go unnoticed.
    if (m_fallbackRetry) {
        if (log.isVerbose()) log.logInfo("Signalling a fallback retry (TLS_FALLBACK_SCSV).");
        if (!hello->cipherSuites.appendTwoBytes(kFallbackScsv >> 8, kFallbackScsv & 0xff)) return false;
    }
    return true;
}

bool TlsProtocol::buildClientHelloMessage(TlsHandshakeState &hs, bool afterHelloRetry, bool renegotiating,
                                          DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "TlsClientHello_buildMessage", log.isVerbose());
    const TlsClientHello &hello = *hs.clientHello;
    if (log.isVerbose()) {
        log.logDataLong("majorVersion", hello.majorVersion);
        log.logDataLong("minorVersion", hello.minorVersion);
        log.logDataDb("clientRandom", hello.random);
        log.logDataUint("szClientRandom", hello.random.getSize());
        log.logDataUint("sessionIdSize", hello.sessionId.getSize());
        log.logDataUint("numCipherSuites", hello.cipherSuites.getSize() / 2);
        log.logDataUint("numCompressionMethods", hello.compressionMethods.getSize());
        log.logDataSb("SNI_hostname", m_sniHostname);
    }
    // After a HelloRetryRequest, hs.serverHello still holds that request, and its group decides
    // the key share below. The driver therefore clears it after the second hello has gone out, not
    // before.
    const TlsServerHello *retryRequest = hs.serverHello;
    if (afterHelloRetry && retryRequest == nullptr) {
        log.logError("No previous ServerHello when trying to build 2nd TLS 1.3 ClientHello");
        return false;
    }
    StringBuffer alpn;
    if (m_settingsCopy && !alpn.append(m_settingsCopy->m_alpnProtocol.getUtf8())) return false;
    if (alpn.getSize() > 255) {
        // The name's length is one byte on the wire.
        log.logError("The ALPN protocol name is longer than 255 bytes.");
        return false;
    }
    DataBuffer keyShare;
    if (hs.tls13Offered) {
        // At most one group gets a key share. A first hello uses X25519, or P-256 with the option
        // set; group is then 0, so the two larger curves stay off. If a retry names secp384r1, the
        // third flag alone is true and the share is made for that curve.
        const int group = afterHelloRetry ? retryRequest->keyShareGroup : 0;
        const bool p256First = log.uncommonOptions().contains("Tls13KeyShareSecp256r1");
        const bool x25519 = afterHelloRetry ? group == kGroupX25519 : !p256First;
        const bool p256 = afterHelloRetry ? group == kGroupSecp256r1 : p256First;
        if (!gen_key_shares(hs, x25519, p256, group == kGroupSecp384r1, group == kGroupSecp521r1, keyShare, log))
            return false;
    }
    // offer holds pointers to locals of this method and to members, so it must not outlive the
    // call.
    TlsClientHelloOffer offer;
    offer.afterHelloRetry = afterHelloRetry;
    offer.renegotiating = renegotiating;
    offer.clientVerifyData = &m_savedClientVerify;
    offer.sniHost = &m_sniHostname;
    offer.alpn = &alpn;
    offer.eccOffered = m_suiteSwitches.ecdheAllowed;
    offer.tls13Offered = hs.tls13Offered;
    offer.keyShare = &keyShare;
    return writeClientHello(hello, offer, out, log);
}

bool TlsProtocol::sendClientHello(TlsHandshakeState &hs, bool afterHelloRetry, bool renegotiating, TlsEndpoint &ep,
                                  uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (hs.clientHello == nullptr) {
        log.logError("No client hello to send!");
        return false;
    }
    DataBuffer msg;
    // Set before building, because buildClientHelloMessage makes key shares by it; readServerHello
    // later uses the same flag to decide whether to act on a HelloRetryRequest.
    hs.tls13Offered = m_tls13Enabled;
    if (!buildClientHelloMessage(hs, afterHelloRetry, renegotiating, msg, log)) {
        sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
        return false;
    }
    // The transcript takes the same bytes that are sent, since the Finished messages of both sides
    // are computed over them.
    if (!hs.transcript.appendDb(msg)) return false;
    logSentHandshakeMessage(msg, log);
    // A first handshake's records say 3.1, which every server accepts; a renegotiation keeps the
    // negotiated version.
    const int minor = renegotiating ? m_negotiatedMinor : kTls10;
    return sendHandshakeMessages(msg.getData(), msg.getSize(), 3, minor, ep, timeoutMs, sp, log);
}

} // namespace sarvik
