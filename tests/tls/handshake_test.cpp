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
        EXPECT_TRUE(e.agreeVersion(3, kTls12));
    }
    // One handshake record's content through the reassembly.
    bool record(const Bytes &content) { return feedRecord(e, kTlsHandshake, content, wire, log); }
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
    // A HelloRequest during a handshake is ignored: neither queued nor in the transcript. The marks
    // are the lengths before the ServerHello, CertificateVerify and Finished.
    const Bytes hello = message(kHsServerHello, 40), cv = message(kHsCertificateVerify, 8);
    const Bytes fin = message(kHsFinished, 12);
    ASSERT_TRUE(record(join({message(kHsHelloRequest, 0), hello, cv, fin})));
    EXPECT_EQ(hs.markServerHello, 0u);
    EXPECT_EQ(hs.markCertificateVerify, hello.size());
    EXPECT_EQ(hs.markFinished, hello.size() + cv.size());
    EXPECT_EQ(hs.transcript.getSize(), hello.size() + cv.size() + fin.size());
    EXPECT_FALSE(e.isHelloRequestQueued());
    EXPECT_EQ(queuedTypes(), (std::vector<int>{kHsServerHello, kHsCertificateVerify, kHsFinished}));
}

template <int Type> bool refusing(TlsProtocol &, TlsEndpoint &, SocketParams &, const uint8_t *, uint32_t, LogBase &) {
    return false;
}

// Between handshakes a connection takes only what may follow one: a client a HelloRequest, a
// server a client's hello, which opens the state of the renegotiation it starts (its transcript
// begins with the hello, and the server's driver takes it over). Anything else ends the connection
// with alert 10, or 50 for a body that cannot be right, and leaves no state behind.
TEST(HandshakeState, BetweenHandshakesOnlyWhatMayFollowOneIsTaken) {
    const struct {
        const char *name;
        bool server, completed;
        Bytes content;
        const char *alert; // the record the engine sends: level 2 and the alert, under TLS 1.2
    } cases[] = {
        {"client: a ServerHello", false, true, message(kHsServerHello, 70), "1503030002020a"},
        {"client: a ServerKeyExchange", false, true, message(kHsServerKeyExchange, 40), "1503030002020a"},
        {"client: a ClientHello", false, true, message(kHsClientHello, 50), "1503030002020a"},
        {"client: an unknown type", false, true, message(99, 4), "1503030002020a"},
        {"client: a ticket without TLS 1.3", false, true, message(kHsNewSessionTicket, 10), "1503030002020a"},
        {"client: a KeyUpdate without TLS 1.3", false, true, message(kHsKeyUpdate, 1), "1503030002020a"},
        {"client: an empty Certificate", false, true, message(kHsCertificate, 0), "15030300020232"},
        {"client: a HelloRequest with a body", false, true, message(kHsHelloRequest, 2), "15030300020232"},
        {"client: a HelloRequest before any handshake", false, false, message(kHsHelloRequest, 0), "1503010002020a"},
        {"server: a HelloRequest", true, true, message(kHsHelloRequest, 0), "1503030002020a"},
        {"server: a ServerHello", true, true, message(kHsServerHello, 70), "1503030002020a"},
        {"server: a ticket", true, true, message(kHsNewSessionTicket, 10), "1503030002020a"},
        {"server: an unknown type", true, true, message(99, 4), "1503030002020a"},
        {"server: an empty ClientHello", true, true, message(kHsClientHello, 0), "15030300020232"},
        {"server: a ClientHello it cannot read", true, true, message(kHsClientHello, 3), "15030300020232"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Wire w;
        RecordingLog log;
        TlsProtocol e;
        // The server's hello parser of the case; a refusal without an alert of its own gets 50.
        if (c.server)
            e.setHandshakeParser(kHsClientHello,
                                 c.content.size() == 4 + 3 ? refusing<kHsClientHello> : counting<kHsClientHello>);
        if (c.completed) {
            ASSERT_TRUE(completeTls12Handshake(e, c.server, w.sp, log)) << log.all();
        }
        EXPECT_FALSE(feedRecord(e, kTlsHandshake, c.content, w, log));
        EXPECT_EQ(toHex(w.take()), c.alert) << log.all();
        EXPECT_EQ(e.handshakeState(), nullptr);
        EXPECT_FALSE(e.hasQueuedMessages());
    }

    Wire w;
    RecordingLog log;
    TlsProtocol client;
    ASSERT_TRUE(completeTls12Handshake(client, false, w.sp, log));
    ASSERT_TRUE(feedRecord(client, kTlsHandshake, message(kHsHelloRequest, 0), w, log)) << log.all();
    EXPECT_TRUE(client.isHelloRequestQueued());
    EXPECT_EQ(client.handshakeState(), nullptr);

    TlsProtocol server;
    server.setHandshakeParser(kHsClientHello, counting<kHsClientHello>);
    ASSERT_TRUE(completeTls12Handshake(server, true, w.sp, log));
    const Bytes hello = message(kHsClientHello, 50);
    ASSERT_TRUE(feedRecord(server, kTlsHandshake, hello, w, log)) << log.all();
    TlsHandshakeState *opened = server.handshakeState();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(toHex(bytesOf(opened->transcript)), toHex(hello));
    EXPECT_EQ(server.beginHandshake(true), opened);
    TlsHandshakeState *fresh = server.beginHandshake(false);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->transcript.isEmpty());
    server.endHandshake();
    EXPECT_EQ(server.handshakeState(), nullptr);
    EXPECT_TRUE(w.take().empty()) << log.all();
}

