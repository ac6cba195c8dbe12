// Versions and cipher suites: the protocol-version codes and their windows, the offered lists
// (default, best-practices, explicit items, family switches, the second hello after a
// HelloRetryRequest), the client's acceptance of the server's suite and the server's choice.

#include "tls/tlstest.h"

#include "sdk/net/connsettings.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// The ids of table rows, 1-based as the table is numbered.
std::vector<int> rows(std::initializer_list<int> numbers) {
    std::vector<int> ids;
    for (int n : numbers)
        ids.push_back(kTlsCipherSuites[n - 1].id);
    return ids;
}

std::vector<int> range(int first, int last) {
    std::vector<int> ids;
    for (int n = first; n <= last; ++n)
        ids.push_back(kTlsCipherSuites[n - 1].id);
    return ids;
}

std::vector<int> cat(std::vector<int> a, const std::vector<int> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Offered {
    std::vector<int> ids;
    int minRsa;
};

// The list a ClientHello would offer under the code, text and options.
Offered offered(int code, const char *allowed, const char *options = "", bool afterHelloRetry = false) {
    TlsProtocol e;
    RecordingLog log;
    EXPECT_TRUE(log.uncommonOptions().setString(options));
    e.setProtocolVersionRange(code, StringBuffer("tls"), log);
    _clsTls settings;
    settings.m_allowedCiphers.setFromUtf8(allowed);
    settings.m_minAcceptableRsaSize = 777;
    DataBuffer list;
    TlsHandshakeState hs;
    EXPECT_TRUE(e.buildCipherSuiteList(hs, afterHelloRetry, settings, list, log));
    Offered out;
    for (uint32_t i = 0; i + 1 < list.getSize(); i += 2) {
        const int id = list.byteAt(i) << 8 | list.byteAt(i + 1);
        out.ids.push_back(id);
        EXPECT_TRUE(hs.wasSuiteOffered(static_cast<uint16_t>(id)));
    }
    out.minRsa = settings.m_minAcceptableRsaSize;
    return out;
}

TEST(TlsVersions, CodesGiveTheirWindows) {
    const struct {
        int code;
        int hello, min, max;
        bool exact, tls13;
    } cases[] = {
        {30, 0, 0, 0, true, false},   {31, 1, 1, 1, true, false},   {33, 3, 3, 3, true, false},
        {34, 3, 4, 4, true, true},    {100, 1, 0, 1, false, false}, {111, 2, 1, 2, false, false},
        {112, 3, 1, 3, false, false}, {331, 3, 1, 4, false, true},  {333, 3, 3, 4, false, true},
        {334, 3, 4, 4, true, true},   {0, 3, 0, 4, false, true},    {12345, 3, 0, 4, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        TlsProtocol e;
        RecordingLog log;
        e.setProtocolVersionRange(c.code, StringBuffer("tls"), log);
        EXPECT_EQ(e.versionWindow().helloMinor, c.hello);
        EXPECT_EQ(e.versionWindow().minMinor, c.min);
        EXPECT_EQ(e.versionWindow().maxMinor, c.max);
        EXPECT_EQ(e.versionWindow().exact, c.exact);
        EXPECT_EQ(e.tls13Enabled(), c.tls13);
    }
    EXPECT_STREQ(tlsVersionName(3, 4), "TLS 1.3");
    EXPECT_STREQ(tlsVersionName(3, 5), "NONE");
    EXPECT_STREQ(tlsVersionName(2, 0), "NONE");
}

TEST(TlsVersions, DisableTls13IsStickyAndTheServerVersionIsChecked) {
    TlsProtocol e;
    RecordingLog log;
    EXPECT_TRUE(log.uncommonOptions().setString("DisableTls13"));
    e.applyTls13Options(log);
    // "TLS 1.3 exact" while TLS 1.3 is disabled for good: nothing offers it, and TLS 1.2 is refused.
    e.setProtocolVersionRange(34, StringBuffer("tls"), log);
    EXPECT_FALSE(e.tls13Enabled());
    Wire wire;
    EXPECT_FALSE(e.checkServerVersion(kTls12, wire.ep, wire.sp, log));
    EXPECT_EQ(wire.sp.m_connectFailReason, 107);
    EXPECT_TRUE(log.has("E:Server did not choose the exact version of SSL/TLS that is required.")) << log.all();
    // "EnableTls13" undoes it.
    EXPECT_TRUE(log.uncommonOptions().setString("EnableTls13 DisableTls13"));
    e.applyTls13Options(log);
    e.setProtocolVersionRange(334, StringBuffer("tls"), log);
    EXPECT_TRUE(e.tls13Enabled());

    const struct {
        int code, minor;
        bool accepted;
    } checks[] = {
        {111, kSsl30, false}, {100, kSsl30, true}, {333, kTls11, false}, {112, kTls13, false}, {333, kTls13, true}};
    for (const auto &c : checks) {
        TlsProtocol t;
        Wire w;
        t.setProtocolVersionRange(c.code, StringBuffer("tls"), log);
        EXPECT_EQ(t.checkServerVersion(c.minor, w.ep, w.sp, log), c.accepted) << c.code << " " << c.minor;
    }
}

TEST(TlsSuites, DefaultLists) {
    // Every row once (0xc02b twice in the table), TLS 1.3 suites first; "all" and "" alike.
    const std::vector<int> all = cat(range(1, 25), range(27, 39));
    EXPECT_EQ(offered(333, "").ids, all);
    EXPECT_EQ(offered(333, " ALL ").ids, all);
    EXPECT_EQ(offered(333, "").ids.size(), 38u);
    // best-practices: no DES, RC4 or triple DES, and RSA keys of at least 1024 bits.
    const Offered best = offered(333, " Best-Practices\t");
    EXPECT_EQ(best.ids, cat(range(1, 25), range(27, 31)));
    EXPECT_EQ(best.minRsa, 1024);
    // TLS 1.0 hello: no GCM row, the ChaCha20-Poly1305 rows stay.
    const std::vector<int> tls10 = offered(31, "").ids;
    for (int n = 1; n <= 39; ++n) {
        const TlsCipherSuite &row = kTlsCipherSuites[n - 1];
        const bool listed = std::find(tls10.begin(), tls10.end(), row.id) != tls10.end();
        EXPECT_EQ(listed, row.cipherMode != CIPHER_MODE_GCM) << row.name;
    }
    // The second hello after a HelloRetryRequest: AEAD suites only.
    EXPECT_EQ(offered(333, "", "", true).ids, cat(cat(range(1, 7), range(20, 25)), rows({31})));
    // TLS_NO_ECDHE, in either list.
    for (const char *allowed : {"", "AES,GCM"})
        for (int id : offered(333, allowed, "x TLS_NO_ECDHE y").ids)
            EXPECT_FALSE(findCipherSuiteById(static_cast<uint16_t>(id))->isEcdhe()) << allowed << " " << id;
}

TEST(TlsSuites, ExplicitItems) {
    const std::vector<int> aes128 = rows({1, 4, 8, 9, 10, 14, 15, 16, 20, 21, 22, 27, 28});
    const std::vector<int> aes256 = rows({3, 11, 12, 13, 17, 18, 19, 23, 24, 25, 29, 30, 31});
    EXPECT_EQ(offered(333, "aes128-cbc").ids, aes128);
    EXPECT_EQ(offered(333, "AES").ids, cat(aes256, aes128));
    EXPECT_EQ(offered(333, "rc4, 3des").ids, rows({35, 36, 37, 32, 33, 34}));
    EXPECT_EQ(offered(333, "rc4, 3des", "", true).ids, std::vector<int>{});
    EXPECT_EQ(offered(333, "TLS_RSA_WITH_AES_128_CBC_SHA, gcm").ids, rows({10, 1, 3, 4, 20, 21, 22, 23, 24, 25, 31}));
    // 0xc02b never twice, whichever way the items reach it.
    const std::vector<int> twice = offered(333, "gcm, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, aes128").ids;
    EXPECT_EQ(std::count(twice.begin(), twice.end(), 0xc02b), 1);
    EXPECT_EQ(offered(333, "nonsense").ids, std::vector<int>{});

    const struct {
        const char *items;
        int minRsa;
    } sizes[] = {{"RSA2048, RSA1024", 2048},
                 {"RSA1024, RSA2048", 1024},
                 {"RSA512, RSA2048", 512},
                 {"RSA2048, RSA512", 512},
                 {"aes", 777}};
    for (const auto &s : sizes)
        EXPECT_EQ(offered(333, s.items).minRsa, s.minRsa) << s.items;
}

TEST(TlsSuites, ServerChoiceAndClientAcceptance) {
    TlsProtocol e;
    RecordingLog log;
    // The client takes any suite of the table, offered or not; an unknown id fails the hello.
    const uint8_t rc4[2] = {0x00, 0x04}, unknown[2] = {0x13, 0x04};
    EXPECT_TRUE(e.selectCipherSuite(rc4, log));
    EXPECT_STREQ(e.suite().name, "TLS_RSA_WITH_RC4_128_MD5");
    EXPECT_FALSE(e.selectCipherSuite(unknown, log));
    EXPECT_TRUE(log.has("D:cipherSuiteId=1304")) << log.all();

    // The server picks by its own (table) order among the client's suites of one cipher.
    TlsClientHello *ch = TlsClientHello::createNewObject();
    const uint8_t suites[] = {0x00, 0x9c, 0x00, 0x2f, 0xc0, 0x2f, 0x00};
    EXPECT_TRUE(ch->cipherSuites.append(suites, sizeof(suites)));
    TlsServerHello *sh = TlsServerHello::createNewObject();
    TlsHandshakeState hs;
    EXPECT_FALSE(e.pickOfferedSuite(hs, kTlsCipherSuites[0], log)) << "no hellos yet";
    hs.setClientHello(ch);
    hs.setServerHello(sh);
    hs.serverKeyType = kKeyRsa;
    EXPECT_TRUE(e.agreeVersion(3, kTls12));
    ASSERT_TRUE(e.pickSuiteByCipher(hs, CRYPT_AES, 16, log));
    EXPECT_EQ(e.suite().id, 0x002f);
    EXPECT_EQ(sh->cipherSuite[0], 0x00);
    EXPECT_EQ(sh->cipherSuite[1], 0x2f);
    EXPECT_FALSE(e.pickSuiteByCipher(hs, CRYPT_AES, 32, log));
    ch->decRefCount();
    sh->decRefCount();
}

} // namespace
