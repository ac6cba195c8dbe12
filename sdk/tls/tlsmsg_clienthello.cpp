// ClientHello (RFC 5246 §7.4.1.2, RFC 8446 §4.1.2). Written with the extensions in their fixed
// order: supported_versions and key_share (RFC 8446 §4.2), signature_algorithms, supported_groups
// and ec_point_formats (RFC 8422), server_name (RFC 6066), extended_master_secret (RFC 7627),
// renegotiation_info (RFC 5746), ALPN (RFC 7301), status_request (RFC 6066), record_size_limit
// (RFC 8449) and padding (RFC 7685) up to a 512-byte message. Read as a server up to TLS 1.2 does:
// the renegotiation signals (RFC 5746 §3.3), status_request, signature_algorithms and the curves of
// supported_groups; the TLS 1.3 extensions are skipped.

#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlskeyexchange.h"
#include "sdk/tls/tlsmsg.h"
#include "sdk/tls/tlsrecord.h"

namespace sarvik {

namespace {

// The body without extensions and the padding extension make a 512-byte handshake message.
const uint32_t kPaddedBodyTarget = 504;

// TLS_EMPTY_RENEGOTIATION_INFO_SCSV (RFC 5746 §3.3) and TLS_FALLBACK_SCSV (RFC 7507 §2).
const uint16_t kRenegotiationScsv = 0x00ff;
const uint16_t kFallbackScsv = 0x5600;

// Serves only the log: logHelloExtension prints the number for a type not listed here, so a gap in
// the table has no effect on the handshake.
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
    // A size of 0 gives an extension with only its type and a zero length, which is how
    // extended_master_secret is sent.
    return w.addU16BE(type) && w.openLengthPrefix(2) && w.addBytes(body, n) && w.closeLengthPrefix();
}

bool addSupportedVersions(ByteWriter &w, bool afterHelloRetry) {
    // The leading 8 is the byte length of four versions, listed from TLS 1.3 (3, 4) down to TLS
    // 1.0 (3, 1). After a HelloRetryRequest only TLS 1.3 can still be chosen, so the short list is
    // sent.
    static const uint8_t all[] = {8, 3, 4, 3, 3, 3, 2, 3, 1};
    static const uint8_t tls13[] = {2, 3, 4};
    return afterHelloRetry ? addFixedExtension(w, 43, tls13, sizeof tls13) : addFixedExtension(w, 43, all, sizeof all);
}

bool addSignatureAlgorithms(ByteWriter &w, bool afterHelloRetry) {
    // The first prefix is the extension's length, the second that of the scheme list inside it.
    if (!w.addU16BE(13) || !w.openLengthPrefix(2) || !w.openLengthPrefix(2)) return false;
    for (int i = 0; i < kTlsSignatureSchemeCount; ++i) {
        const TlsSignatureScheme &s = kTlsSignatureSchemes[i];
        // Schemes marked firstHelloOnly are left out of the second hello.
        if (afterHelloRetry && s.firstHelloOnly) continue;
        if (!w.addU16BE(s.id)) return false;
    }
    return w.closeLengthPrefix() && w.closeLengthPrefix();
}

bool addSupportedGroups(ByteWriter &w) {
    // The leading 0, 8 is the list length, four groups of two bytes. Each group constant fills
    // only the low byte, after a zero high byte.
    static const uint8_t groups[] = {0, 8, 0, kGroupX25519, 0, kGroupSecp256r1, 0, kGroupSecp384r1, 0, kGroupSecp521r1};
    return addFixedExtension(w, 10, groups, sizeof groups);
}

// Nests three lengths: extension, name list and host name, with name type 0 for a DNS host. A host
// of 11 characters gives 16, 14 and 11.
bool addServerName(ByteWriter &w, const StringBuffer &host) {
    return w.addU16BE(0) && w.openLengthPrefix(2) && w.openLengthPrefix(2) && w.addU8(0) && w.openLengthPrefix(2) &&
           w.addBytes(host.getString(), host.getSize()) && w.closeLengthPrefix() && w.closeLengthPrefix() &&
           w.closeLengthPrefix();
}

// On a first handshake the body is a single zero byte, meaning empty verify data. When
// renegotiating, the client's earlier verify data goes in its place, so 12 bytes give a body of
// 13.
bool addRenegotiationInfo(ByteWriter &w, bool renegotiating, const DataBuffer *clientVerifyData) {
    if (!w.addU16BE(0xff01) || !w.openLengthPrefix(2) || !w.openLengthPrefix(1)) return false;
    if (renegotiating && clientVerifyData && !w.addBytes(clientVerifyData->getData(), clientVerifyData->getSize()))
        return false;
    return w.closeLengthPrefix() && w.closeLengthPrefix();
}

// Offers exactly one protocol, and the text is not split. For "h2" the extension length is 5, the
// list length 3 and the name length 2.
bool addAlpn(ByteWriter &w, const StringBuffer &protocol) {
    return w.addU16BE(16) && w.openLengthPrefix(2) && w.openLengthPrefix(2) && w.openLengthPrefix(1) &&
           w.addBytes(protocol.getString(), protocol.getSize()) && w.closeLengthPrefix() && w.closeLengthPrefix() &&
           w.closeLengthPrefix();
}

// The target of 504 leaves 4 bytes for the handshake header and 4 for the padding extension's own
// header. A size of 400 gets 104 zeros: 4 + 400 + 4 + 104 = 512. At exactly 504 the extension is
// added empty, and above that nothing is added.
bool addPadding(ByteWriter &w, uint32_t bodyAndExtensions) {
    if (bodyAndExtensions > kPaddedBodyTarget) return true;
    if (!w.addU16BE(21) || !w.openLengthPrefix(2)) return false;
    for (uint32_t i = bodyAndExtensions; i < kPaddedBodyTarget; ++i)
        if (!w.addU8(0)) return false;
    return w.closeLengthPrefix();
}

// Writes everything up to the extension block. The random has no length on the wire and its size
// is not checked here, so the caller must supply the 32 bytes that a reader expects.
bool writeHelloBody(const TlsClientHelloFields &hello, ByteWriter &b) {
    return b.addU8(static_cast<uint8_t>(hello.majorVersion)) && b.addU8(static_cast<uint8_t>(hello.minorVersion)) &&
           b.addBytes(hello.random.getData(), hello.random.getSize()) && b.openLengthPrefix(1) &&
           b.addBytes(hello.sessionId.getData(), hello.sessionId.getSize()) && b.closeLengthPrefix() &&
           b.openLengthPrefix(2) && b.addBytes(hello.cipherSuites.getData(), hello.cipherSuites.getSize()) &&
           b.closeLengthPrefix() && b.openLengthPrefix(1) &&
           b.addBytes(hello.compressionMethods.getData(), hello.compressionMethods.getSize()) &&
           b.closeLengthPrefix() && b.finish();
}

// Only turns curve flags on, and skips groups it does not know. A list with a bad length is
// ignored without failing the hello.
void readSupportedCurves(ByteReader data, TlsClientHelloFields &hello) {
    ByteReader list;
    if (!data.getU16LengthPrefixed(list)) return;
    uint16_t group = 0;
    while (list.getU16BE(group)) {
        if (group == kGroupSecp256r1) hello.curveSecp256r1 = true;
        if (group == kGroupSecp384r1) hello.curveSecp384r1 = true;
        if (group == kGroupSecp521r1) hello.curveSecp521r1 = true;
        if (group == 22) hello.curveSecp256k1 = true;
    }
}

bool readClientHelloExtensions(ByteReader &r, TlsClientHelloFields &hello, TlsMsgError &err, LogBase &log) {
    // Extensions are optional: a body that ends here, or has room only for a length field, is
    // accepted without any.
    if (r.remaining() <= 2) return true;
    static const TlsHelloExtensionTexts kTexts = {"clientHelloExtensionsLen",
                                                  false,
                                                  "ClientHello extensions length too long.",
                                                  "ClientHello extensions length too short.",
                                                  "Specific ClientHello extension length too long.",
                                                  nullptr};
    return readHelloExtensions(r, kTexts, err, log, [&](uint16_t type, ByteReader data) {
        switch (type) {
        case 5:
            // Only the presence of status_request is recorded, as with signature_algorithms below;
            // their contents are not examined.
            hello.statusRequest = true;
            break;
        case 0xff01:
            hello.renegotiationInfo = true;
            // An empty body is allowed here. Malformed data does not stop the parse but sets
            // renegotiationInfoMalformed, which the caller has to check.
            return readRenegotiationInfo(data, true, hello.renegotiatedConnection, hello.renegotiationInfoMalformed,
                                         log);
        case 13:
            hello.signatureAlgorithms = true;
            break;
        case 10:
            readSupportedCurves(data, hello);
            break;
        default:
            break;
        }
        return true;
    });
}

} // namespace

