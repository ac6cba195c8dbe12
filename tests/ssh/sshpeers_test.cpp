// SSH packets with fixed keys against two other implementations' packet code on loopback:
// paramiko's Packetizer and asyncssh's packet encryption (tests/peers/ssh_packets.py). Each
// payload goes out through our writer, is read by theirs, comes back through their writer and is
// read by ours. Damaged packets made by asyncssh are refused.

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshtransport.h"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace sarvik;

namespace {

using Bytes = std::vector<uint8_t>;

std::string peerLog(_svLogger &log) {
    StringBuffer sb;
    log.getLogText(sb);
    return sb.getString();
}

bool pythonHas(const std::string &module) {
    return std::system(("/usr/bin/python3 -c 'import " + module + "' 2>/dev/null").c_str()) == 0;
}

#define SKIP_WITHOUT_MODULE(module)                                                                                    \
    do {                                                                                                               \
        if (!pythonHas(module)) {                                                                                      \
            SKIP_OR_FAIL() << "python3-" << module << " is not installed (scripts/setup installs it)";                 \
        }                                                                                                              \
    } while (0)

// Keys A to F: 64 bytes each, distinct per key.
struct FixedKeys {
    FixedKeys() {
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < 64; ++j) {
                const uint8_t b = static_cast<uint8_t>(0x11 * (i + 1) + 3 * j);
                EXPECT_TRUE(db[i].appendByte(b));
                hex += testsupport::toHex(&b, 1);
            }
            if (i < 5) hex += ",";
        }
    }
    DataBuffer db[6];
    std::string hex;
};

// Our transport connected to the peer script, keyed with the fixed keys.
class PacketPeer {
public:
    bool start(const std::string &lib, const std::string &cipher, const std::string &mac, const std::string &comp,
               const std::string &mode) {
        const std::string cmd = "/usr/bin/python3 " + testsupport::peerScript("ssh_packets.py") + " " + lib + " " +
                                cipher + " " + mac + " " + comp + " " + keys_.hex + " " + mode;
        if (!peer_.start(cmd, 0, 15000, "ready")) return false;
        _clsTls settings;
        SarvikSocket *s = transport.endpoint().acquireSocket();
        const bool ok = s && s->connectSocket(StringBuffer("127.0.0.1"), peer_.readyPort(), settings, sp, log);
        transport.endpoint().releaseUse();
        return ok && transport.installSuiteForTest(cipher.c_str(), mac.c_str(), comp.c_str(), keys_.db, log);
    }
    std::string output() const { return peer_.output(); }

    SshTransportImpl transport;
    SocketParams sp{nullptr};
    _svLogger log;

private:
    FixedKeys keys_;
    testsupport::Peer peer_;
};

// Sends each payload and reads it back from the peer.
void echo(PacketPeer &p, const std::vector<Bytes> &payloads) {
    for (const Bytes &b : payloads) {
        SCOPED_TRACE(b.size());
        DataBuffer out, in;
        ASSERT_TRUE(out.append(b.data(), b.size()));
        ASSERT_TRUE(p.transport.sendMessage("IGNORE", nullptr, out, p.sp, p.log)) << peerLog(p.log);
        ASSERT_TRUE(p.transport.readSshPacket(in, false, 0, p.sp, p.log)) << peerLog(p.log) << p.output();
        ASSERT_TRUE(in.equalsBytes(b.data(), b.size()));
    }
}

// Random sizes up to 32 KiB plus the sizes around the stored-block and padding edges; the first
// byte is never 0 (paramiko reads it as the message number).
std::vector<Bytes> payloads(std::mt19937 &rng, bool compressible, size_t minSize) {
    std::vector<size_t> sizes = {minSize, 1, 11, 12, 63, 64, 65, 32768};
    for (int i = 0; i < 6; ++i)
        sizes.push_back(minSize + rng() % (32769 - minSize));
    std::vector<Bytes> out;
    for (size_t n : sizes) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = compressible ? static_cast<uint8_t>("ssh packets "[i % 12]) : static_cast<uint8_t>(rng());
        if (n) b[0] = 94;
        out.push_back(b);
    }
    return out;
}

struct Suite {
    const char *cipher, *mac, *compression;
};

} // namespace

