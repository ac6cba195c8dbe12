// The client's hello (RFC 5246 §7.4.1.2, RFC 8446 §4.1.2): the random, the offered session, the
// suite list with the fallback signal of a retry (RFC 7507), and the extensions in their fixed
// order: supported_versions and key_share (RFC 8446 §4.2), signature_algorithms, supported_groups
// and ec_point_formats (RFC 8422), server_name (RFC 6066), extended_master_secret (RFC 7627),
// renegotiation_info (RFC 5746), ALPN (RFC 7301), status_request (RFC 6066), record_size_limit
// (RFC 8449) and padding (RFC 7685) up to a 512-byte message.

#include <ctime>

#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// TLS_FALLBACK_SCSV (RFC 7507): this hello is a retry with a lower version than the first one.
const uint16_t kFallbackScsv = 0x5600;

// The body without extensions and the padding extension make a 512-byte handshake message.
const uint32_t kPaddedBodyTarget = 504;

// File-local table that only logHelloExtension reads, so an entry here changes log text and
// nothing that goes on the wire.
const struct {
    int type;
    const char *name;
} kExtensionNames[] = {
    {0, "server_name"},
    {5, "status_request"},
    {10, "elliptic_curves"},
    {11, "ec_point_formats"},
    {13, "signature_algorithms"},
    {21, "padding"},
    {23, "extended_master_secret"},
    {28, "record_size_limit"},
    {35, "SessionTicket"},
    {43, "supported_versions"},
    {45, "psk_key_exchange_modes"},
    {51, "key_share"},
    {13172, "next_protocol_negotiation"},
    {65281, "renegotiation_info"},
};

// An extension with a fixed body.
bool addFixedExtension(ByteWriter &w, uint16_t type, const uint8_t *body, size_t n) {
    // The two-byte length covers what is added between open and close, here n bytes. A body that
    // needs its own inner list count must therefore already contain it, as the arrays passed by
    // the callers do.
    return w.addU16BE(type) && w.openLengthPrefix(2) && w.addBytes(body, n) && w.closeLengthPrefix();
}

bool addSupportedVersions(ByteWriter &w, bool afterHelloRetry) {
    // The leading byte counts the bytes after it: 8 for four two-byte versions, highest first, and
    // 2 in the array below, which narrows a second hello to TLS 1.3 alone. Adding a version means
    // raising this count by two.
    static const uint8_t all[] = {8, 3, 4, 3, 3, 3, 2, 3, 1};
    static const uint8_t tls13[] = {2, 3, 4};
    return afterHelloRetry ? addFixedExtension(w, 43, tls13, sizeof tls13) : addFixedExtension(w, 43, all, sizeof all);
}

bool addSignatureAlgorithms(ByteWriter &w, bool afterHelloRetry) {
    // Two nested lengths, the extension's and the list's: with 5 schemes written, the inner one is
    // 10 and the outer one 12. Because the writer measures them, schemes can be skipped below
    // without any count to adjust.
    if (!w.addU16BE(13) || !w.openLengthPrefix(2) || !w.openLengthPrefix(2)) return false;
    for (int i = 0; i < kTlsSignatureSchemeCount; ++i) {
        const TlsSignatureScheme &s = kTlsSignatureSchemes[i];
        if (afterHelloRetry && s.firstHelloOnly) continue;
        if (!w.addU16BE(s.id)) return false;
    }
    return w.closeLengthPrefix() && w.closeLengthPrefix();
}

bool addSupportedGroups(ByteWriter &w) {
    // The first two bytes are the list length, 8 for four two-byte groups, and must change with
    // the list. Each group constant fills only the low byte, so an identifier above 255 would not
    // fit this form.
    static const uint8_t groups[] = {0, 8, 0, kGroupX25519, 0, kGroupSecp256r1, 0, kGroupSecp384r1, 0, kGroupSecp521r1};
    return addFixedExtension(w, 10, groups, sizeof groups);
}