// A true result does not mean the data was well formed; malformed must be checked too. A lone 00
// is valid and adds nothing, 0c with 12 bytes adds those 12, and 0c with 11 bytes sets malformed.
// False means only that storing the bytes failed.
bool readRenegotiationInfo(ByteReader data, bool emptyAllowed, DataBuffer &out, bool &malformed, LogBase &log) {
    if (data.empty() && emptyAllowed) return true;
    ByteReader body;
    if (data.getU8LengthPrefixed(body) && data.empty())
        return out.append(body.data(), static_cast<uint32_t>(body.remaining()));
    malformed = true;
    log.logError("Error in renegotiate extension data.");
    return true;
}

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

// Builds the body and the extensions in separate buffers, because the padding depends on the size
// of both, then joins them behind the handshake header. Any failed step returns false before out
// is written.
bool writeClientHello(const TlsClientHelloFields &hello, const TlsClientHelloOffer &offer, DataBuffer &out,
                      LogBase &log) {
    const bool verbose = log.isVerbose();
    DataBuffer body;
    ByteWriter b(body);
    if (!writeHelloBody(hello, b)) return false;

    // The second hello leaves out extended_master_secret, renegotiation_info, ec_point_formats and
    // status_request.
    const bool firstHello = !offer.afterHelloRetry;
    DataBuffer exts;
    ByteWriter w(exts);
    if (offer.tls13Offered && !addSupportedVersions(w, offer.afterHelloRetry)) return false;
    // Signature algorithms are negotiated only from TLS 1.2 on, which is minor version 3.
    if ((hello.minorVersion == 3 || hello.minorVersion == 4) && !addSignatureAlgorithms(w, offer.afterHelloRetry))
        return false;
    // The key share is copied as it is, so the caller must supply the complete extension with its
    // type and length.
    if (offer.tls13Offered && offer.keyShare && !w.addBytes(offer.keyShare->getData(), offer.keyShare->getSize()))
        return false;
    if (offer.eccOffered && !addSupportedGroups(w)) return false;
    if (offer.sniHost && !offer.sniHost->isEmpty() && !addServerName(w, *offer.sniHost)) return false;
    if (firstHello) {
        // C++ has no zero-length arrays, so a one-byte array stands behind the pointer while the
        // size passed is 0.
        static const uint8_t none[1] = {0};
        if (!addFixedExtension(w, 23, none, 0)) return false;
        if (offer.renegotiating && verbose)
            log.logInfo("Adding a non-empty renegotiation_info extension for renegotiate...");
        if (!addRenegotiationInfo(w, offer.renegotiating, offer.clientVerifyData)) return false;
        // A list of one point format, 0 for uncompressed.
        static const uint8_t uncompressed[] = {1, 0};
        if (offer.eccOffered && !addFixedExtension(w, 11, uncompressed, sizeof uncompressed)) return false;
    }
    if (offer.alpn && !offer.alpn->isEmpty()) {
        if (verbose) log.logDataSb("ALPN_protocol", *offer.alpn);
        if (!addAlpn(w, *offer.alpn)) return false;
    }
    if (firstHello && !offer.tls13Offered) {
        // Status type 1 for OCSP, then two zero lengths: no responder IDs and no request
        // extensions.
        static const uint8_t ocsp[] = {1, 0, 0, 0, 0};
        if (!addFixedExtension(w, 5, ocsp, sizeof ocsp)) return false;
    }
    // One mode, psk_dhe_ke, which combines a pre-shared key with a fresh key exchange.
    static const uint8_t pskDheKe[] = {1, 1};
    if (offer.tls13Offered && !addFixedExtension(w, 45, pskDheKe, sizeof pskDheKe)) return false;
    // 0x4001 is 16385: the 16384 bytes of a full record plus the content type byte that TLS 1.3
    // counts in this limit.
    static const uint8_t limit[] = {0x40, 0x01};
    // Padding must come last, as it counts everything before it. The || guarantees that
    // record_size_limit is written before the sizes are read, and the 2 stands for the length
    // field of the extension block.
    if (!addFixedExtension(w, 28, limit, sizeof limit) || !addPadding(w, body.getSize() + exts.getSize() + 2))
        return false;
    if (!w.finish() || !b.addU16BE(static_cast<uint16_t>(exts.getSize())) ||
        !b.addBytes(exts.getData(), exts.getSize()) || !b.finish())
        return false;

    ByteWriter msg(out);
    return msg.addU8(kHsClientHello) && msg.addU24BE(body.getSize()) && msg.addBytes(body.getData(), body.getSize()) &&
           msg.finish();
}

