// Session resumption on the client: a finished session written into a record, offered by the next
// ClientHello, taken back when the server accepts it, and forgotten on a renegotiation.

#include "tls/tlstest.h"

#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlssessioninfo.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// The tests put this same ID in the ServerHello and in the saved record, so the two match unless a
// case supplies another.
const Bytes kId = hex("5e55104e1d0000000000000000000000000000000000000000000000000000c0");

// An engine at the end of a TLS 1.2 (or 1.3) handshake whose ServerHello gave the session ID: the
// hello is in the handshake's state, the ID is the connection's.
void finishedEngine(TlsProtocol &e, const Bytes &sessionId, const Bytes &master, int minor = kTls12) {
    // The version is settled before the handshake begins, because whether a session can be saved
    // or resumed depends on it.
    EXPECT_TRUE(e.agreeVersion(3, minor));
    TlsHandshakeState &hs = *e.beginHandshake(false);
    TlsServerHello *hello = TlsServerHello::createNewObject();
    // A failed ASSERT returns from this helper only, not from the test that called it, and needs
    // the helper to return void.
    ASSERT_NE(hello, nullptr);
    EXPECT_TRUE(hello->sessionId.append(sessionId.data(), sessionId.size()));
    // The state takes the hello over, so it is not released here.
    TlsHandshakeState::takeInto(hs.serverHello, hello);
    // These parameters carry no saved session, so the call below only makes the server's ID the
    // connection's and resumes nothing.
    SocketParams noReuse(nullptr);
    LogNull quiet;
    ASSERT_TRUE(e.resumeOfferedSession(hs, noReuse, quiet));
    DataBuffer m;
    EXPECT_TRUE(m.append(master.data(), master.size()));
    // The secret is set directly, as no key exchange ran to derive it. The handshake is left open:
    // callers still use its state or end it themselves.
    ASSERT_TRUE(e.restoreMasterSecret(m));
}

// A session record as a later connection holds it.
struct Saved {
    Saved() {
        sp.m_reuseSession = true;
        // The pointer leads to this object's own member, so a copied Saved would still point into
        // the original.
        sp.m_sessionToReuse = &info;
    }
    // Declared before sp, so it is destroyed after the parameters that point to it.
    TlsSessionInfo info;
    SocketParams sp{nullptr};
};

TEST(TlsSession, FinishedSessionIsSavedAndResumedByTheNextConnection) {
    const Bytes master(48, 0x4d);
    TlsCertificates *chain = TlsCertificates::createNewObject();
    Saved saved;
    {
        TlsProtocol first;
        finishedEngine(first, kId, master);
        first.setServerCerts(chain);
        // Ending the handshake before saving shows that the record is filled from the connection,
        // not from the ServerHello.
        first.endHandshake();
        ASSERT_TRUE(first.getSessionInfo(saved.info)) << "the session outlives the handshake's state";
    }
    EXPECT_TRUE(saved.info.isResumable());
    EXPECT_EQ(toHex(bytesOf(saved.info.m_masterSecret)), toHex(master));
    EXPECT_EQ(saved.info.getServerCerts(), chain);
    // One reference is the test's own and one the record's; the engine's went with it at the end
    // of the block.
    EXPECT_EQ(chain->getRefCount(), 2) << "the record holds the chain after the engine is gone";

    TlsProtocol next;
    RecordingLog log;
    log.setVerbose(true);
    DataBuffer offered;
    ASSERT_TRUE(next.offerSessionForReuse(saved.sp, offered, log));
    EXPECT_EQ(toHex(bytesOf(offered)), toHex(kId));
    EXPECT_TRUE(log.has("I:Attempting to re-use SSL/TLS session."));

    // The server answers with the same ID: master secret and chain come from the record, and the
    // master-secret computation keeps them.
    finishedEngine(next, kId, Bytes(48, 0));
    // Valid because finishedEngine leaves the handshake open. Its master secret is 48 zero bytes,
    // so any 0x4d seen later came from the record.
    TlsHandshakeState &hs = *next.handshakeState();
    ASSERT_TRUE(next.resumeOfferedSession(hs, saved.sp, log)) << log.all();
    EXPECT_TRUE(next.wasSessionReused());
    EXPECT_TRUE(log.has("I:Reusing SSL/TLS session..."));
    EXPECT_EQ(next.serverCerts(), chain);
    TlsClientHello *ch = TlsClientHello::createNewObject();
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(ch->random.appendByteN(1, 32));
    TlsHandshakeState::takeInto(hs.clientHello, ch);
    EXPECT_TRUE(hs.serverHello->random.appendByteN(2, 32));
    // On a resumed session this must succeed without a key exchange and leave the secret alone.
    ASSERT_TRUE(next.computeMasterSecret(hs, log)) << log.all();
    EXPECT_EQ(toHex(bytesOf(next.masterSecret())), toHex(master));
    chain->decRefCount();
}

