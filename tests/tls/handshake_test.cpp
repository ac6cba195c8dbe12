// Handshake framing: messages reassembled across records, the transcript and its marks, the
// parser table, the queue and its typed dequeues, and the waits of the drivers.

#include "tls/tlstest.h"

#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlssessioninfo.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;
using namespace tlstest;

namespace {

Bytes message(int type, size_t bodyLen, uint8_t fill = 0x5a) {
    Bytes m = {static_cast<uint8_t>(type), static_cast<uint8_t>(bodyLen >> 16), static_cast<uint8_t>(bodyLen >> 8),
               static_cast<uint8_t>(bodyLen)};
    m.insert(m.end(), bodyLen, fill);
    return m;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

int g_parsed[32];
std::vector<uint32_t> g_lengths;

// A parser that counts and queues a message of the type's class (or a bare one).
template <int Type>
bool counting(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *, uint32_t len, LogBase &) {
    ++g_parsed[Type];
    g_lengths.push_back(len);
    if (Type == kHsServerHello) return e.queueMessage(TlsServerHello::createNewObject());
    return e.queueMessage(TlsHandshakeMessage::createNewObject(Type));
}

struct Framing : public ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(wire.connected());
        std::fill(std::begin(g_parsed), std::end(g_parsed), 0);
        g_lengths.clear();
        e.setHandshakeParser(kHsServerHello, counting<kHsServerHello>);
        e.setHandshakeParser(kHsCertificate, counting<kHsCertificate>);
        e.setHandshakeParser(kHsCertificateVerify, counting<kHsCertificateVerify>);
        e.m_negotiatedMajor = 3;
        e.m_negotiatedMinor = kTls12;
    }
    // One handshake record's content through the reassembly.
    bool record(const Bytes &content) {
        e.m_record.reset();
        e.m_record.contentType = kTlsHandshake;
        EXPECT_TRUE(e.m_record.content.append(content.data(), static_cast<uint32_t>(content.size())));
        return e.processHandshakeRecord(wire.ep, wire.sp, log);
    }
    std::vector<int> queuedTypes() {
        std::vector<int> types;
        while (TlsHandshakeMessage *m = e.dequeueAny(log)) {
            types.push_back(m->handshakeType());
            m->decRefCount();
        }
        return types;
    }

    Wire wire;
    TlsProtocol e;
    TlsProtocol::EngineLock lock{e};
    TlsHandshakeState &hs{*e.beginHandshake(false)};
    RecordingLog log;
};

TEST_F(Framing, MessageSplitOverRecordsIsHandledOnceWhole) {
    const Bytes cert = message(kHsCertificate, 20000);
    ASSERT_TRUE(record(slice(cert, 0, 16384)));
    EXPECT_EQ(g_parsed[kHsCertificate], 0);
    EXPECT_EQ(hs.transcript.getSize(), 0u);
    ASSERT_TRUE(record(slice(cert, 16384)));
    EXPECT_EQ(g_parsed[kHsCertificate], 1);
    EXPECT_EQ(g_lengths, std::vector<uint32_t>{20000});
    EXPECT_EQ(toHex(bytesOf(hs.transcript)), toHex(cert));
}

TEST_F(Framing, SeveralMessagesInOneRecordQueueInOrder) {
    // ServerHello, Certificate, ServerKeyExchange (the real parser, X25519) and ServerHelloDone.
    uint8_t id[2] = {0xc0, 0x2f};
    ASSERT_TRUE(e.selectCipherSuite(id, log));
    DataBuffer ske;
    const Bytes point(32, 9), sig(256, 1);
    DataBuffer sigDb;
    EXPECT_TRUE(sigDb.append(sig.data(), 256));
    ASSERT_TRUE(writeEcdheParams(kGroupX25519, point.data(), 32, ske));
    ASSERT_TRUE(writeServerKeyExchangeSignature(true, 4, 1, sigDb, ske));
    Bytes skeMsg = message(kHsServerKeyExchange, 0);
    skeMsg[3] = static_cast<uint8_t>(ske.getSize());
    skeMsg[2] = static_cast<uint8_t>(ske.getSize() >> 8);
    skeMsg.insert(skeMsg.end(), ske.getData(), ske.getData() + ske.getSize());
    const Bytes content =
        join({message(kHsServerHello, 70), message(kHsCertificate, 500), skeMsg, message(kHsServerHelloDone, 0)});
    ASSERT_TRUE(record(content)) << log.all();
    EXPECT_EQ(hs.markServerHello, 0u);
    EXPECT_EQ(toHex(bytesOf(hs.transcript)), toHex(content));

    // Typed dequeues take only a head of their type.
    EXPECT_EQ(e.dequeueCertificate(log), nullptr);
    EXPECT_EQ(e.peekHandshakeType(), kHsServerHello);
    TlsServerHello *sh = e.dequeueServerHello(log);
    ASSERT_NE(sh, nullptr);
    sh->decRefCount();
    TlsHandshakeMessage *cert = e.dequeueCertificate(log);
    ASSERT_NE(cert, nullptr);
    cert->decRefCount();
    TlsServerKeyExchange *parsed = e.dequeueServerKeyExchange(log);
    ASSERT_NE(parsed, nullptr);
    EXPECT_TRUE(parsed->isEcdhe);
    EXPECT_EQ(parsed->namedCurve, kGroupX25519);
    parsed->decRefCount();
    EXPECT_EQ(queuedTypes(), std::vector<int>{kHsServerHelloDone});
}

