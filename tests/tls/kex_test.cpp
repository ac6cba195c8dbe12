// Key exchange: the ServerKeyExchange table (parsing, the refusals a client owes it, signatures
// made by openssl), the DHE exponent's size, the ClientKeyExchange layouts and RSA key transport
// checked by openssl's decryption, X25519 against Wycheproof, and TLS 1.3 key shares.

#include "common/wycheproof.h"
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

// The stream is a temporary, so the file is flushed and closed by the end of the statement and an
// openssl process started next sees all of it. Binary mode keeps the bytes unchanged.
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
    // Used as a temporary, Db(x).d, it lives until the end of the full expression, which is long
    // enough for the call that takes the buffer but not for a reference kept afterwards.
    explicit Db(const Bytes &b) { EXPECT_TRUE(d.append(b.data(), b.size())); }
    DataBuffer d;
};

// The openssl side: the test PKI's RSA server key, and signatures and decryptions with it.
struct OpensslKey {
    // Holds the fixed names "in" and "out" that run() rewrites on every call. Anything that has to
    // outlive the next call, such as a second key, needs a name of its own here.
    testsupport::TempDir dir;
    std::string key;
    std::string why;

    // Call this before anything that uses key, which stays empty until it succeeds. On false the
    // reason is in why, and the tests pass it on as their skip message.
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
        // The input goes last because dgst stops reading options at its first operand, so -out has
        // to come before it. Error output is merged into the captured text, which the check below
        // prints when openssl fails.
        const std::string out =
            testsupport::runCommand("openssl " + args + " -out " + dir.file("out") + in + " 2>&1", &rc);
        EXPECT_EQ(rc, 0) << args << ": " << out;
        // The result is copied into memory at once, since the next run() writes over the same
        // file.
        return readBytes(dir.file("out"));
    }
    Bytes publicDer() { return run("pkey -pubout -outform DER", readBytes(key)); }
    // Makes a throwaway key of the given size under its own name, leaving the PKI's key alone, and
    // returns only the public half as DER.
    Bytes newRsaPublicDer(int bits) {
        int rc = -1;
        testsupport::runCommand("openssl genrsa -out " + dir.file("small.key") + " " + std::to_string(bits) + " 2>&1",
                                &rc);
        EXPECT_EQ(rc, 0);
        return run("pkey -pubout -outform DER", readBytes(dir.file("small.key")));
    }
};

// An engine after the hellos of a TLS 1.x handshake with the suite; the hellos are in the state of
// the handshake it began.
void hellos(TlsProtocol &e, int minor, uint16_t suiteId, const Bytes &cr, const Bytes &sr) {
    EXPECT_TRUE(e.agreeVersion(3, minor));
    // The suite id in wire order, high byte first: 0xc02f becomes c0 2f.
    const uint8_t id[2] = {static_cast<uint8_t>(suiteId >> 8), static_cast<uint8_t>(suiteId)};
    LogNull quiet;
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(e.selectCipherSuite(id, quiet));
    TlsClientHello *ch = TlsClientHello::createNewObject();
    ch->majorVersion = 3;
    // The offered version stays 3.3 whatever minor was agreed. The RSA pre-master secret takes its
    // version from here, so a TLS 1.1 handshake can show that the two are kept apart.
    ch->minorVersion = kTls12;
    // Exactly 32 bytes are read, so both randoms have to be at least that long.
    EXPECT_TRUE(ch->random.append(cr.data(), 32));
    TlsHandshakeState &hs = *e.beginHandshake(false);
    TlsHandshakeState::takeInto(hs.clientHello, ch);
    TlsServerHello *sh = TlsServerHello::createNewObject();
    EXPECT_TRUE(sh->random.append(sr.data(), 32));
    TlsHandshakeState::takeInto(hs.serverHello, sh);
}

// Builds the DHE parameters alone, without a signature, because the same bytes are needed twice:
// as part of the content to be signed and as the start of the message body.
Bytes dhParams(const Bytes &p, const Bytes &g, const Bytes &ys) {
    DataBuffer out;
    EXPECT_TRUE(writeDheParams(Db(p).d, Db(g).d, Db(ys).d, out));
    return dbBytes(out);
}

Bytes ecdheParams(int curve, const Bytes &point) {
    DataBuffer out;
    EXPECT_TRUE(writeEcdheParams(curve, point.data(), static_cast<uint32_t>(point.size()), out));
    return dbBytes(out);
}