// Three lengths nest here. For an 11-byte host the name length is 11, the list length 14 (type
// byte, two length bytes, name) and the extension length 16. The caller skips an empty host.
bool addServerName(ByteWriter &w, const StringBuffer &host) {
    return w.addU16BE(0) && w.openLengthPrefix(2) && w.openLengthPrefix(2) && w.addU8(0) && w.openLengthPrefix(2) &&
           w.addBytes(host.getString(), host.getSize()) && w.closeLengthPrefix() && w.closeLengthPrefix() &&
           w.closeLengthPrefix();
}

// In a first handshake the one-byte inner length stays 0, so the extension body is a single zero
// byte. When renegotiating, the verify data saved from the earlier handshake goes inside it: 12
// bytes give lengths 12 and 13.
bool addRenegotiationInfo(ByteWriter &w, bool renegotiating, const DataBuffer &clientVerifyData) {
    if (!w.addU16BE(0xff01) || !w.openLengthPrefix(2) || !w.openLengthPrefix(1)) return false;
    if (renegotiating && !w.addBytes(clientVerifyData.getData(), clientVerifyData.getSize())) return false;
    return w.closeLengthPrefix() && w.closeLengthPrefix();
}

// Offers exactly one protocol. For "h2" the name length is 2, the list length 3 and the extension
// length 5. The innermost length has one byte, which is why buildMessage rejects names over 255
// bytes before calling this.
bool addAlpn(ByteWriter &w, const StringBuffer &protocol) {
    return w.addU16BE(16) && w.openLengthPrefix(2) && w.openLengthPrefix(2) && w.openLengthPrefix(1) &&
           w.addBytes(protocol.getString(), protocol.getSize()) && w.closeLengthPrefix() && w.closeLengthPrefix() &&
           w.closeLengthPrefix();
}

} // namespace

// A type missing from the table, such as 16, is logged by its number instead.
void logHelloExtension(int type, uint32_t length, LogBase &log) {
    const char *name = nullptr;
    for (const auto &e : kExtensionNames)
        if (e.type == type) name = e.name;
    if (name)
        log.logData("HelloExtension", name);
    else
        log.logDataLong("HelloExtension", type);
    log.logDataUint("HelloExtensionLen", length);
}

// Produces 32 bytes: the current time in seconds as four big-endian bytes, then 28 random ones
// appended directly to the same buffer. The unnamed flag has no effect. On failure out may already
// hold the time bytes, so callers must check the result.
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

// Creates the hello and fills its fields; buildMessage later serializes them. The object is handed
// to the engine before it is filled, so a false result can leave a partial hello in place. Callers
// must stop on false, since sendClientHello checks only for a null hello.
bool TlsProtocol::initClientHello(bool afterHelloRetry, _clsTls &settings, SocketParams &sp, LogBase &log) {
    TlsClientHello *hello = TlsClientHello::createNewObject();
    setClientHello(hello);
    if (hello == nullptr) return false;
    hello->decRefCount(); // the engine keeps the reference setClientHello took
    hello->majorVersion = 3;
    hello->minorVersion = m_helloMinor;
    if (log.isVerbose()) {
        StringBuffer v;
        (void)(v.appendInt(3) && v.appendChar('.') && v.appendInt(m_helloMinor));
        log.logData("clientVersion", v.getString());
    }
    if (!createRandom(false, hello->random, log)) return false;
    if (!offerSessionForReuse(sp, hello->sessionId, log)) return false;
    // TLS requires the null compression method to be listed, and it is the only one offered.
    if (!hello->compressionMethods.appendByte(0)) return false;
    if (!buildCipherSuiteList(afterHelloRetry, settings, hello->cipherSuites, log)) return false;
    if (m_fallbackRetry) {
        if (log.isVerbose()) log.logInfo("Signalling a fallback retry (TLS_FALLBACK_SCSV).");
        // The signal travels as an ordinary two-byte entry, 0x56 then 0x00, after the real suites.
        // It is therefore also counted in the numCipherSuites value that buildMessage logs.
        if (!hello->cipherSuites.appendTwoBytes(kFallbackScsv >> 8, kFallbackScsv & 0xff)) return false;
    }
    return true;
}

