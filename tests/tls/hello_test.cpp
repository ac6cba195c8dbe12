// The client's hellos as they leave the engine: the client handshake runs against a peer that
// answers with an alert (or a HelloRetryRequest, then an alert), and the test reads back what was
// sent and takes it apart with its own parser: the fields, the extensions in their order, the
// padding to 512 bytes, the server-name rules, the retry's second hello and the fallback signal.
// The same hello, sent to openssl s_server -trace, is read back by OpenSSL's own parser. Children
// forked from one state send hellos of their own.

#include "tls/tlstest.h"

#include <memory>

#include "common/forkedchild.h"
#include "common/netpeers.h"
#include "sdk/core/bytereader.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/tls/tlskeyexchange.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// One ClientHello taken apart. The extensions stay in a vector of pairs, not a map, so that their
// order on the wire, and any type sent twice, stays visible to the tests.
struct Hello {
    int minor = 0;
    Bytes random, sessionId;
    std::vector<uint16_t> suites;
    std::vector<std::pair<uint16_t, Bytes>> exts;
    // Counts the 4-byte handshake header but not the 5-byte record header; this is the length that
    // padding brings to 512.
    size_t messageLen = 0;

    // The types in the order sent, so comparing the result with a list checks presence, absence
    // and order at once.
    std::vector<uint16_t> types() const {
        std::vector<uint16_t> t;
        for (const auto &e : exts)
            t.push_back(e.first);
        return t;
    }
    // Returns the data of the first extension of the type, or null when the hello has none. The
    // pointer leads into this Hello, so the Hello must outlive it; the tests copy a hello out of
    // the returned vector before they ask.
    const Bytes *ext(uint16_t type) const {
        for (const auto &e : exts)
            if (e.first == type) return &e.second;
        return nullptr;
    }
};

// The hellos in what the client sent (records of type 22).
std::vector<Hello> parseHellos(const Bytes &sent) {
    std::vector<Hello> out;
    ByteReader r(sent.data(), sent.size());
    // Each turn consumes one whole record. A truncated or malformed one ends the loop, and the
    // hellos read before it are still returned, so a broken hello shows up as a missing one in the
    // caller's count.
    while (!r.empty()) {
        uint8_t type = 0;
        uint16_t version = 0;
        ByteReader record, body, random, sid, suites, comp, exts;
        uint32_t len = 0;
        if (!r.getU8(type) || !r.getU16BE(version) || !r.getU16LengthPrefixed(record)) break;
        // The record is already consumed here, so an alert the client sends after its hello is
        // passed over and reading goes on behind it.
        if (type != 22) continue;
        Hello h;
        uint8_t msgType = 0, major = 0, minor = 0;
        // The message has to lie whole within its record; a hello split over two records would not
        // be read.
        if (!record.getU8(msgType) || !record.getU24BE(len) || !record.getBytes(len, body) || msgType != 1) break;
        h.messageLen = 4 + len;
        // The body must end exactly with the extensions block: a hello without that block, or with
        // bytes after it, is not accepted.
        if (!body.getU8(major) || !body.getU8(minor) || !body.getBytes(32, random) || !body.getU8LengthPrefixed(sid) ||
            !body.getU16LengthPrefixed(suites) || !body.getU8LengthPrefixed(comp) || !body.getU16LengthPrefixed(exts) ||
            !body.empty())
            break;
        h.minor = minor;
        h.random.assign(random.data(), random.data() + 32);
        h.sessionId.assign(sid.data(), sid.data() + sid.remaining());
        for (uint16_t s; suites.getU16BE(s);)
            h.suites.push_back(s);
        while (!exts.empty()) {
            uint16_t t = 0;
            ByteReader data;
            // A broken extension list drops the hello being read, as it is only added to the
            // result once all its extensions are read.
            if (!exts.getU16BE(t) || !exts.getU16LengthPrefixed(data)) return out;
            h.exts.emplace_back(t, Bytes(data.data(), data.data() + data.remaining()));
        }
        out.push_back(h);
    }
    return out;
}

