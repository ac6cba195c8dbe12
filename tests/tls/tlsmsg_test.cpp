// The hello codecs on their own, with no engine: the recorded hellos of RFC 8448 (a ClientHello as
// a server reads it, the ServerHellos and the HelloRetryRequest as a client does), the hellos each
// side writes read back by the other side's reader, the fixed extension bytes of a server's hello
// (RFC 5746 §3.6, RFC 8422 §5.2), and the refusals of a malformed ClientHello.

#include "tls/tlstest.h"

#include "sdk/core/stringbuffer.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlskeyexchange.h"
#include "sdk/tls/tlsmsg.h"
#include "sdk/tls/tlsrecord.h"

using namespace sarvik;
using namespace tlstest;

namespace {

const std::string kTranscripts = std::string(SARVIK_SOURCE_DIR) + "/tests/vectors/botan/tls_13_rfc8448/transcripts.vec";

// Reads the transcript file anew on each call and returns the fields of the first section with
// this name. An unknown name records a test failure and returns an empty map, so a caller's at()
// then throws std::out_of_range instead of comparing empty data.
std::map<std::string, std::string> section(const std::string &name) {
    for (const testsupport::VecCase &c : testsupport::readVecFile(kTranscripts))
        if (c.section == name) return c.fields;
    ADD_FAILURE() << name;
    return {};
}

// The handshake body inside a record of the transcript (5 bytes of record header, 4 of message).
Bytes bodyOfRecord(const std::string &recordHex) {
    return slice(hex(recordHex), 9);
}

// The suites stay in wire form, two bytes each, so comparing them as one hex string checks their
// order as well.
Bytes suitesOf(const TlsClientHelloFields &h) {
    return bytesOf(h.cipherSuites);
}

} // namespace

TEST(TlsMsgHellos, Rfc8448ClientHelloAsAServerReadsIt) {
    const auto v = section("Simple_1RTT_Handshake");
    const Bytes body = bodyOfRecord(v.at("Record_ClientHello_1"));
    TlsClientHelloFields h;
    TlsMsgError err;
    LogNull log;
    // The reader takes the body alone, with record and message headers already cut off. The test
    // stops if it fails, since the checks below all read h.
    ASSERT_TRUE(readClientHello(body.data(), static_cast<uint32_t>(body.size()), h, err, log));
    EXPECT_EQ(h.majorVersion, 3);
    EXPECT_EQ(h.minorVersion, 3);
    // The client random of this handshake is the first 32 bytes of the recorded RNG pool.
    EXPECT_EQ(toHex(bytesOf(h.random)), toHex(slice(hex(v.at("Client_RNG_Pool")), 0, 32)));
    // Six bytes are three suites, 1301, 1303 and 1302, in the client's order. 00ff is not among
    // them, which is why renegotiationScsv is false below.
    EXPECT_EQ(toHex(suitesOf(h)), "130113031302");
    EXPECT_EQ(toHex(bytesOf(h.compressionMethods)), "00");
    // supported_groups names x25519, the three NIST curves and five finite-field groups.
    EXPECT_TRUE(h.curveSecp256r1);
    EXPECT_TRUE(h.curveSecp384r1);
    EXPECT_TRUE(h.curveSecp521r1);
    EXPECT_FALSE(h.curveSecp256k1);
    // The flag says that the extension came, the buffer what verify data it carried. On a first
    // handshake it is present but empty, so both have to be checked.
    EXPECT_TRUE(h.renegotiationInfo);
    EXPECT_TRUE(h.renegotiatedConnection.isEmpty());
    EXPECT_TRUE(h.signatureAlgorithms);
    EXPECT_FALSE(h.statusRequest);
    EXPECT_FALSE(h.renegotiationScsv);
}

