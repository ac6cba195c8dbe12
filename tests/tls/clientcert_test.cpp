// Client authentication pieces: the server's CertificateRequest in both forms (what is kept, what
// is reported, where a short one fails), the hash a CertificateVerify signs with, the Certificate
// message of both versions, and the application's requirement patterns on the server certificate.

#include "tls/tlstest.h"

#include "common/netpeers.h"
#include "sdk/core/bytereader.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlschannel.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// Parses a request body under the version; the request queued, or null.
TlsCertificateRequest *parseRequest(TlsProtocol &e, int minor, const Bytes &body, RecordingLog &log) {
    // The version has to be agreed before the body is parsed, because it selects the layout:
    // signature pairs appear from TLS 1.2, and TLS 1.3 puts a context and extensions in place of
    // the type list.
    EXPECT_TRUE(e.agreeVersion(3, minor));
    if (!e.processCertificateRequest(body.data(), static_cast<uint32_t>(body.size()), log)) return nullptr;
    // Parsing only queues the request; dequeuing hands it to the caller, who releases it with
    // decRefCount.
    return static_cast<TlsCertificateRequest *>(e.dequeueCertificateRequest(log));
}

std::string lastJson(LogBase &log) {
    // Without JSON data in the log the result is an empty string, so a missing report fails the
    // caller's comparison instead of crashing.
    ClsJsonObject *json = static_cast<ClsJsonObject *>(log.getLastJsonData());
    StringBuffer out;
    LogNull quiet;
    if (json) {
        // Compact output has no line breaks or indentation, so a test can compare the whole text
        // exactly.
        json->put_EmitCompact(true);
        (void)json->emitSb(out, quiet);
    }
    return out.getString();
}

TEST(CertificateRequest, Tls12FormIsKeptAndReported) {
    TlsProtocol e;
    RecordingLog log;
    // Types RSA sign and ECDSA sign, pairs rsa/sha256, rsa/sha1, ecdsa/sha256, no CA names.
    TlsCertificateRequest *req = parseRequest(e, kTls12,
                                              hex("020140"
                                                  "0006"
                                                  "040102010403"
                                                  "0000"),
                                              log);
    ASSERT_NE(req, nullptr) << log.all();
    // The body reads 02, then types 01 and 40 (hex); 0006 is the byte length of the pairs, two
    // bytes each with the hash first: 0401, 0201 and 0403 make three.
    EXPECT_EQ(req->numCertTypes, 2);
    EXPECT_EQ(req->numSigPairs, 3);
    EXPECT_EQ(req->numCaNames(), 0);
    EXPECT_EQ(lastJson(log), "{\"tls\":{\"certificateRequest\":{\"allowedCertTypes\":[\"RSA Sign\",\"ECDSA Sign\"],"
                             "\"serverSupportedSigAlgs\":[\"rsa,sha256\",\"rsa,sha1\",\"ecdsa,sha256\"]}}}");
    // An RSA key signs with SHA-1 first; an ECDSA key with the one hash listed for it.
    int hashId = 0;
    // The server lists rsa,sha256 ahead of rsa,sha1, yet SHA-1 is expected: the choice does not
    // follow the order of the list.
    EXPECT_TRUE(req->chooseCertVerifyHash(1, hashId, log));
    EXPECT_EQ(hashId, kHashSha1);
    EXPECT_TRUE(req->chooseCertVerifyHash(3, hashId, log));
    EXPECT_EQ(hashId, kHashSha256);
    // No listed pair belongs to key type 2, so there is no hash to choose and the call must report
    // failure.
    EXPECT_FALSE(req->chooseCertVerifyHash(2, hashId, log));
    req->decRefCount();
}

