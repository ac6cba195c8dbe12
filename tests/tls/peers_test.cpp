// Real records: openssl s_client talks to s_server through a recording relay, the server logs its
// secrets, and every record of both directions must decrypt with them (TLS 1.0 to 1.2 through the
// engine's key block, TLS 1.3 through its key schedule's expansions), both Finished messages must
// check, and for RSA key transport the pre-master secret that openssl decrypts must give the
// logged master secret through the extended master secret. 3DES and RC4, which openssl no longer
// offers, come from gnutls-cli and gnutls-serv the same way.

#include "tls/tlstest.h"

#include <fstream>
#include <map>
#include <sstream>

#include "common/netpeers.h"
#include "sdk/core/bytereader.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/tls/tls13keys.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// The header stays with the body because the engine is fed whole records; code that needs only the
// body cuts off the first 5 bytes.
struct Record {
    int type;
    Bytes whole; // header and body
};

// Walks the 5-byte headers: type, two version bytes, then a big-endian length. A header ending in
// 00 28 announces 40 bytes, so the next record starts 45 bytes further on.
std::vector<Record> splitRecords(const Bytes &stream) {
    std::vector<Record> out;
    for (size_t at = 0; at + 5 <= stream.size();) {
        const size_t len = static_cast<size_t>(stream[at + 3] << 8 | stream[at + 4]);
        // A capture may stop in the middle of a record; the incomplete tail is dropped.
        if (at + 5 + len > stream.size()) break;
        out.push_back({stream[at], slice(stream, at, 5 + len)});
        at += 5 + len;
    }
    return out;
}

// Whole handshake messages (header included) of a byte run.
std::vector<Bytes> splitMessages(const Bytes &bytes) {
    std::vector<Bytes> out;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        // The length has three bytes and leaves out the 4-byte header: 14 00 00 0c is a Finished
        // of 12 bytes, 16 in all. Callers join the record bodies first, since a message may span
        // records and a record may hold several messages.
        const size_t len = static_cast<size_t>(bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]);
        out.push_back(slice(bytes, at, 4 + len));
        at += 4 + len;
    }
    return out;
}

// Joins the parts from index from up to but not including to. An end beyond the last part is cut
// to the size, which is how the default means "to the end".
Bytes concat(const std::vector<Bytes> &parts, size_t from = 0, size_t to = std::string::npos) {
    Bytes out;
    for (size_t i = from; i < parts.size() && i < to; ++i)
        out.insert(out.end(), parts[i].begin(), parts[i].end());
    return out;
}

struct HelloFields {
    Bytes random;
    uint8_t suite[2] = {0, 0};
    bool ems = false;
    int minor = 0; // the version chosen (supported_versions when present)
};

// Takes a whole message with its 4-byte header, so msg must be at least that long. False means
// that a field was cut short.
bool parseHello(const Bytes &msg, bool server, HelloFields &out) {
    ByteReader r(msg.data() + 4, msg.size() - 4);
    uint8_t major = 0, minor = 0, compression = 0;
    ByteReader random, sessionId, suites, compressions, exts;
    if (!r.getU8(major) || !r.getU8(minor) || !r.getBytes(32, random) || !r.getU8LengthPrefixed(sessionId))
        return false;
    out.random.assign(random.data(), random.data() + 32);
    out.minor = minor;
    // A ServerHello names one suite and one compression method where a ClientHello has lists of
    // both. The client's lists are only stepped over, so suite stays zero for a ClientHello.
    if (server ? !r.copyBytes(out.suite, 2) || !r.getU8(compression)
               : !r.getU16LengthPrefixed(suites) || !r.getU8LengthPrefixed(compressions))
        return false;
    // Extensions are optional in older versions; a hello that ends here is valid and keeps ems
    // false and the version from its fixed field.
    if (r.empty() || !r.getU16LengthPrefixed(exts)) return true;
    while (!exts.empty()) {
        uint16_t type = 0, version = 0;
        ByteReader data;
        if (!exts.getU16BE(type) || !exts.getU16LengthPrefixed(data)) return false;
        if (type == 23) out.ems = true;
        // A TLS 1.3 ServerHello still says 3.3 in its fixed field; the extension's 0x0304 gives
        // the real minor version, 4. The client's extension is a list in another format and is not
        // read, so minor stays at the fixed field there.
        if (type == 43 && server && data.getU16BE(version)) out.minor = version & 0xff;
    }
    return true;
}

