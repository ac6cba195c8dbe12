// The transport's packets over a loopback socket the test drives: what it sends opens with the
// client-to-server keys, what the test seals with the server-to-client keys it reads, the new-keys
// installation's choices and records, the transcript, and the ends of a connection mid-packet.

#include "common/codectest.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshtest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace sarvik;

namespace {

// Key i has the bytes 0x40 * i + j.
struct Keys {
    Keys() {
        // The cast keeps the low byte, so from i = 4 the values wrap: 0x40 * 4 + 0 = 0x100 is
        // stored as 0x00, and db[4] repeats the bytes of db[0] as db[5] repeats those of db[1]. 64
        // bytes a key is enough for the longest ones used here, those of chacha20-poly1305 and
        // hmac-sha2-512.
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 64; ++j)
                EXPECT_TRUE(db[i].appendByte(static_cast<uint8_t>(0x40 * i + j)));
    }
    // In the order of the SSH key derivation's letters, A to F: the IVs, the cipher keys, then the
    // MAC keys, with the client-to-server one first in each pair.
    DataBuffer db[6];
};

using sshtest::Loopback;

} // namespace

// The test plays the server with two packet directions of its own, built from the same six keys. A
// packet that opens with equal contents therefore shows that both sides agree on key, IV, MAC key,
// compression and sequence number.
TEST(SshTransport, PacketsBothWaysWithTheDirectionsKeys) {
    const Keys keys;
    // One suite for each way of protecting a packet: a MAC beside the encryption, a cipher that
    // authenticates by itself and so names no MAC, and a MAC over the ciphertext.
    const char *suites[][2] = {{"aes256-ctr", "hmac-sha2-512"},
                               {"chacha20-poly1305@openssh.com", "none"},
                               {"aes128-cbc", "hmac-sha2-256-etm@openssh.com"}};
    for (const auto &suite : suites) {
        SCOPED_TRACE(suite[0]);
        // A new connection for each suite, so that both sequence numbers start at 0 and match
        // those of the new server ends.
        Loopback lb;
        ASSERT_TRUE(lb.connected());
        ASSERT_TRUE(lb.transport.installSuiteForTest(suite[0], suite[1], "zlib", keys.db, lb.log));
        const int cipher = sshCipherId(suite[0]), mac = sshMacId(suite[1]);
        // The server's ends: it reads with C, A, E and sends with D, B, F.
        SshPacketDirection serverIn, serverOut;
        // The fourth argument stands for compression and has to match the "zlib" installed in the
        // transport.
        ASSERT_TRUE(serverIn.install(false, cipher, mac, true, keys.db[2], keys.db[0], keys.db[4], false, lb.log));
        ASSERT_TRUE(serverOut.install(true, cipher, mac, true, keys.db[3], keys.db[1], keys.db[5], false, lb.log));

        DataBuffer payload, wire, got;
        // 0x5e is 94, the message number of CHANNEL_DATA. The space after it ends the hex escape,
        // which would otherwise take in any hex digits that follow.
        ASSERT_TRUE(payload.appendStr("\x5e the client's data"));
        uint32_t packetSize = 0;
        ASSERT_TRUE(lb.transport.sendSshPacket("CHANNEL_DATA", nullptr, payload, packetSize, lb.sp, lb.log));
        // packetSize leaves out the MAC, so its length is added to take the whole packet off the
        // wire.
        ASSERT_TRUE(lb.take(packetSize + serverIn.macLength(), wire));
        sshtest::MemorySource src(wire);
        bool fatal = false;
        ASSERT_TRUE(serverIn.open(src, got, fatal, lb.log)) << codectest::logText(lb.log);
        EXPECT_TRUE(got.equals(payload));

        DataBuffer reply, replyWire, read;
        ASSERT_TRUE(reply.appendStr("\x5e the server's data"));
        ASSERT_TRUE(serverOut.seal(reply, replyWire, lb.log));
        // Fed before the read, since the same thread plays both sides and nothing could answer a
        // read already waiting.
        lb.feed(replyWire);
        ASSERT_TRUE(lb.transport.readSshPacket(read, false, 0, lb.sp, lb.log)) << codectest::logText(lb.log);
        EXPECT_TRUE(read.equals(reply));
        // Each direction counts on its own: one packet went out and one came in, so both stand at
        // 1.
        EXPECT_EQ(lb.transport.outSeq(), 1u);
        EXPECT_EQ(lb.transport.inSeq(), 1u);
    }
}

