// The client's side of the server's answer to a ClientHello (RFC 5246 §7.4.1.3, RFC 8446 §4.1.3,
// §4.1.4): the ServerHello or HelloRetryRequest as the codec reads it, the refusals a client owes
// it (an unoffered or misfit suite, the downgrade sentinels of RFC 8446 §4.1.3, a
// renegotiation_info that RFC 5746 §3.4 and §3.5 reject).

#include <cstring>

#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsmsg.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlssessioninfo.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// "DOWNGRD" and the last byte: 1 for TLS 1.2, 0 for TLS 1.1 and below.
const uint8_t kDowngradeSentinel[7] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44};

const uint32_t kConnectFailServerHello = 105;
const uint32_t kConnectFailVersion = 107;

// The suite fits the version: TLS 1.3 suites only in TLS 1.3; AEAD suites and those with a
// SHA-256 or SHA-384 MAC only in TLS 1.2.
bool suiteFitsVersion(const TlsCipherSuite &s, int minor) {
    if (minor == kTls13) return s.kxKind == kKxTls13;
    if (s.kxKind == kKxTls13) return false;
    if (minor == kTls12) return true;
    return !s.isAead() && s.macHashId != kHashSha256 && s.macHashId != kHashSha384;
}

} // namespace

bool TlsProtocol::refuseServerHello(int alert, int reason, const char *text, TlsEndpoint &ep, SocketParams &sp,
                                    LogBase &log) {
    log.logError(text);
    sendFatalAlert(sp, alert, ep, log);
    // (The alert's send clears the socket results, so the reason is set after it.)
    sp.m_connectFailReason = reason;
    return false;
}

bool TlsProtocol::checkServerHelloChoices(const TlsHandshakeState &hs, const TlsServerHello &hello, TlsEndpoint &ep,
                                          SocketParams &sp, LogBase &log) {
    // TLS 1.3 only when it was offered, and only through supported_versions (RFC 8446 §4.2.1).
    const bool tls13 = hello.majorVersion == 3 && hello.minorVersion == kTls13;
    if ((tls13 && !(hs.tls13Offered && hello.supportedVersions)) || (hello.supportedVersions && !tls13))
        return refuseServerHello(kAlertIllegalParameter, kConnectFailVersion,
                                 "Server chose a protocol version that was not offered.", ep, sp, log);
    const uint8_t *tail = hello.random.getData() + 24;
    if (std::memcmp(tail, kDowngradeSentinel, 7) == 0 && (tail[7] == 0 || tail[7] == 1) && !tls13) {
        // A server that speaks TLS 1.3 marks a lower version it was pushed to (RFC 8446 §4.1.3).
        if (hs.tls13Offered)
            return refuseServerHello(kAlertIllegalParameter, kConnectFailVersion,
                                     "TLS 1.3 was offered, yet the server signals a downgrade.", ep, sp, log);
        if (tail[7] == 0) log.logInfo("TLS 1.3 server is negotiating TLS 1.1 or below...");
    }
    const uint16_t id = static_cast<uint16_t>(hello.cipherSuite[0] << 8 | hello.cipherSuite[1]);
    const TlsCipherSuite *row = findCipherSuiteById(id);
    if (row == nullptr || !hs.wasSuiteOffered(id)) {
        log.logDataHexBytes("cipherSuiteId", hello.cipherSuite, 2);
        return refuseServerHello(kAlertIllegalParameter, kConnectFailServerHello,
                                 "Server chose a cipher suite that was not offered.", ep, sp, log);
    }
    if (!suiteFitsVersion(*row, hello.minorVersion))
        return refuseServerHello(kAlertIllegalParameter, kConnectFailServerHello,
                                 "Server chose a cipher suite that does not fit the version.", ep, sp, log);
    if (hs.afterHelloRetry && id != hs.helloRetrySuite)
        return refuseServerHello(kAlertIllegalParameter, kConnectFailServerHello,
                                 "The ServerHello's cipher suite differs from the HelloRetryRequest's.", ep, sp, log);
    if (tls13) return checkKeyShareChoice(hs, hello, ep, sp, log);
    // RFC 5746: the first handshake's renegotiation_info is empty; a renegotiation's holds both
    // verify data of the handshake before it.
    bool renegOk;
    if (m_renegotiating) {
        DataBuffer expected;
        renegOk = expected.appendDb(m_savedClientVerify) && expected.appendDb(m_savedServerVerify) &&
                  hello.renegotiationInfo && !hello.renegotiationInfoMalformed &&
                  hello.renegotiatedConnection.equals(expected);
    } else {
        renegOk = !hello.renegotiationInfoMalformed && hello.renegotiatedConnection.isEmpty();
    }
    if (!renegOk)
        return refuseServerHello(kAlertHandshakeFailure, kConnectFailServerHello,
                                 "The server's renegotiation_info is not the one expected.", ep, sp, log);
    return true;
}