// One capture: what each side sent, and the secrets the server logged.
struct Capture {
    Bytes c2s, s2c;
    std::map<std::string, Bytes> secrets;
    std::string output;
};

// A file that cannot be opened reads as empty, which capture() then reports as nothing captured.
Bytes fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs one connection of the client command through a recording relay to the server command
// (both with %PORT% and %DIR% filled in); empty, or why the capture could not be made.
std::string capture(const std::string &serverCmd, const std::string &clientCmd, Capture &cap) {
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    if (!pki) return why;
    testsupport::TempDir dir;
    // The port is a parameter because the two commands need different ones: the server gets its
    // own, the client gets the relay's. That puts the relay in the path without either command
    // knowing.
    auto fill = [&](std::string s, int port) {
        for (size_t at; (at = s.find("%PORT%")) != std::string::npos;)
            s.replace(at, 6, std::to_string(port));
        for (size_t at; (at = s.find("%DIR%")) != std::string::npos;)
            s.replace(at, 5, dir.path());
        for (size_t at; (at = s.find("%PKI%")) != std::string::npos;)
            s.replace(at, 5, pki->dir);
        return s;
    };
    const int port = testsupport::freeTcpPort();
    testsupport::Peer server, relay;
    // The server has to be up before the relay, which is given the server's port to connect to.
    if (!server.start(fill(serverCmd, port), port)) return "the server did not start: " + server.output();
    if (!relay.start("/usr/bin/python3 " + testsupport::peerScript("relay.py") + " 127.0.0.1 " + std::to_string(port) +
                         " " + dir.file("cap"),
                     0))
        return "the relay did not start";
    cap.output = testsupport::runCommand(fill(clientCmd, relay.readyPort()) + " 2>&1");
    // Both processes are stopped before their files are read, so that the capture and the key log
    // are no longer being written.
    relay.stop();
    server.stop();
    cap.c2s = fileBytes(dir.file("cap.c2s"));
    cap.s2c = fileBytes(dir.file("cap.s2c"));
    std::istringstream keys(testsupport::readFile(dir.file("keys")));
    std::string label, random, secret;
    // A key log line has three words: label, client random and secret. The random is dropped
    // because only one connection is made, so the label alone identifies a secret.
    while (keys >> label) {
        // The first word of a comment line is already read; getline discards the rest, which would
        // otherwise be taken for labels and secrets.
        if (label[0] == '#') {
            std::getline(keys, label);
            continue;
        }
        keys >> random >> secret;
        cap.secrets[label] = hex(secret);
    }
    if (cap.c2s.empty() || cap.s2c.empty() || cap.secrets.empty()) return "nothing captured: " + cap.output;
    return "";
}

// Reads one captured record with the engine and returns its content (and type).
Bytes readRecord(TlsProtocol &e, const Bytes &record, int *type = nullptr) {
    // The wire is new for each record, while keys, sequence number and cipher state stay in the
    // engine. Records of one direction must therefore come in their captured order, with none left
    // out.
    Wire wire;
    RecordingLog log;
    wire.feed(record);
    // EXPECT rather than ASSERT, since gtest's fatal checks cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(e.readTlsRecord(wire.ep, 5000, wire.sp, log)) << log.all();
    if (type) *type = e.currentRecord().contentType;
    return bytesOf(e.currentRecord().content);
}

