#include "sdk/core/oshelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "platform/os/clock.h"
#include "platform/os/entropy.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using codectest::logText;

namespace {

// Sets (or, with null, removes) an environment variable for the length of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : m_name(name) {
        const char *old = std::getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    bool m_had = false;
};

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(m_dir.file("registry.ini")) << "; test registry\n"
                                                     "[HKEY_LOCAL_MACHINE\\Software\\Tarnix\\Mailer]\n"
                                                     "QueueDir = SZ:/var/spool/tarnix\n"
                                                     "Enabled=DWORD:1\n"
                                                     "Mask=DWORD:0xFFFFFFFF\n"
                                                     "Blob=BINARY:0a0b0c\n"
                                                     "Home=EXPAND_SZ:%HOME%/x\n"
                                                     "[HKEY_CURRENT_USER\\Software\\Deep\\A\\B]\n"
                                                     "Leaf=SZ:found\n";
    }
    testsupport::TempDir m_dir;
    ScopedEnv m_env{"SARVIK_REGISTRY", m_dir.file("registry.ini").c_str()};
};

TEST_F(Registry, TypedValues) {
    struct Case {
        const char *name;
        const char *text;
    } cases[] = {{"QueueDir", "/var/spool/tarnix"},
                 {"queuedir", "/var/spool/tarnix"},
                 {"Enabled", "1"},
                 {"Mask", "4294967295"},
                 {"Blob", "0A0B 0C"},
                 {"Home", "%HOME%/x"}};
    for (const auto &c : cases) {
        StringBuffer out;
        EXPECT_TRUE(readProductValue("Tarnix", "Mailer", c.name, out, nullptr)) << c.name;
        EXPECT_STREQ(out.getString(), c.text) << c.name;
    }
    _svLogger log;
    StringBuffer out("stale");
    EXPECT_FALSE(readProductValue("Tarnix", "Mailer", "Absent", out, &log));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_NE(logText(log).find("ValueName: Absent"), std::string::npos);
}

TEST_F(Registry, KeyPaths) {
    StringBuffer out;
    EXPECT_TRUE(readCurrentUserValue("/Software//Deep/A/B/", "Leaf", out, nullptr));
    EXPECT_STREQ(out.getString(), "found");
    _svLogger log;
    EXPECT_EQ(openKeyPath(platform::HKEY_CURRENT_USER, "/Software/Missing/A/B", true, &log, true), nullptr);
    std::string t = logText(log);
    EXPECT_NE(t.find("openedKey: Software"), std::string::npos);
    EXPECT_NE(t.find("RegOpenKeyExA function failed."), std::string::npos);
    EXPECT_EQ(openKeyPath(platform::HKEY_CURRENT_USER, nullptr, true, nullptr, false), nullptr);
    // All segments empty: the root itself, which closing leaves alone.
    HKEY root = openKeyPath(platform::HKEY_CURRENT_USER, "//", true, nullptr, false);
    EXPECT_EQ(root, platform::HKEY_CURRENT_USER);
    regCloseKey(root);
    _svLogger cu;
    EXPECT_FALSE(readCurrentUserValue("/Software/Nope", "x", out, &cu));
    EXPECT_NE(logText(cu).find("Failed to open CURRENT USER key"), std::string::npos);
}

TEST_F(Registry, MissingFileFailsCleanly) {
    ScopedEnv gone("SARVIK_REGISTRY", m_dir.file("none.ini").c_str());
    StringBuffer out;
    EXPECT_FALSE(readLocalMachineValue("/Software/Tarnix/Mailer", "QueueDir", out, nullptr));
    _svLogger log;
    EXPECT_FALSE(readProductValue("Tarnix", "Mailer", "QueueDir", out, &log));
    EXPECT_NE(logText(log).find("Failed to open HKEY_LOCAL_MACHINE/Software"), std::string::npos);
}

