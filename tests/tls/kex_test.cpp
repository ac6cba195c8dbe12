// Key exchange: the ServerKeyExchange table (parsing, the refusals a client owes it, signatures
// made by openssl), the ClientKeyExchange layouts and RSA key transport checked by openssl's
// decryption, X25519 against Wycheproof, and TLS 1.3 key shares.

#include "tls/tlstest.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "common/netpeers.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/net/connsettings.h"
#include "sdk/pubkey/dh.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;
using namespace tlstest;

namespace {

void writeFile(const std::string &path, const Bytes &b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
}

Bytes readBytes(const std::string &path) {
    const std::string s = testsupport::readFile(path);
    return Bytes(s.begin(), s.end());
}

Bytes dbBytes(const DataBuffer &db) {
    return bytesOf(db);
}

// A buffer holding the bytes, for the calls that take one.
struct Db {
    explicit Db(const Bytes &b) { d.append(b.data(), b.size()); }
    DataBuffer d;
};

// The openssl side: the test PKI's RSA server key, and signatures and decryptions with it.
struct OpensslKey {
    testsupport::TempDir dir;
    std::string key;
    std::string why;

    bool ready() {
        if (!testsupport::haveProgram("openssl")) {
            why = "openssl is missing";
            return false;
        }
        const testsupport::TestPki *pki = testsupport::testPki(&why);
        if (!pki) return false;
        key = pki->file("srv.key");
        return true;
    }
    // openssl with the arguments, reading the input from a file and writing its output to one.
    Bytes run(const std::string &args, const Bytes &input) {
        writeFile(dir.file("in"), input);
        int rc = -1;
        // dgst takes its input as an operand, the other commands with -in.
        const std::string in = (args.rfind("dgst", 0) == 0 ? " " : " -in ") + dir.file("in");
        const std::string out =
            testsupport::runCommand("openssl " + args + " -out " + dir.file("out") + in + " 2>&1", &rc);
        EXPECT_EQ(rc, 0) << args << ": " << out;
        return readBytes(dir.file("out"));
    }
    Bytes publicDer() { return run("pkey -pubout -outform DER", readBytes(key)); }
    Bytes newRsaPublicDer(int bits) {
        int rc = -1;
        testsupport::runCommand("openssl genrsa -out " + dir.file("small.key") + " " + std::to_string(bits) + " 2>&1",
                                &rc);
        EXPECT_EQ(rc, 0);
        return run("pkey -pubout -outform DER", readBytes(dir.file("small.key")));
    }
};

// An engine after the hellos of a TLS 1.x handshake with the suite.
void hellos(TlsProtocol &e, int minor, uint16_t suiteId, const Bytes &cr, const Bytes &sr) {
    e.m_negotiatedMajor = 3;
    e.m_negotiatedMinor = minor;
    const uint8_t id[2] = {static_cast<uint8_t>(suiteId >> 8), static_cast<uint8_t>(suiteId)};
    LogNull quiet;
    ASSERT_TRUE(e.selectCipherSuite(id, quiet));
    TlsClientHello *ch = TlsClientHello::createNewObject();
    ch->majorVersion = 3;
    ch->minorVersion = kTls12;
    ch->random.append(cr.data(), 32);
    e.setClientHello(ch);
    ch->decRefCount();
    TlsServerHello *sh = TlsServerHello::createNewObject();
    sh->random.append(sr.data(), 32);
    e.setServerHello(sh);
    sh->decRefCount();
}

Bytes dhParams(const Bytes &p, const Bytes &g, const Bytes &ys) {
    DataBuffer out;
    EXPECT_TRUE(TlsServerKeyExchange::writeDheParams(Db(p).d, Db(g).d, Db(ys).d, out));
    return dbBytes(out);
}

Bytes ecdheParams(int curve, const Bytes &point) {
    DataBuffer out;
    EXPECT_TRUE(TlsServerKeyExchange::writeEcdheParams(curve, point.data(), static_cast<uint32_t>(point.size()), out));
    return dbBytes(out);
}

Bytes withSignature(const Bytes &params, bool tls12, uint8_t hash, uint8_t sig, const Bytes &signature) {
    DataBuffer out;
    out.append(params.data(), params.size());
    EXPECT_TRUE(TlsServerKeyExchange::writeSignature(tls12, hash, sig, Db(signature).d, out));
    return dbBytes(out);
}

// ---------------------------------------------------------------------------------------------

struct SkeTable : public ::testing::Test {
    void SetUp() override {
        for (int i = 0; i < 32; ++i) {
            cr.push_back(static_cast<uint8_t>(i));
            sr.push_back(static_cast<uint8_t>(0x80 + i));
        }
        SarvikDh dh;
        LogNull quiet;
        ASSERT_TRUE(dh.useGroup(14, quiet) && dh.create_E(256, quiet));
        DataBuffer p, g, e;
        ASSERT_TRUE(dh.exportParams(p, g, e));
        p2048 = dbBytes(p);
        g2 = dbBytes(g);
        ys = dbBytes(e);
    }
    // Offers the body to a fresh engine; the alert it sent (-1 for none) and whether it took it.
    bool take(const Bytes &body, int minor, uint16_t suiteId, int *alert = nullptr) {
        engine.reset(new TlsProtocol);
        wire.reset(new Wire);
        hellos(*engine, minor, suiteId, cr, sr);
        const bool ok =
            engine->processServerKeyExchange(wire->ep, wire->sp, body.data(), static_cast<uint32_t>(body.size()), log);
        const Bytes out = wire->take();
        if (alert) *alert = out.size() == 7 ? out[6] : -1;
        return ok;
    }