TEST_F(Framing, CarryOverKeepsAPartialHeader) {
    const Bytes done = message(kHsServerHelloDone, 0);
    ASSERT_TRUE(record(join({message(kHsCertificate, 10), slice(done, 0, 3)})));
    EXPECT_EQ(queuedTypes(), std::vector<int>{kHsCertificate});
    ASSERT_TRUE(record(slice(done, 3)));
    EXPECT_EQ(queuedTypes(), std::vector<int>{kHsServerHelloDone});
}

TEST_F(Framing, TranscriptMarksAndHelloRequest) {
    // A HelloRequest is queued but stays out of the transcript; the marks are the lengths before
    // the ServerHello, CertificateVerify and Finished.
    const Bytes hello = message(kHsServerHello, 40), cv = message(kHsCertificateVerify, 8);
    const Bytes fin = message(kHsFinished, 12);
    ASSERT_TRUE(record(join({message(kHsHelloRequest, 0), hello, cv, fin})));
    EXPECT_EQ(hs.markServerHello, 0u);
    EXPECT_EQ(hs.markCertificateVerify, hello.size());
    EXPECT_EQ(hs.markFinished, hello.size() + cv.size());
    EXPECT_EQ(hs.transcript.getSize(), hello.size() + cv.size() + fin.size());
    EXPECT_TRUE(e.isHelloRequestQueued());
    EXPECT_EQ(queuedTypes(), (std::vector<int>{kHsHelloRequest, kHsServerHello, kHsCertificateVerify, kHsFinished}));
}

// Between handshakes no transcript is kept: a ServerHello that answers nothing is queued bare, for
// the reader of application data to refuse; a client's hello opens the state of the renegotiation
// it starts, whose transcript begins with it, and which the server's driver takes over.
TEST(HandshakeState, BetweenHandshakesOnlyAClientHelloOpensOne) {
    Wire w;
    RecordingLog log;
    const auto feedRecord = [&](TlsProtocol &e, const Bytes &content) {
        e.m_record.reset();
        e.m_record.contentType = kTlsHandshake;
        EXPECT_TRUE(e.m_record.content.append(content.data(), static_cast<uint32_t>(content.size())));
        return e.processHandshakeRecord(w.ep, w.sp, log);
    };
    TlsProtocol client;
    client.m_negotiatedMajor = 3;
    client.m_negotiatedMinor = kTls12;
    ASSERT_TRUE(feedRecord(client, message(kHsServerHello, 70))) << log.all();
    EXPECT_EQ(client.handshakeState(), nullptr);
    TlsHandshakeMessage *stray = client.dequeueAny(log);
    ASSERT_NE(stray, nullptr);
    EXPECT_EQ(stray->handshakeType(), kHsServerHello);
    EXPECT_EQ(dynamic_cast<TlsServerHello *>(stray), nullptr) << "queued bare, not parsed";
    stray->decRefCount();

    TlsProtocol server;
    server.setHandshakeParser(kHsClientHello, counting<kHsClientHello>);
    const Bytes hello = message(kHsClientHello, 50);
    ASSERT_TRUE(feedRecord(server, hello));
    TlsHandshakeState *opened = server.handshakeState();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(toHex(bytesOf(opened->transcript)), toHex(hello));
    EXPECT_EQ(server.beginHandshake(true), opened);
    TlsHandshakeState *fresh = server.beginHandshake(false);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->transcript.isEmpty());
    server.endHandshake();
    EXPECT_EQ(server.handshakeState(), nullptr);
}