// During a handshake: a type no parser takes, a message that only follows a handshake, or a body
// that cannot be right ends it, with the alert on the wire; nothing is queued.
TEST_F(Framing, RefusedMessages) {
    const struct {
        const char *name;
        Bytes content;
        const char *alert;
    } cases[] = {
        {"unknown type 99", message(99, 4), "1503030002020a"},
        {"a KeyUpdate before the handshake's end", message(kHsKeyUpdate, 1), "1503030002020a"},
        {"a ticket before the handshake's end", message(kHsNewSessionTicket, 10), "1503030002020a"},
        {"a ClientHello at a client", message(kHsClientHello, 40), "1503030002020a"},
        {"empty body", message(kHsCertificate, 0), "15030300020232"},
        {"empty Finished", message(kHsFinished, 0), "15030300020232"},
        {"ServerHelloDone with a body", message(kHsServerHelloDone, 1), "15030300020232"},
        // Past the bound of its type when its header arrives (OpenSSL's alert).
        {"Finished of 65 bytes", message(kHsFinished, 65), "1503030002022f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TlsProtocol fresh;
        Wire w;
        EXPECT_TRUE(fresh.agreeVersion(3, kTls12));
        ASSERT_NE(fresh.beginHandshake(false), nullptr);
        fresh.setHandshakeParser(kHsCertificate, counting<kHsCertificate>);
        EXPECT_FALSE(feedRecord(fresh, kTlsHandshake, c.content, w, log));
        EXPECT_EQ(toHex(w.take()), c.alert) << log.all();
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
    EXPECT_EQ(toHex(wire.take()), "1503030002022f");
    EXPECT_EQ(wire.sp.m_connectFailReason, 0);

    // Inside TLS 1.3's protected records the connect-fail reason says so.
    Wire w;
    TlsProtocol t;
    EXPECT_TRUE(t.agreeVersion(3, kTls13));
    ASSERT_NE(t.beginHandshake(false), nullptr);
    TlsSecurityParams sealer;
    ASSERT_TRUE(installFixedKeys(sealer, suite(0x1301), true, {}, {}, {}, 12));
    ASSERT_TRUE(installFixedProtection(t, suite(0x1301), false, {}, {}, {}, 12));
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
    ASSERT_NE(other.beginHandshake(false), nullptr);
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
