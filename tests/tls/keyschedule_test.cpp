// Key derivation for SSL 3.0 to TLS 1.2: the PRFs against Botan's table, and SSL 3.0 and TLS 1.0
// with RC4, DES and triple DES against answers computed in Python from the RFCs (no peer here
// speaks SSL 3.0 or single DES): master secret, both Finished messages and the client's first
// records, which the other side's engine must read back.

#include "tls/tlstest.h"

#include <nlohmann/json.hpp>

#include "sdk/crypto/hashalg.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsprf.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// Each case is matched to a kind by its section name, and cases of sections outside the table are
// passed over. Hash id 0 takes the prfTls10 branch; a real id goes to tlsPHash with that hash.
TEST(TlsPrf, BotanTables) {
    const struct {
        const char *section;
        int hashId; // 0: the TLS 1.0/1.1 PRF
    } kinds[] = {{"TLS-PRF", 0},
                 {"TLS-12-PRF(HMAC(SHA-256))", kHashSha256},
                 {"TLS-12-PRF(HMAC(SHA-384))", kHashSha384},
                 {"TLS-12-PRF(HMAC(SHA-512))", kHashSha512}};
    int checked = 0;
    for (const testsupport::VecCase &c : testsupport::readVecFile(testsupport::vectorsDir() + "/botan/kdf/tls_prf.vec"))
        for (const auto &k : kinds) {
            if (c.section != k.section) continue;
            const Bytes secret = c.bytes("Secret"), seed = c.bytes("Salt"), want = c.bytes("Output");
            // A case without a Label runs with an empty one, so the seed alone follows the secret
            // into the PRF.
            const Bytes labelBytes = c.has("Label") ? c.bytes("Label") : Bytes();
            const std::string label(labelBytes.begin(), labelBytes.end());
            // The expected output's length decides how many bytes the PRF is asked for.
            Bytes out(want.size());
            const bool ok =
                k.hashId ? tlsPHash(k.hashId, secret.data(), static_cast<uint32_t>(secret.size()), label.c_str(),
                                    seed.data(), static_cast<uint32_t>(seed.size()), out.data(),
                                    static_cast<uint32_t>(out.size()))
                         : prfTls10(secret.data(), static_cast<uint32_t>(secret.size()), label.c_str(), seed.data(),
                                    static_cast<uint32_t>(seed.size()), out.data(), static_cast<uint32_t>(out.size()));
            EXPECT_TRUE(ok);
            EXPECT_EQ(toHex(out), toHex(want)) << k.section << " line " << c.line;
            ++checked;
        }
    // Without this floor the test would pass having compared nothing, for example if the section
    // names in the file stopped matching the table.
    EXPECT_GE(checked, 35);
}

// An engine with the hellos (in the state of the handshake it began), version and suite of a legacy
// handshake.
void setUpEngine(TlsProtocol &e, int minor, uint16_t suiteId, const Bytes &cr, const Bytes &sr) {
    EXPECT_TRUE(e.agreeVersion(3, minor));
    // The suite id goes in wire order, high byte first: 0x000a becomes 00 0a.
    const uint8_t id[2] = {static_cast<uint8_t>(suiteId >> 8), static_cast<uint8_t>(suiteId)};
    LogNull quiet;
    ASSERT_TRUE(e.selectCipherSuite(id, quiet));
    TlsClientHello *ch = TlsClientHello::createNewObject();
    ch->majorVersion = 3;
    ch->minorVersion = minor;
    // Exactly 32 bytes are read whatever the vector's size, so callers must pass randoms of at
    // least that length.
    EXPECT_TRUE(ch->random.append(cr.data(), 32));
    TlsHandshakeState &hs = *e.beginHandshake(false);
    TlsHandshakeState::takeInto(hs.clientHello, ch);
    TlsServerHello *sh = TlsServerHello::createNewObject();
    EXPECT_TRUE(sh->random.append(sr.data(), 32));
    TlsHandshakeState::takeInto(hs.serverHello, sh);
}

struct LegacyCase {
    const char *name;
    int minor;
    uint16_t suite;
};

// Named, so that gtest does not print the structure's padding bytes.
void PrintTo(const LegacyCase &c, std::ostream *os) {
    *os << c.name;
}