// The hellos go into the state of a handshake the engine begins.
void setHellos(TlsProtocol &e, const HelloFields &ch, const HelloFields &sh) {
    // The engine's version comes from the ServerHello, the one both sides settled on; the
    // ClientHello below keeps the version that the client itself stated.
    EXPECT_TRUE(e.agreeVersion(3, sh.minor));
    LogNull quiet;
    ASSERT_TRUE(e.selectCipherSuite(sh.suite, quiet));
    TlsClientHello *c = TlsClientHello::createNewObject();
    c->majorVersion = 3;
    c->minorVersion = ch.minor;
    EXPECT_TRUE(c->random.append(ch.random.data(), 32));
    TlsHandshakeState &hs = *e.beginHandshake(false);
    TlsHandshakeState::takeInto(hs.clientHello, c);
    TlsServerHello *s = TlsServerHello::createNewObject();
    EXPECT_TRUE(s->random.append(sh.random.data(), 32));
    // Decides how computeMasterSecret works: with the extension the session hash goes into the
    // master secret in place of the two randoms.
    s->extendedMasterSecret = sh.ems;
    TlsHandshakeState::takeInto(hs.serverHello, s);
}

// The records of one direction after its ChangeCipherSpec, and the handshake bytes before it.
struct Direction {
    Bytes plainHandshake;
    std::vector<Record> protectedRecords;
};

Direction splitDirection(const Bytes &stream) {
    // ChangeCipherSpec divides the stream and lands in neither part. Handshake bodies before it
    // are joined without record headers, ready for splitMessages, while later records stay whole
    // for the engine to decrypt.
    Direction d;
    bool afterCcs = false;
    for (const Record &r : splitRecords(stream)) {
        if (r.type == kTlsChangeCipherSpec) {
            afterCcs = true;
            continue;
        }
        if (afterCcs)
            d.protectedRecords.push_back(r);
        else if (r.type == kTlsHandshake)
            d.plainHandshake.insert(d.plainHandshake.end(), r.whole.begin() + 5, r.whole.end());
    }
    return d;
}

// Reads the protected records of one side with the engine that holds the other side's view:
// Finished first (checked against the engine's own), then application data and alerts.
void checkProtectedSide(TlsProtocol &e, const Direction &d, bool clientSender, const Bytes &transcript,
                        const char *expectedData, Bytes &finished) {
    // The engine must already have its read protection installed and its transcript still empty.
    // An empty list stops here, as the first record is taken unconditionally below.
    ASSERT_FALSE(d.protectedRecords.empty());
    Wire wire;
    RecordingLog log;
    // The first record under new keys has sequence number 0, so Finished must be read before
    // anything else. It is also handed back, because the other side's transcript may need it.
    finished = readRecord(e, d.protectedRecords[0].whole);
    TlsHandshakeState &hs = *e.handshakeState();
    EXPECT_TRUE(hs.transcript.append(transcript.data(), static_cast<uint32_t>(transcript.size())));
    uint8_t expected[64];
    uint32_t n = 0;
    ASSERT_TRUE(e.calc_finished(hs, wire.ep, wire.sp, true, clientSender, log, expected, n));
    // The prefix is the handshake header: type 0x14 (Finished) and length 0x00000c without its
    // first byte, that is 12. The comparison thus also fails if the engine's verify data is not 12
    // bytes long.
    EXPECT_EQ(toHex(finished), "1400000c" + toHex(Bytes(expected, expected + n)));
    std::string appData;
    bool closeNotify = false;
    for (size_t i = 1; i < d.protectedRecords.size(); ++i) {
        int type = 0;
        const Bytes content = readRecord(e, d.protectedRecords[i].whole, &type);
        if (type == kTlsApplicationData) appData.append(content.begin(), content.end());
        // An alert is a level and a description: 01 00 is a warning with close_notify. If several
        // alerts come, the last one decides.
        if (type == kTlsAlert) closeNotify = toHex(content) == "0100";
    }
    // The search runs over the joined data, so the text is found even when the sender split it
    // across records.
    EXPECT_NE(appData.find(expectedData), std::string::npos) << appData;
    if (!clientSender) {
        EXPECT_TRUE(closeNotify);
    }
}

