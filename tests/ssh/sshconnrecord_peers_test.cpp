// What a transport connected to OpenSSH sshd on loopback tells about its connection: the host-key
// fingerprint property searched by callers, with ssh-keygen as the oracle of the fingerprint texts.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/logger.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshloginpeers.h"

#include <unistd.h>

#include <cctype>
#include <string>

using namespace sarvik;

namespace {

// A transport connected to the port and set up with the host-key algorithm forced.
struct RecordClient {
    RecordClient(int port, const char *hostKeyAlg) {
        (void)t.m_hostname.setString("127.0.0.1");
        t.m_port = port;
        t.setIdleTimeout(20000);
        (void)t.m_offer.hostKeyPrefList.setString(hostKeyAlg);
    }
    _clsTls settings;
    SshTransportImpl t;
    SocketParams sp{nullptr};
    _svLogger log;
};

// The word of a "BITS HASH:DIGEST comment (TYPE)" line of ssh-keygen -l that begins with the prefix.
std::string keygenWord(const std::string &line, const std::string &prefix) {
    const size_t at = line.find(" " + prefix);
    return at == std::string::npos ? "" : line.substr(at + 1, line.find(' ', at + 1) - at - 1);
}

} // namespace

class SshdRecords : public sshlogin::ServerSuite<SshdRecords> {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty()) return;
        dir_ = "/tmp/sarvik-sshd-records-" + std::to_string(getpid());
        peer_ = sshlogin::startServer("sshd_peer.sh", dir_, port_);
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        ASSERT_NE(peer_, nullptr) << "sshd did not start";
    }
    static std::string keygen(const std::string &key, const char *hashOption) {
        return testsupport::runCommand("ssh-keygen -l " + std::string(hashOption) + " -f " + dir_ + "/" + key + ".pub");
    }
};

// The "fingerprint" property is the one-line MD5 text ("ssh-ed25519 256 aa:bb:..."), searched
// case-sensitively; the SHA-256 form is another property's business.
TEST_F(SshdRecords, FingerprintPropertySearchesTheMd5Text) {
    struct Key {
        const char *hostKeyAlg, *file, *typeWord;
    };
    const Key keys[] = {
        {"ssh-ed25519", "hostkey_ed25519", "ssh-ed25519"},
        {"rsa-sha2-256", "hostkey_rsa", "ssh-rsa"},
        {"ecdsa-sha2-nistp384", "hostkey_ecdsa384", "ecdsa-sha2-nistp384"},
    };
    for (const Key &k : keys) {
        SCOPED_TRACE(k.hostKeyAlg);
        const std::string md5Line = keygen(k.file, "-E md5"), shaLine = keygen(k.file, "");
        const std::string hex = keygenWord(md5Line, "MD5:").substr(4);
        const std::string sha = keygenWord(shaLine, "SHA256:");
        const std::string bits = md5Line.substr(0, md5Line.find(' '));
        ASSERT_EQ(hex.size(), 47u) << md5Line;
        ASSERT_FALSE(sha.empty()) << shaLine;
        RecordClient c(port_, k.hostKeyAlg);
        ASSERT_TRUE(c.t.connectAndSetUp(c.settings, c.sp, c.log)) << codectest::logText(c.log);
        std::string upperHex = hex;
        for (char &ch : upperHex)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const struct {
            const char *name;
            std::string text;
            bool found;
        } cases[] = {
            {"fingerprint", std::string(k.typeWord) + " " + bits + " " + hex, true},
            {"fingerprint", hex, true},
            {" HostKeyFingerprint ", hex.substr(0, 5), true},
            {"fingerprint", hex.substr(hex.size() - 8), true},
            {"fingerprint", std::string(k.typeWord) + " " + bits + " ", true},
            {"fingerprint", sha, false},
            {"fingerprint", sha.substr(7, 12), false},
            {"fingerprint", "MD5:" + hex, false},
            {"fingerprint", upperHex, false},
            {"finger", hex, false},
        };
        for (const auto &row : cases) {
            SCOPED_TRACE(std::string(row.name) + " / " + row.text);
            EXPECT_EQ(c.t.stringPropContains(row.name, row.text.c_str()), row.found)
                << c.t.m_hostKeyFingerprints.md5Line.getString();
        }
        EXPECT_TRUE(c.t.sendDisconnect(c.sp, c.log));
    }
}