TEST(CertificateRequest, ShapesAcrossVersions) {
    // The CA names: one Name, CN=Quorvel Test Root.
    const std::string caNames = "0020"
                                "001e"
                                "301c311a301806035504030c1151756f7276656c205465737420526f6f74";
    // Lengths in the bodies are hex and count bytes. The CA list's 0020 is 32: a two-byte length
    // plus the 30 bytes (001e) of one Name. The 0044 of the long pair list is 68 bytes, 34 pairs,
    // two more than are kept. In the TLS 1.3 row 002e is 46: 4 + 34 for the CA names extension and
    // 8 for the one after it.
    const struct {
        const char *name;
        int minor;
        std::string body;
        int types, pairs, caNames;
        // Null marks a row that must parse; when it is set, the three counts before it are not
        // checked.
        const char *failure; // a line the refusal logs
    } cases[] = {
        {"a fifth certificate type is reported, four are kept", kTls12,
         "050102034040"
         "0002"
         "0401"
         "0000",
         4, 1, 0, nullptr},
        {"TLS 1.1 has no signature pairs", kTls11, "0101" + caNames, 1, 0, 1, nullptr},
        {"a pair list that fills the message", kTls12,
         "0101"
         "0004"
         "04010201",
         0, 0, 0, "D:tooShortLoc=23"},
        {"a type byte that ends the message", kTls12,
         "0201"
         "40",
         0, 0, 0, "D:tooShortLoc=1"},
        {"CA names whose total is off", kTls11,
         "0101"
         "0005"
         "0000",
         0, 0, 0, "D:tooShortLoc=3"},
        {"a CA name that is no Name", kTls11,
         "0101"
         "0004"
         "00020405",
         0, 0, 0, "E:Invalid DistinguishedName DER"},
        {"more than 32 pairs keep the first 32", kTls12,
         "0101"
         "0044" +
             std::string(136, '4') + "0000",
         1, 32, 0, nullptr},
        {"TLS 1.3: CA names in an extension followed by another", kTls13,
         "00"
         "002e"
         "002f0022" +
             caNames +
             "000d00040002"
             "0804",
         0, 0, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new protocol object and log for each row keep an agreed version, a queued request or a
        // logged line from leaking into the next one.
        TlsProtocol e;
        RecordingLog log;
        TlsCertificateRequest *req = parseRequest(e, c.minor, hex(c.body), log);
        if (c.failure) {
            EXPECT_EQ(req, nullptr);
            // A refusal alone could come from the wrong check; the logged line shows which field
            // stopped the parse.
            EXPECT_TRUE(log.has(c.failure)) << log.all();
            continue;
        }
        ASSERT_NE(req, nullptr) << log.all();
        EXPECT_EQ(req->numCertTypes, c.types);
        EXPECT_EQ(req->numSigPairs, c.pairs);
        EXPECT_EQ(req->numCaNames(), c.caNames);
        if (c.caNames) {
            EXPECT_STREQ(req->getCaName(0), "CN=Quorvel Test Root");
        }
        req->decRefCount();
    }
}

// A chain of the test PKI's client certificate, the intermediate and the root.
SharedCertChain *threeCertChain(const testsupport::TestPki &pki) {
    LogNull quiet;
    ExtPtrArray holders;
    // The list owns its holders, so the early return below frees those already appended.
    holders.setOwnsObjects(true);
    // The order matters: the client's own certificate comes first, and it is the one that remains
    // when a message carries a single certificate.
    for (const char *name : {"client.crt", "inter.crt", "ca.crt"}) {
        const std::string pem = testsupport::readFile(pki.file(name));
        RcRef<Certificate> c(createFromText(pem.c_str(), static_cast<uint32_t>(pem.size()), nullptr, quiet));
        if (!c || !CertificateHolder::appendCertToList(c.get(), holders, quiet)) return nullptr;
    }
    CertChain *chain = new CertChain();
    EXPECT_TRUE(chain->takeCerts(holders));
    // The caller gets a reference to release with decRefCount.
    return SharedCertChain::createWithChain(chain);
}

// The number of certificates in a Certificate message of the version.
int certsInMessage(const DataBuffer &msg, bool tls13, Bytes *context = nullptr) {
    // Skips the handshake header, one type byte and a three-byte length; the message must hold at
    // least these 4 bytes.
    ByteReader r(msg.getData() + 4, msg.getSize() - 4);
    ByteReader ctx, list;
    if (tls13 && !r.getU8LengthPrefixed(ctx)) return -1;
    // For TLS 1.2 nothing was read into ctx, so the caller's context becomes empty.
    if (context) context->assign(ctx.data(), ctx.data() + ctx.remaining());
    // Bytes left after the list make the message malformed: -1, distinct from the 0 of a valid
    // empty list.
    if (!r.getU24LengthPrefixed(list) || !r.empty()) return -1;
    int n = 0;
    while (!list.empty()) {
        ByteReader der, exts;
        // A TLS 1.3 entry has its own extensions block after the certificate; unless it is
        // consumed, its length bytes would be read as the next certificate.
        if (!list.getU24LengthPrefixed(der) || (tls13 && !list.getU16LengthPrefixed(exts))) return -1;
        ++n;
    }
    return n;
}

TEST(ClientCertificateMessage, ChainsAndTheEmptyOneInBothVersions) {
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    SharedCertChain *chain = threeCertChain(*pki);
    ASSERT_NE(chain, nullptr);
    TlsProtocol e;
    TlsHandshakeState &hs = *e.beginHandshake(false);
    RecordingLog log;
    (void)log.uncommonOptions().append("NoTlsClientCertChain");
    // TLS 1.2: the option sends the first certificate only; no chain, an empty list.
    DataBuffer m12, empty12, m13, empty13;
    ASSERT_TRUE(e.buildCertificatesMessage(chain, m12, log));
    EXPECT_EQ(certsInMessage(m12, false), 1);
    ASSERT_TRUE(e.buildCertificatesMessage(nullptr, empty12, log));
    // 0b is the Certificate type, 000003 the body length, and the last 000000 the length of an
    // empty list.
    EXPECT_EQ(toHex(bytesOf(empty12)), "0b000003000000");
    // TLS 1.3 needs the request, echoes its context and ignores the option.
    EXPECT_FALSE(e.buildCertificatesMessage13(hs, chain, m13, log));
    EXPECT_TRUE(e.agreeVersion(3, kTls13));
    // A context of 3 bytes, aabbcc, followed by an extensions block of length zero.
    const Bytes request = hex("03aabbcc"
                              "0000");
    ASSERT_TRUE(e.processCertificateRequest(request.data(), static_cast<uint32_t>(request.size()), log));
    Wire wire;
    // Processing only queued the request; this step hands it to the handshake state, from which
    // the next builds get the context.
    ASSERT_TRUE(e.takeCertificateRequest(hs, wire.ep, wire.sp, log));
    Bytes context;
    ASSERT_TRUE(e.buildCertificatesMessage13(hs, chain, m13, log));
    EXPECT_EQ(certsInMessage(m13, true, &context), 3);
    EXPECT_EQ(toHex(context), "aabbcc");
    ASSERT_TRUE(e.buildCertificatesMessage13(hs, nullptr, empty13, log));
    // The body is 7 bytes: the context's length byte, its 3 bytes, and the 3-byte length of the
    // empty list.
    EXPECT_EQ(toHex(bytesOf(empty13)), "0b00000703aabbcc000000");
    chain->decRefCount();
}

TEST(ServerRequirement, PatternsMatchAsTheApplicationWroteThem) {
    // The rows fix these rules: a star may match nothing and may span dots, a leading "*." also
    // accepts the bare domain, letter case counts, and text outside the star must match exactly.
    const struct {
        const char *pattern, *text;
        bool match;
    } cases[] = {
        {"*.quorvel.test", "mail.quorvel.test", true},
        {"*.quorvel.test", "quorvel.test", true},
        {"*.quorvel.test", "QUORVEL.TEST", false},
        {"*.quorvel.test", "a.b.quorvel.test", true},
        {"CN=*, O=Quorvel", "CN=mail, O=Quorvel", true},
        {"mail*test", "mail.quorvel.test", true},
        {"mail.quorvel.test", "Mail.quorvel.test", false},
        {"*", "", true},
        {"x", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TlsChannel::matchRequirementValue(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    // A null pattern matches nothing, unlike "*", which accepts even an empty text.
    EXPECT_FALSE(TlsChannel::matchRequirementValue(nullptr, "x"));
}

} // namespace
