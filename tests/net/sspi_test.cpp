// The security-package client: the package table over GSSAPI with a real MIT realm on loopback and
// a Python GSSAPI acceptor, and MsSspi's status handling through a test double of the table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/kerberospeer.h"

namespace {

std::string envOrEmpty(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

} // namespace

TEST(KerberosRealmFixture, GivesTicketsAndLeavesNothingBehind) {
    const std::string configBefore = envOrEmpty("KRB5_CONFIG");
    std::string dir;
    {
        START_KERBEROS_REALM(realm);
        dir = realm.dir();
        EXPECT_TRUE(std::filesystem::exists(realm.keytab()));
        EXPECT_EQ(realm.dir() + "/krb5.conf", envOrEmpty("KRB5_CONFIG"));
        EXPECT_FALSE(realm.kinit("alice", "wrong"));
        ASSERT_TRUE(realm.kinit("alice", "userpw"));
        EXPECT_NE(std::string::npos, testsupport::runCommand("klist 2>&1").find("alice@TEST.LOCAL"));
        realm.kdestroy();
        EXPECT_FALSE(std::filesystem::exists(realm.dir() + "/ccache"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(configBefore, envOrEmpty("KRB5_CONFIG"));
}