// TLS 1.0 to 1.2: the engine's key block from the logged master secret reads every protected
// record, and the Finished messages are the engine's.
void checkTls12(const Capture &cap, int minor, uint16_t suiteId, bool rsaKeyTransport) {
    const Direction c = splitDirection(cap.c2s), s = splitDirection(cap.s2c);
    const std::vector<Bytes> cMsgs = splitMessages(c.plainHandshake), sMsgs = splitMessages(s.plainHandshake);
    // The least a full handshake sends in the clear: ClientHello and ClientKeyExchange from the
    // client; ServerHello, Certificate and ServerHelloDone from the server.
    ASSERT_GE(cMsgs.size(), 2u);
    ASSERT_GE(sMsgs.size(), 3u);
    HelloFields ch, sh;
    ASSERT_TRUE(parseHello(cMsgs[0], false, ch));
    ASSERT_TRUE(parseHello(sMsgs[0], true, sh));
    EXPECT_EQ(sh.minor, minor);
    EXPECT_EQ(sh.suite[0] << 8 | sh.suite[1], suiteId);
    ASSERT_TRUE(cap.secrets.count("CLIENT_RANDOM"));
    DataBuffer master;
    // Up to TLS 1.2 the key log's CLIENT_RANDOM line carries the 48-byte master secret itself.
    EXPECT_TRUE(master.append(cap.secrets.at("CLIENT_RANDOM").data(), 48));
    // The server's flight to the client's: up to ServerHelloDone; a NewSessionTicket follows.
    size_t done = 0;
    while (done < sMsgs.size() && sMsgs[done][0] != kHsServerHelloDone)
        ++done;
    ASSERT_LT(done, sMsgs.size());
    // Both captures hold one direction each, so the order of the handshake is rebuilt here:
    // ClientHello, the server's flight up to index done, then the client's remaining messages. A
    // NewSessionTicket is left out because it comes after the client's Finished.
    const Bytes beforeClientFinished = concat({cMsgs[0], concat(sMsgs, 0, done + 1), concat(cMsgs, 1)});
    RecordingLog log;

    if (rsaKeyTransport) {
        // openssl decrypts the pre-master secret; with it the engine makes the logged master
        // secret (extended: the session hash covers ClientHello to ClientKeyExchange).
        EXPECT_TRUE(sh.ems);
        // No client certificate is in play, so the key exchange is the client's last message
        // before ChangeCipherSpec. For the same reason beforeClientFinished ends exactly where the
        // session hash must end.
        const Bytes &cke = cMsgs.back();
        ASSERT_EQ(cke[0], kHsClientKeyExchange);
        testsupport::TempDir dir;
        // Skips the 4-byte message header and the 2-byte length in front of the encrypted secret.
        const Bytes encrypted = slice(cke, 6);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before openssl reads it.
        std::ofstream(dir.file("cke"), std::ios::binary)
            .write(reinterpret_cast<const char *>(encrypted.data()), encrypted.size());
        std::string why;
        const testsupport::TestPki *pki = testsupport::testPki(&why);
        int rc = -1;
        testsupport::runCommand("openssl pkeyutl -decrypt -inkey " + pki->file("srv.key") + " -in " + dir.file("cke") +
                                    " -out " + dir.file("pms"),
                                &rc);
        ASSERT_EQ(rc, 0);
        const Bytes pms = fileBytes(dir.file("pms"));
        TlsProtocol e;
        setHellos(e, ch, sh);
        TlsHandshakeState &hs = *e.handshakeState();
        EXPECT_TRUE(hs.premaster.append(pms.data(), static_cast<uint32_t>(pms.size())));
        // The transcript must be in place before computeMasterSecret, which hashes it for the
        // extended master secret.
        EXPECT_TRUE(
            hs.transcript.append(beforeClientFinished.data(), static_cast<uint32_t>(beforeClientFinished.size())));
        ASSERT_TRUE(e.computeMasterSecret(hs, log)) << log.all();
        EXPECT_EQ(toHex(bytesOf(e.masterSecret())), toHex(bytesOf(master)));
    }

    // A ServerKeyExchange parses, passes the client's refusals and verifies with the server's key.
    for (const Bytes &m : sMsgs) {
        // Only the ephemeral suites send this message; with RSA key transport the loop checks
        // nothing.
        if (m[0] != kHsServerKeyExchange) continue;
        std::string why;
        const testsupport::TestPki *pki = testsupport::testPki(&why);
        ASSERT_NE(pki, nullptr) << why;
        // Derives the public key in DER form from the server's private key, so the signature is
        // checked without relying on the parsing of the captured Certificate.
        const std::string der =
            testsupport::runCommand("openssl pkey -in " + pki->file("srv.key") + " -pubout -outform DER");
        DataBuffer spki;
        EXPECT_TRUE(spki.append(der.data(), der.size()));
        TlsProtocol e;
        Wire wire;
        // The signature covers both randoms as well as the key exchange parameters, so the hellos
        // have to be set before verification.
        setHellos(e, ch, sh);
        TlsHandshakeState &hs = *e.handshakeState();
        ASSERT_TRUE(
            e.processServerKeyExchange(hs, wire.ep, wire.sp, m.data() + 4, static_cast<uint32_t>(m.size() - 4), log))
            << log.all();
        // The parsed message waits in the engine's queue; it has to be taken out and placed in the
        // handshake state, along with the public key, before verifyServerKeyExchange can use both.
        TlsServerKeyExchange *ske = e.dequeueServerKeyExchange(log);
        ASSERT_NE(ske, nullptr);
        TlsHandshakeState::takeInto(hs.serverKeyExchange, ske);
        ASSERT_TRUE(hs.serverPublicKey.loadDer(spki, log));
        EXPECT_TRUE(e.verifyServerKeyExchange(hs, log)) << log.all();
    }

    // Each side's protection, as the other side's engine reads it.
    Wire wire;
    // Two engines are needed because each reads only what its peer sends. readsClient plays the
    // server and derives with false; readsServer plays the client and derives with true.
    TlsProtocol readsClient, readsServer;
    setHellos(readsClient, ch, sh);
    setHellos(readsServer, ch, sh);
    for (TlsProtocol *e : {&readsClient, &readsServer})
        ASSERT_TRUE(e->restoreMasterSecret(master));
    ASSERT_TRUE(readsClient.derive_keys(*readsClient.handshakeState(), wire.ep, wire.sp, false, log)) << log.all();
    ASSERT_TRUE(readsServer.derive_keys(*readsServer.handshakeState(), wire.ep, wire.sp, true, log)) << log.all();
    ASSERT_TRUE(readsClient.installReadParams(wire.ep, wire.sp, log));
    ASSERT_TRUE(readsServer.installReadParams(wire.ep, wire.sp, log));

    Bytes clientFinished;
    checkProtectedSide(readsClient, c, true, beforeClientFinished, "GET / HTTP/1.0", clientFinished);
    // The server's Finished covers the client's, in decrypted form with its header, and then
    // whatever the server sent in the clear after ServerHelloDone, such as a NewSessionTicket.
    // Without a ticket the last part is empty.
    const Bytes beforeServerFinished = concat({beforeClientFinished, clientFinished, concat(sMsgs, done + 1)});
    Bytes serverFinished;
    checkProtectedSide(readsServer, s, false, beforeServerFinished, "HTTP/1.0 200 ", serverFinished);
}