TEST(TlsMsgHellos, Rfc8448ServerHellosAndTheRetryRequest) {
    LogNull log;
    for (const char *name :
         {"Simple_1RTT_Handshake", "Client_Authentication_Handshake", "HelloRetryRequest_Handshake"}) {
        SCOPED_TRACE(name);
        const auto v = section(name);
        // This field starts at the handshake message with no record header, so only the 4 bytes of
        // type and length are skipped below.
        const Bytes msg = hex(v.at("Message_ServerHello"));
        TlsServerHelloFields h;
        TlsMsgError err;
        TlsServerHelloRules rules;
        rules.tls13Offered = true;
        ASSERT_TRUE(readServerHello(msg.data() + 4, static_cast<uint32_t>(msg.size() - 4), rules, h, err, log));
        EXPECT_FALSE(h.isHelloRetryRequest);
        EXPECT_TRUE(h.supportedVersions);
        // A TLS 1.3 ServerHello still says 3.3 in its version field, so the 4 has to come from
        // supported_versions.
        EXPECT_EQ(h.minorVersion, 4);
        EXPECT_EQ(h.cipherSuite[0], 0x13);
        EXPECT_EQ(h.cipherSuite[1], 0x01);
        // In the retry section this is the hello that follows the retry, so its share is for
        // secp256r1, the group the retry asked for.
        EXPECT_EQ(h.keyShareGroup, std::string(name) == "HelloRetryRequest_Handshake" ? kGroupSecp256r1 : kGroupX25519);
        // The share holds a whole public key: 32 bytes for X25519, 65 for an uncompressed P-256
        // point.
        EXPECT_EQ(h.keyShareKey.getSize(), tlsGroupKeyLength(h.keyShareGroup));
    }

    const Bytes retry = bodyOfRecord(section("HelloRetryRequest_Handshake").at("Record_HelloRetryRequest"));
    TlsServerHelloRules rules;
    rules.tls13Offered = true;
    TlsServerHelloFields h;
    TlsMsgError err;
    ASSERT_TRUE(readServerHello(retry.data(), static_cast<uint32_t>(retry.size()), rules, h, err, log));
    EXPECT_TRUE(h.isHelloRetryRequest);
    // A retry only names the group it wants. Its key_share ends after those two bytes, so an empty
    // key is right here.
    EXPECT_EQ(h.keyShareGroup, kGroupSecp256r1);
    EXPECT_TRUE(h.keyShareKey.isEmpty());
    // Without TLS 1.3 offered the same bytes are a plain hello, whose key_share lacks its key; after a
    // retry, a second one is refused.
    TlsServerHelloFields plain;
    EXPECT_FALSE(
        readServerHello(retry.data(), static_cast<uint32_t>(retry.size()), TlsServerHelloRules(), plain, err, log));
    EXPECT_FALSE(plain.isHelloRetryRequest);
    EXPECT_STREQ(err.text, "Invalid key_share extension");
    // tls13Offered is still set, so the bytes are again recognised as a retry, and this flag alone
    // turns acceptance into refusal.
    rules.afterHelloRetry = true;
    TlsServerHelloFields second;
    EXPECT_FALSE(readServerHello(retry.data(), static_cast<uint32_t>(retry.size()), rules, second, err, log));
    EXPECT_STREQ(err.text, "A second HelloRetryRequest is not allowed.");
    EXPECT_EQ(err.alert, kAlertUnexpectedMessage);
}

