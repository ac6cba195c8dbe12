// The server's answer to the hello: crafted ServerHellos sent to a client handshake, each with the
// alert the client answers, the connect-fail reason and the line it logs; and what passes. A
// refused ServerHello must never leave reason 103, which would send the connection into its
// retry without TLS 1.3.

#include "tls/tlstest.h"

#include "sdk/net/connsettings.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// The first 24 of a ServerHello's 32 random bytes; the constants below add the last eight, which
// carry the downgrade signal.
const std::string kRandom = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
// The fixed random by which RFC 8446 marks a ServerHello as a HelloRetryRequest.
const std::string kHelloRetryRandom = "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c";
// The tails are RFC 8446's downgrade sentinels: a server able to do TLS 1.3 ends its random with
// 01 when it settles for TLS 1.2, and with 00 for TLS 1.1 or lower. kPlainRandom ends in neither.
const std::string kDowngrade12 = kRandom + "444f574e47524401";
const std::string kDowngrade11 = kRandom + "444f574e47524400";
const std::string kPlainRandom = kRandom + "0102030405060708";

// Wraps one message in one plaintext record: five bytes of record header, then the message type
// and its 24-bit length. It does not split, so the body has to fit into a single record.
Bytes handshakeRecord(int type, const Bytes &body) {
    Bytes rec = {22,
                 3,
                 3,
                 0,
                 0,
                 static_cast<uint8_t>(type),
                 static_cast<uint8_t>(body.size() >> 16),
                 static_cast<uint8_t>(body.size() >> 8),
                 static_cast<uint8_t>(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    // The record length is filled in last and leaves out the five header bytes. A 38-byte body
    // gives a 42-byte message, so the record is 47 bytes long and bytes 3 and 4 hold 0 and 42.
    rec[3] = static_cast<uint8_t>((rec.size() - 5) >> 8);
    rec[4] = static_cast<uint8_t>(rec.size() - 5);
    return rec;
}

// A ServerHello body: version, random, session id, suite, compression, then the extensions as
// given (with their block length) or nothing.
Bytes serverHello(const std::string &version, const std::string &random, const std::string &suite,
                  const std::string &extensions = "", const std::string &sessionId = "00") {
    // sessionId brings its own length byte, so the default "00" is an empty id. With that and no
    // extensions the body is 2 + 32 + 1 + 2 + 1 = 38 bytes.
    std::string h = version + random + sessionId + suite + "00";
    if (!extensions.empty()) {
        // Room for the 16 hex digits of a 64-bit size and the terminator. The text has two digits
        // to a byte: "ff01000100" is 10 characters, so the block length is written as "0005".
        char len[17];
        snprintf(len, sizeof len, "%04zx", extensions.size() / 2);
        h += len + extensions;
    }
    return hex(h);
}

// The supported_versions extension with a two-byte body, 0304, which is TLS 1.3.
const std::string kVersions13 = "002b00020304";
// A key_share of 0x24 = 36 bytes: two for the group (001d, x25519), two for the length 0x20, and
// the 32 bytes of the share.
const std::string kX25519Share = "00330024001d0020" + std::string(64, '9');

struct Outcome {
    bool ok;
    int alert = -1; // the description of the last alert the client sent, -1 for none
    int reason;
    RecordingLog log;
    int negotiatedMinor;
};

// Runs a client handshake (with the protocol code and options) against the records.
void runAgainst(const std::vector<Bytes> &records, Outcome &out, int protocol = 0, const char *options = "") {
    // The server's whole side is fed in before the handshake starts, so no second thread is
    // needed; the client's bytes are taken out and read afterwards.
    Wire wire;
    ASSERT_TRUE(wire.connected());
    TlsProtocol e;
    _clsTls settings;
    settings.m_tlsProtocol = protocol;
    (void)out.log.uncommonOptions().append(options);
    for (const Bytes &r : records)
        wire.feed(r);
    // A fatal handshake_failure alert: type 0x15, two bytes long, level 2, description 0x28 = 40.
    wire.feed(hex("15030300020228")); // whatever passes, the server then gives up
    out.ok = e.clientHandshake(false, StringBuffer("127.0.0.1"), wire.ep, settings, 3000, wire.sp, out.log);
    out.reason = wire.sp.m_connectFailReason;
    out.negotiatedMinor = e.negotiatedMinor();
    const Bytes sent = wire.take();
    // Walks the client's records by their headers: five bytes, with the length in the last two.
    // The ClientHello is stepped over in this way.
    for (size_t at = 0; at + 5 <= sent.size();) {
        const size_t len = static_cast<size_t>(sent[at + 3] << 8 | sent[at + 4]);
        // Only a two-byte alert record is plaintext; an encrypted one is longer and is passed by.
        // The level is at offset 5 and the description at 6, so 15 03 03 00 02 02 2f gives 47. A
        // later alert replaces an earlier one.
        if (sent[at] == 21 && len == 2 && at + 7 <= sent.size()) out.alert = sent[at + 6];
        at += 5 + len;
    }
}

// In this table reason 107 goes with refusals over the version, downgrade signals included, and
// 105 with the others. Alert 47 is illegal_parameter and 40 handshake_failure. Since many rows
// share both numbers, the logged line is what shows that the intended check refused.
TEST(ServerHello, RefusalsSendTheirAlertAndReason) {
    const struct {
        const char *name;
        // Some bodies are written out by hand because serverHello cannot build them: it omits an
        // empty extensions block, for instance, where the third row needs one of length 0000.
        Bytes body;
        int protocol;
        const char *options;
        int alert, reason;
        const char *line;
    } cases[] = {
        {"exactly version and random", hex("0303" + kPlainRandom), 0, "", 47, 105, "E:ServerHello too short (2)."},
        {"session id longer than the rest", hex("0303" + kPlainRandom + "2001"), 0, "", 47, 105,
         "E:ServerHello too short (3)."},
        {"an empty extensions block", hex("0303" + kPlainRandom + "00c02f000000"), 0, "", 47, 105,
         "E:ServerHello too long."},
        {"TLS 1.2 downgrade sentinel while TLS 1.3 was offered", serverHello("0303", kDowngrade12, "c02f"), 0, "", 47,
         107, "E:TLS 1.3 was offered, yet the server signals a downgrade."},
        {"TLS 1.1 downgrade sentinel while TLS 1.3 was offered", serverHello("0302", kDowngrade11, "c013"), 0, "", 47,
         107, "E:TLS 1.3 was offered, yet the server signals a downgrade."},
        {"a suite outside the table", serverHello("0303", kPlainRandom, "1304"), 0, "", 47, 105,
         "E:Server chose a cipher suite that was not offered."},
        {"a suite left out by an option", serverHello("0303", kPlainRandom, "c02f"), 0, "TLS_NO_GCM", 47, 105,
         "E:Server chose a cipher suite that was not offered."},
        {"a TLS 1.3 suite in TLS 1.2", serverHello("0303", kPlainRandom, "1301"), 0, "", 47, 105,
         "E:Server chose a cipher suite that does not fit the version."},
        {"a GCM suite in TLS 1.1", serverHello("0302", kPlainRandom, "c02f"), 0, "", 47, 105,
         "E:Server chose a cipher suite that does not fit the version."},
        {"a SHA-256 MAC suite in TLS 1.0", serverHello("0301", kPlainRandom, "c027"), 0, "", 47, 105,
         "E:Server chose a cipher suite that does not fit the version."},
        {"a TLS 1.2 suite in TLS 1.3", serverHello("0303", kPlainRandom, "c02f", kVersions13 + kX25519Share), 0, "", 47,
         105, "E:Server chose a cipher suite that does not fit the version."},
        {"TLS 1.3 chosen though not offered", serverHello("0303", kPlainRandom, "1301", kVersions13), 33, "", 47, 107,
         "E:Server chose a protocol version that was not offered."},
        // The version window of the connection's protocol setting.
        {"TLS 1.1 under a TLS 1.2-or-higher window", serverHello("0302", kPlainRandom, "c013"), 333, "", 40, 107,
         "E:Server did not choose a high enough version of SSL/TLS."},
        {"TLS 1.1 when exactly TLS 1.2 is wanted", serverHello("0302", kPlainRandom, "c013"), 33, "", 40, 107,
         "E:Server did not choose the exact version of SSL/TLS that is required."},
        {"TLS 1.2 when TLS 1.1 or lower is wanted", serverHello("0303", kPlainRandom, "c013"), 111, "", 40, 107,
         "E:Server chose a higher version of SSL/TLS than what we want"},
        {"a first handshake's renegotiation_info that is not empty",
         serverHello("0303", kPlainRandom, "c02f", "ff01000d0c" + std::string(24, 'a')), 0, "", 40, 105,
         "E:The server's renegotiation_info is not the one expected."},
        {"a malformed renegotiation_info", serverHello("0303", kPlainRandom, "c02f", "ff0100050200000000"), 0, "", 40,
         105, "E:The server's renegotiation_info is not the one expected."},
        {"a key_share of group 30",
         serverHello("0303", kPlainRandom, "1301", kVersions13 + "00330024001e0020" + std::string(64, '9')), 0, "", 47,
         105, "E:Unexpected key_share group"},
        {"a secp256r1 share of the wrong length",
         serverHello("0303", kPlainRandom, "1301", kVersions13 + "003300240017" + "0020" + std::string(64, '9')), 0, "",
         47, 105, "E:Failed to compute TLS 1.3 shared secret."},
        {"an extension longer than its block", serverHello("0303", kPlainRandom, "c02f", "ff01000500"), 0, "", 47, 105,
         "E:Specific ServerHello extension length too long."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out;
        runAgainst({handshakeRecord(2, c.body)}, out, c.protocol, c.options);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.alert, c.alert) << out.log.all();
        EXPECT_EQ(out.reason, c.reason);
        EXPECT_TRUE(out.log.has(c.line)) << out.log.all();
    }
}

// A hello counts as accepted when the client has fixed the version and then fails on the alert
// that runAgainst feeds last: reason 109, with no alert of its own sent. The sentinel row differs
// from the refused one above only in its protocol, 33, under which TLS 1.3 was not offered.
TEST(ServerHello, WhatPassesGoesOnToTheServersNextMessage) {
    const struct {
        const char *name;
        Bytes body;
        int protocol;
        // The second number of the wire version: 3 for TLS 1.2, which is 3.3.
        int minor;
    } cases[] = {
        {"TLS 1.2 without any extension", serverHello("0303", kPlainRandom, "c02f"), 0, 3},
        {"a 33-byte session id", serverHello("0303", kPlainRandom, "c02f", "", "21" + std::string(66, 'e')), 0, 3},
        {"the TLS 1.2 sentinel when only TLS 1.2 was offered", serverHello("0303", kDowngrade12, "c02f"), 33, 3},
        {"the retry random while TLS 1.3 is off", serverHello("0303", kHelloRetryRandom, "c02f"), 33, 3},
        {"an empty renegotiation_info", serverHello("0303", kPlainRandom, "c02f", "ff01000100"), 0, 3},
        {"status_request and extended_master_secret", serverHello("0303", kPlainRandom, "c02f", "0005000000170000"), 0,
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out;
        runAgainst({handshakeRecord(2, c.body)}, out, c.protocol);
        EXPECT_EQ(out.negotiatedMinor, c.minor) << out.log.all();
        EXPECT_EQ(out.reason, 109) << out.log.all();
        EXPECT_EQ(out.alert, -1);
    }
}

TEST(ServerHello, SupportedVersionsMakesTheHelloTls13) {
    Outcome out;
    // The body's own version field still says 0303; it is the extension that makes this TLS 1.3,
    // minor 4.
    runAgainst({handshakeRecord(2, serverHello("0303", kPlainRandom, "1301", kVersions13 + kX25519Share))}, out);
    EXPECT_EQ(out.negotiatedMinor, 4) << out.log.all();
    // The server's shared point is all nines: the secret computes, and the flight that should
    // follow is an alert.
    EXPECT_EQ(out.reason, 127);
}

TEST(ServerHello, RetryRequestsAreAnsweredOnceAndTheSuiteMustStay) {
    // In a HelloRetryRequest the key_share holds only the group the server wants, here 0017
    // (secp256r1), and no share.
    const Bytes retry = serverHello("0303", kHelloRetryRandom, "1301", kVersions13 + "003300020017");
    Outcome twice;
    runAgainst({handshakeRecord(2, retry), handshakeRecord(2, retry)}, twice);
    // Alert 10 is unexpected_message.
    EXPECT_EQ(twice.alert, 10) << twice.log.all();
    EXPECT_TRUE(twice.log.has("E:A second HelloRetryRequest is not allowed.")) << twice.log.all();
    Outcome changed;
    runAgainst({handshakeRecord(2, retry),
                handshakeRecord(2, serverHello("0303", kPlainRandom, "1302",
                                               kVersions13 + "003300450017" + "0041" + std::string(130, '4')))},
               changed);
    EXPECT_EQ(changed.alert, 47) << changed.log.all();
    // The share offered here is 65 bytes of 0x44, which is no uncompressed point, since those
    // begin with 04. The line shows that the suite was compared before the share could be the
    // cause of the refusal.
    EXPECT_TRUE(changed.log.has("E:The ServerHello's cipher suite differs from the HelloRetryRequest's."));
}

// HelloRequests before the ServerHello are ignored, however many and however packed into records:
// the client is negotiating (RFC 5246 §7.4.1.1). Nor do they make another message stand for the
// ServerHello. Before, a second one failed the handshake as if the server wanted to renegotiate.
TEST(ServerHello, HelloRequestsBeforeTheServerHelloAreIgnoredButNotInsteadOfIt) {
    const Bytes helloRequest = handshakeRecord(0, {});
    // The record length is 8: two messages of four bytes, each with type 0 and length 0.
    const Bytes twoInOneRecord = hex("16030300080000000000000000");
    Outcome ahead;
    runAgainst({twoInOneRecord, helloRequest, handshakeRecord(2, serverHello("0303", kPlainRandom, "c02f"))}, ahead);
    EXPECT_EQ(ahead.negotiatedMinor, 3) << ahead.log.all();
    EXPECT_EQ(ahead.reason, 109);
    // Two from the shared record and one from the record after it.
    EXPECT_EQ(ahead.log.count("I:Ignoring a HelloRequest: this client is negotiating."), 3) << ahead.log.all();
    Outcome only;
    // Type 14 is ServerHelloDone, a real message but not the one due here.
    runAgainst({helloRequest, handshakeRecord(14, {})}, only);
    EXPECT_FALSE(only.ok);
    EXPECT_TRUE(only.log.has("E:Did not receive the ServerHello.")) << only.log.all();
    EXPECT_EQ(only.reason, 105);
    EXPECT_EQ(only.alert, 10) << "a message the state cannot take";
}

TEST(ServerHello, EncryptedExtensionsAndTicketsAreCheckedForLengthOnly) {
    TlsProtocol e;
    RecordingLog log;
    const struct {
        Bytes body;
        bool ok;
    } cases[] = {{hex("0000"), true},
                 {hex("0000ffff"), true},
                 {hex("0003aabbcc"), true},
                 {hex("0004aabbcc"), false},
                 {hex("00"), false}};
    for (const auto &c : cases) {
        EXPECT_EQ(e.processEncryptedExtensions(c.body.data(), static_cast<uint32_t>(c.body.size()), log), c.ok);
        EXPECT_EQ(e.processNewSessionTicket(c.body.data(), static_cast<uint32_t>(c.body.size()), log), c.ok);
    }
    // The same object took all the bodies through both methods, and none of them left a message
    // queued.
    EXPECT_FALSE(e.hasQueuedMessages());
}

} // namespace