// TLS 1.3: keys and IVs expanded from the logged traffic secrets read every protected record of
// each direction; the Finished messages are HMACs under keys expanded from the same secrets.
void checkTls13(const Capture &cap, uint16_t suiteId) {
    std::vector<Record> c = splitRecords(cap.c2s), s = splitRecords(cap.s2c);
    ASSERT_FALSE(c.empty());
    ASSERT_FALSE(s.empty());
    // The hellos are unprotected and each is taken to fill the first record of its direction, so
    // cutting off the record header leaves the whole message.
    const Bytes clientHello = slice(c[0].whole, 5), serverHello = slice(s[0].whole, 5);
    HelloFields sh;
    ASSERT_TRUE(parseHello(serverHello, true, sh));
    EXPECT_EQ(sh.minor, kTls13);
    EXPECT_EQ(sh.suite[0] << 8 | sh.suite[1], suiteId);
    const TlsCipherSuite &st = suite(static_cast<uint16_t>(suiteId));
    const int hashId = st.prfHash();
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    for (const char *label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                              "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"})
        ASSERT_EQ(cap.secrets.count(label), 1u) << label;
    RecordingLog log;
    // Key and IV are both expanded from the one traffic secret with an empty context; only the
    // label tells them apart. The suite sets the key length, while the IV has 12 bytes for all TLS
    // 1.3 suites.
    auto install = [&](TlsProtocol &e, const Bytes &secret) {
        Bytes key(static_cast<size_t>(st.keyLen)), iv(12);
        ASSERT_TRUE(hkdfExpandLabel(key.data(), static_cast<uint32_t>(key.size()), secret.data(), hashLen, "key",
                                    nullptr, 0, hashId, log));
        ASSERT_TRUE(hkdfExpandLabel(iv.data(), 12, secret.data(), hashLen, "iv", nullptr, 0, hashId, log));
        ASSERT_TRUE(installFixedProtection(e, st, false, key, {}, iv, 12));
    };
    // Reads one direction: handshake records under the handshake secret up to its Finished, then
    // the rest under the application secret. Returns the handshake messages.
    auto readSide = [&](const std::vector<Record> &records, const char *hsLabel, const char *apLabel,
                        std::vector<Bytes> &messages, std::string &appData, bool &closeNotify) {
        TlsProtocol e;
        EXPECT_TRUE(e.agreeVersion(3, kTls13));
        install(e, cap.secrets.at(hsLabel));
        Bytes handshake;
        bool finished = false;
        for (size_t i = 1; i < records.size(); ++i) {
            // TLS 1.3 sends these unencrypted and only for compatibility with middleboxes. They
            // take no sequence number, so passing them to the engine would not match how the
            // sender counted.
            if (records[i].type == kTlsChangeCipherSpec) continue;
            int type = 0;
            // Protected TLS 1.3 records all show application data in their outer header; the type
            // used below is the inner one that decryption reveals.
            const Bytes content = readRecord(e, records[i].whole, &type);
            // Handshake messages after Finished, such as session tickets, are still decrypted but
            // not collected, so messages ends with Finished as the transcripts below require.
            if (type == kTlsHandshake && !finished) {
                handshake.insert(handshake.end(), content.begin(), content.end());
                // The whole run is split again after each record, as one record may complete a
                // message begun in an earlier one.
                const std::vector<Bytes> msgs = splitMessages(handshake);
                if (!msgs.empty() && msgs.back()[0] == kHsFinished) {
                    finished = true;
                    messages = msgs;
                    // The sender changes to its application secret right after Finished, and the
                    // record count starts again at 0 under the new keys. Changing later would make
                    // the next record fail to decrypt.
                    install(e, cap.secrets.at(apLabel));
                }
            } else if (type == kTlsApplicationData) {
                appData.append(content.begin(), content.end());
            } else if (type == kTlsAlert) {
                closeNotify = toHex(content) == "0100";
            }
        }
        EXPECT_TRUE(finished);
    };
    std::vector<Bytes> serverMsgs, clientMsgs;
    std::string serverData, clientData;
    bool serverClose = false, clientClose = false;
    readSide(s, "SERVER_HANDSHAKE_TRAFFIC_SECRET", "SERVER_TRAFFIC_SECRET_0", serverMsgs, serverData, serverClose);
    readSide(c, "CLIENT_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0", clientMsgs, clientData, clientClose);
    ASSERT_GE(serverMsgs.size(), 4u); // EncryptedExtensions, Certificate, CertificateVerify, Finished
    ASSERT_FALSE(clientMsgs.empty());
    EXPECT_NE(serverData.find("HTTP/1.0 200 ok"), std::string::npos);
    EXPECT_NE(clientData.find("GET / HTTP/1.0"), std::string::npos);
    EXPECT_TRUE(serverClose);

    auto checkFinished = [&](const Bytes &trafficSecret, const Bytes &transcript, const Bytes &finished) {
        // 48 bytes hold the longest hash in use here, SHA-384; SHA-256 suites fill only the first
        // 32.
        uint8_t key[48], verify[48];
        ASSERT_TRUE(hkdfExpandLabel(key, hashLen, trafficSecret.data(), hashLen, "finished", nullptr, 0, hashId, log));
        ASSERT_TRUE(
            tls13FinishedVerifyData(hashId, key, transcript.data(), static_cast<uint32_t>(transcript.size()), verify));
        EXPECT_EQ(toHex(slice(finished, 4)), toHex(Bytes(verify, verify + hashLen)));
    };
    // Each Finished covers everything before it but not itself: the server's last message is left
    // out here and added for the client's check below. Both keys come from the handshake secrets,
    // not the application ones.
    const Bytes beforeServerFinished = concat({clientHello, serverHello, concat(serverMsgs, 0, serverMsgs.size() - 1)});
    checkFinished(cap.secrets.at("SERVER_HANDSHAKE_TRAFFIC_SECRET"), beforeServerFinished, serverMsgs.back());
    checkFinished(cap.secrets.at("CLIENT_HANDSHAKE_TRAFFIC_SECRET"), concat({beforeServerFinished, serverMsgs.back()}),
                  clientMsgs.back());
}