// Appends the signature part to parameters built above. With tls12 the hash and signature bytes
// come first, then a two-byte length and the signature. Callers for TLS 1.1 pass false and zeros,
// as that version has no algorithm pair.
Bytes withSignature(const Bytes &params, bool tls12, uint8_t hash, uint8_t sig, const Bytes &signature) {
    DataBuffer out;
    EXPECT_TRUE(out.append(params.data(), params.size()));
    EXPECT_TRUE(writeServerKeyExchangeSignature(tls12, hash, sig, Db(signature).d, out));
    return dbBytes(out);
}

// ---------------------------------------------------------------------------------------------

struct SkeTable : public ::testing::Test {
    // The randoms are 00..1f for the client and 80..9f for the server. As they differ, a signature
    // check that swapped them or used one twice would fail.
    void SetUp() override {
        for (int i = 0; i < 32; ++i) {
            cr.push_back(static_cast<uint8_t>(i));
            sr.push_back(static_cast<uint8_t>(0x80 + i));
        }
        SarvikDh dh;
        LogNull quiet;
        // A real public value over group 14 stands in for the server's Ys. If this step fails,
        // gtest does not run the test body, so no test sees empty parameters.
        ASSERT_TRUE(dh.useGroup(14, quiet) && dh.create_E(256, quiet));
        DataBuffer p, g, e;
        ASSERT_TRUE(dh.exportParams(p, g, e));
        p2048 = dbBytes(p);
        g2 = dbBytes(g);
        ys = dbBytes(e);
    }
    // Offers the body to a fresh engine; the alert it sent (-1 for none) and whether it took it.
    bool take(const Bytes &body, int minor, uint16_t suiteId, int *alert = nullptr) {
        // Each call starts over with a new engine, so no state passes from one case to the next.
        // It also destroys the earlier handshake state: a key loaded through hs() must be loaded
        // again after every call. Only the log carries on.
        engine.reset(new TlsProtocol);
        wire.reset(new Wire);
        hellos(*engine, minor, suiteId, cr, sr);
        const bool ok = engine->processServerKeyExchange(hs(), wire->ep, wire->sp, body.data(),
                                                         static_cast<uint32_t>(body.size()), log);
        const Bytes out = wire->take();
        // A plaintext alert record is 7 bytes: type, two version bytes, two length bytes, level,
        // description. For 15 03 03 00 02 02 2f the result is 0x2f = 47. Output of another length,
        // including none, gives -1.
        if (alert) *alert = out.size() == 7 ? out[6] : -1;
        return ok;
    }

    // Refers to the state inside the current engine, so it is usable only after take() and must
    // not be kept across the next one.
    TlsHandshakeState &hs() { return *engine->handshakeState(); }

    Bytes cr, sr, p2048, g2, ys;
    std::unique_ptr<TlsProtocol> engine;
    std::unique_ptr<Wire> wire;
    RecordingLog log;
};

// Every case has to be refused with its own log line, so a body turned away by the wrong check
// fails the test as well.
TEST_F(SkeTable, ParsingFaults) {
    const Bytes sig(64, 1);
    const Bytes dhe = dhParams(p2048, g2, ys);
    Bytes sigShort = withSignature(dhe, true, 4, 1, sig);
    // After the parameters come the hash byte at +0, the signature byte at +1 and the big-endian
    // length at +2 and +3. The 64 bytes were announced as 00 40, which becomes 00 3f.
    sigShort[dhe.size() + 2] = 0;
    sigShort[dhe.size() + 3] = 63; // one less than the bytes that follow
    // The first byte is the curve type, 1 here where a named curve has 3. The next two would read
    // as curve 23, so the type is what has to stop it.
    Bytes curveType1 = {1, 0, 23, 1, 4};
    // The suite decides how the body is read: the intact DHE parameters are refused under 0x002f
    // merely because RSA key transport has no such message. The truncated case keeps 98 bytes
    // after p's length field, while a 2048-bit prime needs 256.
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
        // The log is shared by all cases. Without clearing it, a line from an earlier case could
        // satisfy the check below.
        log.lines.clear();
        EXPECT_FALSE(take(c.body, kTls12, c.suite));
        EXPECT_TRUE(log.has(c.line)) << log.all();
        // A refused message must not be left in the queue, where the handshake would later pick it
        // up as if it had been accepted.
        EXPECT_FALSE(engine->hasQueuedMessages());
    }
}