TEST_F(Framing, RefusedMessages) {
    const struct {
        const char *name;
        Bytes content;
    } cases[] = {
        {"unknown type 24", message(24, 4)},
        {"type without a parser yet (EncryptedExtensions)", message(kHsEncryptedExtensions, 4)},
        {"empty body", message(kHsCertificate, 0)},
        {"empty Finished", message(kHsFinished, 0)},
        {"Finished of 65 bytes", message(kHsFinished, 65)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TlsProtocol fresh;
        Wire w;
        fresh.setHandshakeParser(kHsCertificate, counting<kHsCertificate>);
        fresh.m_record.contentType = kTlsHandshake;
        EXPECT_TRUE(fresh.m_record.content.append(c.content.data(), static_cast<uint32_t>(c.content.size())));
        EXPECT_FALSE(fresh.processHandshakeRecord(w.ep, w.sp, log));
        EXPECT_FALSE(fresh.hasQueuedMessages());
    }
    // A Finished of 64 bytes is the largest taken.
    ASSERT_TRUE(record(message(kHsFinished, 64)));
    TlsFinished *fin = e.dequeueFinished(log);
    ASSERT_NE(fin, nullptr);
    EXPECT_EQ(fin->verifyDataLen, 64u);
    fin->decRefCount();
}

TEST_F(Framing, OversizedMessageIsAFramingError) {
    // A length beyond what any handshake message needs ends the handshake before anything is kept.
    const Bytes huge = {kHsCertificate, 0x7f, 0xff, 0xff, 1, 2, 3};
    EXPECT_FALSE(record(huge));
    EXPECT_EQ(toHex(wire.take()), "15030300020228");
    EXPECT_EQ(wire.sp.m_connectFailReason, 0);

    // Inside TLS 1.3's protected records the connect-fail reason says so.
    Wire w;
    TlsProtocol t;
    t.m_negotiatedMajor = 3;
    t.m_negotiatedMinor = kTls13;
    TlsSecurityParams sealer;
    ASSERT_TRUE(installFixedKeys(sealer, suite(0x1301), true, {}, {}, {}, 12));
    ASSERT_TRUE(installFixedKeys(*t.m_currentRead, suite(0x1301), false, {}, {}, {}, 12));
    DataBuffer record;
    ASSERT_TRUE(
        sealer.buildRecord(huge.data(), static_cast<uint32_t>(huge.size()), kTlsHandshake, 3, kTls13, record, log));
    w.feed(bytesOf(record));
    TlsIncomingSummary summary;
    EXPECT_FALSE(t.readIncomingMessages(true, w.ep, 3000, w.sp, summary, log));
    EXPECT_EQ(w.sp.m_connectFailReason, 127);
    EXPECT_TRUE(log.has("E:Failed to read TLS 1.3 handshake messages.")) << log.all();
}

TEST_F(Framing, ChangeCipherSpecWhileWaitingForMessages) {
    TlsIncomingSummary summary;
    wire.feed({kTlsChangeCipherSpec, 3, 3, 0, 1, 1});
    EXPECT_FALSE(e.readHandshakeMessages(summary, false, wire.ep, wire.sp, 3000, log));
    EXPECT_EQ(toHex(wire.take()), "1503030002020a");

    // A driver that waits for exactly that gets it.
    Wire w;
    TlsProtocol other;
    TlsIncomingSummary s2;
    w.feed({kTlsChangeCipherSpec, 3, 3, 0, 1, 1});
    EXPECT_TRUE(other.readHandshakeMessages(s2, true, w.ep, w.sp, 3000, log));
    EXPECT_TRUE(s2.changeCipherSpec);
}

TEST_F(Framing, UnexpectedMessageFailsWith102) {
    EXPECT_FALSE(e.unexpectedHandshakeMessage(kHsCertificate, kHsServerHelloDone, wire.ep, wire.sp, log));
    EXPECT_EQ(wire.sp.m_connectFailReason, 102);
    EXPECT_TRUE(log.has("D:receivedMsgType=Certificate")) << log.all();
    EXPECT_TRUE(log.has("D:expectedMsgType=ServerHelloDone"));
    EXPECT_EQ(toHex(wire.take()), "1503030002020a");
}

TEST(TlsSessionInfo, ResumableWithIdAndMasterSecret) {
    TlsSessionInfo s;
    EXPECT_FALSE(s.isResumable());
    EXPECT_TRUE(s.m_sessionId.appendByte(1));
    EXPECT_FALSE(s.isResumable());
    EXPECT_TRUE(s.m_masterSecret.appendByteN(7, 48));
    EXPECT_TRUE(s.isResumable());
    s.clearSessionInfo();
    EXPECT_FALSE(s.isResumable());
}

} // namespace