struct OpensslCase {
    const char *name;
    int minor;
    const char *cipher; // openssl's name
    uint16_t id;
    bool rsaKeyTransport;
};

void PrintTo(const OpensslCase &c, std::ostream *os) {
    *os << c.name;
}

class OpensslCaptures : public ::testing::TestWithParam<OpensslCase> {};

TEST_P(OpensslCaptures, EveryRecordDecryptsAndBothFinishedCheck) {
    SKIP_WITHOUT_PEER("openssl");
    const OpensslCase &oc = GetParam();
    // Indexed by the minor version, so TLS 1.0 with minor 1 finds -tls1. The empty entry keeps the
    // place of SSL 3.0, which no case uses.
    const char *versions[] = {"", "-tls1", "-tls1_1", "-tls1_2", "-tls1_3"};
    std::string opts = std::string(versions[oc.minor]) + " ";
    // openssl sets TLS 1.3 suites through an option of their own. For the older versions security
    // level 0 is asked for, because higher levels can refuse TLS 1.0 and 1.1. Server and client
    // get the same options, which leaves them one version and one suite to agree on.
    if (oc.minor == kTls13)
        opts += std::string("-ciphersuites ") + oc.cipher;
    else // the engine's ClientHello offers no encrypt-then-MAC (RFC 7366), so the capture has none
        opts += std::string("-no_etm -cipher '") + oc.cipher + ":@SECLEVEL=0'";
    Capture cap;
    // The doubled backslashes leave \r\n for the shell's printf to turn into line ends. With
    // -ign_eof the client stays after its input ends and waits for the page, and timeout bounds a
    // connection that never closes.
    const std::string why =
        capture("openssl s_server -accept 127.0.0.1:%PORT% -cert %PKI%/srv.crt -key %PKI%/srv.key "
                "-keylogfile %DIR%/keys -www -quiet " +
                    opts,
                "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -connect 127.0.0.1:%PORT% -quiet "
                "-ign_eof " +
                    opts,
                cap);
    ASSERT_EQ(why, "");
    if (oc.minor == kTls13)
        checkTls13(cap, oc.id);
    else
        checkTls12(cap, oc.minor, oc.id, oc.rsaKeyTransport);
}