// Serializes the hello into out as one complete handshake message. The fixed fields and the
// extensions grow in separate buffers, because the padding step needs both sizes before the
// extension block's length can be written.
bool TlsClientHello::buildMessage(TlsProtocol &engine, bool afterHelloRetry, bool renegotiating,
                                  const DataBuffer &clientVerifyData, const StringBuffer &sniHost, bool eccOffered,
                                  bool tls13Offered, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "TlsClientHello_buildMessage", log.isVerbose());
    const bool verbose = log.isVerbose();
    if (verbose) {
        log.logDataLong("majorVersion", majorVersion);
        log.logDataLong("minorVersion", minorVersion);
        log.logDataDb("clientRandom", random);
        log.logDataUint("szClientRandom", random.getSize());
        log.logDataUint("sessionIdSize", sessionId.getSize());
        log.logDataUint("numCipherSuites", cipherSuites.getSize() / 2);
        log.logDataUint("numCompressionMethods", compressionMethods.getSize());
        log.logDataSb("SNI_hostname", sniHost);
    }
    DataBuffer body;
    ByteWriter b(body);
    // The random is written without a length, so the peer relies on it being exactly 32 bytes, as
    // createRandom makes it. Session id and compression methods get one-byte lengths, the suite
    // list a two-byte one.
    if (!b.addU8(static_cast<uint8_t>(majorVersion)) || !b.addU8(static_cast<uint8_t>(minorVersion)) ||
        !b.addBytes(random.getData(), random.getSize()) || !b.openLengthPrefix(1) ||
        !b.addBytes(sessionId.getData(), sessionId.getSize()) || !b.closeLengthPrefix() || !b.openLengthPrefix(2) ||
        !b.addBytes(cipherSuites.getData(), cipherSuites.getSize()) || !b.closeLengthPrefix() ||
        !b.openLengthPrefix(1) || !b.addBytes(compressionMethods.getData(), compressionMethods.getSize()) ||
        !b.closeLengthPrefix() || !b.finish())
        return false;

    // A second hello takes its key share group from the server's retry request, so it cannot be
    // built without that message.
    const TlsServerHello *retryRequest = engine.serverHello();
    if (afterHelloRetry && retryRequest == nullptr) {
        log.logError("No previous ServerHello when trying to build 2nd TLS 1.3 ClientHello");
        return false;
    }
    StringBuffer alpn;
    // Without a settings copy alpn stays empty, and the ALPN extension is left out further down.
    if (_clsTls *settings = engine.settingsCopy()) {
        if (!alpn.append(settings->m_alpnProtocol.getUtf8())) return false;
    }
    if (alpn.getSize() > 255) {
        // The name's length is one byte on the wire.
        log.logError("The ALPN protocol name is longer than 255 bytes.");
        return false;
    }

    // A second hello omits extended_master_secret, renegotiation_info, ec_point_formats and
    // status_request; the conditions below depend on this flag.
    const bool firstHello = !afterHelloRetry;
    DataBuffer exts;
    ByteWriter w(exts);
    if (tls13Offered && !addSupportedVersions(w, afterHelloRetry)) return false;
    if ((minorVersion == 3 || minorVersion == 4) && !addSignatureAlgorithms(w, afterHelloRetry)) return false;
    if (tls13Offered) {
        // gen_key_shares receives exts itself rather than the writer, so the pending writes are
        // finished first. The position in the buffer decides the extension order, and w carries on
        // after the key shares.
        if (!w.finish()) return false;
        // On a first hello group is 0 and exactly one share is requested: X25519, or P-256 when
        // the uncommon option is set. After a retry the option is ignored and only the server's
        // group counts; if it named P-384, just that flag is true.
        const int group = afterHelloRetry ? retryRequest->keyShareGroup : 0;
        const bool p256First = log.uncommonOptions().contains("Tls13KeyShareSecp256r1");
        const bool x25519 = afterHelloRetry ? group == kGroupX25519 : !p256First;
        const bool p256 = afterHelloRetry ? group == kGroupSecp256r1 : p256First;
        if (!engine.gen_key_shares(x25519, p256, group == kGroupSecp384r1, group == kGroupSecp521r1, exts, log))
            return false;
    }
    if (eccOffered && !addSupportedGroups(w)) return false;
    if (!sniHost.isEmpty() && !addServerName(w, sniHost)) return false;
    if (firstHello) {
        // The extension has no body, so the length passed is 0 and this byte is never sent; it
        // exists because standard C++ has no zero-length arrays.
        static const uint8_t none[1] = {0};
        if (!addFixedExtension(w, 23, none, 0)) return false;
        if (renegotiating && verbose) log.logInfo("Adding a non-empty renegotiation_info extension for renegotiate...");
        if (!addRenegotiationInfo(w, renegotiating, clientVerifyData)) return false;
        static const uint8_t uncompressed[] = {1, 0};
        if (eccOffered && !addFixedExtension(w, 11, uncompressed, sizeof uncompressed)) return false;
    }
    if (!alpn.isEmpty()) {
        if (verbose) log.logDataSb("ALPN_protocol", alpn);
        if (!addAlpn(w, alpn)) return false;
    }
    // status_request goes out only when TLS 1.3 is not offered.
    if (firstHello && !tls13Offered) {
        static const uint8_t ocsp[] = {1, 0, 0, 0, 0};
        if (!addFixedExtension(w, 5, ocsp, sizeof ocsp)) return false;
    }
    static const uint8_t pskDheKe[] = {1, 1};
    if (tls13Offered && !addFixedExtension(w, 45, pskDheKe, sizeof pskDheKe)) return false;
    // 0x4001 is 16385: the usual 16384-byte record limit plus the content type byte that TLS 1.3
    // counts in.
    static const uint8_t limit[] = {0x40, 0x01};
    if (!addFixedExtension(w, 28, limit, sizeof limit)) return false;
    // The 2 stands for the extension block's own length field, not yet written to body. Reading
    // exts here relies on every extension so far being closed.
    const uint32_t m = body.getSize() + exts.getSize() + 2;
    // Padding must come last, since it fills whatever room remains. With m at 300 it adds a 4-byte
    // extension header and 204 zeros, giving a 508-byte body, and the 4-byte handshake header
    // makes 512. At exactly 504 the extension is empty; above that none is added.
    if (m <= kPaddedBodyTarget) {
        if (!w.addU16BE(21) || !w.openLengthPrefix(2)) return false;
        for (uint32_t i = m; i < kPaddedBodyTarget; ++i)
            if (!w.addU8(0)) return false;
        if (!w.closeLengthPrefix()) return false;
    }
    if (!w.finish() || !b.addU16BE(static_cast<uint16_t>(exts.getSize())) ||
        !b.addBytes(exts.getData(), exts.getSize()) || !b.finish())
        return false;

    ByteWriter msg(out);
    // One type byte and a three-byte length precede the body. The record header is not part of
    // this message; sendHandshakeMessages is given the record version separately.
    return msg.addU8(kHsClientHello) && msg.addU24BE(body.getSize()) && msg.addBytes(body.getData(), body.getSize()) &&
           msg.finish();
}

