// The record layer: every protection kind round trip at the size limits, the AEADs against
// Wycheproof through the record's AEAD core, crafted records (sizes, padding, MAC, TLS 1.3 inner
// types), and what the engine answers on the wire: alerts, ChangeCipherSpec, application data
// before the handshake, SSL 2.0.

#include "common/wycheproof.h"
#include "tls/tlstest.h"

#include <nlohmann/json.hpp>

#include <fstream>

#include "sdk/crypto/cipher/crypt.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// Builds one protected record and then steps the writer's sequence number itself, so that
// successive calls on the same parameters match the numbers open() reaches on the reading side.
// The checks are EXPECT because an ASSERT cannot be used in a function that returns a value.
Bytes seal(TlsSecurityParams &w, int type, int minor, const Bytes &content) {
    LogNull quiet;
    DataBuffer record;
    EXPECT_TRUE(w.buildRecord(content.data(), static_cast<uint32_t>(content.size()), type, 3, minor, record, quiet));
    w.advanceSequenceNumber();
    return bytesOf(record);
}

// Removes the protection of a whole record (header included); the result of removeProtection.
int open(TlsSecurityParams &r, const Bytes &record, bool tls13, TlsRawRecord &rec, RecordingLog &log,
         int *failReason = nullptr) {
    // The reset lets a caller reuse one TlsRawRecord for several records. The record must have at
    // least its five header bytes; the length in bytes 3 and 4 is not looked at here, so the body
    // is simply whatever follows the header.
    rec.reset();
    rec.contentType = record[0];
    rec.major = record[1];
    rec.minor = record[2];
    EXPECT_TRUE(rec.content.append(record.data() + 5, record.size() - 5));
    int reason = 0;
    const int result = r.removeProtection(rec, tls13, reason, log);
    if (failReason) *failReason = reason;
    // The number moves on only after success: a refused record leaves the reader where it was.
    if (result == 0) r.advanceSequenceNumber();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Round trips

TEST(TlsRecord, EveryProtectionKindRoundTripsAtTheSizeLimits) {
    // Every row of the table under every version it can run in, with a MAC-only suite besides.
    std::vector<TlsCipherSuite> suites(kTlsCipherSuites, kTlsCipherSuites + kTlsCipherSuiteRows);
    // The null suite with only its MAC fields filled in: records are authenticated but not
    // encrypted, a kind tested here in addition to the table's rows.
    TlsCipherSuite macOnly = kTlsNullSuite;
    macOnly.macHashId = kHashSha256;
    macOnly.macLen = 32;
    suites.push_back(macOnly);
    for (const TlsCipherSuite &s : suites) {
        for (int minor = kSsl30; minor <= kTls13; ++minor) {
            // Skips the pair when exactly one side is true: TLS 1.3 suites run under TLS 1.3
            // alone, and the other suites under the versions before it.
            if ((s.kxKind == kKxTls13) != (minor == kTls13)) continue;
            if (s.cipherMode == CIPHER_MODE_GCM && minor < kTls12) continue;
            // SSL 3.0's MAC is defined for MD5 and SHA-1 only.
            if (minor == kSsl30 && s.macHashId != kHashSha1 && s.macHashId != kHashMd5 && s.macHashId) continue;
            SCOPED_TRACE(std::string(s.name) + " minor " + std::to_string(minor));
            TlsSecurityParams w, r;
            // TLS 1.3 derives a whole 12-byte nonce from the IV and the sequence number, so it
            // needs all 12 bytes; earlier versions take the length of the suite's fixed part.
            const uint32_t ivLen = minor == kTls13 ? 12 : static_cast<uint32_t>(s.fixedIvLen);
            // Writer and reader get the same default keys and differ only in the direction flag.
            // Both are kept for all five lengths, so the records run through sequence numbers 0 to
            // 4 and a side that fell out of step would fail from the second record on.
            ASSERT_TRUE(installFixedKeys(w, s, true, {}, {}, {}, ivLen));
            ASSERT_TRUE(installFixedKeys(r, s, false, {}, {}, {}, ivLen));
            // Empty, one byte, both sides of a 16-byte block boundary, and 2^14, the largest
            // plaintext a record may carry.
            for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(16384)}) {
                Bytes content(len);
                for (size_t i = 0; i < len; ++i)
                    content[i] = static_cast<uint8_t>(i * 7);
                const Bytes record = seal(w, kTlsHandshake, minor, content);
                // The length is big-endian in bytes 3 and 4: 0x40 0x01 would be 16385.
                const uint32_t bodyLen = static_cast<uint32_t>(record[3] << 8 | record[4]);
                ASSERT_EQ(bodyLen + 5, record.size());
                EXPECT_LE(bodyLen, minor == kTls13 ? kTlsMaxCiphertext13 : kTlsMaxCiphertext12);
                // Under TLS 1.3 the header shows application data (0x17) and version 3.3 although
                // a handshake record was sealed. The real type travels encrypted, and opening the
                // record must bring it back, as the last check of this loop requires.
                if (minor == kTls13) {
                    EXPECT_EQ(toHex(slice(record, 0, 3)), "170303");
                }
                TlsRawRecord rec;
                RecordingLog log;
                ASSERT_EQ(open(r, record, minor == kTls13, rec, log), 0) << log.all();
                EXPECT_EQ(toHex(bytesOf(rec.content)), toHex(content));
                EXPECT_EQ(rec.contentType, kTlsHandshake);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Wycheproof through the record AEAD

void runWycheproofAead(const std::string &file, const std::map<size_t, uint16_t> &suiteByKeySize) {
    // Runs each usable vector through the raw AEAD calls, which take nonce and additional data
    // from the caller instead of deriving them from a sequence number and header. The map picks
    // the suite by key length in bytes; vectors with a key length it lacks are skipped.
    const nlohmann::json j = testsupport::readWycheproof(file);
    int ran = 0;
    for (const auto &g : j["testGroups"])
        for (const auto &t : g["tests"]) {
            auto field = [&](const char *k) { return hex(t[k].get<std::string>()); };
            const Bytes key = field("key"), iv = field("iv"), aad = field("aad"), msg = field("msg");
            const Bytes ct = field("ct"), tag = field("tag");
            // A record's nonce is 12 bytes and its tag 16; other sizes cannot occur in TLS.
            if (iv.size() != 12 || tag.size() != 16 || !suiteByKeySize.count(key.size())) continue;
            SCOPED_TRACE(file + " tcId " + std::to_string(t["tcId"].get<int>()));
            const TlsCipherSuite &s = suite(suiteByKeySize.at(key.size()));
            // Fresh parameters for each vector, since key and IV change with it.
            TlsSecurityParams r, w;
            ASSERT_TRUE(installFixedKeys(r, s, false, key, {}, iv, 12));
            ASSERT_TRUE(installFixedKeys(w, s, true, key, {}, iv, 12));
            RecordingLog log;
            DataBuffer plain;
            const bool opened = r.aeadOpenRaw(iv.data(), aad.data(), static_cast<uint32_t>(aad.size()), ct.data(),
                                              static_cast<uint32_t>(ct.size()), tag.data(), plain, log);
            // Any result other than "invalid" must open and also seal to the same bytes. Invalid
            // vectors stop here, so they do not count in ran.
            if (t["result"] == "invalid") {
                EXPECT_FALSE(opened);
                EXPECT_TRUE(plain.isEmpty()) << "no unauthenticated byte is handed on";
                continue;
            }
            ASSERT_TRUE(opened) << log.all();
            EXPECT_EQ(toHex(bytesOf(plain)), toHex(msg));
            DataBuffer sealed;
            ASSERT_TRUE(w.aeadSealRaw(iv.data(), aad.data(), static_cast<uint32_t>(aad.size()), msg.data(),
                                      static_cast<uint32_t>(msg.size()), sealed, log));
            // The seal's output is the ciphertext with the 16-byte tag directly behind it, the
            // order the body of a TLS record uses.
            Bytes expected = ct;
            expected.insert(expected.end(), tag.begin(), tag.end());
            EXPECT_EQ(toHex(bytesOf(sealed)), toHex(expected));
            ++ran;
        }
    // Keeps the test from passing with nothing done, should the filter above skip nearly all
    // vectors.
    EXPECT_GT(ran, 50);
}

// 16-byte keys go to TLS_AES_128_GCM_SHA256 and 32-byte keys to TLS_AES_256_GCM_SHA384. AES-192
// vectors have no suite in the map and are skipped.
TEST(TlsRecordAead, WycheproofAesGcm) {
    runWycheproofAead("aes_gcm_test.json", {{16, 0x1301}, {32, 0x1302}});
}

// 0x1303 is TLS_CHACHA20_POLY1305_SHA256, whose key is always 32 bytes.
TEST(TlsRecordAead, WycheproofChaCha20Poly1305) {
    runWycheproofAead("chacha20_poly1305_test.json", {{32, 0x1303}});
}

// ---------------------------------------------------------------------------------------------
// Crafted records

TEST(TlsRecord, GcmRecordOf24BytesIsEmptyAnd23BytesIsRefused) {
    // 0xc02f is an AES-128-GCM suite of TLS 1.2. Its record body is an 8-byte explicit nonce, the
    // ciphertext and a 16-byte tag, so empty content gives 8 + 0 + 16 = 24 bytes, the smallest
    // body possible.
    TlsSecurityParams w, r;
    ASSERT_TRUE(installFixedKeys(w, suite(0xc02f), true));
    ASSERT_TRUE(installFixedKeys(r, suite(0xc02f), false));
    const Bytes record = seal(w, kTlsApplicationData, kTls12, {});
    ASSERT_EQ(record.size(), 5u + 24u);
    TlsRawRecord rec;
    RecordingLog log;
    EXPECT_EQ(open(r, record, false, rec, log), 0) << log.all();
    EXPECT_TRUE(rec.content.isEmpty());
    // Drops the last tag byte and corrects the low length byte to match; the high byte is already
    // 0. The log line shows that the size check refuses it, not a failed tag.
    Bytes short23 = slice(record, 0, record.size() - 1);
    short23[4] = 23;
    EXPECT_EQ(open(r, short23, false, rec, log), kAlertBadRecordMac);
    EXPECT_TRUE(log.has("E:GCM fragment not large enough."));
}

TEST(TlsRecord, Tls13PlaintextOfZeroBytesOnlyHasNoContentType) {
    const TlsCipherSuite &s = suite(0x1301);
    TlsSecurityParams w, r;
    ASSERT_TRUE(installFixedKeys(w, s, true, {}, {}, {}, 12));
    ASSERT_TRUE(installFixedKeys(r, s, false, {}, {}, {}, 12));
    // Padding after a real type is removed; zeros alone leave nothing to be the type.
    const uint8_t nonce[12] = {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33};
    for (const Bytes &inner : {Bytes{'h', 'i', kTlsApplicationData, 0, 0, 0}, Bytes{0, 0, 0, 0}, Bytes{}}) {
        // The additional data is the record's own header, whose length counts the tag: the first
        // case has 6 + 16 = 22. It must equal the header built below byte for byte, or the tag
        // would not verify.
        const uint8_t aad[5] = {23, 3, 3, 0, static_cast<uint8_t>(inner.size() + 16)};
        DataBuffer body;
        RecordingLog log;
        // Sealed raw because buildRecord is given a content type to protect and could not produce
        // a plaintext that has none. The nonce is the plain IV, as the TLS 1.3 nonce is the IV
        // XORed with the sequence number, here 0.
        ASSERT_TRUE(w.aeadSealRaw(nonce, aad, 5, inner.data(), static_cast<uint32_t>(inner.size()), body, log));
        Bytes record = {23, 3, 3, 0, static_cast<uint8_t>(body.getSize())};
        record.insert(record.end(), body.getData(), body.getData() + body.getSize());
        TlsRawRecord rec;
        int reason = 0;
        // The first case opens and moves the reader to 1; the later records were sealed for number
        // 0 too, so the number is set back each time.
        r.setSequenceNumber(0);
        const int result = open(r, record, true, rec, log, &reason);
        // empty() is tested first, so that inner[0] is not read from an empty vector.
        if (inner.empty() || inner[0] == 0) {
            // An unexpected record (RFC 8446 §5.4), not a forged one.
            EXPECT_EQ(result, kAlertUnexpectedMessage);
            EXPECT_EQ(reason, 127);
            EXPECT_TRUE(log.has("E:The TLS 1.3 record holds padding only.")) << log.all();
        } else {
            EXPECT_EQ(result, 0) << log.all();
            EXPECT_EQ(rec.contentType, kTlsApplicationData);
            EXPECT_EQ(toHex(bytesOf(rec.content)), "6869");
        }
    }
}

// AES-128-CBC over whole blocks with the key and IV of installFixedKeys.
Bytes cbcEncrypt(const Bytes &plain) {
    // The caller must pass a multiple of 16 bytes, as no padding is added here. The object is
    // owned by this function; the EXPECT checks do not return early, so the delete below is
    // reached even when one fails.
    _svCrypt *aes = _svCrypt::createNewObject(CRYPT_AES);
    _svSymSettings s;
    s.cipherMode = CIPHER_MODE_CBC;
    s.setKeyLength(128, CRYPT_AES);
    const Bytes key(16, 0x11), iv(16, 0);
    EXPECT_TRUE(s.secretKey.append(key.data(), 16));
    EXPECT_TRUE(s.setIvBytes(iv.data(), 16));
    _svCryptContext ctx;
    LogNull quiet;
    EXPECT_TRUE(ctx.loadIv(16, s, quiet));
    DataBuffer out;
    EXPECT_TRUE(aes->initCrypt(true, s, &ctx, quiet));
    EXPECT_TRUE(aes->encryptSegment(&ctx, s, plain.data(), static_cast<uint32_t>(plain.size()), out, quiet));
    delete aes;
    return bytesOf(out);
}

TEST(TlsRecord, BadPaddingAndBadMacLookTheSame) {
    // TLS 1.2, AES-128-CBC with HMAC-SHA-1: a random first block, content, MAC, padding.
    const TlsCipherSuite &s = suite(0x002f);
    const Bytes content(21, 'c');
    // Used only to compute the MAC a sender would put into its first record. The MAC covers the
    // sequence number, here still 0, so each case below must be opened by a reader that is also at
    // 0.
    TlsSecurityParams macMaker;
    ASSERT_TRUE(installFixedKeys(macMaker, s, true));
    uint8_t mac[48];
    LogNull quiet;
    ASSERT_EQ(macMaker.computeRecordMac(kTlsApplicationData, 3, kTls12, content.data(), 21, mac, quiet), 20u);
    struct Case {
        const char *name;
        Bytes tail; // after the content: MAC and padding as sent
        bool good;
    };
    // The padding is left correct when one MAC bit is flipped, and the MAC is left correct when
    // the padding is spoiled, so each bad case has a single cause.
    Bytes goodMac(mac, mac + 20), badMac = goodMac;
    badMac[5] ^= 1;
    // In TLS padding each byte holds the number of padding bytes before the last one. The longer
    // case adds 23 bytes of 22: 57 + 23 = 80, five whole blocks, more than the minimum yet valid.
    // A last byte of 200 claims more than the 64 bytes there are.
    auto join = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // 16 + 21 + 20 = 57 bytes before the padding: 7 bytes of 6 make 64.
    const std::vector<Case> cases = {
        {"good", join(goodMac, Bytes(7, 6)), true},
        {"longer good padding", join(goodMac, Bytes(23, 22)), true},
        {"bad MAC", join(badMac, Bytes(7, 6)), false},
        {"one padding byte off", join(goodMac, Bytes{6, 6, 6, 9, 6, 6, 6}), false},
        {"padding longer than the record", join(goodMac, Bytes{6, 6, 6, 6, 6, 6, 200}), false},
    };
    std::vector<std::string> failureLines;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The leading 16 bytes stand where TLS 1.2 has its explicit IV. The reader discards them,
        // and the content after them decrypts using the previous ciphertext block, so their value
        // does not matter.
        Bytes plain = join(join(Bytes(16, 0xaa), content), c.tail);
        ASSERT_EQ(plain.size() % 16, 0u);
        const Bytes body = cbcEncrypt(plain);
        Bytes record = {kTlsApplicationData, 3, kTls12, static_cast<uint8_t>(body.size() >> 8),
                        static_cast<uint8_t>(body.size())};
        record = join(record, body);
        // A new reader per case starts at sequence number 0, the one the MAC was made for.
        TlsSecurityParams r;
        ASSERT_TRUE(installFixedKeys(r, s, false));
        TlsRawRecord rec;
        RecordingLog log;
        const int result = open(r, record, false, rec, log);
        if (c.good) {
            EXPECT_EQ(result, 0) << log.all();
            EXPECT_EQ(toHex(bytesOf(rec.content)), toHex(content));
        } else {
            EXPECT_EQ(result, kAlertBadRecordMac);
            // The whole log text is kept, so a difference in any line, not just in the alert,
            // shows up in the comparison after the loop.
            failureLines.push_back(log.all());
        }
    }
    for (const std::string &l : failureLines)
        EXPECT_EQ(l, failureLines.front()) << "the log must not tell a padding failure from a MAC failure";
}

TEST(TlsRecord, PaddingOfOneZeroByteIsAccepted) {
    // 16 + 27 + 20 = 63 bytes: a single padding byte of value 0.
    const TlsCipherSuite &s = suite(0x002f);
    TlsSecurityParams w, r;
    ASSERT_TRUE(installFixedKeys(w, s, true));
    ASSERT_TRUE(installFixedKeys(r, s, false));
    const Bytes content(27, 'z');
    const Bytes record = seal(w, kTlsApplicationData, kTls12, content);
    // 63 + 1 = 64 is a full block boundary, so the size also shows that the writer pads by the
    // least amount; one block more would give 80.
    EXPECT_EQ(record.size(), 5u + 64u);
    TlsRawRecord rec;
    RecordingLog log;
    ASSERT_EQ(open(r, record, false, rec, log), 0) << log.all();
    EXPECT_EQ(toHex(bytesOf(rec.content)), toHex(content));
}

// ---------------------------------------------------------------------------------------------
// The engine on the wire

struct EngineOnWire : public ::testing::Test {
    // TLS 1.2 is agreed up front, so the records and alerts the engine sends carry version 3.3.
    // Tests that need another version agree it again or use an engine of their own.
    void SetUp() override {
        ASSERT_TRUE(wire.connected());
        EXPECT_TRUE(e.agreeVersion(3, kTls12));
    }
    bool read() { return e.readTlsRecord(wire.ep, 3000, wire.sp, log); }
    // Processing happens only when the read succeeded, so false can come from either step; the
    // tests tell them apart by the alert or the log.
    bool readAndProcess() { return read() && e.processTlsRecord(wire.ep, wire.sp, summary, log); }
    // The fatal alert the engine sent, or -1.
    int sentAlert() {
        const Bytes out = wire.take();
        // Matches exactly one alert in clear: five header bytes, the level (2 is fatal) and the
        // description. An encrypted alert, or any further record beside it, gives -1.
        if (out.size() != 7 || out[0] != kTlsAlert || out[5] != 2) return -1;
        return out[6];
    }

    Wire wire;
    TlsProtocol e;
    // Declared after the engine it holds: members are initialised in this order and destroyed in
    // reverse, so the lock is taken on a finished engine and released before the engine goes.
    TlsProtocol::EngineLock lock{e};
    TlsIncomingSummary summary;
    RecordingLog log;
};

// 18433 is 2^14 + 2048 + 1, one above the TLS 1.2 limit, and 0x8000 would be 0 if its top bit were
// dropped. Only headers are fed, so the refusal must come from the length alone.
TEST_F(EngineOnWire, LengthAboveTheLimitGetsRecordOverflow) {
    // All 16 bits of the length count: 0x8000 is not read as 0.
    for (uint16_t len : {uint16_t(18433), uint16_t(0x8000)}) {
        Wire w;
        TlsProtocol engine;
        EXPECT_TRUE(engine.agreeVersion(3, kTls12));
        w.feed({kTlsHandshake, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
        EXPECT_FALSE(engine.readTlsRecord(w.ep, 3000, w.sp, log));
        // An alert record of version 3.3 with two bytes: fatal (02), record_overflow (0x16, which
        // is 22).
        EXPECT_EQ(toHex(w.take()), "15030300020216");
    }
    // Under TLS 1.3 the limit is 2^14 + 256.
    EXPECT_TRUE(e.agreeVersion(3, kTls13));
    // 0x4101 is 16641, one more than 16384 + 256. The same length would be allowed under TLS 1.2.
    wire.feed({kTlsApplicationData, 3, 3, 0x41, 0x01});
    EXPECT_FALSE(read());
    EXPECT_EQ(sentAlert(), kAlertRecordOverflow);
}

// A header whose type names no record is refused as it arrives, its length not waited for, and
// so is a whole record of such a type.
TEST_F(EngineOnWire, UnknownContentTypeGetsUnexpectedMessageAtOnce) {
    // 0x13 and 0x18 lie directly below and above the known types 20 to 23, so they catch a range
    // check that is off by one. The six-byte row is a complete record with a one-byte body.
    const Bytes headers[] = {
        {'+', 'O', 'K', ' ', 'D'}, // a POP3 greeting: 8260 bytes it would never send
        {0x00, 3, 3, 0x10, 0x00},       {0x13, 3, 3, 0x00, 0x10},
        {0x18, 3, 3, 0x00, 0x10}, // heartbeat, which this client never offers
        {0x18, 3, 3, 0x00, 0x01, 0x00}, {0xff, 3, 3, 0x00, 0x10},
    };
    for (const Bytes &h : headers) {
        SCOPED_TRACE(toHex(h));
        Wire w;
        TlsProtocol engine;
        EXPECT_TRUE(engine.agreeVersion(3, kTls12));
        RecordingLog quiet;
        w.feed(h);
        EXPECT_FALSE(engine.readTlsRecord(w.ep, 3000, w.sp, quiet));
        EXPECT_TRUE(quiet.hasError("Invalid TLS record type.")) << quiet.all();
        EXPECT_EQ(quiet.data("contentType"), std::to_string(h[0]));
        EXPECT_EQ(toHex(w.take()), "1503030002020a");
        EXPECT_FALSE(w.sp.m_timedOut) << "nothing was waited for";
    }
}

TEST_F(EngineOnWire, PlaintextRecordsAdvanceTheSequenceNumber) {
    wire.feed({kTlsHandshake, 3, 3, 0, 1, 0x0e});
    ASSERT_TRUE(read()) << log.all();
    // false selects the reading side and true the sending side. Records without protection count
    // as well, from 0 to 1 here.
    EXPECT_EQ(e.currentProtection(false)->sequenceNumber(), 1u);
}

TEST_F(EngineOnWire, Ssl2ClientHelloIsRefused) {
    // An SSL 2.0 header: the top bit marks a two-byte length (0x2e, 46 bytes), then come message
    // type 1 and version 3.1. The first byte is no TLS content type either, but this case has its
    // own fail reason and alert instead of unexpected_message.
    wire.feed({0x80, 0x2e, 0x01, 0x03, 0x01});
    EXPECT_FALSE(read());
    EXPECT_EQ(wire.sp.m_connectFailReason, 125);
    EXPECT_EQ(sentAlert(), kAlertInsufficientSecurity);
}

TEST_F(EngineOnWire, Alerts) {
    // close_notify as a warning: noted, the connection stays.
    wire.feed({kTlsAlert, 3, 3, 0, 2, 1, 0});
    ASSERT_TRUE(readAndProcess());
    EXPECT_TRUE(summary.closeNotify);
    EXPECT_TRUE(summary.warningAlert);
    EXPECT_FALSE(summary.fatalAlert);
    // The flag lives in the socket parameters, where callers that hold no summary can see it, such
    // as a loop that receives until the server closes.
    EXPECT_TRUE(wire.sp.m_closeNotifyReceived);
    // An alert record too short to hold an alert: decode_error.
    wire.feed({kTlsAlert, 3, 3, 0, 1, 2});
    // The body has the level byte but no description. This comes second because it needs the
    // connection the warning left open.
    EXPECT_FALSE(readAndProcess());
    EXPECT_EQ(sentAlert(), kAlertDecodeError);
}

TEST_F(EngineOnWire, FatalAlertEndsTheConnection) {
    const TlsSecurityParams *before = e.currentProtection(true);
    wire.feed({kTlsAlert, 3, 3, 0, 2, 2, kAlertHandshakeFailure});
    // Receiving a fatal alert counts as a successful read and process, so the return value does
    // not tell a caller that the connection is over; summary.fatalAlert does.
    ASSERT_TRUE(readAndProcess());
    EXPECT_TRUE(summary.fatalAlert);
    EXPECT_EQ(e.lastAlertDescription(), kAlertHandshakeFailure);
    // Only the pointers are compared: the sending side must have been given another protection
    // object.
    EXPECT_NE(e.currentProtection(true), before);
    EXPECT_FALSE(wire.ep.isConnected(log));
}

TEST_F(EngineOnWire, ChangeCipherSpec) {
    // Between handshakes none may come (RFC 5246 §7.1).
    {
        Wire w;
        TlsProtocol between;
        EXPECT_TRUE(between.agreeVersion(3, kTls12));
        w.feed({kTlsChangeCipherSpec, 3, 3, 0, 1, 1});
        // The refusal may come from reading or from processing; the alert and the log line below
        // settle that it was the expected one.
        EXPECT_FALSE(between.readTlsRecord(w.ep, 3000, w.sp, log) &&
                     between.processTlsRecord(w.ep, w.sp, summary, log));
        EXPECT_EQ(toHex(w.take()), "1503030002020a");
        EXPECT_TRUE(log.has("E:Received a ChangeCipherSpec where none may come.")) << log.all();
    }
    // Within one, the byte is not compared with 1 (kept as an oddity of the design); a longer
    // record is refused.
    ASSERT_NE(e.beginHandshake(false), nullptr);
    wire.feed({kTlsChangeCipherSpec, 3, 3, 0, 1, 2});
    ASSERT_TRUE(readAndProcess());
    EXPECT_TRUE(summary.changeCipherSpec);
    EXPECT_EQ(e.changeCipherSpecByte(), 2);
    wire.feed({kTlsChangeCipherSpec, 3, 3, 0, 2, 1, 1});
    EXPECT_FALSE(readAndProcess());
    EXPECT_EQ(sentAlert(), kAlertUnexpectedMessage);
}

TEST_F(EngineOnWire, ApplicationDataOnlyOnceTheHandshakeProtectsIt) {
    wire.feed({kTlsApplicationData, 3, 3, 0, 2, 'h', 'i'});
    EXPECT_FALSE(readAndProcess());
    EXPECT_EQ(sentAlert(), kAlertUnexpectedMessage);
    EXPECT_TRUE(e.pendingAppData().isEmpty());

    Wire w2;
    TlsProtocol e2;
    // The same bytes as above, with the permission as the deciding difference: now they land in
    // the pending data.
    e2.setAppDataAllowed(true);
    w2.feed({kTlsApplicationData, 3, 3, 0, 2, 'h', 'i'});
    ASSERT_TRUE(e2.readTlsRecord(w2.ep, 3000, w2.sp, log));
    ASSERT_TRUE(e2.processTlsRecord(w2.ep, w2.sp, summary, log));
    EXPECT_EQ(toHex(bytesOf(e2.pendingAppData())), "6869");
}

TEST_F(EngineOnWire, Tls13ApplicationDataBeforeTheServerFinishedIsRefused) {
    // Inner type 22 is handshake data; inner type 23 before the server's Finished gets alert 10.
    EXPECT_TRUE(e.agreeVersion(3, kTls13));
    const TlsCipherSuite &s = suite(0x1301);
    const uint8_t id[2] = {0x13, 0x01};
    ASSERT_TRUE(e.selectCipherSuite(id, log));
    TlsSecurityParams w;
    ASSERT_TRUE(installFixedKeys(w, s, true, {}, {}, {}, 12));
    // Only the reading side is protected, so the engine's own alert still goes out in clear and
    // sentAlert() can read it.
    ASSERT_TRUE(installFixedProtection(e, s, false, {}, {}, {}, 12));
    ASSERT_NE(e.beginHandshake(false), nullptr);
    // A handshake message without a body: the type and a three-byte length of 0. Its header shows
    // type 23 like the next record's, so the engine can tell the two apart only after decryption.
    wire.feed(seal(w, kTlsHandshake, kTls13, {kHsServerHelloDone, 0, 0, 0}));
    ASSERT_TRUE(e.readIncomingMessages(true, wire.ep, 3000, wire.sp, summary, log)) << log.all();
    EXPECT_EQ(e.peekHandshakeType(), kHsServerHelloDone);
    wire.feed(seal(w, kTlsApplicationData, kTls13, {'x'}));
    EXPECT_FALSE(e.readIncomingMessages(true, wire.ep, 3000, wire.sp, summary, log));
    EXPECT_EQ(sentAlert(), kAlertUnexpectedMessage);
}

TEST_F(EngineOnWire, BadMacSendsBadRecordMacAndCloses) {
    const TlsCipherSuite &s = suite(0x003c);
    TlsSecurityParams w;
    // Just the MAC key differs from the engine's. The record therefore decrypts to correct padding
    // and fails at the MAC comparison.
    ASSERT_TRUE(installFixedKeys(w, s, true, {}, Bytes(48, 0x99)));
    ASSERT_TRUE(installFixedProtection(e, s, false));
    wire.feed(seal(w, kTlsApplicationData, kTls12, Bytes(100, 'm')));
    EXPECT_FALSE(read());
    EXPECT_EQ(sentAlert(), kAlertBadRecordMac);
    EXPECT_FALSE(wire.ep.isConnected(log));
}

TEST_F(EngineOnWire, HandshakeDataIsCutInto16KiBRecords) {
    // One byte more than a record holds, so the data must be split into 16384 bytes (0x4000) and 1
    // byte, each part with its own header and sequence number.
    const Bytes data(16385, 0x42);
    ASSERT_TRUE(e.sendHandshakeMessages(data.data(), 16385, 3, kTls12, wire.ep, 3000, wire.sp, log));
    const Bytes out = wire.take();
    ASSERT_EQ(out.size(), 5u + 16384u + 5u + 1u);
    EXPECT_EQ(toHex(slice(out, 0, 5)), "1603034000");
    EXPECT_EQ(toHex(slice(out, 5 + 16384, 5)), "1603030001");
    EXPECT_EQ(e.currentProtection(true)->sequenceNumber(), 2u);
}

TEST_F(EngineOnWire, AlertBeforeAnyVersionSaysTls10) {
    TlsProtocol fresh;
    Wire w;
    fresh.sendAlert(1, kAlertCloseNotify, w.ep, 1, w.sp, log);
    // Version 3.1 stands in the header as long as none is agreed; the body is a warning (01) with
    // close_notify (00).
    EXPECT_EQ(toHex(w.take()), "15030100020100");
}

} // namespace