bool TlsProtocol::checkKeyShareChoice(const TlsHandshakeState &hs, const TlsServerHello &hello, TlsEndpoint &ep,
                                      SocketParams &sp, LogBase &log) {
    const char *error = nullptr;
    if (hello.isHelloRetryRequest) {
        // A retry must change the hello (RFC 8446 §4.1.4), and a group the hello already has a
        // share of needs none (§4.2.8).
        if (hello.keyShareGroup == 0 && !hello.cookie)
            error = "The HelloRetryRequest would not change the ClientHello.";
        else if (hello.keyShareGroup != 0 && hs.hasKeyShare(hello.keyShareGroup))
            error = "The HelloRetryRequest asks for a key share the ClientHello already carried.";
    } else if (hello.keyShareGroup == 0) {
        error = "The TLS 1.3 ServerHello carries no key share.";
    } else if (hs.afterHelloRetry && hs.helloRetryGroup != 0 && hello.keyShareGroup != hs.helloRetryGroup) {
        error = "The ServerHello's key share group differs from the HelloRetryRequest's.";
    }
    if (error == nullptr) return true;
    log.logDataLong("keyShareGroup", hello.keyShareGroup);
    return refuseServerHello(kAlertIllegalParameter, kConnectFailServerHello, error, ep, sp, log);
}

bool TlsProtocol::processServerHello(TlsHandshakeState &hs, const uint8_t *body, uint32_t len, TlsEndpoint &ep,
                                     SocketParams &sp, LogBase &log) {
    if (body == nullptr || len == 0)
        return refuseServerHello(kAlertIllegalParameter, kConnectFailServerHello, "Zero-length ServerHello", ep, sp,
                                 log);
    TlsServerHello *hello = TlsServerHello::createNewObject();
    if (hello == nullptr) return false;
    if (!ensureSettingsCopy()) {
        hello->decRefCount();
        return false;
    }
    const bool ok = parseServerHello(hs, *hello, body, len, ep, sp, log);
    if (!ok) {
        hello->decRefCount();
        return false;
    }
    if (log.isVerbose()) {
        log.logData("negotiatedTlsVersion", versionName());
        log.logData("negotiatedCipherSuite", m_suite.name);
        log.logDataLong("minAcceptableRsaKeySize", m_settingsCopy->m_minAcceptableRsaSize);
        log.logInfo("Queueing ServerHello message.");
    }
    if (!queueMessage(hello)) return false;
    if (log.isVerbose()) log.logInfo("ServerHello is OK.");
    return true;
}

bool TlsProtocol::parseServerHello(TlsHandshakeState &hs, TlsServerHello &hello, const uint8_t *body, uint32_t len,
                                   TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    TlsServerHelloRules rules;
    rules.tls13Offered = hs.tls13Offered;
    rules.afterHelloRetry = hs.afterHelloRetry;
    TlsMsgError err;
    if (!readServerHello(body, len, rules, hello, err, log))
        return err.text && refuseServerHello(err.alert, kConnectFailServerHello, err.text, ep, sp, log);
    if (!checkServerHelloChoices(hs, hello, ep, sp, log)) return false;
    if (hello.majorVersion != 3)
        return refuseServerHello(kAlertUnexpectedMessage, kConnectFailServerHello,
                                 "Unexpected major version number received from server.", ep, sp, log);
    // (agreeVersion takes what the window takes.)
    if (!checkServerVersion(hello.minorVersion, ep, sp, log) || !agreeVersion(3, hello.minorVersion)) return false;
    // The shared secret once the hello is known to be acceptable.
    if (hello.keyShareGroup != 0 && !hello.isHelloRetryRequest && !computeTls13SharedSecret(hs, hello, log))
        return refuseServerHello(kAlertIllegalParameter, kConnectFailServerHello,
                                 "Failed to compute TLS 1.3 shared secret.", ep, sp, log);
    if (!selectCipherSuite(hello.cipherSuite, log)) return false;
    if (hello.isHelloRetryRequest) {
        hs.helloRetrySuite = m_suite.id;
        hs.helloRetryGroup = hello.keyShareGroup;
    }
    return true;
}

bool TlsProtocol::processEncryptedExtensions(const uint8_t *body, uint32_t len, LogBase &log) {
    return checkEncryptedExtensions(body, len, log);
}

bool TlsProtocol::processNewSessionTicket(const uint8_t *body, uint32_t len, LogBase &log) {
    return checkNewSessionTicket(body, len, log);
}

} // namespace sarvik