// The last field is true just for the suites whose openssl names lack DHE and ECDHE. In those the
// pre-master secret travels encrypted to the server's key and can be recovered from the capture.
INSTANTIATE_TEST_SUITE_P(
    Suites, OpensslCaptures,
    ::testing::Values(OpensslCase{"Tls10RsaAes128Cbc", kTls10, "AES128-SHA", 0x002f, true},
                      OpensslCase{"Tls10EcdheAes256Cbc", kTls10, "ECDHE-RSA-AES256-SHA", 0xc014, false},
                      OpensslCase{"Tls11RsaAes256Cbc", kTls11, "AES256-SHA", 0x0035, true},
                      OpensslCase{"Tls11DheAes128Cbc", kTls11, "DHE-RSA-AES128-SHA", 0x0033, false},
                      OpensslCase{"Tls12RsaAes128CbcSha256", kTls12, "AES128-SHA256", 0x003c, true},
                      OpensslCase{"Tls12EcdheAes256CbcSha384", kTls12, "ECDHE-RSA-AES256-SHA384", 0xc028, false},
                      OpensslCase{"Tls12EcdheAes128Gcm", kTls12, "ECDHE-RSA-AES128-GCM-SHA256", 0xc02f, false},
                      OpensslCase{"Tls12DheAes256Gcm", kTls12, "DHE-RSA-AES256-GCM-SHA384", 0x009f, false},
                      OpensslCase{"Tls12RsaAes256Gcm", kTls12, "AES256-GCM-SHA384", 0x009d, true},
                      OpensslCase{"Tls12EcdheChaCha", kTls12, "ECDHE-RSA-CHACHA20-POLY1305", 0xcca8, false},
                      OpensslCase{"Tls12DheChaCha", kTls12, "DHE-RSA-CHACHA20-POLY1305", 0xccaa, false},
                      OpensslCase{"Tls13Aes128Gcm", kTls13, "TLS_AES_128_GCM_SHA256", 0x1301, false},
                      OpensslCase{"Tls13Aes256Gcm", kTls13, "TLS_AES_256_GCM_SHA384", 0x1302, false},
                      OpensslCase{"Tls13ChaCha", kTls13, "TLS_CHACHA20_POLY1305_SHA256", 0x1303, false}),
    [](const ::testing::TestParamInfo<OpensslCase> &i) { return std::string(i.param.name); });