TEST(Proxy, FromEnvironmentPerScheme) {
    struct Case {
        const char *httpLower, *httpsLower, *httpsUpper, *scheme, *out;
    } cases[] = {
        {"http://a:80", "http://b:443", nullptr, "https", "b:443"},
        {"http://a:80", "http://b:443", nullptr, "http", "a:80"},
        {"http://a:80", nullptr, nullptr, "ftp", ""},
        {"http://user:secret@proxy.local:3128/", nullptr, nullptr, "http", "proxy.local:3128"},
        {"proxy.local", nullptr, nullptr, "http", "proxy.local:80"},
        {nullptr, "https://[::1]", nullptr, "https", "[::1]:443"},
        {nullptr, nullptr, "http://upper:8080", "https", "upper:8080"},
        {nullptr, "http://lower:1", "http://upper:2", "https", "lower:1"},
    };
    for (const auto &c : cases) {
        ScopedEnv a("http_proxy", c.httpLower), b("https_proxy", c.httpsLower), u("HTTPS_PROXY", c.httpsUpper),
            h("HTTP_PROXY", nullptr);
        StringBuffer out;
        bool enabled = false;
        LogNull log;
        EXPECT_TRUE(readInternetProxySettings(c.scheme, out, &enabled, log)) << c.out;
        EXPECT_TRUE(enabled);
        EXPECT_STREQ(out.getString(), c.out);
    }
    ScopedEnv a("http_proxy", nullptr), b("https_proxy", nullptr), u("HTTPS_PROXY", nullptr), h("HTTP_PROXY", nullptr);
    _svLogger log;
    StringBuffer out;
    bool enabled = true;
    EXPECT_FALSE(readInternetProxySettings("https", out, &enabled, log));
    EXPECT_FALSE(enabled);
    EXPECT_NE(logText(log).find("Failed to read registry: CURRENT_USER/Software/Microsoft/Windows/CurrentVersion/"
                                "Internet Settings/ProxyServer"),
              std::string::npos);
    EXPECT_NE(logText(log).find("Retry with LOCAL_MACHINE failed."), std::string::npos);
}

TEST(OsHelpers, NamesVersionAndTime) {
    StringBuffer user("pre:");
    EXPECT_TRUE(getUserName(user));
    EXPECT_GT(user.getSize(), 4u); // appended, not replaced
    StringBuffer host("junk");
    EXPECT_TRUE(getComputerName(host));
    EXPECT_FALSE(host.isEmpty());
    EXPECT_FALSE(host.beginsWith("junk"));

    EXPECT_FALSE(WindowsVersion().isBeforeWindows8());
    struct {
        uint32_t major, minor;
        bool before;
    } versions[] = {{5, 1, true}, {6, 1, true}, {6, 2, false}, {6, 3, false}, {10, 0, false}};
    for (auto v : versions)
        EXPECT_EQ(WindowsVersion::isBeforeWindows8(v.major, v.minor), v.before);

    EXPECT_GT(getTime64(), 1700000000);
    platform::ManualClock clock(0);
    platform::ScopedClock use(&clock);
    sleepMs(-5);
    sleepMs(0);
    EXPECT_EQ(clock.nowMs(), 0u);
    sleepMs(30);
    EXPECT_EQ(clock.nowMs(), 30u);
}

class FailingSource : public platform::EntropySource {
public:
    bool fill(void *, size_t) override { return false; }
};

} // namespace

// The provider draws from the system source and is withheld when that source fails.
TEST(OsHelpers, EntropyProviderFollowsTheSystemSource) {
    const EntropyProvider *provider = getEntropyProvider();
    ASSERT_NE(provider, nullptr);
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(provider->getBytes(a, sizeof(a)));
    ASSERT_TRUE(provider->getBytes(b, sizeof(b)));
    EXPECT_NE(std::string(reinterpret_cast<char *>(a), 32), std::string(reinterpret_cast<char *>(b), 32));

    FailingSource failing;
    platform::ScopedEntropySource scoped(&failing);
    EXPECT_EQ(getEntropyProvider(), nullptr);
    EXPECT_FALSE(provider->getBytes(a, sizeof(a)));
}
