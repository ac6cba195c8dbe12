// The TLS 1.3 example handshakes of RFC 8448 (as recorded in Botan's tls_13_rfc8448 table), run
// from the recorded hellos and the client's X25519 secret: the server's protected records must
// decrypt to the recorded messages, its Finished must verify, and the client's Finished,
// application data and close_notify records must come out byte for byte.

#include "tls/tlstest.h"

#include <algorithm>

#include "sdk/core/bytereader.h"
#include "sdk/pubkey/x25519.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;
using namespace tlstest;

namespace {

struct Vectors {
    std::map<std::string, std::string> f;
    Bytes get(const std::string &k) const { return hex(f.at(k)); }
};

bool loadSection(const std::string &section, Vectors &out) {
    for (const testsupport::VecCase &c :
         testsupport::readVecFile(testsupport::vectorsDir() + "/botan/tls_13_rfc8448/transcripts.vec"))
        if (c.section == section) {
            out.f = c.fields;
            return true;
        }
    return false;
}

// The fields of a ServerHello body the key schedule needs: random, suite, key share.
struct ParsedServerHello {
    Bytes random;
    uint8_t suite[2] = {0, 0};
    int group = 0;
    Bytes key;
};

bool parseServerHello(const Bytes &msg, ParsedServerHello &out) {
    ByteReader r(msg.data() + 4, msg.size() - 4);
    ByteReader random, sessionId, exts;
    uint16_t version;
    uint8_t compression;
    if (!r.getU16BE(version) || !r.getBytes(32, random) || !r.getU8LengthPrefixed(sessionId) ||
        !r.copyBytes(out.suite, 2) || !r.getU8(compression) || !r.getU16LengthPrefixed(exts))
        return false;
    out.random.assign(random.data(), random.data() + 32);
    while (!exts.empty()) {
        uint16_t type;
        ByteReader data;
        if (!exts.getU16BE(type) || !exts.getU16LengthPrefixed(data)) return false;
        uint16_t group;
        ByteReader key;
        if (type == 51 && data.getU16BE(group) && data.getU16LengthPrefixed(key)) {
            out.group = group;
            out.key.assign(key.data(), key.data() + key.remaining());
        }
    }
    return out.group != 0;
}

// Parsers that queue a bare message for the types whose parsers belong to the handshake drivers.
bool queueBare(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *, uint32_t, LogBase &, int type) {
    return e.queueMessage(TlsHandshakeMessage::createNewObject(type));
}
template <int Type>
bool bare(TlsProtocol &e, TlsEndpoint &ep, SocketParams &sp, const uint8_t *b, uint32_t n, LogBase &log) {
    return queueBare(e, ep, sp, b, n, log, Type);
}

class Rfc8448 : public ::testing::TestWithParam<const char *> {};

TEST_P(Rfc8448, ClientSideOfTheHandshake) {
    Vectors v;
    ASSERT_TRUE(loadSection(GetParam(), v));
    Wire wire;
    ASSERT_TRUE(wire.connected());
    RecordingLog log;
    TlsProtocol e;
    TlsProtocol::EngineLock lock(e);
    e.setHandshakeParser(kHsEncryptedExtensions, bare<kHsEncryptedExtensions>);
    e.setHandshakeParser(kHsCertificate, bare<kHsCertificate>);
    e.setHandshakeParser(kHsCertificateVerify, bare<kHsCertificateVerify>);
    e.setHandshakeParser(kHsNewSessionTicket, bare<kHsNewSessionTicket>);

    // The hellos as sent and received.
    const Bytes pool = v.get("Client_RNG_Pool");
    const Bytes clientHello = slice(v.get("Record_ClientHello_1"), 5);
    const Bytes serverHello = v.get("Message_ServerHello");
    ParsedServerHello sh;
    ASSERT_TRUE(parseServerHello(serverHello, sh));
    TlsClientHello *ch = TlsClientHello::createNewObject();
    EXPECT_TRUE(ch->random.append(pool.data(), 32));
    e.setClientHello(ch);
    ch->decRefCount();
    TlsServerHello *hello = TlsServerHello::createNewObject();
    EXPECT_TRUE(hello->random.append(sh.random.data(), 32));
    hello->keyShareGroup = sh.group;
    EXPECT_TRUE(hello->keyShareKey.append(sh.key.data(), static_cast<uint32_t>(sh.key.size())));
    e.setServerHello(hello);
    hello->decRefCount();
    EXPECT_TRUE(e.transcript().append(clientHello.data(), clientHello.size()));
    EXPECT_TRUE(e.transcript().append(serverHello.data(), serverHello.size()));
    e.m_negotiatedMajor = 3;
    e.m_negotiatedMinor = kTls13;
    ASSERT_TRUE(e.selectCipherSuite(sh.suite, log));

    // The client's X25519 secret follows the random (and, in middlebox mode, the session id) in
    // the pool: the 32 bytes whose public key the ClientHello carries.
    const uint8_t *secret = nullptr;
    for (size_t at = 32; at + 32 <= pool.size() && !secret; at += 32) {
        uint8_t pub[32], priv[32];
        ASSERT_TRUE(x25519KeyPair(pool.data() + at, pub, priv));
        if (std::search(clientHello.begin(), clientHello.end(), pub, pub + 32) != clientHello.end())
            secret = pool.data() + at;
    }
    ASSERT_NE(secret, nullptr);
    ASSERT_TRUE(e.useX25519Secret(secret));
    ASSERT_TRUE(e.computeTls13SharedSecret(*e.serverHello(), log)) << log.all();

    // Handshake keys, then the server's flight.
    const int hashId = e.m_suite.prfHash();
    ASSERT_TRUE(e.DeriveEarlySecret(hashId, log));
    ASSERT_TRUE(e.DeriveHandshakeSecret(hashId, log));
    ASSERT_TRUE(e.deriveTls13HandshakeKeys(log)) << log.all();
    ASSERT_TRUE(e.installTls13KeysAndIvs(log)) << log.all();
    wire.feed(v.get("Record_ServerHandshakeMessages"));
    TlsIncomingSummary summary;
    // Records until the Finished has arrived; a middlebox ChangeCipherSpec passes unprotected.
    while (e.finishedMark() == 0)
        ASSERT_TRUE(e.readIncomingMessages(true, wire.ep, 5000, wire.sp, summary, log)) << log.all();
    const bool middlebox = std::string(GetParam()) == "Middlebox_Compatibility_Mode";
    EXPECT_EQ(summary.changeCipherSpec, middlebox);

    // The transcript now holds exactly the recorded messages: every record decrypted to them.
    Bytes expected = clientHello;
    for (const char *m : {"Message_ServerHello", "Message_EncryptedExtensions", "Message_Server_Certificate",
                          "Message_Server_CertificateVerify", "Message_Server_Finished"}) {
        const Bytes b = v.get(m);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(toHex(bytesOf(e.transcript())), toHex(expected));
    for (int type : {kHsEncryptedExtensions, kHsCertificate, kHsCertificateVerify}) {
        TlsHandshakeMessage *m = e.dequeueAny(log);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->handshakeType(), type);
        m->decRefCount();
    }

    // The server's Finished verifies; application data is accepted from then on.
    EXPECT_FALSE(e.appDataAllowed());
    ASSERT_TRUE(e.deriveTls13FinishedKeys(true, wire.ep, wire.sp, log)) << log.all();
    ASSERT_TRUE(e.tls13ProcessFinished(wire.ep, wire.sp, log)) << log.all();
    EXPECT_TRUE(e.appDataAllowed());
    ASSERT_TRUE(e.tls13UpdateTrafficKeys(true, wire.ep, wire.sp, log)) << log.all();

    // The client's Finished record, under the handshake keys.
    ASSERT_TRUE(e.tls13SendFinished(wire.ep, 5000, wire.sp, log)) << log.all();
    Bytes clientFinished = v.get("Record_ClientFinished");
    if (middlebox) {
        // The client's compatibility ChangeCipherSpec comes first in the recording.
        EXPECT_EQ(toHex(slice(clientFinished, 0, 6)), "140303000101");
        clientFinished = slice(clientFinished, 6);
    }
    EXPECT_EQ(toHex(wire.take()), toHex(clientFinished));
    ASSERT_TRUE(e.installTls13KeysAndIvs(log)) << log.all();

    // Application data both ways (the first handshake only has some), then close_notify.
    if (v.f.count("Record_NewSessionTicket")) {
        wire.feed(v.get("Record_NewSessionTicket"));
        ASSERT_TRUE(e.readIncomingMessages(true, wire.ep, 5000, wire.sp, summary, log)) << log.all();
        EXPECT_EQ(e.peekHandshakeType(), kHsNewSessionTicket);
    }
    if (v.f.count("Client_AppData")) {
        const Bytes data = v.get("Client_AppData");
        ASSERT_TRUE(e.sendRecords(kTlsApplicationData, data.data(), static_cast<uint32_t>(data.size()), 3, kTls13,
                                  wire.ep, 5000, wire.sp, log));
        EXPECT_EQ(toHex(wire.take()), toHex(v.get("Record_Client_AppData")));
        wire.feed(v.get("Record_Server_AppData"));
        ASSERT_TRUE(e.readIncomingMessages(false, wire.ep, 5000, wire.sp, summary, log)) << log.all();
        EXPECT_EQ(toHex(bytesOf(e.pendingAppData())), toHex(v.get("Server_AppData")));
    }
    ASSERT_TRUE(e.sendCloseNotify(wire.ep, 5000, wire.sp, log));
    EXPECT_EQ(toHex(wire.take()), toHex(v.get("Record_Client_CloseNotify")));
    wire.feed(v.get("Record_Server_CloseNotify"));
    ASSERT_TRUE(e.readIncomingMessages(false, wire.ep, 5000, wire.sp, summary, log)) << log.all();
    EXPECT_TRUE(summary.closeNotify);
    EXPECT_TRUE(e.m_closeNotifyReceived);
}

INSTANTIATE_TEST_SUITE_P(Transcripts, Rfc8448,
                         ::testing::Values("Simple_1RTT_Handshake", "Middlebox_Compatibility_Mode"));

} // namespace