// openssl no longer offers triple DES or RC4; GnuTLS still does.
TEST(GnutlsCaptures, TripleDesAndRc4) {
    SKIP_WITHOUT_PEER("gnutls-serv");
    SKIP_WITHOUT_PEER("gnutls-cli");
    const struct {
        const char *cipher;
        uint16_t id;
        int minor;
    } cases[] = {{"3DES-CBC", 0x000a, kTls12}, {"ARCFOUR-128", 0x0005, kTls12}, {"3DES-CBC", 0x000a, kTls10}};
    for (const auto &c : cases) {
        // Names the cipher in any failure below, since the cases share one test and the messages
        // of checkTls12 do not tell them apart.
        SCOPED_TRACE(c.cipher);
        const std::string version = c.minor == kTls12 ? "+VERS-TLS1.2" : "+VERS-TLS1.0";
        // Each class is emptied and then given a single entry, so only the wanted cipher, RSA key
        // transport and one version remain. %NO_ETM turns off encrypt-then-MAC, as in the openssl
        // captures.
        const std::string priority =
            "'NORMAL:-CIPHER-ALL:+" + std::string(c.cipher) + ":-KX-ALL:+RSA:-VERS-ALL:" + version + ":%NO_ETM'";
        Capture cap;
        // The client's input stays open for a second so the answer arrives before it hangs up.
        const std::string why = capture(
            "env SSLKEYLOGFILE=%DIR%/keys gnutls-serv --http --port %PORT% --x509certfile %PKI%/srv.crt --x509keyfile "
            "%PKI%/srv.key --priority " +
                priority,
            "(printf 'GET / HTTP/1.0\\r\\n\\r\\n'; sleep 1) | timeout 20 gnutls-cli --insecure -p %PORT% "
            "127.0.0.1 --priority " +
                priority,
            cap);
        ASSERT_EQ(why, "");
        // RSA is the only key exchange allowed above, so the pre-master secret can be decrypted
        // for each of these cases.
        checkTls12(cap, c.minor, c.id, true);
    }
}

} // namespace
