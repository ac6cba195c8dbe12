// The run-time loaded crypto libraries (driven by a loader double), the crypt32 store functions of
// this system, certificate contexts and the searches over store folders of openssl-made
// certificates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/codectest.h"
#include "common/netpeers.h"
#include "pki/x509/pkitest.h"
#include "platform/certstore/certstore.h"
#include "platform/os/errortext.h"
#include "platform/os/wallclock.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certstore.h"
#include "sdk/pki/keyhomes/mscertificate.h"
#include "sdk/pki/keyhomes/mscryptlibs.h"
#include "sdk/pki/x509/x509.h"

using namespace sarvik;
using codectest::logText;
using platform::BOOL;
using platform::DWORD;
using platform::HCERTSTORE;
using platform::PCCERT_CONTEXT;

namespace {

// Counts overlapping matches too, because each search resumes one character past the last hit:
// "aa" is found twice in "aaa". The tests use it where a log line must appear an exact number of
// times, which a plain find cannot show.
int countOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// ---- a loader double: the libraries it knows load, every function but the missing ones exists ----

int g_closeCalls = 0;
int g_otherCalls = 0;
std::vector<platform::NCRYPT_HANDLE> g_freed;

// Returns 1 so that a test can tell a call that got here from one refused by a null check, which
// gives 0.
BOOL fakeCloseStore(HCERTSTORE, DWORD) {
    ++g_closeCalls;
    return 1;
}
// The 0 returned here is also what ncryptFreeObject gives when it calls nothing, so the result
// proves little. Whether a handle was really released is read from g_freed.
platform::SECURITY_STATUS fakeFreeObject(platform::NCRYPT_HANDLE h) {
    g_freed.push_back(h);
    return 0;
}
// Stands for every function a test must never reach.
void fakeOther() {
    // Its address is handed out for functions of many different signatures, and calling it through
    // another function type is undefined behaviour in C++. Tests therefore check that the count
    // stays at 0 rather than rely on a result from it.
    ++g_otherCalls;
}

// Only names in the first set load, and a name in the second set has no address in whichever
// library it is asked for, since the module handle is ignored. Both loads and lookups keep the
// names in the order they were requested.
class FakeLoader : public platform::WinCryptLoader {
public:
    FakeLoader(std::set<std::string> libraries, std::set<std::string> missing)
        : m_libraries(std::move(libraries)), m_missing(std::move(missing)) {
        // Building a loader starts the shared counts afresh, so a test may use several loaders one
        // after another. Two alive at once would mix their counts, and making the second would
        // wipe what the first had recorded.
        g_closeCalls = g_otherCalls = 0;
        g_freed.clear();
    }
    platform::HMODULE loadLibrary(const char *name) override {
        // Recorded before the check, so failed attempts are listed as well. That is how a test can
        // prove that a missing library was tried once and not again.
        loads.push_back(name);
        // Any non-null value serves as the module handle here, because getProcAddress never looks
        // at it.
        if (m_libraries.count(name)) return this;
        // The last error has to be set as the system would set it, since the logged explanation,
        // such as "The specified module could not be found.", comes from it.
        platform::setLastError(platform::ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void *getProcAddress(platform::HMODULE, const char *name) override {
        lookups.push_back(name);
        if (m_missing.count(name)) {
            platform::setLastError(platform::ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        if (strcmp(name, "CertCloseStore") == 0) return reinterpret_cast<void *>(&fakeCloseStore);
        if (strcmp(name, "NCryptFreeObject") == 0) return reinterpret_cast<void *>(&fakeFreeObject);
        return reinterpret_cast<void *>(&fakeOther);
    }
    std::vector<std::string> loads, lookups;

private:
    std::set<std::string> m_libraries, m_missing;
};

// A handle that is merely not null, enough to pass the null check. It points at no store, so it
// may only go to calls that fail before using it or that end in fakeCloseStore.
HCERTSTORE const kSomeStore = reinterpret_cast<HCERTSTORE>(uintptr_t{0x10});

TEST(CryptLibraries, AMissingLibraryIsTriedOnceAndReportedOnce) {
    FakeLoader loader({}, {});
    CryptLibraries libs(loader);
    _svLogger first, second;
    EXPECT_EQ(libs.CertOpenStore(platform::certStoreProvSystemW(), 0, 0, 0, u"MY", first), nullptr);
    // The caller sees 1, not the ERROR_MOD_NOT_FOUND that the loader set, while the log still
    // carries the text of the loader's error. The text must therefore be obtained before the last
    // error is replaced.
    EXPECT_EQ(platform::getLastError(), 1u);
    EXPECT_NE(logText(first).find("Failed to load crypt32.dll"), std::string::npos);
    EXPECT_NE(logText(first).find("The specified module could not be found."), std::string::npos);
    // Later calls, of the same or another crypt32 function, fail silently with the same last error.
    EXPECT_EQ(libs.CertOpenStore(platform::certStoreProvSystemW(), 0, 0, 0, u"MY", second), nullptr);
    EXPECT_EQ(libs.CertCloseStore(kSomeStore, 0, second), 0);
    EXPECT_EQ(platform::getLastError(), 1u);
    EXPECT_EQ(logText(second).find("Failed"), std::string::npos);
    // Three calls through two loggers and two different functions led to a single load attempt:
    // the failure is remembered per library, not per function or per log.
    EXPECT_EQ(loader.loads, std::vector<std::string>{"crypt32.dll"});

    struct Case {
        bool (CryptLibraries::*load)(LogBase &);
        const char *line;
    } cases[] = {
        {&CryptLibraries::loadAdvapi32, "Failed to load advapi32.dll"},
        {&CryptLibraries::loadNcrypt, "Failed to load ncrypt.dll"},
        {&CryptLibraries::loadBcrypt, "Failed to load bcrypt.dll"},
    };
    for (const Case &c : cases) {
        _svLogger once, again;
        EXPECT_FALSE((libs.*c.load)(once));
        EXPECT_FALSE((libs.*c.load)(again));
        EXPECT_EQ(countOf(logText(once), c.line), 1) << c.line;
        EXPECT_EQ(logText(again).find("Failed"), std::string::npos) << c.line;
    }
    // One attempt for crypt32.dll and one for each of the three libraries in the table, although
    // each of those was asked for twice.
    EXPECT_EQ(loader.loads.size(), 4u);
    EXPECT_FALSE(libs.isCngAvailable(second));

    // CryptSetProvParam says so every time it is missing.
    _svLogger prov;
    EXPECT_EQ(libs.CryptSetProvParam(1, 0, nullptr, 0, prov), 0);
    EXPECT_EQ(libs.CryptSetProvParam(1, 0, nullptr, 0, prov), 0);
    EXPECT_EQ(countOf(logText(prov), "No CryptSetProvParam function!"), 2);
    EXPECT_EQ(g_otherCalls, 0);
}

TEST(CryptLibraries, GuardedArgumentsAreRefusedBeforeTheCall) {
    FakeLoader loader({"crypt32.dll"}, {"CryptDecodeObject"});
    CryptLibraries libs(loader);
    // The wrapped functions return handles, contexts or numbers. Each lambda reduces its result to
    // one bool, and as none captures anything they all convert to the same plain function pointer
    // type.
    struct Case {
        const char *line;
        bool (*call)(CryptLibraries &, LogBase &); // true when the result is 0 or null
    } cases[] = {
        {"hCertStore is null", [](CryptLibraries &l, LogBase &g) { return l.CertCloseStore(nullptr, 0, g) == 0; }},
        {"hCertStore is null",
         [](CryptLibraries &l, LogBase &g) { return !l.CertEnumCertificatesInStore(nullptr, nullptr, g); }},
        {"hCertStore is null",
         [](CryptLibraries &l, LogBase &g) {
             return !l.CertFindCertificateInStore(nullptr, 0, 0, 0, nullptr, nullptr, g);
         }},
        {"hCertStore is null",
         [](CryptLibraries &l, LogBase &g) { return !l.CertGetSubjectCertificateFromStore(nullptr, 0, nullptr, g); }},
        {"pCertContext is null",
         [](CryptLibraries &l, LogBase &g) { return !l.CertDuplicateCertificateContext(nullptr, g); }},
        {"pCertContext is null",
         [](CryptLibraries &l, LogBase &g) { return l.CertFreeCertificateContext(nullptr, g) == 0; }},
        {"pCertContext is null",
         [](CryptLibraries &l, LogBase &g) {
             return l.CertGetCertificateContextProperty(nullptr, 2, nullptr, nullptr, g) == 0;
         }},
    };
    for (const Case &c : cases) {
        // A fresh log for each case, so that the count of 1 belongs to this call alone. Several
        // cases share the same line and would otherwise add up.
        _svLogger log;
        EXPECT_TRUE(c.call(libs, log)) << c.line;
        EXPECT_EQ(countOf(logText(log), c.line), 1) << c.line;
    }
    EXPECT_EQ(g_closeCalls + g_otherCalls, 0);
    LogNull quiet;
    EXPECT_EQ(libs.CertCloseStore(kSomeStore, 0, quiet), 1);
    EXPECT_EQ(g_closeCalls, 1);

    // A function missing from a library that loaded has no line of its own.
    _svLogger missing;
    EXPECT_EQ(libs.CryptDecodeObject(1, "2.5.29.17", nullptr, 0, 0, nullptr, nullptr, missing), 0);
    EXPECT_EQ(platform::getLastError(), 1u);
    EXPECT_EQ(logText(missing).find("Failed"), std::string::npos);
}

TEST(CryptLibraries, CngCountsOnlyWithItsWholeTable) {
    {
        // Each block builds its own loader and CryptLibraries, because a CryptLibraries object
        // keeps the outcome of its first load and could not show a second one.
        FakeLoader loader({"ncrypt.dll"}, {"NCryptFreeObject"});
        CryptLibraries libs(loader);
        _svLogger log;
        EXPECT_FALSE(libs.isCngAvailable(log));
        EXPECT_NE(logText(log).find("NCryptFreeObject function not found."), std::string::npos);
        EXPECT_EQ(loader.lookups.back(), "NCryptFreeObject"); // the lookup ends at the missing one
        EXPECT_FALSE(libs.loadNcrypt(log));
        // loadNcrypt after the failed isCngAvailable does not load again, even though the library
        // itself was found. An incomplete table is remembered as a failure just like a missing
        // file.
        EXPECT_EQ(loader.loads.size(), 1u);
        EXPECT_EQ(libs.ncryptFreeObject(7), 0);
        EXPECT_TRUE(g_freed.empty());
    }
    {
        FakeLoader loader({"ncrypt.dll"}, {});
        CryptLibraries libs(loader);
        LogNull log;
        EXPECT_EQ(libs.ncryptFreeObject(7), 0); // not loaded yet: no call
        ASSERT_TRUE(libs.isCngAvailable(log));
        EXPECT_EQ(loader.lookups.size(), 14u);
        EXPECT_EQ(libs.ncryptFreeObject(0), 0);
        EXPECT_TRUE(g_freed.empty());
        EXPECT_EQ(libs.ncryptFreeObject(7), 0);
        EXPECT_EQ(g_freed, std::vector<platform::NCRYPT_HANDLE>{7});
    }
    {
        FakeLoader loader({"bcrypt.dll"}, {"BCryptGenerateKeyPair"});
        CryptLibraries libs(loader);
        _svLogger log;
        EXPECT_FALSE(libs.loadBcrypt(log));
        EXPECT_EQ(countOf(logText(log), "BCrypt function(s) not found."), 1);
        EXPECT_EQ(loader.lookups.size(), 11u); // every one is looked up before any is tested
        // The loader gave out addresses for the other functions before the load was judged a
        // failure. Closing afterwards must still call none of them, or g_otherCalls would rise.
        libs.bcryptCloseProvider(&log);
        EXPECT_EQ(g_otherCalls, 0);
    }
}

TEST(CryptLibraries, ThisSystemHasOnlyTheCrypt32StoreFunctions) {
    // This test uses the real loader of the platform in place of the double, so it pins down what
    // is actually offered here. A function added to the platform layer would change these
    // expectations.
    CryptLibraries libs(platform::systemWinCryptLoader());
    _svLogger log;
    EXPECT_TRUE(libs.loadCrypt32(log));
    EXPECT_FALSE(libs.loadAdvapi32(log));
    EXPECT_FALSE(libs.isCngAvailable(log));
    EXPECT_FALSE(libs.loadBcrypt(log));
    EXPECT_FALSE(libs.loadCertPrivateKeyFn(log));
    // The second request fails like the first but adds no line, which the count of 1 below
    // confirms.
    EXPECT_FALSE(libs.loadCertPrivateKeyFn(log));
    const std::string text = logText(log);
    EXPECT_EQ(countOf(text, "Failed to find CryptAcquireCertificatePrivateKey function in crypt32.dll"), 1);
    EXPECT_NE(text.find("The specified procedure could not be found."), std::string::npos);
    EXPECT_EQ(libs.CertNameToStrW(1, nullptr, 3, nullptr, 0, log), 0u);
    EXPECT_EQ(platform::getLastError(), 1u);
    // A store that does not exist.
    unsetenv("SARVIK_CERTSTORE");
    EXPECT_EQ(libs.CertOpenStore(platform::certStoreProvSystemW(), 0, 0, platform::CERT_SYSTEM_STORE_CURRENT_USER,
                                 u"MY", log),
              nullptr);
    // Here the function exists and the store does not, which gives 2. The 1 seen above stands for
    // a function or library that could not be used, so callers can tell the two apart.
    EXPECT_EQ(platform::getLastError(), 2u);
}

// ---- store folders ----

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PEER("openssl");
        // bundleOf overwrites both variables, so their values are kept here for TearDown to put
        // back. An empty saved value means the variable was not set.
        for (auto &v : m_env)
            if (const char *value = getenv(v.first)) v.second = value;
        store = pki.path("stores");
        setenv("SARVIK_CERTSTORE", store.c_str(), 1);
        // The key and certificate named "ca" are the root that later calls refer to by name as
        // issuer. An empty issuer makes it self-signed, and its 3650 days outlast the 40 days by
        // which a test moves the clock.
        pki.makeKey("ca", "rsa");
        pki.makeCert("ca", "/CN=Store CA", "", pkitest::kCaExt, 3650);
    }
    void TearDown() override {
        // The environment is restored before the bundle is reset, so that the next bundle is read
        // with the restored variables. The clock must be taken out as well: it is a local object
        // of a test and is gone by now, also when an ASSERT ended that test early.
        unsetenv("SARVIK_CERTSTORE");
        for (const auto &v : m_env)
            v.second.empty() ? unsetenv(v.first) : setenv(v.first, v.second.c_str(), 1);
        platform::certStoreResetRootBundle();
        platform::setWallClock(nullptr);
    }
    // The trust bundle is the certificate alone.
    void bundleOf(const std::string &name) {
        // With SSL_CERT_DIR removed no folder can add further roots. The reset comes after both
        // changes so that a bundle read earlier does not stay in use.
        setenv("SSL_CERT_FILE", pki.path(name + ".pem").c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        platform::certStoreResetRootBundle();
    }
    // Copies <name>.pem into the local machine's store as <file>.
    void put(const std::string &storeName, const std::string &name, const std::string &file) {
        // The file name decides where a certificate stands in the store, which several tests
        // depend on: "1.pem" comes before "2.pem". An ASSERT that fails in here leaves only this
        // helper, and the calling test goes on.
        const std::string dir = store + "/LocalMachine/" + storeName;
        ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
        std::ofstream(dir + "/" + file) << testsupport::readFile(pki.path(name + ".pem"));
    }
    // The caller owns the returned store and deletes it at the end of the test.
    CertificateStore *open(const char16_t *name) { return CertificateStore::openCertStore(true, name, true, log); }
    // Takes over the certificate and deletes it, so a search result can be passed straight in and
    // must not be used afterwards. Null gives an empty string, which then fails the comparison
    // instead of crashing.
    std::string subjectOf(MsCertificate *ms) {
        XString dn;
        if (ms) ms->getSubjectDN(dn, log);
        delete ms;
        return dn.getUtf8();
    }
    std::string skiBase64(const std::string &name) {
        std::vector<uint8_t> der = pki.der(name);
        // The object is reference counted and released with decRefCount, not delete. The text is
        // copied into the returned std::string before the local buffer goes away.
        SarvikX509 *x = SarvikX509::createNewObject();
        StringBuffer ski;
        EXPECT_TRUE(x->loadX509DerAlt(der.data(), static_cast<uint32_t>(der.size()), nullptr, log) &&
                    x->getSubjectKeyIdentifier(ski, log));
        x->decRefCount();
        return ski.getString();
    }

    pkitest::OpenSslPki pki;
    std::string store;
    LogNull log;
    std::pair<const char *, std::string> m_env[2] = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}};
};

TEST_F(StoreTest, SerialNumberAndIssuerSearches) {
    // 0x80a1 is encoded with a leading zero byte, 0x7001 without.
    pki.makeCert("high", "/CN=High", "ca", pkitest::kLeafExt, 30, "sha256", "0x80a1");
    pki.makeCert("low", "/CN=Low", "ca", pkitest::kLeafExt, 30, "sha256", "0x7001");
    put("CA", "high", "1.pem");
    put("CA", "low", "2.pem");
    CertificateStore *s = open(u"CA");
    ASSERT_NE(s, nullptr);
    // Serial digits match in either case, but a leading zero byte is accepted only where the
    // encoding has one: "0080a1" finds High, whereas "007001" finds nothing for 7001. The issuer
    // has to match as a whole, so "Store" does not find "Store CA".
    struct Case {
        const char *serial;
        const char *issuer;
        const char *found; // null: nothing
    } cases[] = {
        {"80A1", "Store CA", "CN=High"}, {"0080a1", "Store CA", "CN=High"},
        {"7001", "Store CA", "CN=Low"},  {"007001", "Store CA", nullptr},
        {"80A1", "Store", nullptr},      {"80A1", "CN=STORE CA", "CN=High"}, // a DN, compared whole
        {"80A1", "CN=Store", nullptr},   {"7001", " cn=store ca ", nullptr}, // "cn=" is no DN: a CN
    };
    for (const Case &c : cases) {
        MsCertificate *ms = s->findCertBySerialAndIssuerCN(c.serial, c.issuer, log);
        EXPECT_EQ(ms != nullptr, c.found != nullptr) << c.serial << " " << c.issuer;
        if (ms) {
            // subjectOf deletes the certificate, which is why this loop has no delete of its own.
            EXPECT_EQ(subjectOf(ms), c.found);
        }
    }
    // The search by DN ignores spaces around the name, unlike the " cn=store ca " case above,
    // which is taken as a common name and finds nothing.
    MsCertificate *ms = s->findCertBySerialAndIssuerDN("7001", "  CN=Store CA ", log);
    StringBuffer serial;
    msCertSerialHex(ms ? ms->context() : nullptr, serial);
    EXPECT_STREQ(serial.getString(), "7001");
    delete ms;
    ms = s->findCertBySerialAndIssuerDN("80a1", "CN=Store CA", log);
    // The same buffer is used again without clearing. The result must be "0080a1" alone, so
    // msCertSerialHex replaces the old "7001" and does not append to it.
    msCertSerialHex(ms ? ms->context() : nullptr, serial);
    EXPECT_STREQ(serial.getString(), "0080a1");
    delete ms;
    delete s;
}

TEST_F(StoreTest, PreferSelfSignedFindsTheRootWhereverItStands) {
    // A cross-certificate for the CA's key, issued by another CA, stands first in the store. The root
    // names its own key as its authority's.
    pki.makeCert("ca", "/CN=Store CA", "",
                 "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\n"
                 "authorityKeyIdentifier=keyid:always\n");
    pki.makeKey("other", "p256");
    pki.makeCert("other", "/CN=Other CA", "", pkitest::kCaExt);
    // The request is signed with the CA's own key and carries its name. The cross-certificate
    // therefore has the root's subject and subject key identifier, and differs in its issuer and
    // authority key identifier.
    pki.openssl("req -new -key ca.key -subj '/CN=Store CA' -config ca.ext -out cross.csr");
    pki.openssl("x509 -req -in cross.csr -CA other.pem -CAkey other.key -days 30 -set_serial 77 -extfile ca.ext "
                "-extensions ext -out cross.pem");
    put("AuthRoot", "cross", "a.pem");
    put("AuthRoot", "ca", "b.pem");
    const std::string ski = skiBase64("ca");
    CertificateStore *s = open(u"AuthRoot");
    ASSERT_NE(s, nullptr);
    // Both certificates match the identifier. Without the preference the first in the store, the
    // cross-certificate, is returned and its two key identifiers differ. With it the search goes
    // on to the root, whose identifiers are equal, so the comparison must come out the same as the
    // flag.
    for (bool prefer : {false, true}) {
        MsCertificate *ms = s->findCertBySubjectKeyId(ski.c_str(), prefer, log);
        ASSERT_NE(ms, nullptr);
        DataBuffer ids[2];
        msCertKeyIds(ms->context(), ids[0], ids[1]);
        EXPECT_EQ(ids[0].equals(ids[1]), prefer) << "prefer " << prefer;
        delete ms;
    }
    EXPECT_EQ(s->findCertBySubjectKeyId("AAAA", true, log), nullptr);
    delete s;
}

TEST_F(StoreTest, ValidityPassesAndEmailAddresses) {
    // Two certificates share one address but last 5 and 30 days, so moving the clock decides which
    // of them is valid. The shorter one stands first in the store.
    pki.makeCert("short", "/CN=Alice Old/emailAddress=alice@example.com", "ca", pkitest::kLeafExt, 5);
    pki.makeCert("long", "/CN=Alice New/emailAddress=alice@example.com", "ca", pkitest::kLeafExt, 30);
    pki.makeCert("san", "/CN=Bob", "ca",
                 std::string(pkitest::kLeafExt) + "subjectAltName=email:bob@example.com,email:b2@example.com\n");
    put("MY", "short", "1.pem");
    put("MY", "long", "2.pem");
    put("MY", "san", "3.pem");
    CertificateStore *s = open(u"MY");
    ASSERT_NE(s, nullptr);
    const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
    // The wall clock counts in milliseconds, hence the factor 1000 above and 86400000 for a day.
    // Holding it still keeps the validity checks independent of how long the test runs.
    platform::FixedWallClock clock(now);
    platform::setWallClock(&clock);
    struct Case {
        int daysLater;
        // On day 0 both are valid and the first in the store wins. On day 10 the 5-day certificate
        // has expired, so the second is chosen. On day 40 neither is valid, and the search falls
        // back to the first match rather than return nothing.
        const char *expected; // subject found for alice's address
    } cases[] = {{0, "Alice Old"}, {10, "Alice New"}, {40, "Alice Old"}};
    for (const Case &c : cases) {
        clock.set(now + c.daysLater * 86400000LL);
        const std::string a = subjectOf(s->findCertBySubjectPartPreferValid("E", "ALICE@example.com", log));
        EXPECT_NE(a.find(c.expected), std::string::npos) << c.daysLater << ": " << a;
        const std::string b = subjectOf(s->findCertByEmailAddress("alice@EXAMPLE.com", log));
        EXPECT_NE(b.find(c.expected), std::string::npos) << c.daysLater << ": " << b;
    }
    // Back to the present, so that the searches below do not run 40 days ahead as the last case
    // did.
    clock.set(now);
    // Only in the subject alternative name, the first of two addresses.
    MsCertificate *bob = s->findCertByEmailAddress("Bob@Example.COM", log);
    ASSERT_NE(bob, nullptr);
    XString first;
    msCertRfc822Name(bob->context(), first);
    EXPECT_STREQ(first.getUtf8(), "bob@example.com");
    delete bob;
    // The certificate does contain this address, but as the second one. Only the first address of
    // the alternative name takes part in the search.
    EXPECT_EQ(s->findCertByEmailAddress("b2@example.com", log), nullptr);
    EXPECT_EQ(subjectOf(s->findCertBySubjectPartPreferValid("DN", "CN=Bob", log)), "CN=Bob");
    EXPECT_EQ(s->findCertBySubjectPartPreferValid("CN", "alice new", log), nullptr); // case counts but for "E"
    delete s;
}

TEST_F(StoreTest, IssuerSearches) {
    pki.makeCert("inter", "/CN=Store Inter", "ca", pkitest::kCaExt);
    pki.makeCert("leaf", "/CN=leaf", "inter", pkitest::kLeafExt);
    // Same name as the intermediate, another key: its identifiers do not agree with the leaf's.
    pki.makeKey("twin", "p256");
    pki.makeCert("twin", "/CN=Store Inter", "ca", pkitest::kCaExt);
    // The twin is placed ahead of the real issuer on purpose: a search by name alone would stop at
    // it and return the wrong certificate.
    put("CA", "twin", "1.pem");
    put("CA", "inter", "2.pem");
    put("CA", "ca", "3.pem");
    CertificateStore *s = open(u"CA");
    ASSERT_NE(s, nullptr);
    const std::vector<uint8_t> leafDer = pki.der("leaf");
    MsCertificate *leaf =
        MsCertificate::msCert_createFromDer(leafDer.data(), static_cast<uint32_t>(leafDer.size()), log);
    ASSERT_NE(leaf, nullptr);
    MsCertificate *issuer = s->msFindIssuer(*leaf, log);
    ASSERT_NE(issuer, nullptr);
    DataBuffer der;
    ASSERT_TRUE(issuer->getDer(der, &log));
    const std::vector<uint8_t> interDer = pki.der("inter");
    // The whole encoding is compared because the twin has the same subject, so a check of the name
    // could not tell the two apart.
    EXPECT_TRUE(der.equalsBytes(interDer.data(), interDer.size()));
    delete issuer;

    DataBuffer keyId, unused;
    // The second result is the leaf's authority key identifier, which equals the subject key
    // identifier of its issuer. Together with the common name it leads to the intermediate and
    // past the twin.
    msCertKeyIds(leaf->context(), unused, keyId);
    XString cn;
    ASSERT_TRUE(cn.appendUtf8("Store Inter"));
    issuer = s->findCertByCnAndKeyId(cn, keyId, false, log);
    ASSERT_NE(issuer, nullptr);
    der.clear();
    ASSERT_TRUE(issuer->getDer(der, &log));
    EXPECT_TRUE(der.equalsBytes(interDer.data(), interDer.size()));
    delete issuer;
    // The self-issued CA is passed over unless self-issued certificates are accepted.
    DataBuffer caKeyId;
    // skiBase64 gives text, while findCertByCnAndKeyId compares raw bytes, so the identifier is
    // decoded first.
    ASSERT_TRUE(decodeBase64(skiBase64("ca").c_str(), static_cast<uint32_t>(skiBase64("ca").size()), caKeyId));
    ASSERT_TRUE(cn.setFromUtf8("Store CA"));
    EXPECT_EQ(s->findCertByCnAndKeyId(cn, caKeyId, false, log), nullptr);
    EXPECT_EQ(subjectOf(s->findCertByCnAndKeyId(cn, caKeyId, true, log)), "CN=Store CA");
    delete leaf;
    delete s;
}

TEST_F(StoreTest, AnchorsAreTheSameCertificateOrTheSameNameAndKey) {
    // The root re-issued with its own key (another serial and validity) is the same anchor; an
    // impostor with the name and key identifier of the root but its own key is not.
    pki.openssl("req -x509 -new -key ca.key -subj '/CN=Store CA' -days 90 -set_serial 99 -config ca.ext "
                "-extensions ext -out reissued.pem");
    pki.makeKey("imp", "rsa");
    pki.makeCert("imp", "/CN=Store CA", "", pkitest::kCaExt);
    bundleOf("ca");
    CertificateStore *s = open(u"ROOT");
    ASSERT_NE(s, nullptr);
    // "ca" is the very certificate in the bundle. "reissued" has other bytes but the same name and
    // key, so it counts too. "imp" shares only the name, which must not be enough to make it an
    // anchor.
    for (const auto &c : {std::make_pair("ca", true), std::make_pair("reissued", true), std::make_pair("imp", false)}) {
        const std::vector<uint8_t> der = pki.der(c.first);
        SarvikX509 *x = SarvikX509::createNewObject();
        ASSERT_TRUE(x->loadX509DerAlt(der.data(), static_cast<uint32_t>(der.size()), nullptr, log));
        EXPECT_EQ(s->holdsAnchor(*x), c.second) << c.first;
        x->decRefCount();
    }
    delete s;
}

TEST_F(StoreTest, ContextsOutliveTheirStoreAndTheBundle) {
    bundleOf("ca");
    using namespace platform;
    HCERTSTORE h = crypt32::CertOpenStore(certStoreProvSystemW(), 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"root");
    ASSERT_NE(h, nullptr);
    PCCERT_CONTEXT c = crypt32::CertEnumCertificatesInStore(h, nullptr);
    ASSERT_NE(c, nullptr);
    // The duplicate has to be taken before the next enumeration step, because that step frees the
    // context passed to it. From then on dup holds its own reference, and c must be neither used
    // nor freed again.
    PCCERT_CONTEXT dup = crypt32::CertDuplicateCertificateContext(c);
    EXPECT_EQ(crypt32::CertEnumCertificatesInStore(h, c), nullptr); // frees c; the bundle holds one certificate
    EXPECT_EQ(getLastError(), CRYPT_E_NOT_FOUND);
    crypt32::CertCloseStore(h, 0);
    certStoreResetRootBundle();
    const std::vector<uint8_t> der = pki.der("ca");
    // The sizes are asserted equal first, so that memcmp cannot read past the end of either
    // buffer.
    ASSERT_EQ(dup->cbCertEncoded, der.size());
    EXPECT_EQ(memcmp(dup->pbCertEncoded, der.data(), der.size()), 0);
    XString subject;
    msCertSubjectDN(dup, log, subject);
    EXPECT_STREQ(subject.getUtf8(), "CN=Store CA");
    crypt32::CertFreeCertificateContext(dup);

    // Not a certificate.
    _svLogger why;
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    // The refusal must leave two things in the log: which function failed and the system's reason
    // for it.
    EXPECT_EQ(MsCertificate::msCert_createFromDer(junk, sizeof(junk), why), nullptr);
    EXPECT_NE(logText(why).find("Microsoft CertCreateCertificateContext function failed."), std::string::npos);
    EXPECT_NE(logText(why).find("ASN1 bad tag value met."), std::string::npos);
    // Null contexts read as nothing.
    XString text;
    msCertIssuerDN(nullptr, log, text);
    StringBuffer serial;
    msCertSerialHex(nullptr, serial);
    EXPECT_TRUE(text.isEmpty() && serial.isEmpty());
    // A missing certificate counts as outside its validity, so code that checks only this cannot
    // take a null context for a valid certificate.
    EXPECT_TRUE(msCertOutsideValidity(nullptr));
}

} // namespace