// Writes a hello as the client does and parses it with the server's reader, so a field that the
// two sides lay out differently shows up as a mismatch. Renegotiation together with TLS 1.3 is not
// a case, as TLS 1.3 has no renegotiation.
TEST(TlsMsgHellos, AClientHelloReadsBackAsWritten) {
    struct Case {
        bool tls13;
        bool renegotiating;
    } cases[] = {{false, false}, {false, true}, {true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tls13 " << c.tls13 << " renegotiating " << c.renegotiating);
        TlsClientHelloFields sent;
        ASSERT_TRUE(sent.random.appendByteN(0x5a, 32));
        ASSERT_TRUE(sent.sessionId.appendByteN(0x11, 32));
        // Ten bytes are five entries. The last, 00ff, is the renegotiation signalling value rather
        // than a real suite, and it is what sets renegotiationScsv when the hello is read back.
        ASSERT_TRUE(sent.cipherSuites.append(hex("c02fc0300035000a00ff").data(), 10));
        ASSERT_TRUE(sent.compressionMethods.appendByte(0));
        DataBuffer verify;
        // 12 bytes is the length of a TLS 1.2 Finished's verify data.
        ASSERT_TRUE(verify.appendByteN(0x77, 12));
        const StringBuffer sni("mail.example.net");
        // A key_share extension as the engine makes it: one X25519 share.
        DataBuffer keyShare;
        // Extension type 0033, then length 0026 (38), list length 0024 (36), group 001d and key
        // length 0020 (32), followed by the key. The lengths nest: 2 + 2 + 32 = 36, and 2 + 36 =
        // 38. A different key size means changing all three.
        ASSERT_TRUE(keyShare.append(hex("003300260024001d0020").data(), 10) && keyShare.appendByteN(0x99, 32));
        TlsClientHelloOffer offer;
        offer.renegotiating = c.renegotiating;
        // Set in all three cases, though only the renegotiating one may put it on the wire; the
        // renegotiatedConnection check below relies on that.
        offer.clientVerifyData = &verify;
        offer.sniHost = &sni;
        offer.eccOffered = true;
        offer.tls13Offered = c.tls13;
        offer.keyShare = &keyShare;
        DataBuffer msg;
        LogNull log;
        ASSERT_TRUE(writeClientHello(sent, offer, msg, log));
        // The 512 bytes include the 4-byte message header, so the body read below is 508 bytes.
        // The size is the same with and without the key share or verify data.
        EXPECT_EQ(msg.getSize(), 512u) << "padded to 512 bytes";

        TlsClientHelloFields got;
        TlsMsgError err;
        ASSERT_TRUE(readClientHello(msg.getData() + 4, msg.getSize() - 4, got, err, log)) << err.text;
        EXPECT_EQ(toHex(bytesOf(got.random)), toHex(bytesOf(sent.random)));
        EXPECT_EQ(toHex(bytesOf(got.sessionId)), toHex(bytesOf(sent.sessionId)));
        EXPECT_EQ(toHex(suitesOf(got)), toHex(suitesOf(sent)));
        EXPECT_TRUE(got.renegotiationScsv);
        EXPECT_TRUE(got.curveSecp256r1 && got.curveSecp384r1 && got.curveSecp521r1);
        EXPECT_FALSE(got.curveSecp256k1);
        EXPECT_TRUE(got.signatureAlgorithms);
        EXPECT_TRUE(got.renegotiationInfo);
        // On renegotiation the extension carries the client's previous verify data. Otherwise it
        // must be empty even though the offer points to some.
        EXPECT_EQ(toHex(bytesOf(got.renegotiatedConnection)), c.renegotiating ? toHex(bytesOf(verify)) : "");
        // A first hello that offers TLS 1.3 asks for no OCSP response.
        EXPECT_EQ(got.statusRequest, !c.tls13);
    }
}

// Covers three forms of the hello: without extensions, for a first handshake and for a
// renegotiation. The same fields go into each, so the differences come from the arguments alone.
TEST(TlsMsgHellos, AServerHelloReadsBackAsWritten) {
    TlsServerHelloFields sent;
    sent.minorVersion = 3;
    ASSERT_TRUE(sent.random.appendByteN(0x42, 32));
    sent.cipherSuite[0] = 0xc0;
    sent.cipherSuite[1] = 0x2f;
    LogNull log;

    DataBuffer bare;
    // A null verify buffer means that no extensions are written, not even an empty extensions
    // length. Offset 38 skips 4 header bytes, 2 of version and 32 of random; what remains is an
    // empty session id, the suite and null compression.
    ASSERT_TRUE(writeServerHello(sent, nullptr, true, bare));
    EXPECT_EQ(toHex(slice(bytesOf(bare), 38)), "00c02f00") << "no extensions without the client's RFC 5746 signal";

    DataBuffer first, verify, renegotiated;
    // An empty buffer, unlike a null one, does write renegotiation_info. The extensions length
    // 000b is 11: 5 bytes for ff01 with its single zero byte, and 6 for the point formats.
    ASSERT_TRUE(writeServerHello(sent, &verify, true, first));
    EXPECT_EQ(toHex(slice(bytesOf(first), 38)), "00c02f00"
                                                "000b"
                                                "ff01000100"
                                                "000b00020100");
    // Filled only now, because the first hello needed it empty. A server's renegotiation_info
    // holds the client's and the server's verify data together, 12 + 12 = 24 bytes.
    ASSERT_TRUE(verify.append(hex("0102030405060708090a0b0c0d0e0f101112131415161718").data(), 24));
    ASSERT_TRUE(writeServerHello(sent, &verify, false, renegotiated));

    for (const DataBuffer *msg : {&bare, &first, &renegotiated}) {
        EXPECT_EQ(msg->getData()[0], kHsServerHello);
        TlsServerHelloFields got;
        TlsMsgError err;
        ASSERT_TRUE(readServerHello(msg->getData() + 4, msg->getSize() - 4, TlsServerHelloRules(), got, err, log));
        EXPECT_EQ(toHex(bytesOf(got.random)), toHex(bytesOf(sent.random)));
        EXPECT_EQ(got.cipherSuite[1], 0x2f);
        // The messages are told apart by address: bare has no extension, first has an empty one
        // and renegotiated has the 24 bytes.
        EXPECT_EQ(got.renegotiationInfo, msg != &bare);
        EXPECT_FALSE(got.renegotiationInfoMalformed);
        EXPECT_EQ(toHex(bytesOf(got.renegotiatedConnection)), msg == &renegotiated ? toHex(bytesOf(verify)) : "");
    }
    DataBuffer done;
    // ServerHelloDone has no body, so the message is just its type, 0e, and a length of zero.
    ASSERT_TRUE(writeServerHelloDone(done));
    EXPECT_EQ(toHex(bytesOf(done)), "0e000000");
}

TEST(TlsMsgHellos, MalformedClientHellosAreRefused) {
    const Bytes random(32, 0xab);
    // Puts the 32 random bytes between the two hex parts, so a case spells out only what surrounds
    // them. With "0303" and an empty tail the body is 34 bytes long.
    auto body = [&](const std::string &before, const std::string &after) {
        Bytes b = hex(before);
        b.insert(b.end(), random.begin(), random.end());
        const Bytes tail = hex(after);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // The cases break the hello at successive fields. "05aa" promises a 5-byte session id with one
    // byte left, "0004c02f" four bytes of suites with two left, and "0200" two compression methods
    // with one left. In the extensions, 0009 exceeds the 2 bytes left, 0003 cannot hold a 4-byte
    // extension header, and 0005 is right but its inner 0009 has only one byte behind it.
    const struct {
        Bytes body;
        const char *error;
    } cases[] = {
        {{}, "Zero-length ClientHello"},
        {hex("0303ab"), "ClientHello too short (1)."},
        {body("0303", ""), "ClientHello too short (2)."},
        {body("0303", "05aa"), "ClientHello too short (3)."},
        {body("0303", "00"), "ClientHello too short (4)."},
        {body("0303", "00"
                      "0004c02f"),
         "ClientHello too short (5)."},
        {body("0303", "00"
                      "0002c02f"),
         "ClientHello too short (6)."},
        {body("0303", "00"
                      "0002c02f"
                      "0200"),
         "ClientHello too short (6)."},
        {body("0303", "00"
                      "0002c02f"
                      "0100"
                      "0009ff01"),
         "ClientHello extensions length too long."},
        {body("0303", "00"
                      "0002c02f"
                      "0100"
                      "0003ff0100"),
         "ClientHello extensions length too short."},
        {body("0303", "00"
                      "0002c02f"
                      "0100"
                      "0005ff010009aa"),
         "Specific ClientHello extension length too long."},
    };
    LogNull log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        TlsClientHelloFields h;
        TlsMsgError err;
        // For the empty case data() may be null, so the reader has to test the length before it
        // touches the bytes.
        EXPECT_FALSE(readClientHello(c.body.data(), static_cast<uint32_t>(c.body.size()), h, err, log));
        // The numbered texts show which check refused the hello, so a case caught too early or too
        // late fails here.
        EXPECT_STREQ(err.text, c.error);
        EXPECT_EQ(err.alert, kAlertIllegalParameter);
    }
}

TEST(TlsMsgKeyExchange, AServerKeyExchangeReadsBackAsWritten) {
    DataBuffer p, g, ys, signature, point;
    // Ys is one byte shorter than p, which shows that it comes back at its own length and is not
    // padded to the size of the prime.
    ASSERT_TRUE(p.appendByteN(0xc5, 256) && g.appendByte(2) && ys.appendByteN(0x3b, 255));
    // 04 and 64 bytes have the shape of an uncompressed P-256 point. The signature is only a
    // pattern, so these readers split the message and do not verify it.
    ASSERT_TRUE(signature.appendByteN(0x5e, 256) && point.appendByte(4) && point.appendByteN(0x21, 64));
    LogNull log;
    for (bool tls12 : {false, true}) {
        SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.1");
        DataBuffer dheParams, dheMsg;
        ASSERT_TRUE(writeDheParams(p, g, ys, dheParams));
        ASSERT_TRUE(writeServerKeyExchange(dheParams, tls12, 4, 1, signature, dheMsg));
        // The DHE parameters take 258 + 3 + 257 = 518 bytes with their length prefixes and the
        // signature 258, together 776 or 0x308. TLS 1.2 adds a hash and a signature byte, giving
        // 0x30a.
        EXPECT_EQ(toHex(slice(bytesOf(dheMsg), 0, 4)), tls12 ? "0c00030a" : "0c000308");
        TlsServerKeyExchangeFields dhe;
        ASSERT_TRUE(readServerKeyExchangeDhe(dheMsg.getData() + 4, dheMsg.getSize() - 4, tls12, dhe, log));
        EXPECT_TRUE(dhe.dhP.equals(p) && dhe.dhG.equals(g) && dhe.dhYs.equals(ys) && dhe.signature.equals(signature));
        // signedParams must be exactly the bytes that were written, since they are what the
        // signature covers.
        EXPECT_TRUE(dhe.signedParams.equals(dheParams));
        // Before TLS 1.2 the message names no algorithms, so the 4 passed to the writer is dropped
        // and the field reads 0.
        EXPECT_EQ(dhe.hashByte, tls12 ? 4 : 0);

        DataBuffer ecParams, ecMsg;
        ASSERT_TRUE(writeEcdheParams(kGroupSecp256r1, point.getData(), point.getSize(), ecParams));
        ASSERT_TRUE(writeServerKeyExchange(ecParams, tls12, 4, 3, signature, ecMsg));
        TlsServerKeyExchangeFields ec;
        ASSERT_TRUE(readServerKeyExchangeEcdhe(ecMsg.getData() + 4, ecMsg.getSize() - 4, tls12, ec, log));
        EXPECT_TRUE(ec.isEcdhe);
        EXPECT_EQ(ec.namedCurve, kGroupSecp256r1);
        EXPECT_EQ(toHex(Bytes(ec.point, ec.point + ec.pointLen)), toHex(bytesOf(point)));
        EXPECT_TRUE(ec.signedParams.equals(ecParams) && ec.signature.equals(signature));
        // 3 stands for ECDSA, where the DHE message had 1 for RSA; as with the hash byte, only TLS
        // 1.2 carries it.
        EXPECT_EQ(ec.signatureByte, tls12 ? 3 : 0);
    }
}