TEST_F(SkeTable, RefusedWhenTaken) {
    // Refusals before the client's flight: the signature pair, the group size, degenerate values.
    const Bytes sig(256, 1);
    // The group 14 prime ends in ff, so changing the last byte to fe or fd is the whole
    // subtraction and no borrow is needed.
    Bytes pMinus1 = p2048, pMinus2 = p2048;
    pMinus1.back() -= 1;
    pMinus2.back() -= 2;
    Bytes p1024, g1024;
    if (testsupport::haveProgram("openssl")) {
        testsupport::TempDir dir;
        int rc = -1;
        // With -dsaparam the group is generated much faster than a safe prime would be. The parse
        // prints one line per INTEGER, p first and g second, with the hex after the last colon.
        const std::string text = testsupport::runCommand(
            "openssl dhparam -dsaparam 1024 2>/dev/null | openssl asn1parse 2>&1 | grep INTEGER", &rc);
        std::istringstream lines(text);
        std::string line;
        std::vector<Bytes> ints;
        while (std::getline(lines, line))
            ints.push_back(hex(line.substr(line.rfind(':') + 1)));
        // At least two, not exactly two: the DH parameter structure may carry a third integer, the
        // private value length.
        ASSERT_GE(ints.size(), 2u) << text;
        p1024 = ints[0];
        g1024 = ints[1];
    }
    // The signature is filler throughout, so the accepted rows also show that taking a message
    // does not verify it. Ys of 0, 1 and p - 1 would confine the secret to trivial values, and 2
    // and p - 2 are the nearest accepted neighbours. {0, 1} is the value 1 with a leading zero.
    // The P-256 rows break the prefix and the length separately.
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
        // A negative expected alert means the message is taken, so one column gives both the
        // return value and the bytes expected on the wire.
        EXPECT_EQ(taken, c.alert < 0) << log.all();
        EXPECT_EQ(alert, c.alert);
        if (c.alert >= 0) {
            EXPECT_EQ(wire->sp.m_connectFailReason, 109);
        }
    }
    // Checked only after the table, so that without openssl all the other cases have already run
    // and just the small group is left out.
    if (p1024.empty()) {
        SKIP_OR_FAIL() << "openssl is missing: no 1024-bit group";
    }
    int alert = -1;
    // Ys = 2 was accepted over the 2048-bit prime above, so the size of the group is what brings
    // the refusal here, with an alert different from the one for bad values.
    EXPECT_FALSE(take(withSignature(dhParams(p1024, g1024, {2}), true, 4, 1, sig), kTls12, 0x009e, &alert));
    EXPECT_EQ(alert, kAlertInsufficientSecurity);
}

TEST_F(SkeTable, SignaturesMadeByOpenssl) {
    OpensslKey k;
    if (!k.ready()) {
        SKIP_OR_FAIL() << k.why;
    }
    const Bytes pub = k.publicDer();
    const Bytes params = dhParams(p2048, g2, ys);
    // What the server signs is client random, server random, then the parameters exactly as sent.
    // The order matters, since openssl signs these bytes and the engine has to rebuild the same
    // ones.
    Bytes content = cr;
    content.insert(content.end(), sr.begin(), sr.end());
    content.insert(content.end(), params.begin(), params.end());
    // 36 bytes are 16 of MD5 followed by 20 of SHA-1, hence the offset of 16 for the second
    // digest.
    Bytes md5sha1(36);
    hashBytes(content.data(), static_cast<uint32_t>(content.size()), kHashMd5, md5sha1.data());
    hashBytes(content.data(), static_cast<uint32_t>(content.size()), kHashSha1, md5sha1.data() + 16);
    // The PSS salt is as long as the digest, 32 bytes for SHA-256 and 48 for SHA-384. For TLS 1.1,
    // pkeyutl without a digest option pads the 36 bytes as they are, which leaves out the
    // DigestInfo that dgst would add.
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
        // The key goes into the state that take() has just created, so it is loaded inside the
        // loop and after that call.
        ASSERT_TRUE(hs().serverPublicKey.loadDer(Db(pub).d, log));
        TlsServerKeyExchange *ske = engine->dequeueServerKeyExchange(log);
        ASSERT_NE(ske, nullptr);
        // The state keeps a reference of its own, so the one from the dequeue is released right
        // after. The message is used from here on through hs().serverKeyExchange.
        hs().setServerKeyExchange(ske);
        ske->decRefCount();
        EXPECT_TRUE(engine->verifyServerKeyExchange(hs(), log)) << log.all();
        // A changed parameter breaks the signature.
        hs().serverKeyExchange->signedParams.getData()[10] ^= 1;
        EXPECT_FALSE(engine->verifyServerKeyExchange(hs(), log));
        EXPECT_TRUE(log.has("E:Server key exchange signature was not valid.")) << log.all();
    }
}