// A fatal alert 40 (handshake_failure) in a record of its own. It ends the client's handshake
// right after its hello instead of leaving it to wait for the timeout.
const Bytes kFatalAlert = hex("15030300020228");

// A HelloRetryRequest for the group with TLS_AES_128_GCM_SHA256.
Bytes helloRetryRecord(uint16_t group) {
    // The session id in it is empty, as a server echoes the client's and these hellos carry none.
    // The last four hex digits are a placeholder for the group.
    Bytes body = hex("0303cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c"
                     "00130100000c002b00020304003300020000");
    // The key_share extension comes last and holds nothing but the group, so the group is the
    // body's last two bytes: 0x0018 for secp384r1 gives 00 18.
    body[body.size() - 2] = static_cast<uint8_t>(group >> 8);
    body[body.size() - 1] = static_cast<uint8_t>(group);
    // Record header (5 bytes), then message header (4 bytes). The message length is written in one
    // byte only, so the body must stay under 256 bytes; it has 52.
    Bytes rec = {22, 3, 3, 0, 0, 2, 0, 0, static_cast<uint8_t>(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    // The record's length covers the message header too: 52 + 4 = 56, the 61 bytes of the whole
    // less the 5 of the record header.
    rec[3] = static_cast<uint8_t>((rec.size() - 5) >> 8);
    rec[4] = static_cast<uint8_t>(rec.size() - 5);
    return rec;
}

// The inputs of one client handshake. Protocol 0 leaves the engine's default range of versions;
// the tests use 33 for exactly TLS 1.2 and 31 for exactly TLS 1.0.
struct HelloRun {
    std::string host = "127.0.0.1";
    int protocol = 0;
    std::string options, alpn, sni;
    bool fallback = false;
    Bytes serverReply = kFatalAlert;
};

HelloRun helloRun(const char *host, int protocol, const char *options = "", const char *alpn = "") {
    HelloRun r;
    r.host = host;
    r.protocol = protocol;
    r.options = options;
    r.alpn = alpn;
    return r;
}

// Runs a client handshake whose server only answers with the reply; the hellos it sent.
std::vector<Hello> hellosOf(const HelloRun &run, RecordingLog &log) {
    // The options are appended to the caller's log, which outlives the run. A case with options
    // therefore needs a fresh log, or must be the last to use it.
    Wire wire;
    EXPECT_TRUE(wire.connected());
    TlsProtocol e;
    _clsTls settings;
    settings.m_tlsProtocol = run.protocol;
    settings.m_alpnProtocol.setFromUtf8(run.alpn.c_str());
    settings.m_sniHostname.setFromUtf8(run.sni.c_str());
    (void)log.uncommonOptions().append(run.options.c_str());
    e.setFallbackRetry(run.fallback);
    // The reply is queued before the handshake starts, so no second thread has to play the server:
    // the client sends its hello and finds the answer waiting.
    wire.feed(run.serverReply);
    // No reply used here can complete a handshake, so success would itself be an error.
    EXPECT_FALSE(e.clientHandshake(false, StringBuffer(run.host.c_str()), wire.ep, settings, 5000, wire.sp, log));
    return parseHellos(wire.take());
}

// Extension type numbers as they stand on the wire.
const uint16_t kSupportedVersions = 43, kSigAlgs = 13, kKeyShare = 51, kGroups = 10, kServerName = 0, kEms = 23,
               kReneg = 0xff01, kPointFormats = 11, kAlpn = 16, kStatus = 5, kPskModes = 45, kRecordLimit = 28,
               kPadding = 21;

// The baseline the other tests vary: no server name because the host is an address, no ALPN, and
// no status request, which the cases below see only when TLS 1.3 is not offered.
TEST(ClientHello, DefaultHelloIsPaddedTo512BytesWithTheExtensionsInOrder) {
    RecordingLog log;
    const std::vector<Hello> hellos = hellosOf(HelloRun{}, log);
    ASSERT_EQ(hellos.size(), 1u) << log.all();
    const Hello &h = hellos[0];
    EXPECT_EQ(h.minor, 3);
    EXPECT_TRUE(h.sessionId.empty());
    EXPECT_EQ(h.messageLen, 512u);
    EXPECT_EQ(h.types(), (std::vector<uint16_t>{kSupportedVersions, kSigAlgs, kKeyShare, kGroups, kEms, kReneg,
                                                kPointFormats, kPskModes, kRecordLimit, kPadding}));
    EXPECT_EQ(toHex(*h.ext(kSupportedVersions)), "080304030303020301");
    EXPECT_EQ(toHex(*h.ext(kGroups)), "0008001d001700180019");
    EXPECT_EQ(toHex(*h.ext(kEms)), "");
    EXPECT_EQ(toHex(*h.ext(kReneg)), "00");
    EXPECT_EQ(toHex(*h.ext(kPointFormats)), "0100");
    EXPECT_EQ(toHex(*h.ext(kPskModes)), "0101");
    EXPECT_EQ(toHex(*h.ext(kRecordLimit)), "4001");
    const Bytes &share = *h.ext(kKeyShare);
    // List length, then group and key length, then the X25519 key: 2 + 4 + 32. The key differs
    // from run to run, so only the six bytes before it are compared: 0x24 = 36 = 4 + 32, group
    // 0x1d, 0x20 = 32.
    ASSERT_EQ(share.size(), 2u + 4 + 32);
    EXPECT_EQ(toHex(slice(share, 0, 6)), "0024001d0020");
    // Every scheme of the table, MD5 with RSA (0x0101) never.
    const Bytes &sig = *h.ext(kSigAlgs);
    // Two bytes of list length, then two per scheme, in the order of the table.
    ASSERT_EQ(sig.size(), 2u + 2 * kTlsSignatureSchemeCount);
    for (int i = 0; i < kTlsSignatureSchemeCount; ++i) {
        EXPECT_EQ(sig[2 + 2 * i] << 8 | sig[3 + 2 * i], kTlsSignatureSchemes[i].id);
        EXPECT_NE(sig[2 + 2 * i] << 8 | sig[3 + 2 * i], 0x0101);
    }
    // 0x5600 is the fallback signal; a first attempt must not carry it, or a server that knows a
    // higher version would refuse the connection.
    EXPECT_EQ(std::count(h.suites.begin(), h.suites.end(), 0x5600), 0);
}

TEST(ClientHello, ExtensionsFollowTheVersionAndOptions) {
    const struct {
        const char *name;
        HelloRun run;
        std::vector<uint16_t> types;
    } cases[] = {
        {"TLS 1.2 exact: OCSP stapling asked, nothing of TLS 1.3",
         helloRun("127.0.0.1", 33),
         {kSigAlgs, kGroups, kEms, kReneg, kPointFormats, kStatus, kRecordLimit, kPadding}},
        {"TLS 1.0 exact: no signature_algorithms",
         helloRun("127.0.0.1", 31),
         {kGroups, kEms, kReneg, kPointFormats, kStatus, kRecordLimit, kPadding}},
        {"no ECDHE suites: no groups nor point formats, the X25519 share stays",
         helloRun("127.0.0.1", 0, "TLS_NO_ECDHE"),
         {kSupportedVersions, kSigAlgs, kKeyShare, kEms, kReneg, kPskModes, kRecordLimit, kPadding}},
        {"server name and ALPN",
         helloRun("quorvel.test", 0, "", "smtp"),
         {kSupportedVersions, kSigAlgs, kKeyShare, kGroups, kServerName, kEms, kReneg, kPointFormats, kAlpn, kPskModes,
          kRecordLimit, kPadding}},
    };
    // Each case gets its own log, which keeps the options of one from reaching the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLog log;
        const std::vector<Hello> hellos = hellosOf(c.run, log);
        ASSERT_EQ(hellos.size(), 1u) << log.all();
        EXPECT_EQ(hellos[0].types(), c.types);
        EXPECT_EQ(hellos[0].messageLen, 512u);
    }
    RecordingLog log;
    const Hello h = hellosOf(helloRun("quorvel.test", 0, "", "smtp"), log).at(0);
    // List length 15, type 0 (host name), name length 12, then the 12 letters of quorvel.test: 1 +
    // 2 + 12 = 15.
    EXPECT_EQ(toHex(*h.ext(kServerName)), "000f00000c71756f7276656c2e74657374");
    EXPECT_EQ(toHex(*h.ext(kAlpn)), "000504736d7470");
    const Hello p256 = hellosOf(helloRun("127.0.0.1", 0, "Tls13KeyShareSecp256r1"), log).at(0);
    // A P-256 share is an uncompressed point of 65 bytes (0x41), so the list length is 4 + 65 = 69
    // = 0x45.
    EXPECT_EQ(toHex(slice(*p256.ext(kKeyShare), 0, 6)), "004500170041");
}

TEST(ClientHello, ServerNameIsAHostNameNeverAnAddress) {
    const struct {
        // A null sent means that the hello must have no server-name extension at all. The explicit
        // name stands in for a host that is an address, but gives way to a host that is itself a
        // name.
        const char *host, *options, *explicitSni, *sent;
    } cases[] = {
        {"mail.quorvel.test", "", "", "mail.quorvel.test"},
        {" mail.quorvel.test ", "", "", "mail.quorvel.test"},
        {"127.0.0.1", "", "", nullptr},
        {"::1", "", "", nullptr},
        {"localhost", "", "", nullptr},
        {"localhost", "TlsAllowSniLocalhost", "", "localhost"},
        {"127.0.0.1", "", "proxied.quorvel.test", "proxied.quorvel.test"},
        {"mail.quorvel.test", "", "proxied.quorvel.test", "mail.quorvel.test"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.options + " " + c.explicitSni);
        RecordingLog log;
        HelloRun run;
        run.host = c.host;
        run.options = c.options;
        run.sni = c.explicitSni;
        const Hello h = hellosOf(run, log).at(0);
        const Bytes *sni = h.ext(kServerName);
        if (!c.sent) {
            EXPECT_EQ(sni, nullptr);
            continue;
        }
        ASSERT_NE(sni, nullptr);
        // Skips the list length (2), the name type (1) and the name length (2).
        EXPECT_EQ(std::string(sni->begin() + 5, sni->end()), c.sent);
    }
}

TEST(ClientHello, PaddingReachesExactly504BytesOfBodyWithAnEmptyPaddingExtension) {
    RecordingLog log;
    const Hello plain = hellosOf(HelloRun{}, log).at(0);
    const size_t padding = plain.ext(kPadding)->size();
    // A server name of n bytes adds 9 + n bytes; this one leaves nothing to pad.
    HelloRun run;
    // With padding data of P bytes, a name of P - 9 adds exactly P: 4 of extension header, 5 of
    // lengths and type, and the name. The padding shrinks to its bare 4-byte header and the
    // message stays at 512.
    run.host = std::string(padding - 9, 'a');
    const Hello exact = hellosOf(run, log).at(0);
    ASSERT_NE(exact.ext(kPadding), nullptr);
    EXPECT_EQ(exact.ext(kPadding)->size(), 0u);
    EXPECT_EQ(exact.messageLen, 512u);
    // Without padding the hello before had 508 bytes; one letter more makes 509. Even an empty
    // padding extension would then take it past 512, so none is added.
    run.host += "a";
    const Hello longer = hellosOf(run, log).at(0);
    EXPECT_EQ(longer.ext(kPadding), nullptr);
    EXPECT_EQ(longer.messageLen, 509u);
}

TEST(ClientHello, AlpnNameOver255BytesIsRefusedBeforeAnythingIsSent) {
    RecordingLog log;
    HelloRun run;
    // The length of an ALPN name is a single byte on the wire, so 256 is the first length that
    // cannot be written.
    run.alpn = std::string(256, 'x');
    EXPECT_TRUE(hellosOf(run, log).empty());
    EXPECT_TRUE(log.has("E:The ALPN protocol name is longer than 255 bytes.")) << log.all();
}

TEST(ClientHello, SecondHelloAfterRetryCarriesTheAskedGroupAndTls13Only) {
    RecordingLog log;
    HelloRun run;
    run.serverReply = helloRetryRecord(kGroupSecp384r1);
    // Both answers are queued together: the client reads the retry, sends its second hello, and
    // then meets the alert that ends the run.
    run.serverReply.insert(run.serverReply.end(), kFatalAlert.begin(), kFatalAlert.end());
    const std::vector<Hello> hellos = hellosOf(run, log);
    ASSERT_EQ(hellos.size(), 2u) << log.all();
    const Hello &second = hellos[1];
    EXPECT_NE(second.random, hellos[0].random);
    EXPECT_EQ(second.types(), (std::vector<uint16_t>{kSupportedVersions, kSigAlgs, kKeyShare, kGroups, kPskModes,
                                                     kRecordLimit, kPadding}));
    EXPECT_EQ(toHex(*second.ext(kSupportedVersions)), "020304");
    const Bytes &share = *second.ext(kKeyShare);
    // A P-384 share is an uncompressed point of 97 bytes (0x61), and 4 + 97 = 101 = 0x65.
    EXPECT_EQ(toHex(slice(share, 0, 6)), "006500180061");
    EXPECT_EQ(share.size(), 2u + 4 + 97);
    // No SHA-1 schemes, and no suite but TLS 1.3's AEADs and the TLS 1.2 AEADs.
    const Bytes &sig = *second.ext(kSigAlgs);
    // Starts behind the list length and looks at the first byte of each scheme, which is 2 for the
    // SHA-1 ones.
    for (size_t i = 2; i + 1 < sig.size(); i += 2)
        EXPECT_NE(sig[i], 2) << "a SHA-1 scheme";
    // Four bytes fewer are two schemes fewer: just the SHA-1 ones are gone.
    EXPECT_EQ(sig.size(), hellos[0].ext(kSigAlgs)->size() - 4);
}

TEST(ClientHello, RetryWithoutTls13SignalsTheFallback) {
    RecordingLog log;
    HelloRun run;
    run.fallback = true;
    // Exactly TLS 1.2, as a client uses when it tries again below its highest version.
    run.protocol = 33;
    const Hello h = hellosOf(run, log).at(0);
    ASSERT_FALSE(h.suites.empty());
    EXPECT_EQ(h.suites.back(), 0x5600);
    EXPECT_EQ(h.ext(kSupportedVersions), nullptr);
}

// Two children forked from one state send hellos of their own: the same random and key share would
// be the same ephemeral key, and so the same secrets, in two connections. Each pair is forked seven
// draws after the last, so that the pairs start from the phases of the generator's cycles in turn.
TEST(ClientHello, SiblingsForkedFromOneStateSendTheirOwnRandomsAndKeyShares) {
    // Runs in the child and hands its result back as text. A failure is text too: its first space
    // comes after "no", not at position 64, so the check in the parent fails and prints the
    // child's log.
    const auto helloOfChild = [] {
        RecordingLog log;
        const std::vector<Hello> hellos = hellosOf(HelloRun{}, log);
        if (hellos.size() != 1 || !hellos[0].ext(kKeyShare)) return std::string("no hello: ") + log.all();
        return toHex(hellos[0].random) + " " + toHex(*hellos[0].ext(kKeyShare));
    };
    // The pairs run side by side: each hello waits a moment for the peer's answer.
    std::vector<std::unique_ptr<testsupport::ForkedChild>> children;
    for (int pair = 0; pair < 12; ++pair) {
        uint8_t step[1];
        // The draws move the parent's generator on: the first pair starts after 7 of them, the
        // twelfth after 84.
        for (int draw = 0; draw < 7; ++draw)
            ASSERT_TRUE(genRandomBytes(sizeof step, step));
        // Nothing may be drawn between these two forks, or the siblings would no longer start from
        // the same state.
        children.push_back(std::make_unique<testsupport::ForkedChild>(helloOfChild));
        children.push_back(std::make_unique<testsupport::ForkedChild>(helloOfChild));
    }
    for (size_t pair = 0; pair < children.size() / 2; ++pair) {
        std::string how1, how2;
        const std::string a = children[2 * pair]->finish(&how1), b = children[2 * pair + 1]->finish(&how2);
        ASSERT_EQ(how1 + how2, "") << a << b;
        const size_t space = a.find(' ');
        // The 32 bytes of the random are 64 hex digits, so the space that parts it from the key
        // share stands at 64.
        ASSERT_EQ(space, 64u) << a;
        ASSERT_EQ(b.find(' '), 64u) << b;
        EXPECT_NE(a.substr(0, space), b.substr(0, space)) << "pair " << pair << ": the same random";
        // The first six bytes of a share are the same in every default hello, so a difference here
        // lies in the key itself.
        EXPECT_NE(a.substr(space), b.substr(space)) << "pair " << pair << ": the same key share";
    }
}

TEST(ClientHello, OpensslReadsTheSameHello) {
    SKIP_WITHOUT_PEER("openssl");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    const int port = testsupport::freeTcpPort();
    testsupport::Peer server;
    // With -trace the server prints each message as its own parser reads it, and -alpn smtp lets
    // it agree to the protocol the client offers. Unlike the runs above, this handshake has to
    // succeed.
    ASSERT_TRUE(server.start("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                                 pki->file("srv.crt") + " -key " + pki->file("srv.key") + " -trace -www -alpn smtp",
                             port));
    TlsEndpoint ep;
    SocketParams sp(nullptr);
    RecordingLog log;
    _clsTls settings;
    settings.m_alpnProtocol.setFromUtf8("smtp");
    SarvikSocket *s = ep.acquireSocket();
    ASSERT_TRUE(s->connectSocket(StringBuffer("127.0.0.1"), port, settings, sp, log));
    ep.releaseUse();
    TlsProtocol e;
    ASSERT_TRUE(e.clientHandshake(false, StringBuffer("mail.quorvel.test"), ep, settings, 5000, sp, log)) << log.all();
    ep.terminateEndpoint(300, nullptr, log, false);
    // The server is stopped before its output is read, so the trace no longer grows while it is
    // searched.
    server.stop();
    const std::string trace = server.output();
    const size_t hello = trace.find("ClientHello");
    ASSERT_NE(hello, std::string::npos) << trace;
    // The texts are those of OpenSSL's trace, names included: type 28 is expected as UNKNOWN, so
    // an OpenSSL that prints a name for it would not match.
    const char *order[] = {"supported_versions(43), length=9",
                           "signature_algorithms(13)",
                           "key_share(51), length=38",
                           "supported_groups(10), length=10",
                           "server_name(0), length=22",
                           "extended_master_secret(23), length=0",
                           "renegotiate(65281), length=1",
                           "ec_point_formats(11), length=2",
                           "application_layer_protocol_negotiation(16), length=7",
                           "psk_key_exchange_modes(45), length=2",
                           "UNKNOWN(28), length=2",
                           "padding(21)"};
    size_t at = hello;
    for (const char *ext : order) {
        // Each search starts where the last one matched, so an extension that comes earlier than
        // its place in the list is not found.
        const size_t found = trace.find(std::string("extension_type=") + ext, at);
        ASSERT_NE(found, std::string::npos) << ext << "\n" << trace.substr(hello, 6000);
        at = found;
    }
}

} // namespace