// Fills hello by appending and by setting flags, without clearing it first, so it needs a fresh
// object. A refusal midway leaves the fields read so far in place.
bool readClientHello(const uint8_t *body, uint32_t len, TlsClientHelloFields &hello, TlsMsgError &err, LogBase &log) {
    if (body == nullptr || len == 0) return tlsMsgRefuse(err, "Zero-length ClientHello", kAlertIllegalParameter);
    const bool verbose = log.isVerbose();
    ByteReader r(body, len);
    uint8_t major = 0, minor = 0;
    if (!r.getU8(major) || !r.getU8(minor))
        return tlsMsgRefuse(err, "ClientHello too short (1).", kAlertIllegalParameter);
    hello.majorVersion = major;
    hello.minorVersion = minor;
    if (verbose) {
        log.logDataLong("MajorVersion", major);
        log.logDataLong("MinorVersion", minor);
    }
    if (!r.appendBytes(32, hello.random))
        return tlsMsgRefuse(err, "ClientHello too short (1).", kAlertIllegalParameter);
    // Gives a hello that ends right after the random its own error text, and ensures that the
    // session ID length below can be read.
    if (r.empty()) return tlsMsgRefuse(err, "ClientHello too short (2).", kAlertIllegalParameter);
    uint8_t idLen = 0;
    if (!r.getU8(idLen)) return false;
    if (verbose) log.logDataLong("SessionIdLen", idLen);
    if (!r.appendBytes(idLen, hello.sessionId))
        return tlsMsgRefuse(err, "ClientHello too short (3).", kAlertIllegalParameter);
    if (r.remaining() < 2) return tlsMsgRefuse(err, "ClientHello too short (4).", kAlertIllegalParameter);
    ByteReader suites;
    if (!r.getU16LengthPrefixed(suites)) return tlsMsgRefuse(err, "ClientHello too short (5).", kAlertIllegalParameter);
    // The raw list is stored before the scan, because the loop uses up the reader.
    if (!hello.cipherSuites.append(suites.data(), static_cast<uint32_t>(suites.remaining()))) return false;
    uint16_t suite = 0;
    while (suites.getU16BE(suite)) {
        if (suite == kFallbackScsv) hello.fallbackScsv = true;
        // Both signalling values are only noted as flags; they also stay in hello.cipherSuites, so
        // code choosing a suite must not take them for real ones.
        if (suite != kRenegotiationScsv) continue;
        hello.renegotiationScsv = true;
        log.logInfo("Client sent TLS_EMPTY_RENEGOTIATION_INFO_SCSV");
    }
    uint8_t numMethods = 0;
    if (!r.getU8(numMethods)) return tlsMsgRefuse(err, "ClientHello too short (6).", kAlertIllegalParameter);
    if (verbose) log.logDataLong("numCompressionMethods", numMethods);
    // The methods are stored without a check that the null method is among them.
    if (!r.appendBytes(numMethods, hello.compressionMethods))
        return tlsMsgRefuse(err, "ClientHello too short (6).", kAlertIllegalParameter);
    return readClientHelloExtensions(r, hello, err, log);
}

} // namespace sarvik
