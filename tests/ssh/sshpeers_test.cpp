// SSH packets with fixed keys against two other implementations' packet code on loopback:
// paramiko's Packetizer and asyncssh's packet encryption (tests/peers/ssh_packets.py). Each
// payload goes out through our writer, is read by theirs, comes back through their writer and is
// read by ours. Damaged packets made by asyncssh are refused.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshtest.h"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace sarvik;

namespace {

using Bytes = std::vector<uint8_t>;

// Keys A to F: 64 bytes each, distinct per key.
struct FixedKeys {
    // Byte j of key i is 0x11 * (i + 1) + 3 * j, cut to 8 bits. Key A starts 11 14 17; key F
    // starts 66 and ends 23, since 102 + 189 = 291 leaves 35. The one loop fills both forms, so
    // our side and the script hold the same keys.
    FixedKeys() {
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < 64; ++j) {
                const uint8_t b = static_cast<uint8_t>(0x11 * (i + 1) + 3 * j);
                EXPECT_TRUE(db[i].appendByte(b));
                hex += testsupport::toHex(&b, 1);
            }
            // Commas stand between keys only: five commas, six fields, no empty one at the end.
            if (i < 5) hex += ",";
        }
    }
    // Passed whole to installSuiteForTest, while hex goes on the script's command line. 64 bytes
    // cover the longest keys used here, those of hmac-sha2-512 and chacha20-poly1305.
    DataBuffer db[6];
    std::string hex;
};

struct Suite {
    std::string cipher, mac, compression;
};

// The peer script, serving one connection per suite in order.
class PacketPeers {
public:
    // Each spec: the suite and the peer's part ("echo:N[:SEQ]" or "hostile:KIND").
    bool start(const std::string &lib, const std::vector<std::pair<Suite, std::string>> &specs) {
        // After the library and keys comes one word per spec, for example
        // "aes128-ctr:hmac-sha1:none:echo:14". The fields are joined unquoted, so a name with a
        // blank or a colon would break the format.
        std::string cmd = "/usr/bin/python3 " + testsupport::peerScript("ssh_packets.py") + " " + lib + " " + keys.hex;
        for (const auto &s : specs)
            cmd += " " + s.first.cipher + ":" + s.first.mac + ":" + s.first.compression + ":" + s.second;
        // No port is chosen here: 0 is passed and port() reads the one the script reports, so
        // start() has to succeed before any Connection is opened.
        return peer_.start(cmd, 0, 15000, "ready");
    }
    int port() const { return peer_.readyPort(); }
    std::string output() const { return peer_.output(); }

    FixedKeys keys;

private:
    testsupport::Peer peer_;
};

// Our transport connected to the peer, keyed with the fixed keys.
struct Connection {
    // No identification or key exchange takes place: the bare socket is connected and the keys are
    // installed directly. The script pairs connections with specs by order alone, so calls must
    // follow the order of the spec list.
    bool open(const PacketPeers &peers, const Suite &s) {
        _clsTls settings;
        // The pointer may be null, hence the test before connecting. releaseUse() runs whether or
        // not the connect worked; returning early on failure would leave the acquire unbalanced.
        SarvikSocket *sock = transport.endpoint().acquireSocket();
        const bool ok = sock && sock->connectSocket(StringBuffer("127.0.0.1"), peers.port(), settings, sp, log);
        transport.endpoint().releaseUse();
        return ok && transport.installSuiteForTest(s.cipher.c_str(), s.mac.c_str(), s.compression.c_str(),
                                                   peers.keys.db, log);
    }

    SshTransportImpl transport;
    SocketParams sp{nullptr};
    _svLogger log;
};

// Sends each payload and reads it back from the peer.
void echo(Connection &p, const std::vector<Bytes> &payloads, const PacketPeers &peers) {
    // One payload is in flight at a time, so a failure belongs to the traced size. A failed ASSERT
    // leaves this helper, not the test that called it: the caller goes on with its next statement.
    for (const Bytes &b : payloads) {
        SCOPED_TRACE(b.size());
        DataBuffer out, in;
        ASSERT_TRUE(out.append(b.data(), b.size()));
        // The type byte is already part of the payload: non-empty ones start with 94 although the
        // name given is IGNORE. The comparison below needs every byte back unchanged.
        ASSERT_TRUE(p.transport.sendMessage("IGNORE", nullptr, out, p.sp, p.log)) << codectest::logText(p.log);
        ASSERT_TRUE(p.transport.readSshPacket(in, false, 0, p.sp, p.log))
            << codectest::logText(p.log) << peers.output();
        ASSERT_TRUE(in.equalsBytes(b.data(), b.size()));
    }
}