// Builds, records and sends the hello that initClientHello prepared. Only a failed build sends a
// fatal alert; a missing hello or a failed transcript append returns false without sending
// anything.
bool TlsProtocol::sendClientHello(bool afterHelloRetry, bool renegotiating, TlsEndpoint &ep, uint32_t timeoutMs,
                                  SocketParams &sp, LogBase &log) {
    if (m_clientHello == nullptr) {
        log.logError("No client hello to send!");
        return false;
    }
    DataBuffer msg;
    // Fixes what this hello offers before it is built, so the flag passed to buildMessage and the
    // one kept in the engine agree.
    m_tls13Offered = m_tls13Enabled;
    if (!m_clientHello->buildMessage(*this, afterHelloRetry, renegotiating, m_savedClientVerify, m_sniHostname,
                                     m_suiteSwitches.ecdheAllowed, m_tls13Offered, msg, log)) {
        sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
        return false;
    }
    // The transcript gets the same bytes that are sent, handshake header included and record
    // header excluded. Both sides hash these messages, so any change to msg between here and the
    // send would make the Finished check fail.
    if (!m_transcript.appendDb(msg)) return false;
    logSentHandshakeMessage(msg, log);
    // A first handshake's records say 3.1, which every server accepts; a renegotiation keeps the
    // negotiated version.
    const int minor = renegotiating ? m_negotiatedMinor : kTls10;
    return sendHandshakeMessages(msg.getData(), msg.getSize(), 3, minor, ep, timeoutMs, sp, log);
}

} // namespace sarvik