class LegacyKeys : public ::testing::TestWithParam<LegacyCase> {};

// The same fixed inputs go to the Python script and to a client engine, whose results are compared
// stage by stage. A second engine in the server's role then decrypts Python's records rather than
// the client's output, so an error made alike in writing and reading cannot cancel itself out.
TEST_P(LegacyKeys, MatchPythonFromTheRfcs) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 is missing";
    const LegacyCase &lc = GetParam();
    Bytes premaster(48), cr(32), sr(32), transcript(300);
    for (size_t i = 0; i < premaster.size(); ++i)
        premaster[i] = static_cast<uint8_t>(7 * i + 1);
    // The first two bytes of a pre-master secret carry the ClientHello's version. If they differed
    // from what setUpEngine puts there, computeMasterSecret would go on with a random secret and
    // no answer below would match.
    premaster[0] = 3;
    premaster[1] = static_cast<uint8_t>(lc.minor);
    // The randoms run over 00 to 1f and a0 to bf. They share no byte, so swapping the two in a
    // derivation changes the result.
    for (size_t i = 0; i < 32; ++i) {
        cr[i] = static_cast<uint8_t>(i);
        sr[i] = static_cast<uint8_t>(0xa0 + i);
    }
    for (size_t i = 0; i < transcript.size(); ++i)
        transcript[i] = static_cast<uint8_t>(i * 13);
    // Two records: the second shows the chained IV (or the running RC4 state) and sequence 1.
    const std::vector<Bytes> texts = {Bytes(37, 'a'), Bytes(100, 'b')};

    nlohmann::json args = {{"minor", lc.minor},
                           {"suite", lc.suite},
                           {"premaster", toHex(premaster)},
                           {"client_random", toHex(cr)},
                           {"server_random", toHex(sr)},
                           {"transcript", toHex(transcript)},
                           {"plaintexts", {toHex(texts[0]), toHex(texts[1])}}};
    int rc = -1;
    // The JSON holds only numbers, hex and fixed keys, so no single quote in it can end the shell
    // argument early.
    const std::string out = testsupport::runCommand("/usr/bin/python3 " + std::string(SARVIK_SOURCE_DIR) +
                                                        "/tests/tls/legacy_oracle.py '" + args.dump() + "'",
                                                    &rc);
    ASSERT_EQ(rc, 0) << out;
    const nlohmann::json want = nlohmann::json::parse(out);
    auto answer = [&](const char *key) { return want[key].get<std::string>(); };
    auto record = [&](size_t i) { return want["records"][i].get<std::string>(); };

    Wire wire;
    ASSERT_TRUE(wire.connected());
    RecordingLog log;
    TlsProtocol client;
    // Declared after the engine, so that it is destroyed before the engine is.
    TlsProtocol::EngineLock lock(client);
    setUpEngine(client, lc.minor, lc.suite, cr, sr);
    TlsHandshakeState &hs = *client.handshakeState();
    EXPECT_TRUE(hs.premaster.append(premaster.data(), 48));
    ASSERT_TRUE(client.computeMasterSecret(hs, log)) << log.all();
    EXPECT_EQ(toHex(bytesOf(client.masterSecret())), answer("master"));
    EXPECT_TRUE(hs.premaster.isEmpty()) << "the pre-master secret is wiped once used";

    EXPECT_TRUE(hs.transcript.append(transcript.data(), static_cast<uint32_t>(transcript.size())));
    // SSL 3.0 needs 36 of these bytes (an MD5 and a SHA-1 hash), TLS 1.0 only 12.
    uint8_t fin[64];
    uint32_t finLen = 0;
    // The last flag before the log picks whose Finished is computed. Both calls use the same
    // transcript, as the script does; in a real handshake the server's would also cover the
    // client's Finished.
    ASSERT_TRUE(client.calc_finished(hs, wire.ep, wire.sp, true, true, log, fin, finLen));
    EXPECT_EQ(toHex(Bytes(fin, fin + finLen)), answer("client_finished"));
    ASSERT_TRUE(client.calc_finished(hs, wire.ep, wire.sp, true, false, log, fin, finLen));
    EXPECT_EQ(toHex(Bytes(fin, fin + finLen)), answer("server_finished"));

    ASSERT_TRUE(client.derive_keys(hs, wire.ep, wire.sp, true, log)) << log.all();
    ASSERT_TRUE(client.installWriteParams(wire.ep, wire.sp, log));
    // With SHA-1, an 8-byte block and minimal padding, 37 + 20 bytes grow to 64. 100 + 20 is
    // already a multiple of 8 but still needs a padding length byte, so it grows by a whole block
    // to 128.
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(client.sendRecords(kTlsApplicationData, texts[i].data(), static_cast<uint32_t>(texts[i].size()), 3,
                                       lc.minor, wire.ep, 5000, wire.sp, log));
        EXPECT_EQ(toHex(wire.take()), record(i)) << "record " << i;
    }

    // The server's engine reads Python's records back.
    Wire wire2;
    TlsProtocol server;
    TlsProtocol::EngineLock lock2(server);
    setUpEngine(server, lc.minor, lc.suite, cr, sr);
    DataBuffer master;
    EXPECT_TRUE(master.appendDb(client.masterSecret()));
    // The server's engine is handed the finished master secret, since the pre-master secret was
    // used up by the client's computation.
    ASSERT_TRUE(server.restoreMasterSecret(master));
    // With false the engine takes the server's role, so the client's write keys become its read
    // keys.
    ASSERT_TRUE(server.derive_keys(*server.handshakeState(), wire2.ep, wire2.sp, false, log)) << log.all();
    ASSERT_TRUE(server.installReadParams(wire2.ep, wire2.sp, log));
    // The records must be read in order, because the second depends on the sequence number and
    // cipher state the first leaves behind.
    for (size_t i = 0; i < texts.size(); ++i) {
        wire2.feed(hex(record(i)));
        ASSERT_TRUE(server.readTlsRecord(wire2.ep, 5000, wire2.sp, log)) << log.all();
        EXPECT_EQ(toHex(bytesOf(server.currentRecord().content)), toHex(texts[i]));
    }
}