TEST(SshTransport, InstallNewKeysChoosesCompressionAndRecordsTheSuite) {
    const Keys keys;
    struct {
        const char *compression;
        bool rekey;
        // Null where the row checks only the log line.
        const char *json;
        const char *info;
    } cases[] = {
        {"zlib", false,
         R"({"outgoingCompression":"zlib","outgoingCryptAlg":"aes128-ctr","outgoingMacAlg":"hmac-sha2-256-etm@openssh.com",)"
         R"("incomingCompression":"zlib","incomingCryptAlg":"aes128-ctr","incomingMacAlg":"hmac-sha2-256-etm@openssh.com"})",
         "Outgoing compression is now zlib."},
        // Delayed compression waits for the authentication at the first exchange, not at a rekey.
        {"zlib@openssh.com", false,
         R"({"outgoingCompression":"none","outgoingCryptAlg":"aes128-ctr","outgoingMacAlg":"hmac-sha2-256-etm@openssh.com",)"
         R"("incomingCompression":"none","incomingCryptAlg":"aes128-ctr","incomingMacAlg":"hmac-sha2-256-etm@openssh.com"})",
         "Delay compression until after USERAUTH_SUCCESS"},
        {"zlib@openssh.com", true, nullptr, "Incoming compression is now zlib."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.compression) + (c.rekey ? " rekey" : ""));
        SshTransportImpl t;
        _svLogger log;
        t.m_isRekey = c.rekey;
        ASSERT_TRUE(t.installSuiteForTest("aes128-ctr", "hmac-sha2-256-etm@openssh.com", c.compression, keys.db, log));
        if (c.json) {
            EXPECT_EQ(sshtest::lastJson(log), c.json);
        }
        EXPECT_NE(codectest::logText(log).find(c.info), std::string::npos) << codectest::logText(log);
        EXPECT_NE(codectest::logText(log).find("Outgoing encryption is now AES 128 CTR"), std::string::npos);
    }
    SshTransportImpl t;
    _svLogger log;
    ASSERT_TRUE(t.installSuiteForTest("chacha20-poly1305@openssh.com", "none", "none", keys.db, log));
    EXPECT_NE(codectest::logText(log).find("Incoming encryption is now chacha20-poly1305@openssh.com"),
              std::string::npos);
    // The cipher's own tag authenticates the packet, so "none" as the MAC must not be logged as
    // one that is lacking.
    EXPECT_EQ(codectest::logText(log).find("No incoming MAC???"), std::string::npos);
}

// A packet that could not be written spent its sequence number: the connection is closed and no
// later packet is sealed, so none can reach the server out of step.
TEST(SshTransport, AFailedSendClosesTheConnection) {
    SshTransportImpl t; // no connection: nothing can be sent
    SocketParams sp(nullptr);
    _svLogger log;
    // Switched on before the first send, as the session log is compared as a whole at the end.
    t.m_sessionLogEnabled = true;
    DataBuffer payload;
    ASSERT_TRUE(payload.appendByte(2));
    EXPECT_FALSE(t.sendMessage("IGNORE", "padding\r\n", payload, sp, log));
    EXPECT_TRUE(sp.m_connectionClosed && sp.m_fatalError);
    // The number is spent although nothing reached a server.
    EXPECT_EQ(t.outSeq(), 1u);
    // Clears the flags of the first failure, so that the closed state seen next comes from the
    // second call.
    sp.clearResults();
    EXPECT_FALSE(t.sendMessage("IGNORE", nullptr, payload, sp, log));
    EXPECT_TRUE(sp.m_connectionClosed);
    EXPECT_EQ(t.outSeq(), 1u) << "refused before it took a number";
    EXPECT_FALSE(t.isConnected(log));
    // The exact match also shows that the refused second message left no line here.
    EXPECT_STREQ(t.m_sessionLog.getString(), "TRAN> IGNORE: padding\r\nTRAN* Failed to send.\r\n");
    const std::string text = codectest::logText(log);
    EXPECT_NE(text.find("SSH SendBytes failed."), std::string::npos);
    EXPECT_NE(text.find("Closing the SSH connection: a packet did not go out whole."), std::string::npos);
    EXPECT_NE(text.find("The SSH connection was closed when a send failed: nothing more is sent on it."),
              std::string::npos)
        << text;
}

// With a CBC cipher and a plain MAC the length field is itself encrypted, so the reader needs one
// whole block before it knows how much follows. The rows end the connection on either side of that
// point: 3 bytes fall short of the 16-byte AES block, while 20 bytes give the block and 4 bytes of
// the rest.
TEST(SshTransport, ConnectionEndingInsideAPacket) {
    const Keys keys;
    struct {
        const char *name;
        uint32_t bytes; // of a 48-byte packet
        const char *line;
    } cases[] = {
        {"inside the first block", 3, "Closing SSH connection because incomplete packet received."},
        {"inside the rest", 20, "Closing SSH connection because incomplete packet received."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Loopback lb;
        ASSERT_TRUE(lb.connected());
        ASSERT_TRUE(lb.transport.installSuiteForTest("aes128-cbc", "hmac-sha1", "none", keys.db, lb.log));
        SshPacketDirection serverOut;
        // The same suite as the transport's, with compression off to match its "none".
        ASSERT_TRUE(serverOut.install(true, kSshAes128Cbc, kSshHmacSha1, false, keys.db[3], keys.db[1], keys.db[5],
                                      false, lb.log));
        DataBuffer payload, wire, part, read;
        ASSERT_TRUE(payload.appendByteN(0x5e, 20));
        ASSERT_TRUE(serverOut.seal(payload, wire, lb.log));
        ASSERT_TRUE(part.append(wire.getData(), c.bytes));
        lb.feed(part);
        // Closed after the feed, so the reader gets the partial bytes first and then the end of
        // the stream.
        lb.closePeer();
        EXPECT_FALSE(lb.transport.readSshPacket(read, false, 0, lb.sp, lb.log));
        EXPECT_TRUE(lb.sp.m_connectionClosed);
        EXPECT_NE(codectest::logText(lb.log).find(c.line), std::string::npos) << codectest::logText(lb.log);
        // Only a packet read whole advances the count, so it stays at 0.
        EXPECT_EQ(lb.transport.inSeq(), 0u);
    }
}