TEST(SshPacketPeers, ParamikoPacketizer) {
    SKIP_WITHOUT_MODULE("paramiko");
    const Suite suites[] = {
        {"aes128-ctr", "hmac-sha1", "none"},
        {"aes192-ctr", "hmac-sha2-256", "none"},
        {"aes256-ctr", "hmac-sha2-512", "none"},
        {"aes128-cbc", "hmac-md5", "none"},
        {"aes192-cbc", "hmac-sha1-96", "none"},
        {"aes256-cbc", "hmac-sha2-256", "none"},
        {"3des-cbc", "hmac-sha1", "none"},
        {"aes128-ctr", "hmac-sha1-etm@openssh.com", "none"},
        {"aes256-ctr", "hmac-sha2-256-etm@openssh.com", "none"},
        {"aes128-cbc", "hmac-sha2-512-etm@openssh.com", "none"},
        {"aes128-ctr", "hmac-sha2-256", "zlib"},
        {"aes256-cbc", "hmac-sha2-512-etm@openssh.com", "zlib"},
    };
    std::mt19937 rng(105);
    for (const Suite &s : suites) {
        for (bool compressible : {false, true}) {
            if (!compressible && std::string(s.compression) == "none") continue;
            SCOPED_TRACE(std::string(s.cipher) + " " + s.mac + " " + s.compression);
            const std::vector<Bytes> sent = payloads(rng, compressible, 1);
            PacketPeer p;
            ASSERT_TRUE(p.start("paramiko", s.cipher, s.mac, s.compression, "echo " + std::to_string(sent.size())))
                << peerLog(p.log) << p.output();
            echo(p, sent);
        }
    }
}

TEST(SshPacketPeers, AsyncsshEncryption) {
    SKIP_WITHOUT_MODULE("asyncssh");
    struct {
        Suite suite;
        uint32_t startSeq;
    } cases[] = {
        // Sequence numbers wrap from 2^32 - 1 to 0 on both sides.
        {{"chacha20-poly1305@openssh.com", "none", "none"}, 0xFFFFFFF9u},
        {{"chacha20-poly1305@openssh.com", "none", "none"}, 0},
        {{"blowfish-cbc", "hmac-sha1", "none"}, 0},
        {{"arcfour128", "hmac-md5", "none"}, 0},
        {{"arcfour256", "hmac-sha2-256", "none"}, 0},
        {{"aes128-ctr", "hmac-sha1-etm@openssh.com", "none"}, 0},
        {{"aes192-ctr", "hmac-sha2-256-etm@openssh.com", "none"}, 0},
        {{"aes256-ctr", "hmac-sha2-512-etm@openssh.com", "none"}, 0xFFFFFFFCu},
    };
    std::mt19937 rng(4344);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.suite.cipher) + " " + c.suite.mac + " from " + std::to_string(c.startSeq));
        const std::vector<Bytes> sent = payloads(rng, false, 0);
        PacketPeer p;
        ASSERT_TRUE(p.start("asyncssh", c.suite.cipher, c.suite.mac, "none",
                            "echo " + std::to_string(sent.size()) + " " + std::to_string(c.startSeq)))
            << peerLog(p.log) << p.output();
        p.transport.setSequenceNumbers(c.startSeq, c.startSeq);
        echo(p, sent);
        EXPECT_EQ(p.transport.outSeq(), static_cast<uint32_t>(c.startSeq + sent.size()));
    }
}

TEST(SshPacketPeers, HostilePacketsAreFatal) {
    SKIP_WITHOUT_MODULE("asyncssh");
    struct {
        const char *kind, *cipher, *mac, *compression, *line;
    } cases[] = {
        {"padding3", "aes128-ctr", "hmac-sha2-256", "none", "Invalid padding length."},
        {"blocks", "aes128-ctr", "hmac-sha2-256", "none", "not a whole number of blocks"},
        {"mac", "aes128-ctr", "hmac-sha2-256", "none", "MAC is invalid."},
        {"tag", "chacha20-poly1305@openssh.com", "none", "none", "Poly1305 mac is invalid."},
        {"big", "aes128-ctr", "hmac-sha2-256", "none", "Invalid packet length"},
        {"bomb", "aes128-ctr", "hmac-sha2-256", "zlib", "Failed to begin zlib decompression."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        PacketPeer p;
        ASSERT_TRUE(p.start("asyncssh", c.cipher, c.mac, c.compression, std::string("hostile ") + c.kind))
            << peerLog(p.log) << p.output();
        DataBuffer in;
        EXPECT_FALSE(p.transport.readSshPacket(in, false, 0, p.sp, p.log));
        EXPECT_TRUE(p.sp.m_fatalError);
        EXPECT_EQ(in.getSize(), 0u);
        EXPECT_NE(peerLog(p.log).find(c.line), std::string::npos) << peerLog(p.log);
        EXPECT_FALSE(p.transport.isConnected(p.log));
    }
}