TEST(TlsSession, OnlyResumableTls12SessionsAreSaved) {
    const struct {
        const char *name;
        Bytes id;
        int minor;
    } cases[] = {{"no session ID", {}, kTls12}, {"TLS 1.3", kId, kTls13}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TlsProtocol e;
        finishedEngine(e, c.id, Bytes(48, 7), c.minor);
        TlsSessionInfo info;
        // The leftover byte makes the emptiness check below mean that a refused save clears the
        // record, not that it was never filled.
        EXPECT_TRUE(info.m_sessionId.appendByte(9));
        EXPECT_FALSE(e.getSessionInfo(info));
        EXPECT_TRUE(info.m_sessionId.isEmpty()) << "an old record is not left half-replaced";
    }
    // An engine that never began a handshake has no session to save either.
    TlsProtocol fresh;
    TlsSessionInfo info;
    EXPECT_FALSE(fresh.getSessionInfo(info));
}

TEST(TlsSession, WhatAClientHelloOffers) {
    const struct {
        const char *name;
        bool reuse;
        bool resumable;
        const char *options;
        bool offered;
        // The flag after the call: a record that cannot be resumed switches reuse off, while the
        // option only withholds the ID and leaves the flag set.
        bool reuseAfter;
    } cases[] = {
        {"resumable", true, true, "", true, true},
        {"reuse not asked", false, true, "", false, false},
        {"not resumable", true, false, "", false, false},
        {"TlsNoReuseSession", true, true, "tlsnoreusesession", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Saved saved;
        saved.sp.m_reuseSession = c.reuse;
        // Each row has an ID, so the master secret alone decides whether the record is resumable.
        EXPECT_TRUE(saved.info.m_sessionId.append(kId.data(), kId.size()));
        if (c.resumable) {
            EXPECT_TRUE(saved.info.m_masterSecret.appendByteN(3, 48));
        }
        RecordingLog log;
        EXPECT_TRUE(log.uncommonOptions().setString(c.options));
        TlsProtocol e;
        DataBuffer id;
        // A stale byte, so that an empty buffer afterwards proves the call cleared it.
        EXPECT_TRUE(id.appendByte(0xee));
        // Offering nothing is not a failure: the call returns true in every row.
        ASSERT_TRUE(e.offerSessionForReuse(saved.sp, id, log));
        EXPECT_EQ(id.isEmpty(), !c.offered);
        EXPECT_EQ(saved.sp.m_reuseSession, c.reuseAfter);
    }
}

TEST(TlsSession, WhenTheServerAcceptsTheOfferedSession) {
    const struct {
        const char *name;
        Bytes serverId;
        bool skipCompare;
        int minor;
        bool reused;
    } cases[] = {
        {"same ID", kId, false, kTls12, true},
        {"another ID", hex("01"), false, kTls12, false},
        {"another ID, comparison skipped", hex("01"), true, kTls12, true},
        {"TLS 1.3", kId, false, kTls13, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Saved saved;
        EXPECT_TRUE(saved.info.m_sessionId.append(kId.data(), kId.size()));
        EXPECT_TRUE(saved.info.m_masterSecret.appendByteN(0x6d, 48));
        saved.info.m_skipIdCompare = c.skipCompare;
        TlsProtocol e;
        finishedEngine(e, c.serverId, Bytes(48, 0), c.minor);
        RecordingLog log;
        // A session that is not taken back still returns true, since the handshake can go on as a
        // full one.
        ASSERT_TRUE(e.resumeOfferedSession(*e.handshakeState(), saved.sp, log)) << log.all();
        EXPECT_EQ(e.wasSessionReused(), c.reused);
        // The engine starts with zeros and the record holds 0x6d, so the first byte tells whose
        // secret is in use: with server ID 01 and the comparison on, it stays 0.
        EXPECT_EQ(e.masterSecret().byteAt(0), c.reused ? 0x6d : 0);
        // Only TLS 1.3 switches the flag off; a different ID under TLS 1.2 leaves it set.
        EXPECT_EQ(saved.sp.m_reuseSession, c.minor != kTls13);
    }
}

TEST(TlsSession, RenegotiationForgetsTheSessionAndReportsSuccess) {
    Saved saved;
    EXPECT_TRUE(saved.info.m_sessionId.append(kId.data(), kId.size()));
    EXPECT_TRUE(saved.info.m_masterSecret.appendByteN(1, 48));
    TlsCertificates *chain = TlsCertificates::createNewObject();
    saved.info.setServerCerts(chain);
    TlsProtocol e;
    RecordingLog log;
    // The engine reaches the record through the parameters' pointer, so the caller's own copy is
    // what gets emptied.
    e.beginRenegotiation(saved.sp, log);
    EXPECT_FALSE(saved.info.isResumable());
    EXPECT_EQ(saved.info.getServerCerts(), nullptr);
    // Down from two: the record gave up its reference and the test's remains.
    EXPECT_EQ(chain->getRefCount(), 1);
    EXPECT_FALSE(saved.sp.m_reuseSession);
    // TLS 1.3 stays off whatever the next handshake's version code asks for.
    e.setProtocolVersionRange(333, StringBuffer("tls"), log);
    EXPECT_FALSE(e.tls13Enabled());

    // Failure is reported first, while the flag has not yet been set by a success.
    e.endRenegotiation(false, saved.sp);
    EXPECT_FALSE(saved.sp.m_sessionRenegotiated);
    e.endRenegotiation(true, saved.sp);
    EXPECT_TRUE(saved.sp.m_sessionRenegotiated);
    chain->decRefCount();
}

} // namespace
