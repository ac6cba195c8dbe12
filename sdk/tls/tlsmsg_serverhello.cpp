// ServerHello and HelloRetryRequest (RFC 5246 §7.4.1.3, RFC 8446 §4.1.3 and §4.1.4): the body and
// the extensions a client reads (status_request and renegotiation_info of RFC 6066 and RFC 5746,
// extended_master_secret of RFC 7627, key_share and supported_versions of RFC 8446 §4.2), and the
// message a server up to TLS 1.2 writes.

#include <cstring>

#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlskeyexchange.h"
#include "sdk/tls/tlsmsg.h"
#include "sdk/tls/tlsrecord.h"

namespace sarvik {

namespace {

// SHA-256("HelloRetryRequest") (RFC 8446 §4.1.3).
const uint8_t kHelloRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                       0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                       0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Extension types the switch does not know are skipped without an error. Several cases set just a
// flag, so later code can tell that the extension came but not what it held. When the result is
// false, hello may already hold fields from extensions read before the failure.
bool readServerHelloExtensions(ByteReader &r, TlsServerHelloFields &hello, TlsMsgError &err, LogBase &log) {
    // A hello that ends after the compression method has no extensions and is complete. One or two
    // bytes left over cannot hold a 2-byte length and an extension, so they are refused, 00 00
    // included.
    if (r.remaining() <= 2) {
        if (r.empty()) return true;
        return tlsMsgRefuse(err, "ServerHello too long.", kAlertIllegalParameter);
    }
    static const TlsHelloExtensionTexts kTexts = {"serverHelloExtensionsLen",
                                                  true,
                                                  "ServerHello extensions length too long.",
                                                  "ServerHello extensions length too short.",
                                                  "Specific ServerHello extension length too long.",
                                                  "ServerHello too long."};
    const bool ok = readHelloExtensions(r, kTexts, err, log, [&](uint16_t type, ByteReader data) {
        const uint8_t *p = data.data();
        const uint32_t len = static_cast<uint32_t>(data.remaining());
        switch (type) {
        case 5:
            hello.statusRequest = true;
            break;
        case 23:
            hello.extendedMasterSecret = true;
            break;
        // The false says that this comes from a server's message. A malformed value has its own
        // flag in hello, apart from the result that goes back to readHelloExtensions.
        case 0xff01:
            hello.renegotiationInfo = true;
            return readRenegotiationInfo(data, false, hello.renegotiatedConnection, hello.renegotiationInfoMalformed,
                                         log);
        case 13:
            hello.signatureAlgorithms = true;
            break;
        case 51:
            if (!readServerKeyShare(p, len, hello, log))
                return tlsMsgRefuse(err, "Invalid key_share extension", kAlertIllegalParameter);
            break;
        // The result is dropped on purpose: a body under two bytes leaves the version from the
        // fixed part in place and does not fail the message.
        case 43:
            (void)readServerSupportedVersions(p, len, hello);
            break;
        case 44:
            hello.cookie = true;
            break;
        default:
            break;
        }
        return true;
    });
    if (!ok) return false;
    // The extension block has to end where the message ends, so bytes behind it are refused.
    if (!r.empty()) return tlsMsgRefuse(err, "ServerHello too long.", kAlertIllegalParameter);
    return true;
}

} // namespace

// Reads the group the server chose and, except in a retry request, its public key. For X25519 the
// data is 00 1d 00 20 and 32 key bytes: group 29, key length 32. It depends on isHelloRetryRequest
// being settled before the extensions are read. It sets no alert itself; the caller turns false
// into illegal_parameter.
bool readServerKeyShare(const uint8_t *data, uint32_t len, TlsServerHelloFields &hello, LogBase &log) {
    ByteReader r(data, len);
    uint16_t group = 0;
    if (!r.getU16BE(group)) return false;
    log.logDataLong("keyShareGroup", group);
    if (group != kGroupSecp256r1 && group != kGroupSecp384r1 && group != kGroupSecp521r1 && group != kGroupX25519) {
        log.logError("Unexpected key_share group");
        log.logDataLong("serverRequestedKeyShareGroup", group);
        return false;
    }
    // Stored only after the group passed the check above, so an unsupported group never reaches
    // hello. The old key is cleared because append below would add to it.
    hello.keyShareGroup = group;
    hello.keyShareKey.clear();
    // A HelloRetryRequest names only the group it wants, so no key follows and keyShareKey stays
    // empty.
    if (hello.isHelloRetryRequest) return true;
    if (r.remaining() < 2 || len < 4) {
        log.logError("key_share extension remaining msgLen too small.");
        return false;
    }
    ByteReader key;
    return r.getU16LengthPrefixed(key) && hello.keyShareKey.append(key.data(), static_cast<uint32_t>(key.remaining()));
}

// Overwrites the version taken from the fixed part. A TLS 1.3 server writes 3, 3 there and 3, 4
// here, so after this call minorVersion is 4. It must therefore run after readServerHello has
// stored the fixed version.
bool readServerSupportedVersions(const uint8_t *data, uint32_t len, TlsServerHelloFields &hello) {
    if (len < 2) return false;
    hello.majorVersion = data[0];
    hello.minorVersion = data[1];
    hello.supportedVersions = true;
    return true;
}

// Reads the fixed part in wire order and then hands the rest to readServerHelloExtensions. The
// numbers in the "too short" texts tell at which field the data ran out. The random and the
// session id are appended, so hello should come in fresh. A failed append returns false without
// filling err.
bool readServerHello(const uint8_t *body, uint32_t len, const TlsServerHelloRules &rules, TlsServerHelloFields &hello,
                     TlsMsgError &err, LogBase &log) {
    ByteReader r(body, len);
    uint8_t major = 0, minor = 0, compression = 0;
    ByteReader random, sessionId;
    if (!r.getU8(major) || !r.getU8(minor) || !r.getBytes(32, random))
        return tlsMsgRefuse(err, "ServerHello too short (1).", kAlertIllegalParameter);
    hello.majorVersion = major;
    hello.minorVersion = minor;
    if (!hello.random.append(random.data(), 32)) return false;
    if (log.diag(LogDiag::TlsKeyExchange)) log.logDataDb("serverRandom", hello.random);
    // Without a TLS 1.3 offer these 32 bytes count as an ordinary random. The flag has to be set
    // before the extensions are read, since readServerKeyShare looks for a key unless it is set.
    if (rules.tls13Offered && std::memcmp(random.data(), kHelloRetryRandom, 32) == 0) {
        hello.isHelloRetryRequest = true;
        if (log.isVerbose()) log.logInfo("Received a HelloRetryRequest...");
    }
    if (r.empty()) return tlsMsgRefuse(err, "ServerHello too short (2).", kAlertIllegalParameter);
    if (!r.getU8LengthPrefixed(sessionId))
        return tlsMsgRefuse(err, "ServerHello too short (3).", kAlertIllegalParameter);
    if (log.isVerbose()) log.logDataUint("SessionIdLen", static_cast<uint32_t>(sessionId.remaining()));
    if (!hello.sessionId.append(sessionId.data(), static_cast<uint32_t>(sessionId.remaining()))) return false;
    if (!r.copyBytes(hello.cipherSuite, 2) || !r.getU8(compression))
        return tlsMsgRefuse(err, "ServerHello too short (4).", kAlertIllegalParameter);
    hello.compressionMethod = compression;
    // Only one retry is allowed per handshake. The test stands before the extensions, so a second
    // request changes neither the key share nor the version in hello.
    if (rules.afterHelloRetry && hello.isHelloRetryRequest)
        return tlsMsgRefuse(err, "A second HelloRetryRequest is not allowed.", kAlertUnexpectedMessage);
    return readServerHelloExtensions(r, hello, err, log);
}

// Writes the whole handshake message with its type byte. The 3-byte length opened first stays open
// until the last line, so it covers the extensions too. With a 32-byte session id and no
// extensions the body is 2 + 32 + 1 + 32 + 2 + 1 = 70 bytes, length 00 00 46. The random is
// written at whatever size it has, so the caller must have filled in 32 bytes.
bool writeServerHello(const TlsServerHelloFields &hello, const DataBuffer *renegotiatedConnection, bool ecPointFormats,
                      DataBuffer &out) {
    ByteWriter w(out);
    if (!w.addU8(kHsServerHello) || !w.openLengthPrefix(3) || !w.addU8(static_cast<uint8_t>(hello.majorVersion)) ||
        !w.addU8(static_cast<uint8_t>(hello.minorVersion)) ||
        !w.addBytes(hello.random.getData(), hello.random.getSize()) || !w.openLengthPrefix(1) ||
        !w.addBytes(hello.sessionId.getData(), hello.sessionId.getSize()) || !w.closeLengthPrefix() ||
        !w.addBytes(hello.cipherSuite, 2) || !w.addU8(hello.compressionMethod))
        return false;
    // A null pointer means no extension block at all, and ecPointFormats is then ignored. An empty
    // buffer still writes the extension, as ff 01 00 01 00, which is the form for a first
    // handshake.
    if (renegotiatedConnection) {
        if (!w.openLengthPrefix(2) || !w.addU16BE(0xff01) || !w.openLengthPrefix(2) || !w.openLengthPrefix(1) ||
            !w.addBytes(renegotiatedConnection->getData(), renegotiatedConnection->getSize()) ||
            !w.closeLengthPrefix() || !w.closeLengthPrefix())
            return false;
        static const uint8_t uncompressedOnly[] = {0x00, 0x0b, 0x00, 0x02, 0x01, 0x00};
        // These six bytes carry their own inner length and are added raw inside the open block.
        // With an empty renegotiation value the block length becomes 5 + 6 = 11.
        if (ecPointFormats && !w.addBytes(uncompressedOnly, sizeof uncompressedOnly)) return false;
        if (!w.closeLengthPrefix()) return false;
    }
    return w.closeLengthPrefix() && w.finish();
}

} // namespace sarvik
