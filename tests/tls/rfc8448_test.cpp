// The TLS 1.3 example handshakes of RFC 8448 (as recorded in Botan's tls_13_rfc8448 table, vendored
// under tests/vectors), run from the recorded hellos and the client's key-share secret: the
// server's protected records must decrypt to the recorded messages, its CertificateVerify must be
// checked over the content the table records and its Finished must verify, and the client's
// Finished, application data and close_notify records must come out byte for byte. The
// HelloRetryRequest handshake restarts the transcript with the hash of the first hello.

#include "tls/tlstest.h"

#include <algorithm>

#include "sdk/core/bytereader.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/x25519.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;
using namespace tlstest;

namespace {

const std::string kDir = std::string(SARVIK_SOURCE_DIR) + "/tests/vectors/botan/tls_13_rfc8448/";

struct Vectors {
    std::map<std::string, std::string> f;
    Bytes get(const std::string &k) const { return hex(f.at(k)); }
    bool has(const std::string &k) const { return f.count(k) != 0; }
};

Vectors loadSection(const std::string &section) {
    Vectors out;
    for (const testsupport::VecCase &c : testsupport::readVecFile(kDir + "transcripts.vec"))
        if (c.section == section) out.f = c.fields;
    EXPECT_FALSE(out.f.empty()) << section;
    return out;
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

bool contains(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// An engine at the client's side of a recorded handshake: hellos and key share in place in the
// handshake's state, the handshake keys derived from the transcript so far, the server's flight read
// up to its Finished.
struct Handshake {
    Handshake(const Vectors &v, const Bytes &transcriptBeforeServerHello, const Bytes &clientHello)
        : lock(e), hs(*e.beginHandshake(false)) {
        EXPECT_TRUE(wire.connected());
        const Bytes pool = v.get("Client_RNG_Pool");
        const Bytes serverHello = v.get("Message_ServerHello");
        ParsedServerHello sh;
        EXPECT_TRUE(parseServerHello(serverHello, sh));
        TlsClientHello *ch = TlsClientHello::createNewObject();
        EXPECT_TRUE(ch->random.append(pool.data(), 32));
        TlsHandshakeState::takeInto(hs.clientHello, ch);
        TlsServerHello *hello = TlsServerHello::createNewObject();
        EXPECT_TRUE(hello->random.append(sh.random.data(), 32));
        hello->keyShareGroup = sh.group;
        EXPECT_TRUE(hello->keyShareKey.append(sh.key.data(), static_cast<uint32_t>(sh.key.size())));
        TlsHandshakeState::takeInto(hs.serverHello, hello);
        EXPECT_TRUE(hs.transcript.append(transcriptBeforeServerHello.data(), transcriptBeforeServerHello.size()));
        EXPECT_TRUE(hs.transcript.append(serverHello.data(), serverHello.size()));
        EXPECT_TRUE(e.agreeVersion(3, kTls13));
        EXPECT_TRUE(e.selectCipherSuite(sh.suite, log));
        EXPECT_TRUE(useShareSecret(pool, clientHello, sh.group)) << "no secret in the pool fits the hello's share";
        EXPECT_TRUE(TlsProtocol::computeTls13SharedSecret(hs, *hs.serverHello, log)) << log.all();
        const int hashId = e.suite().prfHash();
        EXPECT_TRUE(TlsProtocol::DeriveEarlySecret(hs, hashId, log) &&
                    TlsProtocol::DeriveHandshakeSecret(hs, hashId, log));
        EXPECT_TRUE(e.deriveTls13HandshakeKeys(hs, log)) << log.all();
        EXPECT_TRUE(e.installTls13KeysAndIvs(hs, wire.ep, wire.sp, log)) << log.all();
        wire.feed(v.get("Record_ServerHandshakeMessages"));
        while (hs.markFinished == 0 && e.readIncomingMessages(true, wire.ep, 5000, wire.sp, summary, log)) {}
        EXPECT_NE(hs.markFinished, 0u) << log.all();
    }

    // The pool's 32-byte windows, tried as the secret of the group until one gives the public
    // value the hello carries.
    bool useShareSecret(const Bytes &pool, const Bytes &clientHello, int group) {
        for (size_t at = 32; at + 32 <= pool.size(); at += 32) {
            if (group == kGroupX25519) {
                uint8_t pub[32], priv[32];
                if (x25519KeyPair(pool.data() + at, pub, priv) && contains(clientHello, Bytes(pub, pub + 32)))
                    return TlsProtocol::useX25519Secret(hs, pool.data() + at);
                continue;
            }
            DataBuffer ext;
            LogNull quiet;
            if (!TlsProtocol::useEccShareSecret(hs, group, pool.data() + at, 32, quiet)) continue;
            _svEccKey key;
            DataBuffer der, point;
            Bytes scalar(pool.begin() + static_cast<long>(at), pool.begin() + static_cast<long>(at) + 32);
            DataBuffer raw;
            if (!raw.append(scalar.data(), 32) || !key.loadEccPrivateRaw(raw, false, quiet) ||
                !key.exportPublicPoint(point, quiet))
                continue;
            if (contains(clientHello, bytesOf(point))) return true;
        }
        return false;
    }

    Wire wire;
    TlsProtocol e;
    TlsProtocol::EngineLock lock;
    TlsHandshakeState &hs;
    RecordingLog log;
    TlsIncomingSummary summary;
};

// The client's side after the server's flight: its Finished, application data and close_notify.
void finishAsClient(Handshake &h, const Vectors &v, bool middlebox) {
    TlsProtocol &e = h.e;
    TlsHandshakeState &hs = h.hs;
    Wire &wire = h.wire;
    RecordingLog &log = h.log;
    EXPECT_FALSE(e.appDataAllowed());
    ASSERT_TRUE(e.deriveTls13FinishedKeys(hs, true, wire.ep, wire.sp, log)) << log.all();
    ASSERT_TRUE(e.tls13ProcessFinished(hs, wire.ep, wire.sp, log)) << log.all();
    EXPECT_TRUE(e.appDataAllowed());
    ASSERT_TRUE(e.tls13UpdateTrafficKeys(hs, true, wire.ep, wire.sp, log)) << log.all();
    ASSERT_TRUE(e.tls13SendFinished(hs, wire.ep, 5000, wire.sp, log)) << log.all();
    Bytes clientFinished = v.get("Record_ClientFinished");
    if (middlebox) {
        // The client's compatibility ChangeCipherSpec comes first in the recording.
        EXPECT_EQ(toHex(slice(clientFinished, 0, 6)), "140303000101");
        clientFinished = slice(clientFinished, 6);
    }
    EXPECT_EQ(toHex(wire.take()), toHex(clientFinished));
    // The handshake ends as the client's driver ends it: application keys in place, its state freed.
    ASSERT_TRUE(e.handshakeDone(hs, wire.ep, wire.sp, log)) << log.all();
    e.endHandshake();
    if (v.has("Record_NewSessionTicket")) {
        // A ticket is checked for its form and dropped.
        wire.feed(v.get("Record_NewSessionTicket"));
        ASSERT_TRUE(e.readIncomingMessages(true, wire.ep, 5000, wire.sp, h.summary, log)) << log.all();
        EXPECT_FALSE(e.hasQueuedMessages());
    }
    if (v.has("Client_AppData")) {
        const Bytes data = v.get("Client_AppData");
        ASSERT_TRUE(e.sendRecords(kTlsApplicationData, data.data(), static_cast<uint32_t>(data.size()), 3, kTls13,
                                  wire.ep, 5000, wire.sp, log));
        EXPECT_EQ(toHex(wire.take()), toHex(v.get("Record_Client_AppData")));
        wire.feed(v.get("Record_Server_AppData"));
        ASSERT_TRUE(e.readIncomingMessages(false, wire.ep, 5000, wire.sp, h.summary, log)) << log.all();
        EXPECT_EQ(toHex(bytesOf(e.pendingAppData())), toHex(v.get("Server_AppData")));
    }
    ASSERT_TRUE(e.sendCloseNotify(wire.ep, 5000, wire.sp, log));
    EXPECT_EQ(toHex(wire.take()), toHex(v.get("Record_Client_CloseNotify")));
    wire.feed(v.get("Record_Server_CloseNotify"));
    ASSERT_TRUE(e.readIncomingMessages(false, wire.ep, 5000, wire.sp, h.summary, log)) << log.all();
    EXPECT_TRUE(h.summary.closeNotify);
    EXPECT_TRUE(e.closeNotifyReceived());
}

// Takes the server's Certificate off the queue as the engine's server chain.
void takeServerChain(Handshake &h) {
    ASSERT_EQ(h.e.peekHandshakeType(), kHsCertificate);
    TlsHandshakeMessage *certs = h.e.dequeueAny(h.log);
    h.e.setServerCerts(static_cast<TlsCertificates *>(certs));
    certs->decRefCount();
    ASSERT_EQ(h.e.peekHandshakeType(), kHsCertificateVerify);
}

class Rfc8448 : public ::testing::TestWithParam<const char *> {};

TEST_P(Rfc8448, ClientSideOfTheHandshake) {
    const Vectors v = loadSection(GetParam());
    const Bytes clientHello = slice(v.get("Record_ClientHello_1"), 5);
    Handshake h(v, clientHello, clientHello);
    const bool middlebox = std::string(GetParam()) == "Middlebox_Compatibility_Mode";
    EXPECT_EQ(h.summary.changeCipherSpec, middlebox);
    // The transcript now holds exactly the recorded messages: every record decrypted to them.
    Bytes expected = clientHello;
    for (const char *m : {"Message_ServerHello", "Message_EncryptedExtensions", "Message_Server_Certificate",
                          "Message_Server_CertificateVerify", "Message_Server_Finished"}) {
        const Bytes b = v.get(m);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(toHex(bytesOf(h.hs.transcript)), toHex(expected));
    takeServerChain(h);
    ASSERT_TRUE(
        h.e.tls13ProcessCertificateVerify(h.hs, "TLS 1.3, server CertificateVerify", h.wire.ep, h.wire.sp, h.log))
        << h.log.all();
    finishAsClient(h, v, middlebox);
}

INSTANTIATE_TEST_SUITE_P(Transcripts, Rfc8448,
                         ::testing::Values("Simple_1RTT_Handshake", "Middlebox_Compatibility_Mode"));

TEST(Rfc8448Verify, ServerSignatureIsCheckedOverTheRecordedContent) {
    const Vectors v = loadSection("Simple_1RTT_Handshake");
    const Bytes clientHello = slice(v.get("Record_ClientHello_1"), 5);
    {
        Handshake h(v, clientHello, clientHello);
        DataBuffer content;
        ASSERT_TRUE(h.e.buildTls13SignedContent(h.hs, "TLS 1.3, server CertificateVerify", content));
        EXPECT_EQ(toHex(bytesOf(content)), toHex(v.get("Server_MessageToSign")));
    }
    // The recorded signature, then the same message with one signature byte changed, then with a
    // PKCS#1 scheme in place of PSS: each on a handshake of its own (a refusal ends it with its
    // alert), the check taking the CertificateVerify off the queue.
    const struct {
        const char *name;
        int hashByte, sigByte;
        size_t flip; // a signature byte changed, or npos
        bool ok;
        const char *alert;
    } cases[] = {
        {"as recorded", 8, 4, std::string::npos, true, nullptr},
        {"one byte of the signature changed", 8, 4, 17, false, "D:descrip=bad certificate"},
        {"rsa_pkcs1_sha256, which TLS 1.3 does not allow", 4, 1, std::string::npos, false,
         "D:descrip=illegal parameter"},
        {"ecdsa_sha1", 2, 3, std::string::npos, false, "D:descrip=illegal parameter"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Handshake h(v, clientHello, clientHello);
        takeServerChain(h);
        TlsCertificateVerify *cv = static_cast<TlsCertificateVerify *>(h.e.dequeueCertificateVerify(h.log));
        ASSERT_NE(cv, nullptr);
        EXPECT_EQ(toHex(bytesOf(cv->signature)), toHex(v.get("Server_MessageSignature")));
        TlsHandshakeMessage *finished = h.e.dequeueAny(h.log);
        ASSERT_NE(finished, nullptr);
        finished->decRefCount();
        h.log.setDiag(LogDiag::TlsHandshake, true);
        TlsCertificateVerify *copy = TlsCertificateVerify::createNewObject();
        copy->hashByte = c.hashByte;
        copy->signatureByte = c.sigByte;
        EXPECT_TRUE(copy->signature.appendDb(cv->signature));
        cv->decRefCount();
        if (c.flip != std::string::npos) copy->signature.getData()[c.flip] ^= 1;
        ASSERT_TRUE(h.e.queueMessage(copy));
        h.log.lines.clear();
        Wire wire;
        EXPECT_EQ(h.e.tls13ProcessCertificateVerify(h.hs, "TLS 1.3, server CertificateVerify", wire.ep, wire.sp, h.log),
                  c.ok)
            << h.log.all();
        if (c.alert) {
            EXPECT_TRUE(h.log.has(c.alert)) << h.log.all();
        }
    }
}

TEST(Rfc8448Retry, TranscriptRestartsWithTheFirstHellosHash) {
    const Vectors v = loadSection("HelloRetryRequest_Handshake");
    const Bytes firstHello = slice(v.get("Record_ClientHello_1"), 5);
    const Bytes retry = slice(v.get("Record_HelloRetryRequest"), 5);
    const Bytes secondHello = slice(v.get("Record_ClientHello_2"), 5);

    // The first hello and the HelloRetryRequest, restarted as the client's driver does it.
    TlsHandshakeState first;
    ASSERT_TRUE(first.transcript.append(firstHello.data(), firstHello.size()));
    ASSERT_TRUE(first.transcript.append(retry.data(), retry.size()));
    RecordingLog log;
    first.markServerHello = static_cast<uint32_t>(firstHello.size());
    ASSERT_TRUE(first.restartTranscriptForRetry(suite(0x1301).prfHash(), log));
    DataBuffer digest;
    ASSERT_TRUE(hashBytesToDb(firstHello.data(), static_cast<uint32_t>(firstHello.size()), kHashSha256, digest));
    Bytes restarted = hex("fe000020");
    restarted.insert(restarted.end(), digest.getData(), digest.getData() + digest.getSize());
    restarted.insert(restarted.end(), retry.begin(), retry.end());
    EXPECT_EQ(toHex(bytesOf(first.transcript)), toHex(restarted));

    // The keys derived from it (and the second hello) decrypt the server's recorded flight.
    Bytes beforeServerHello = bytesOf(first.transcript);
    beforeServerHello.insert(beforeServerHello.end(), secondHello.begin(), secondHello.end());
    Handshake h(v, beforeServerHello, secondHello);
    Bytes expected = beforeServerHello;
    for (const char *m : {"Message_ServerHello", "Message_EncryptedExtensions", "Message_Server_Certificate",
                          "Message_Server_CertificateVerify", "Message_Server_Finished"}) {
        const Bytes b = v.get(m);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(toHex(bytesOf(h.hs.transcript)), toHex(expected));
    takeServerChain(h);
    ASSERT_TRUE(
        h.e.tls13ProcessCertificateVerify(h.hs, "TLS 1.3, server CertificateVerify", h.wire.ep, h.wire.sp, h.log))
        << h.log.all();
    finishAsClient(h, v, false);
}

} // namespace