// Random sizes up to 32 KiB plus the sizes around the stored-block and padding edges; the first
// byte is never 0 (paramiko reads it as the message number).
std::vector<Bytes> payloads(std::mt19937 &rng, bool compressible, size_t minSize) {
    // 11 and 12 straddle a padding edge where the length field is not counted in the blocks (etm
    // and chacha20-poly1305): 1 + 11 + 4 fills 16 bytes with the least padding allowed, while 12
    // needs a further block.
    std::vector<size_t> sizes = {minSize, 1, 11, 12, 63, 64, 65, 32768};
    // The remainder runs from 0 to 32768 - minSize, so a drawn size stays within minSize..32768.
    // With the eight fixed sizes this makes 14 payloads, the N of "echo:N".
    for (int i = 0; i < 6; ++i)
        sizes.push_back(minSize + rng() % (32769 - minSize));
    std::vector<Bytes> out;
    for (size_t n : sizes) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = compressible ? static_cast<uint8_t>("ssh packets "[i % 12]) : static_cast<uint8_t>(rng());
        // An empty payload, possible when minSize is 0, has no first byte to set.
        if (n) b[0] = 94;
        out.push_back(b);
    }
    return out;
}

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
    // The fixed seed repeats the same sizes and bytes in each run. The generator is shared by the
    // suites, so inserting or moving one changes the data of those after it.
    std::mt19937 rng(105);
    // Compressed suites run twice: text that deflates well, then random bytes that do not.
    std::vector<std::pair<Suite, std::vector<Bytes>>> runs;
    for (const Suite &s : suites) {
        // A second zlib run is a separate entry with its own connection and fresh compression
        // state: 12 suites give 14 connections.
        runs.push_back({s, payloads(rng, s.compression == "zlib", 1)});
        if (s.compression == "zlib") runs.push_back({s, payloads(rng, false, 1)});
    }
    std::vector<std::pair<Suite, std::string>> specs;
    for (const auto &r : runs)
        specs.push_back({r.first, "echo:" + std::to_string(r.second.size())});
    PacketPeers peers;
    ASSERT_TRUE(peers.start("paramiko", specs)) << peers.output();
    for (const auto &r : runs) {
        SCOPED_TRACE(r.first.cipher + " " + r.first.mac + " " + r.first.compression);
        Connection c;
        ASSERT_TRUE(c.open(peers, r.first)) << codectest::logText(c.log) << peers.output();
        echo(c, r.second, peers);
    }
}

TEST(SshPacketPeers, AsyncsshEncryption) {
    SKIP_WITHOUT_MODULE("asyncssh");
    struct Run {
        Suite suite;
        uint32_t startSeq;
    };
    const Run runs[] = {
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
    std::vector<std::vector<Bytes>> sent;
    std::vector<std::pair<Suite, std::string>> specs;
    for (const Run &r : runs) {
        // minSize 0 adds an empty payload, which the paramiko test has to leave out because that
        // library reads a message number.
        sent.push_back(payloads(rng, false, 0));
        specs.push_back({r.suite, "echo:" + std::to_string(sent.back().size()) + ":" + std::to_string(r.startSeq)});
    }
    PacketPeers peers;
    ASSERT_TRUE(peers.start("asyncssh", specs)) << peers.output();
    for (size_t i = 0; i < sent.size(); ++i) {
        const Run &r = runs[i];
        SCOPED_TRACE(r.suite.cipher + " " + r.suite.mac + " from " + std::to_string(r.startSeq));
        Connection c;
        ASSERT_TRUE(c.open(peers, r.suite)) << codectest::logText(c.log) << peers.output();
        // Must come after open() and before the first packet: the number enters each MAC and the
        // chacha20-poly1305 nonce, and the script was given the same start in its spec.
        c.transport.setSequenceNumbers(r.startSeq, r.startSeq);
        echo(c, sent[i], peers);
        // One number is used per payload, modulo 2^32: 0xFFFFFFF9 + 14 gives 7, and 0xFFFFFFFC +
        // 14 gives 10. The cast cuts the wider size_t sum the same way.
        EXPECT_EQ(c.transport.outSeq(), static_cast<uint32_t>(r.startSeq + sent[i].size()));
    }
}

TEST(SshPacketPeers, HostilePacketsAreFatal) {
    SKIP_WITHOUT_MODULE("asyncssh");
    const Suite ctr{"aes128-ctr", "hmac-sha2-256", "none"};
    struct Case {
        std::string kind;
        Suite suite;
        const char *line;
    };
    // The expected line names the check that has to refuse the packet. Without it, a packet turned
    // down for some other reason would pass as well.
    const Case cases[] = {
        {"padding3", ctr, "Invalid padding length."},
        {"blocks", ctr, "not a whole number of blocks"},
        {"mac", ctr, "MAC is invalid."},
        {"tag", {"chacha20-poly1305@openssh.com", "none", "none"}, "Poly1305 mac is invalid."},
        {"big", ctr, "Invalid packet length"},
        {"bomb", {"aes128-ctr", "hmac-sha2-256", "zlib"}, "Failed to begin zlib decompression."},
    };
    std::vector<std::pair<Suite, std::string>> specs;
    for (const Case &c : cases)
        specs.push_back({c.suite, "hostile:" + c.kind});
    PacketPeers peers;
    ASSERT_TRUE(peers.start("asyncssh", specs)) << peers.output();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        Connection conn;
        ASSERT_TRUE(conn.open(peers, c.suite)) << codectest::logText(conn.log) << peers.output();
        DataBuffer in;
        // Our side sends nothing first, so the damaged packet is the first thing read under the
        // installed keys. Refusal means four things together: false, the fatal flag, no payload
        // handed out and a closed connection.
        EXPECT_FALSE(conn.transport.readSshPacket(in, false, 0, conn.sp, conn.log));
        EXPECT_TRUE(conn.sp.m_fatalError);
        EXPECT_EQ(in.getSize(), 0u);
        EXPECT_NE(codectest::logText(conn.log).find(c.line), std::string::npos) << codectest::logText(conn.log);
        EXPECT_FALSE(conn.transport.isConnected(conn.log));
    }
}