TEST_F(SkeTable, DheExponentFollowsTheGroupNotTheServersValue) {
    // A server whose Ys is a single byte, over group 14 (g = 2) and over the same prime with g = 5
    // (a group known only by its values), its parameters signed by openssl. An exponent sized from Ys
    // would have 9 bits, so that Yc = g^x and the secret Ys^x = 2^x would stay below p, some 500 and
    // 1,200 bits long; an exponent sized from the group gives both p's length, short of it by more
    // than 100 bits with a chance under 2^-100.
    OpensslKey k;
    if (!k.ready()) {
        SKIP_OR_FAIL() << k.why;
    }
    const Bytes pub = k.publicDer();
    // Both generators use the same prime, so the size of p is unchanged and only the second pair
    // is not a group known by name.
    for (const Bytes &g : {g2, Bytes{5}}) {
        SCOPED_TRACE(int(g[0]));
        const Bytes params = dhParams(p2048, g, {2});
        Bytes content = cr;
        content.insert(content.end(), sr.begin(), sr.end());
        content.insert(content.end(), params.begin(), params.end());
        const Bytes signature = k.run("dgst -sha256 -sign " + k.key, content);
        ASSERT_TRUE(take(withSignature(params, true, 4, 1, signature), kTls12, 0x009e)) << log.all();
        TlsServerKeyExchange *ske = engine->dequeueServerKeyExchange(log);
        ASSERT_NE(ske, nullptr);
        hs().setServerKeyExchange(ske);
        ske->decRefCount();
        ASSERT_TRUE(hs().serverPublicKey.loadDer(Db(pub).d, log));
        int alert = 0;
        // The signature is a real one and the server's key is already loaded, so the exponent's
        // size is the only thing left for the checks below to judge.
        ASSERT_TRUE(engine->buildClientKeyExchange(hs(), alert, log)) << log.all();
        EXPECT_EQ(hs().kxKindUsed, TlsClientKeyExchange::kDhe);
        // 240 bytes are 1,920 bits, 128 short of p. A 9-bit exponent is at most 511, so 2^x would
        // fill at most 64 bytes and 5^x about 149, both well below the limit.
        EXPECT_GT(hs().clientKeyExchange->exchange.getSize(), 240u);
        EXPECT_GT(hs().premaster.getSize(), 240u);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(TlsClientKeyExchange, Layouts) {
    // Each message is type 10, a three-byte body length, then the body. SSL 3.0 RSA has the bare
    // ciphertext (length 3), RSA from TLS 1.0 on and DHE in every version put a two-byte length
    // before it (5), and ECDHE a single length byte (4).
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
        EXPECT_TRUE(cke.exchange.append("\xaa\xbb\xcc", 3));
        DataBuffer msg;
        ASSERT_TRUE(writeClientKeyExchange(c.minor, c.kind, cke.exchange, msg));
        EXPECT_EQ(toHex(bytesOf(msg)), c.hex) << c.minor << " " << c.kind;
        TlsClientKeyExchange back;
        LogNull quiet;
        // The reader takes the body only, so the 4-byte handshake header is skipped. Version and
        // kind have to match those used for writing, because the body itself does not say which
        // layout it has.
        ASSERT_TRUE(readClientKeyExchange(msg.getData() + 4, msg.getSize() - 4, c.minor, c.kind, back.exchange, quiet));
        EXPECT_EQ(toHex(bytesOf(back.exchange)), "aabbcc");
    }
}

TEST(TlsClientKeyExchange, RsaKeyTransportDecryptsWithOpenssl) {
    OpensslKey k;
    if (!k.ready()) {
        SKIP_OR_FAIL() << k.why;
    }
    // The pre-master secret carries the ClientHello's version (3.3) even when TLS 1.1 was chosen.
    TlsProtocol e;
    // TLS 1.1 is agreed here, while hellos() leaves 3.3 in the ClientHello, so the two candidate
    // versions differ.
    hellos(e, kTls11, 0x002f, Bytes(32, 1), Bytes(32, 2));
    TlsHandshakeState &hs = *e.handshakeState();
    RecordingLog log;
    ASSERT_TRUE(hs.serverPublicKey.loadDer(Db(k.publicDer()).d, log));
    int alert = 0;
    ASSERT_TRUE(e.buildClientKeyExchange(hs, alert, log)) << log.all();
    EXPECT_EQ(hs.kxKindUsed, TlsClientKeyExchange::kRsa);
    const Bytes premaster = bytesOf(hs.premaster);
    // 48 bytes: the two version bytes checked next and 46 random ones.
    ASSERT_EQ(premaster.size(), 48u);
    EXPECT_EQ(premaster[0], 3);
    EXPECT_EQ(premaster[1], 3);
    // The stored exchange is the bare RSA ciphertext. Its two-byte length is added only when the
    // message is written, so openssl can decrypt it as it stands.
    EXPECT_EQ(toHex(k.run("pkeyutl -decrypt -inkey " + k.key, bytesOf(hs.clientKeyExchange->exchange))),
              toHex(premaster));

    // A 1000-bit key is refused for transport (and for signatures) under the default minimum.
    const Bytes small = k.newRsaPublicDer(1000);
    TlsProtocol e2;
    hellos(e2, kTls12, 0x002f, Bytes(32, 1), Bytes(32, 2));
    // The engine needs its own copy of the settings before one can be changed. With the minimum at
    // 1024, the 1000-bit key falls just below it.
    ASSERT_TRUE(e2.ensureSettingsCopy());
    e2.settingsCopy()->m_minAcceptableRsaSize = 1024;
    TlsHandshakeState &hs2 = *e2.handshakeState();
    ASSERT_TRUE(hs2.serverPublicKey.loadDer(Db(small).d, log));
    EXPECT_FALSE(e2.buildClientKeyExchange(hs2, alert, log));
    EXPECT_TRUE(log.has("E:RSA key size is too small.")) << log.all();
    // Here the alert comes back through the argument instead of being read from the wire, as
    // buildClientKeyExchange gets no connection to send on.
    EXPECT_EQ(alert, kAlertInsufficientSecurity);
}

TEST_F(SkeTable, X25519AllZeroSecretIsRefused) {
    // A server point of small order (here 0) makes every shared secret zero: alert 47, no secret.
    OpensslKey k;
    if (!k.ready()) {
        SKIP_OR_FAIL() << k.why;
    }
    const Bytes params = ecdheParams(kGroupX25519, Bytes(32, 0));
    Bytes content = cr;
    content.insert(content.end(), sr.begin(), sr.end());
    content.insert(content.end(), params.begin(), params.end());
    const Bytes body = withSignature(params, true, 4, 1, k.run("dgst -sha256 -sign " + k.key, content));
    // The zero point has the right length, so the message itself is taken. The refusal can come
    // only later, once the secret has been computed.
    ASSERT_TRUE(take(body, kTls12, 0xc02f)) << log.all();
    ASSERT_TRUE(hs().serverPublicKey.loadDer(Db(k.publicDer()).d, log));
    TlsServerKeyExchange *ske = engine->dequeueServerKeyExchange(log);
    ASSERT_NE(ske, nullptr);
    hs().setServerKeyExchange(ske);
    ske->decRefCount();
    int alert = 0;
    EXPECT_FALSE(engine->buildClientKeyExchange(hs(), alert, log));
    EXPECT_EQ(alert, kAlertIllegalParameter);
    EXPECT_TRUE(log.has("E:Invalid shared secret.")) << log.all();
    // The failed step must leave no pre-master secret behind, so that nothing later can derive
    // keys from zeros.
    EXPECT_TRUE(hs().premaster.isEmpty());
}

TEST(TlsKeyShares, X25519WycheproofAndTheExtension) {
    const nlohmann::json j = testsupport::readWycheproof("x25519_test.json");
    int zero = 0, computed = 0;
    for (const auto &g : j["testGroups"])
        for (const auto &t : g["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            const Bytes priv = hex(t["private"].get<std::string>()), pub = hex(t["public"].get<std::string>());
            const Bytes shared = hex(t["shared"].get<std::string>());
            TlsHandshakeState hs;
            // Puts the published private key into the state in place of a random one, which makes
            // the result comparable with the file's secret.
            ASSERT_TRUE(TlsProtocol::useX25519Secret(hs, priv.data()));
            TlsServerHello hello;
            hello.keyShareGroup = kGroupX25519;
            EXPECT_TRUE(hello.keyShareKey.append(pub.data(), 32));
            RecordingLog log;
            const bool ok = TlsProtocol::computeTls13SharedSecret(hs, hello, log);
            // The expectation follows the shared value and not the file's own result field:
            // vectors giving 32 zero bytes must fail, and all others must match.
            if (shared == Bytes(32, 0)) {
                EXPECT_FALSE(ok) << "an all-zero secret is refused";
                ++zero;
            } else {
                ASSERT_TRUE(ok) << log.all();
                EXPECT_EQ(toHex(bytesOf(hs.premaster)), toHex(shared));
                ++computed;
            }
        }
    // Lower bounds on both counts, so that a file that is empty or no longer read properly cannot
    // pass by running no cases.
    EXPECT_GT(zero, 10);
    EXPECT_GT(computed, 400);

    TlsHandshakeState hs;
    RecordingLog log;
    DataBuffer ext;
    ASSERT_TRUE(TlsProtocol::gen_key_shares(hs, true, false, false, false, ext, log));
    // 42 = 2 type + 2 extension length + 2 list length + 2 group + 2 key length + 32 key. In the
    // prefix below, 0026 is 38 = 42 - 4, 0024 is 36 = 38 - 2, 001d is group 29 and 0020 is 32.
    ASSERT_EQ(ext.getSize(), 42u);
    EXPECT_EQ(toHex(slice(bytesOf(ext), 0, 10)), "003300260024001d0020");
}

// Wycheproof's X9.63 peers: valid points give the published secret, points off the curve are
// refused (a compressed point, "acceptable" there, is refused here: TLS sends uncompressed).
void checkEcdhPoints(const char *file, int group) {
    const nlohmann::json j = testsupport::readWycheproof(file);
    int valid = 0, refused = 0;
    for (const auto &g : j["testGroups"])
        for (const auto &t : g["tests"]) {
            SCOPED_TRACE(std::string(file) + " tcId " + std::to_string(t["tcId"].get<int>()));
            const Bytes priv = hex(t["private"].get<std::string>()), pub = hex(t["public"].get<std::string>());
            TlsHandshakeState hs;
            RecordingLog log;
            // The private value is passed with its own length, since the vectors do not all store
            // it at the width of the curve.
            ASSERT_TRUE(TlsProtocol::useEccShareSecret(hs, group, priv.data(), static_cast<uint32_t>(priv.size()), log))
                << log.all();
            TlsServerHello hello;
            hello.keyShareGroup = group;
            EXPECT_TRUE(hello.keyShareKey.append(pub.data(), static_cast<uint32_t>(pub.size())));
            const bool ok = TlsProtocol::computeTls13SharedSecret(hs, hello, log);
            // Whatever is not marked "valid" has to fail, which takes in both "invalid" and
            // "acceptable".
            if (t["result"] == "valid") {
                ASSERT_TRUE(ok) << log.all();
                // Compared as full hex text, so a secret that lost a leading zero byte would not
                // match. TLS 1.3 uses the secret at the fixed width of the curve.
                EXPECT_EQ(toHex(bytesOf(hs.premaster)), t["shared"].get<std::string>());
                ++valid;
            } else {
                EXPECT_FALSE(ok);
                ++refused;
            }
        }
    EXPECT_GT(valid, 100);
    EXPECT_GT(refused, 10);
}

TEST(TlsKeyShares, EcdhPointsOnTheNistCurves) {
    checkEcdhPoints("ecdh_secp256r1_ecpoint_test.json", kGroupSecp256r1);
    checkEcdhPoints("ecdh_secp384r1_ecpoint_test.json", kGroupSecp384r1);
}

// P-521's file takes most of the time under the sanitizers and walks the same share code.
TEST(TlsKeySharesSlow, EcdhPointsOnP521) {
    checkEcdhPoints("ecdh_secp521r1_ecpoint_test.json", kGroupSecp521r1);
}

TEST(TlsKeyShares, SharesOfSeveralGroupsWriteX25519First) {
    TlsHandshakeState hs;
    RecordingLog log;
    DataBuffer ext;
    ASSERT_TRUE(TlsProtocol::gen_key_shares(hs, true, true, true, true, ext, log)) << log.all();
    // type 51, lengths, then x25519 (32), secp256r1 (65), secp384r1 (97), secp521r1 (133).
    const Bytes b = bytesOf(ext);
    // The total is 6 + 16 + 327 = 349. Each NIST share is the 04 prefix and two coordinates, for
    // example 1 + 2 * 66 = 133 for P-521.
    ASSERT_EQ(b.size(), 6u + 4 * 4 + 32 + 65 + 97 + 133);
    size_t at = 6;
    for (const auto &share :
         {std::make_pair(29, 32), std::make_pair(23, 65), std::make_pair(24, 97), std::make_pair(25, 133)}) {
        EXPECT_EQ(b[at] << 8 | b[at + 1], share.first);
        EXPECT_EQ(b[at + 2] << 8 | b[at + 3], share.second);
        // X25519 sends a bare 32-byte value with no format byte, so the uncompressed prefix is
        // expected only for the other groups.
        if (share.first != 29) {
            EXPECT_EQ(b[at + 4], 0x04);
        }
        // Steps over group, length and key to the next share: 6, 42, 111, 212 and finally 349, the
        // end of the extension.
        at += 4 + static_cast<size_t>(share.second);
    }
}

TEST_F(SkeTable, PointsOffTheirCurveAreRefused) {
    // The generator of P-256, and the same point with its last byte changed.
    const Bytes g =
        hex("046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C2964FE342E2FE1A7F9B8EE7EB4A7C0F9E16"
            "2BCE33576B315ECECBB6406837BF51F5");
    Bytes off = g;
    // f5 becomes f4. Length and prefix remain right, so only the curve equation can tell the two
    // points apart.
    off.back() ^= 1;
    const Bytes sig(64, 1);
    int alert = -1;
    // The filler signature does not matter, because the point is checked when the message is taken
    // and the signature is not. The unchanged generator is accepted first, which ties the second
    // result to the altered byte.
    EXPECT_TRUE(take(withSignature(ecdheParams(kGroupSecp256r1, g), true, 4, 3, sig), kTls12, 0xc02b, &alert))
        << log.all();
    EXPECT_EQ(alert, -1);
    EXPECT_FALSE(take(withSignature(ecdheParams(kGroupSecp256r1, off), true, 4, 3, sig), kTls12, 0xc02b, &alert));
    EXPECT_EQ(alert, kAlertIllegalParameter);
}

TEST_F(SkeTable, EcdsaSignatureBeforeTls12IsOverSha1Alone) {
    // TLS 1.1 has no hash byte: an ECDSA key signs SHA-1 of the content, so openssl's SHA-1
    // signature verifies and its SHA-256 signature of the same content does not.
    OpensslKey k;
    if (!k.ready()) {
        SKIP_OR_FAIL() << k.why;
    }
    std::string why;
    // ready() has already obtained the test PKI, so the pointer can be used here without another
    // check.
    const std::string ecdsaKey = testsupport::testPki(&why)->file("srv-p256.key");
    const Bytes g =
        hex("046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C2964FE342E2FE1A7F9B8EE7EB4A7C0F9E16"
            "2BCE33576B315ECECBB6406837BF51F5");
    const Bytes params = ecdheParams(kGroupSecp256r1, g);
    Bytes content = cr;
    content.insert(content.end(), sr.begin(), sr.end());
    content.insert(content.end(), params.begin(), params.end());
    for (const char *digest : {"sha1", "sha256"}) {
        SCOPED_TRACE(digest);
        const Bytes signature = k.run(std::string("dgst -") + digest + " -sign " + ecdsaKey, content);
        // Both messages are taken: without an algorithm pair, nothing in the body tells which
        // digest was signed. The difference shows only in the verification at the end.
        ASSERT_TRUE(take(withSignature(params, false, 0, 0, signature), kTls11, 0xc009)) << log.all();
        TlsServerKeyExchange *ske = engine->dequeueServerKeyExchange(log);
        ASSERT_NE(ske, nullptr);
        hs().setServerKeyExchange(ske);
        ske->decRefCount();
        ASSERT_TRUE(hs().serverPublicKey.loadDer(Db(k.run("pkey -pubout -outform DER", readBytes(ecdsaKey))).d, log));
        EXPECT_EQ(engine->verifyServerKeyExchange(hs(), log), std::string(digest) == "sha1") << log.all();
    }
}

TEST_F(SkeTable, EcdheClientKeyExchangeAgreesWithOpenssl) {
    // openssl makes the server's ephemeral key and signs the parameters with the P-256 leaf's
    // key; the engine checks the ECDSA signature, answers with its own point, and openssl derives
    // the same secret from that point.
    OpensslKey k;
    if (!k.ready()) {
        SKIP_OR_FAIL() << k.why;
    }
    std::string why;
    const std::string ecdsaKey = testsupport::testPki(&why)->file("srv-p256.key");
    // For a given curve the DER in front of the point is constant, as the point's length is fixed.
    // The P-256 prefix has 26 bytes and the point 65, 91 in all. The same prefix is cut off
    // openssl's key and later put before the engine's point.
    const struct {
        int group;
        const char *genpkey;
        const char *spkiPrefix; // SubjectPublicKeyInfo before the point
    } groups[] = {
        {kGroupSecp256r1, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
         "3059301306072a8648ce3d020106082a8648ce3d030107034200"},
        {kGroupSecp384r1, "-algorithm EC -pkeyopt ec_paramgen_curve:P-384",
         "3076301006072a8648ce3d020106052b81040022036200"},
        {kGroupX25519, "-algorithm X25519", "302a300506032b656e032100"},
    };
    for (const auto &g : groups) {
        SCOPED_TRACE(g.group);
        int rc = -1;
        // The ephemeral key has its own file because the runs that follow overwrite "in" and
        // "out", and the derivation at the end still needs the private half.
        testsupport::runCommand(std::string("openssl genpkey ") + g.genpkey + " -out " + k.dir.file("eph.pem"), &rc);
        ASSERT_EQ(rc, 0);
        const Bytes spki = k.run("pkey -pubout -outform DER", readBytes(k.dir.file("eph.pem")));
        const Bytes point = slice(spki, hex(g.spkiPrefix).size());
        const Bytes params = ecdheParams(g.group, point);
        Bytes content = cr;
        content.insert(content.end(), sr.begin(), sr.end());
        content.insert(content.end(), params.begin(), params.end());
        const Bytes signature = k.run("dgst -sha256 -sign " + ecdsaKey, content);
        ASSERT_TRUE(take(withSignature(params, true, 4, 3, signature), kTls12, 0xc02b)) << log.all();
        TlsServerKeyExchange *ske = engine->dequeueServerKeyExchange(log);
        ASSERT_NE(ske, nullptr);
        hs().setServerKeyExchange(ske);
        ske->decRefCount();
        // The P-256 key signs for all three groups, so the curve of the exchange and the curve of
        // the signature are independent here.
        ASSERT_TRUE(hs().serverPublicKey.loadDer(Db(k.run("pkey -pubout -outform DER", readBytes(ecdsaKey))).d, log));
        int alert = 0;
        ASSERT_TRUE(engine->buildClientKeyExchange(hs(), alert, log)) << log.all();
        EXPECT_EQ(hs().kxKindUsed, TlsClientKeyExchange::kEcdhe);
        // openssl accepts a peer key only as a complete public key structure, so the engine's raw
        // point is wrapped in the prefix of its group.
        Bytes peerSpki = hex(g.spkiPrefix);
        const Bytes ours = bytesOf(hs().clientKeyExchange->exchange);
        peerSpki.insert(peerSpki.end(), ours.begin(), ours.end());
        writeFile(k.dir.file("peer.der"), peerSpki);
        // Both keys are passed by file name, so the input handed to run() is empty.
        const Bytes derived = k.run("pkeyutl -derive -inkey " + k.dir.file("eph.pem") + " -peerform DER -peerkey " +
                                        k.dir.file("peer.der"),
                                    {});
        EXPECT_EQ(toHex(bytesOf(hs().premaster)), toHex(derived));
    }
}

} // namespace