    Bytes cr, sr, p2048, g2, ys;
    std::unique_ptr<TlsProtocol> engine;
    std::unique_ptr<Wire> wire;
    LinesLog log;
};

TEST_F(SkeTable, ParsingFaults) {
    const Bytes sig(64, 1);
    const Bytes dhe = dhParams(p2048, g2, ys);
    Bytes sigShort = withSignature(dhe, true, 4, 1, sig);
    sigShort[dhe.size() + 2] = 0;
    sigShort[dhe.size() + 3] = 63; // one less than the bytes that follow
    Bytes curveType1 = {1, 0, 23, 1, 4};
    const struct {
        const char *name;
        Bytes body;
        uint16_t suite;
        const char *line;
    } cases[] = {
        {"too short for anything", {0, 1}, 0x009e, "E:Invalid ServerKeyExchange message"},
        {"signature length one short", sigShort, 0x009e, "E:Invalid signature length."},
        {"explicit prime curve", withSignature(curveType1, true, 4, 1, sig), 0xc02f, "E:Unsupported curve type."},
        {"secp256k1", withSignature({3, 0, 22, 1, 4}, true, 4, 1, sig), 0xc02f, "E:Unsupported named curve."},
        {"RSA key transport suite", dhe, 0x002f, "E:Unexpected ServerKeyExchange message."},
        {"truncated p", slice(dhe, 0, 100), 0x009e, "E:ServerKeyExchange message too short"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        EXPECT_FALSE(take(c.body, kTls12, c.suite));
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_FALSE(engine->hasQueuedMessages());
    }
}

TEST_F(SkeTable, RefusedWhenTaken) {
    // Refusals before the client's flight: the signature pair, the group size, degenerate values.
    const Bytes sig(256, 1);
    Bytes pMinus1 = p2048, pMinus2 = p2048;
    pMinus1.back() -= 1;
    pMinus2.back() -= 2;
    Bytes p1024, g1024;
    if (testsupport::haveProgram("openssl")) {
        testsupport::TempDir dir;
        int rc = -1;
        const std::string text = testsupport::runCommand(
            "openssl dhparam -dsaparam 1024 2>/dev/null | openssl asn1parse 2>&1 | grep INTEGER", &rc);
        std::istringstream lines(text);
        std::string line;
        std::vector<Bytes> ints;
        while (std::getline(lines, line))
            ints.push_back(hex(line.substr(line.rfind(':') + 1)));
        ASSERT_GE(ints.size(), 2u) << text;
        p1024 = ints[0];
        g1024 = ints[1];
    }
    const struct {
        const char *name;
        Bytes body;
        uint16_t suite;
        int alert; // -1: taken
    } cases[] = {
        {"RSA PKCS#1 SHA-256 (0x0401)", withSignature(dhParams(p2048, g2, ys), true, 4, 1, sig), 0x009e, -1},
        {"PSS rsae SHA-256 (0x0804)", withSignature(dhParams(p2048, g2, ys), true, 8, 4, sig), 0x009e, -1},
        {"PSS pss SHA-256 (0x0809)", withSignature(dhParams(p2048, g2, ys), true, 8, 9, sig), 0x009e, -1},
        {"MD5 (0x0101)", withSignature(dhParams(p2048, g2, ys), true, 1, 1, sig), 0x009e, 47},
        {"no hash (0x0001)", withSignature(dhParams(p2048, g2, ys), true, 0, 1, sig), 0x009e, 47},
        {"DSA with SHA-256 (0x0402), never offered", withSignature(dhParams(p2048, g2, ys), true, 4, 2, sig), 0x009e,
         47},
        {"Ys = 0", withSignature(dhParams(p2048, g2, {0}), true, 4, 1, sig), 0x009e, 47},
        {"Ys = 1", withSignature(dhParams(p2048, g2, {0, 1}), true, 4, 1, sig), 0x009e, 47},
        {"Ys = p - 1", withSignature(dhParams(p2048, g2, pMinus1), true, 4, 1, sig), 0x009e, 47},
        {"Ys = p - 2", withSignature(dhParams(p2048, g2, pMinus2), true, 4, 1, sig), 0x009e, -1},
        {"Ys = 2", withSignature(dhParams(p2048, g2, {2}), true, 4, 1, sig), 0x009e, -1},
        {"x25519 point of 32 bytes", withSignature(ecdheParams(29, Bytes(32, 9)), true, 4, 1, sig), 0xc02f, -1},
        {"x25519 point of 31 bytes", withSignature(ecdheParams(29, Bytes(31, 9)), true, 4, 1, sig), 0xc02f, 47},
        {"P-256 point without its 04 prefix", withSignature(ecdheParams(23, Bytes(65, 9)), true, 4, 1, sig), 0xc02f,
         47},
        {"P-256 point of 64 bytes", withSignature(ecdheParams(23, Bytes(64, 4)), true, 4, 1, sig), 0xc02f, 47},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int alert = -1;
        const bool taken = take(c.body, kTls12, c.suite, &alert);
        EXPECT_EQ(taken, c.alert < 0) << log.all();
        EXPECT_EQ(alert, c.alert);
        if (c.alert >= 0) EXPECT_EQ(wire->sp.m_connectFailReason, 109);
    }
    if (p1024.empty()) {
        if (testsupport::inCi()) FAIL() << "openssl is missing";
        GTEST_SKIP() << "openssl is missing: no 1024-bit group";
    }
    int alert = -1;
    EXPECT_FALSE(take(withSignature(dhParams(p1024, g1024, {2}), true, 4, 1, sig), kTls12, 0x009e, &alert));
    EXPECT_EQ(alert, kAlertInsufficientSecurity);
}

TEST_F(SkeTable, SignaturesMadeByOpenssl) {
    OpensslKey k;
    if (!k.ready()) {
        if (testsupport::inCi()) FAIL() << k.why;
        GTEST_SKIP() << k.why;
    }
    const Bytes pub = k.publicDer();
    const Bytes params = dhParams(p2048, g2, ys);
    Bytes content = cr;
    content.insert(content.end(), sr.begin(), sr.end());
    content.insert(content.end(), params.begin(), params.end());
    Bytes md5sha1(36);
    hashBytes(content.data(), static_cast<uint32_t>(content.size()), kHashMd5, md5sha1.data());
    hashBytes(content.data(), static_cast<uint32_t>(content.size()), kHashSha1, md5sha1.data() + 16);
    const struct {
        const char *name;
        int minor;
        uint8_t hash, sig;
        Bytes signature;
    } cases[] = {
        {"TLS 1.2 PKCS#1 v1.5 SHA-256", kTls12, 4, 1, k.run("dgst -sha256 -sign " + k.key, content)},
        {"TLS 1.2 PKCS#1 v1.5 SHA-512", kTls12, 6, 1, k.run("dgst -sha512 -sign " + k.key, content)},
        {"TLS 1.2 PSS SHA-256 (0x0809)", kTls12, 8, 9,
         k.run("dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sign " + k.key, content)},
        {"TLS 1.2 PSS SHA-384 (0x0805)", kTls12, 8, 5,
         k.run("dgst -sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:48 -sign " + k.key, content)},
        {"TLS 1.1 MD5 ‖ SHA-1 without DigestInfo", kTls11, 0, 0, k.run("pkeyutl -sign -inkey " + k.key, md5sha1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes body = withSignature(params, c.minor == kTls12, c.hash, c.sig, c.signature);
        ASSERT_TRUE(take(body, c.minor, 0x009e)) << log.all();
        ASSERT_TRUE(engine->setServerPublicKey(Db(pub).d, log));
        TlsServerKeyExchange *ske = engine->dequeueServerKeyExchange(log);
        ASSERT_NE(ske, nullptr);
        engine->setServerKeyExchange(ske);
        ske->decRefCount();
        EXPECT_TRUE(engine->verifyServerKeyExchange(log)) << log.all();
        // A changed parameter breaks the signature.
        engine->serverKeyExchange()->signedParams.getData()[10] ^= 1;
        EXPECT_FALSE(engine->verifyServerKeyExchange(log));
        EXPECT_TRUE(log.has("E:Server key exchange signature was not valid.")) << log.all();
    }
}

// ---------------------------------------------------------------------------------------------

TEST(TlsClientKeyExchange, Layouts) {
    const struct {
        int minor, kind;
        const char *hex;
    } cases[] = {
        {kSsl30, TlsClientKeyExchange::kRsa, "10000003aabbcc"},
        {kSsl30, TlsClientKeyExchange::kDhe, "100000050003aabbcc"},
        {kTls12, TlsClientKeyExchange::kRsa, "100000050003aabbcc"},
        {kTls10, TlsClientKeyExchange::kDhe, "100000050003aabbcc"},
        {kTls12, TlsClientKeyExchange::kEcdhe, "1000000403aabbcc"},
    };
    for (const auto &c : cases) {
        TlsClientKeyExchange cke;
        cke.exchange.append("\xaa\xbb\xcc", 3);
        DataBuffer msg;
        ASSERT_TRUE(cke.buildMessage(c.minor, c.kind, msg));
        EXPECT_EQ(toHex(bytesOf(msg)), c.hex) << c.minor << " " << c.kind;
        TlsClientKeyExchange back;
        LogNull quiet;
        ASSERT_TRUE(back.parseBody(msg.getData() + 4, msg.getSize() - 4, c.minor, c.kind, quiet));
        EXPECT_EQ(toHex(bytesOf(back.exchange)), "aabbcc");
    }
}

TEST(TlsClientKeyExchange, RsaKeyTransportDecryptsWithOpenssl) {
    OpensslKey k;
    if (!k.ready()) {
        if (testsupport::inCi()) FAIL() << k.why;
        GTEST_SKIP() << k.why;
    }
    // The pre-master secret carries the ClientHello's version (3.3) even when TLS 1.1 was chosen.
    TlsProtocol e;
    hellos(e, kTls11, 0x002f, Bytes(32, 1), Bytes(32, 2));
    LinesLog log;
    ASSERT_TRUE(e.setServerPublicKey(Db(k.publicDer()).d, log));
    int alert = 0;
    ASSERT_TRUE(e.buildClientKeyExchange(alert, log)) << log.all();
    EXPECT_EQ(e.keyExchangeKindUsed(), TlsClientKeyExchange::kRsa);
    const Bytes premaster = bytesOf(e.premasterSecret());
    ASSERT_EQ(premaster.size(), 48u);
    EXPECT_EQ(premaster[0], 3);
    EXPECT_EQ(premaster[1], 3);
    EXPECT_EQ(toHex(k.run("pkeyutl -decrypt -inkey " + k.key, bytesOf(e.clientKeyExchange()->exchange))),
              toHex(premaster));

    // A 1000-bit key is refused for transport (and for signatures) under the default minimum.
    const Bytes small = k.newRsaPublicDer(1000);
    TlsProtocol e2;
    hellos(e2, kTls12, 0x002f, Bytes(32, 1), Bytes(32, 2));
    ASSERT_TRUE(e2.ensureSettingsCopy());
    e2.settingsCopy()->m_minAcceptableRsaSize = 1024;
    ASSERT_TRUE(e2.setServerPublicKey(Db(small).d, log));
    EXPECT_FALSE(e2.buildClientKeyExchange(alert, log));
    EXPECT_TRUE(log.has("E:RSA key size is too small.")) << log.all();
}

TEST_F(SkeTable, X25519AllZeroSecretIsRefused) {
    // A server point of small order (here 0) makes every shared secret zero: alert 47, no secret.
    OpensslKey k;
    if (!k.ready()) {
        if (testsupport::inCi()) FAIL() << k.why;
        GTEST_SKIP() << k.why;
    }
    const Bytes params = ecdheParams(kGroupX25519, Bytes(32, 0));
    Bytes content = cr;
    content.insert(content.end(), sr.begin(), sr.end());
    content.insert(content.end(), params.begin(), params.end());
    const Bytes body = withSignature(params, true, 4, 1, k.run("dgst -sha256 -sign " + k.key, content));
    ASSERT_TRUE(take(body, kTls12, 0xc02f)) << log.all();
    ASSERT_TRUE(engine->setServerPublicKey(Db(k.publicDer()).d, log));
    TlsServerKeyExchange *ske = engine->dequeueServerKeyExchange(log);
    ASSERT_NE(ske, nullptr);
    engine->setServerKeyExchange(ske);
    ske->decRefCount();
    int alert = 0;
    EXPECT_FALSE(engine->buildClientKeyExchange(alert, log));
    EXPECT_EQ(alert, kAlertIllegalParameter);
    EXPECT_TRUE(log.has("E:Invalid shared secret.")) << log.all();
    EXPECT_TRUE(engine->premasterSecret().isEmpty());
}

TEST(TlsKeyShares, X25519WycheproofAndTheExtension) {
    SKIP_WITHOUT_VECTORS();
    std::ifstream in(testsupport::vectorsDir() + "/wycheproof/x25519_test.json");
    ASSERT_TRUE(in.good());
    const nlohmann::json j = nlohmann::json::parse(in);
    int zero = 0, computed = 0;
    for (const auto &g : j["testGroups"])
        for (const auto &t : g["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            const Bytes priv = hex(t["private"].get<std::string>()), pub = hex(t["public"].get<std::string>());
            const Bytes shared = hex(t["shared"].get<std::string>());
            TlsProtocol e;
            ASSERT_TRUE(e.useX25519Secret(priv.data()));
            TlsServerHello hello;
            hello.keyShareGroup = kGroupX25519;
            hello.keyShareKey.append(pub.data(), 32);
            LinesLog log;
            const bool ok = e.computeTls13SharedSecret(hello, log);
            if (shared == Bytes(32, 0)) {
                EXPECT_FALSE(ok) << "an all-zero secret is refused";
                ++zero;
            } else {
                ASSERT_TRUE(ok) << log.all();
                EXPECT_EQ(toHex(bytesOf(e.premasterSecret())), toHex(shared));
                ++computed;
            }
        }
    EXPECT_GT(zero, 10);
    EXPECT_GT(computed, 400);

    TlsProtocol e;
    LinesLog log;
    DataBuffer ext;
    ASSERT_TRUE(e.gen_key_shares(true, false, false, false, ext, log));
    ASSERT_EQ(ext.getSize(), 42u);
    EXPECT_EQ(toHex(slice(bytesOf(ext), 0, 10)), "003300260024001d0020");
    // The secp curves wait for the ECC key object: asking for them fails with a line.
    DataBuffer ext2;
    EXPECT_FALSE(e.gen_key_shares(true, true, false, false, ext2, log));
    EXPECT_TRUE(log.has("E:Failed to generate new ECC key.")) << log.all();
}

TEST(TlsKeyShares, EcdhPointsOnTheNistCurves) {
    GTEST_SKIP() << "pending: secp256r1/384r1/521r1 need the ECC key object (ecdh_secp*_ecpoint_test, off-curve "
                    "points refused with alert 47)";
}

} // namespace