// Single DES runs under both versions, so the same suite goes through both the SSL 3.0 and the TLS
// 1.0 derivation and MAC. The lambda supplies the test names, which gtest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Ssl3AndTls10, LegacyKeys,
                         ::testing::Values(LegacyCase{"Ssl3Rc4Md5", kSsl30, 0x0004},
                                           LegacyCase{"Ssl3DesSha", kSsl30, 0x0009},
                                           LegacyCase{"Tls10DesSha", kTls10, 0x0009},
                                           LegacyCase{"Tls10TripleDesSha", kTls10, 0x000a}),
                         [](const ::testing::TestParamInfo<LegacyCase> &i) { return std::string(i.param.name); });

TEST(TlsMasterSecret, WrongPremasterVersionGoesOnWithARandomSecret) {
    // A server that decrypted a pre-master secret with other version bytes must not tell: it goes
    // on with a random secret, so the handshake fails only at the Finished check.
    const Bytes cr(32, 1), sr(32, 2);
    TlsProtocol a, b;
    TlsProtocol::EngineLock la(a), lb(b);
    setUpEngine(a, kTls12, 0x002f, cr, sr);
    setUpEngine(b, kTls12, 0x002f, cr, sr);
    Bytes pre(48, 9);
    pre[0] = 3;
    pre[1] = 1; // the ClientHello said 3.3
    TlsHandshakeState &ha = *a.handshakeState(), &hb = *b.handshakeState();
    EXPECT_TRUE(ha.premaster.append(pre.data(), 48));
    EXPECT_TRUE(hb.premaster.append(pre.data(), 48));
    RecordingLog log;
    // The call has to succeed despite the mismatch; only the log tells of it.
    ASSERT_TRUE(a.computeMasterSecret(ha, log));
    ASSERT_TRUE(b.computeMasterSecret(hb, log));
    EXPECT_TRUE(log.has("E:clientHello(3,3) != premaster(3,1)")) << log.all();
    // Both engines got identical inputs and the derivation is deterministic, so equal master
    // secrets would mean that the mismatched pre-master secret had been used.
    EXPECT_NE(toHex(bytesOf(a.masterSecret())), toHex(bytesOf(b.masterSecret())));
}

} // namespace
