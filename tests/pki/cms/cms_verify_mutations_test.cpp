// CMS verification held to what RFC 5652 asks: messages of `openssl cms -sign` (RSA and EC signers,
// encapsulated, detached and streamed) mutated here, and the SDK's verdict set beside that of
// `openssl cms -verify -noverify` on the same bytes. The signer is the certificate with the
// SignerInfo's whole issuer Name and serial number; the signatureAlgorithm must fit the signer's key;
// a wrong tag, an element too many and a missing end-of-contents are refused with the reason.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "pki/cms/cmstest.h"
#include "pki/cms/cmsverifytest.h"
#include "sdk/core/databuffer.h"

namespace cmsverify {

namespace {

// A BER value as the mutations edit it: its identifier octet, then the content of a primitive value
// or the values of a constructed one. A definite length is written anew from the content; an
// indefinite one stays so, with its end-of-contents octets unless they are dropped.
struct Ber {
    uint8_t id = 0;
    bool indefinite = false;
    bool dropEndOfContents = false;
    uint8_t longLength = 0; // a definite length written in this many octets (0: its fewest)
    std::string octets;
    std::vector<Ber> kids;
    bool constructed() const { return (id & 0x20) != 0; }
};

Ber primitive(uint8_t id, const std::string &octets) {
    Ber b;
    b.id = id;
    b.octets = octets;
    return b;
}

// The value at pos (one-octet tags, as openssl writes them); false when it is not BER.
bool readBer(const std::string &in, size_t &pos, Ber &out) {
    if (pos + 2 > in.size()) return false;
    out = Ber();
    out.id = uint8_t(in[pos++]);
    size_t length = uint8_t(in[pos++]);
    out.indefinite = length == 0x80;
    if (length > 0x80) {
        const size_t n = length & 0x7f;
        if (n > 4 || pos + n > in.size()) return false;
        length = 0;
        for (size_t i = 0; i < n; ++i)
            length = (length << 8) | uint8_t(in[pos++]);
    }
    if (out.indefinite) {
        while (pos + 2 <= in.size() && (in[pos] != 0 || in[pos + 1] != 0)) {
            out.kids.emplace_back();
            if (!readBer(in, pos, out.kids.back())) return false;
        }
        pos += 2;
        return pos <= in.size();
    }
    if (pos + length > in.size()) return false;
    if (!out.constructed()) {
        out.octets = in.substr(pos, length);
        pos += length;
        return true;
    }
    const size_t end = pos + length;
    while (pos < end) {
        out.kids.emplace_back();
        if (!readBer(in, pos, out.kids.back())) return false;
    }
    return pos == end;
}

std::string writeBer(const Ber &b) {
    std::string content = b.octets;
    for (const Ber &kid : b.kids)
        content += writeBer(kid);
    std::string out(1, char(b.id));
    if (b.indefinite) return out + '\x80' + content + (b.dropEndOfContents ? "" : std::string(2, '\0'));
    if (content.size() < 0x80 && !b.longLength) return out + char(content.size()) + content;
    std::string n;
    for (size_t v = content.size(); v || n.size() < b.longLength; v >>= 8)
        n.insert(n.begin(), char(v & 0xff));
    return out + char(0x80 | n.size()) + n + content;
}

// ContentInfo { contentType, [0] { SignedData } }; SignedData { ..., signerInfos SET }.
Ber &signedData(Ber &ci) {
    return ci.kids.at(1).kids.at(0);
}
Ber &firstSigner(Ber &ci) {
    return signedData(ci).kids.back().kids.at(0);
}
// SignerInfo { version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm, ... }.
Ber &signatureAlgorithm(Ber &ci) {
    Ber &signer = firstSigner(ci);
    for (size_t i = 3; i < signer.kids.size(); ++i)
        if (signer.kids[i].id == 0x30) return signer.kids[i];
    return signer.kids.at(0);
}
Ber &issuerName(Ber &ci) {
    return firstSigner(ci).kids.at(1).kids.at(0);
}
// The value of the issuer's first attribute, its CN in the test PKI.
Ber &issuerCn(Ber &ci) {
    return issuerName(ci).kids.at(0).kids.at(0).kids.at(1);
}
// Every definite length of the value and those inside it in two octets.
void longLengths(Ber &b) {
    b.longLength = 2;
    for (Ber &kid : b.kids)
        longLengths(kid);
}
void setAlgorithm(Ber &alg, const std::string &oid, bool nullParameters) {
    alg.kids = {primitive(0x06, oid)};
    if (nullParameters) alg.kids.push_back(primitive(0x05, ""));
}

const std::string kOidOrganization("\x55\x04\x0a", 3);
const std::string kOidEcdsaSha384("\x2a\x86\x48\xce\x3d\x04\x03\x03", 8);
const std::string kOidSha512WithRsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0d", 9);
const std::string kOidRsaesOaep("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x07", 9);
const std::string kOidP256("\x2a\x86\x48\xce\x3d\x03\x01\x07", 8);
const std::string kOidP384("\x2b\x81\x04\x00\x22", 5);

bool isDetached(const std::string &message) {
    return message.find("detached") != std::string::npos;
}

// openssl's verdict over the bytes (detached messages over msg.txt of the messages' folder).
bool opensslVerifies(const std::string &der, const std::string &message, std::string &output) {
    testsupport::TempDir work;
    testsupport::writeFile(work.file("m.der"), der);
    std::string cmd = "openssl cms -verify -noverify -inform DER -in '" + work.file("m.der") + "' -out /dev/null";
    if (isDetached(message)) cmd += " -binary -content '" + cmstest::messages().dir.file("msg.txt") + "'";
    int rc = -1;
    output = testsupport::runCommand(cmd + " 2>&1", &rc);
    return rc == 0;
}

// The SDK's verdict over the same bytes; its log in log.
bool sdkVerifies(const std::string &der, const std::string &message, std::string &log) {
    sarvik::DataBuffer bytes, content, out;
    EXPECT_TRUE(bytes.append(der.data(), der.size()));
    if (isDetached(message)) {
        const std::string text = testsupport::readFile(cmstest::messages().dir.file("msg.txt"));
        EXPECT_TRUE(content.append(text.data(), text.size()));
    }
    cmstest::Loaded m;
    bool verified = false;
    (void)loadAndVerify(m, bytes, isDetached(message) ? &content : nullptr, false, false, verified, out);
    log = m.log.all();
    return verified;
}

std::string messageDer(const std::string &name) {
    sarvik::DataBuffer der;
    cmstest::fileDer(name, der);
    return std::string(reinterpret_cast<const char *>(der.getData()), der.getSize());
}

// The message's BER changed by mutate, written back; "" when it cannot be read or mutate failed.
std::string mutatedDer(const char *message, const std::function<void(Ber &)> &mutate) {
    Ber ci;
    size_t pos = 0;
    if (!readBer(messageDer(message), pos, ci)) {
        ADD_FAILURE() << message << " does not read as BER";
        return "";
    }
    mutate(ci);
    return ::testing::Test::HasFatalFailure() ? "" : writeBer(ci);
}

TEST(CmsVerifyMutations, OpensslMessagesMutatedAreRefusedAsOpensslRefusesThem) {
    NEED_MESSAGES();
    struct Case {
        const char *what;
        const char *message; // of cms_messages.py
        std::function<void(Ber &)> mutate;
        const char *line;    // the SDK's reason, an error line of its log
        bool opensslRefuses; // false: openssl does not look at it
    };
    const char *const kOtherIssuer =
        "E:The certificate with the signer's serial number and issuer CN has another issuer name or serial number.";
    const char *const kUnfit = "E:The signature algorithm does not fit the signer's key.";
    const std::vector<Case> cases = {
        // The signer: the issuer Name must be the certificate's whole, not its CN alone.
        {"an organization before the issuer's CN", "sign-sha256",
         [](Ber &ci) {
             Ber rdn;
             rdn.id = 0x31;
             rdn.kids.push_back(Ber());
             rdn.kids[0].id = 0x30;
             rdn.kids[0].kids = {primitive(0x06, kOidOrganization), primitive(0x0c, "Quorvel")};
             Ber &name = issuerName(ci);
             name.kids.insert(name.kids.begin(), rdn);
         },
         kOtherIssuer, true},
        {"the issuer's CN made an organization", "sign-stream-p256",
         [](Ber &ci) { issuerName(ci).kids.at(0).kids.at(0).kids.at(0).octets = kOidOrganization; }, kOtherIssuer,
         true},
        // Another name in capitals: not found by its CN, and no certificate's issuer matches it.
        {"the issuer's CN another name in capitals", "sign-sha256",
         [](Ber &ci) {
             Ber &cn = issuerCn(ci);
             cn.id = 0x13;
             cn.octets = "QUORVEL TEST ROOT";
         },
         "I:Cannot find the signing certificate.", true},
        // A value that is not valid text matches only its own bytes: a UTF-8 overlong form is not the
        // character it spells, nor an overlong NUL nothing.
        {"the issuer's CN with an overlong first letter", "sign-stream-p256",
         [](Ber &ci) {
             Ber &cn = issuerCn(ci);
             const uint8_t first = uint8_t(cn.octets.at(0));
             cn.id = 0x0c;
             cn.octets = std::string{char(0xc0 | (first >> 6)), char(0x80 | (first & 0x3f))} + cn.octets.substr(1);
         },
         "I:Cannot find the signing certificate.", true},
        {"the issuer's CN with an overlong NUL after it", "sign-sha384-detached",
         [](Ber &ci) {
             Ber &cn = issuerCn(ci);
             cn.id = 0x0c;
             cn.octets += "\xc0\x80";
         },
         "I:Cannot find the signing certificate.", true},
        {"a serial number without its leading 00, negative", "sign-p256-high-serial",
         [](Ber &ci) {
             std::string &serial = firstSigner(ci).kids.at(1).kids.at(1).octets;
             ASSERT_EQ(serial.substr(0, 2), std::string("\x00\x80", 2));
             serial.erase(0, 1);
         },
         kOtherIssuer, true},
        // The signatureAlgorithm must fit the certificate's key.
        {"an RSA signer named ECDSA", "sign-sha384-detached",
         [](Ber &ci) { setAlgorithm(signatureAlgorithm(ci), kOidEcdsaSha384, false); }, kUnfit, true},
        {"an RSA signer named RSAES-OAEP", "sign-stream",
         [](Ber &ci) { setAlgorithm(signatureAlgorithm(ci), kOidRsaesOaep, true); }, kUnfit, true},
        // openssl checks the algorithm of RSA signers only.
        {"an EC signer named RSA", "sign-sha512-p256",
         [](Ber &ci) { setAlgorithm(signatureAlgorithm(ci), kOidSha512WithRsa, true); }, kUnfit, false},
        {"a P-256 signer named by another curve", "sign-stream-p256",
         [](Ber &ci) { setAlgorithm(signatureAlgorithm(ci), kOidP384, false); }, kUnfit, false},
        // Wrong universal tags.
        {"signerInfos a SEQUENCE", "sign-sha256", [](Ber &ci) { signedData(ci).kids.back().id = 0x30; },
         "E:Malformed CMS SignedData: SignedData.signerInfos is missing or has a wrong tag.", true},
        {"the SignerInfo's version an ENUMERATED", "sign-stream-p256",
         [](Ber &ci) { firstSigner(ci).kids[0].id = 0x0a; },
         "E:Malformed CMS SignedData: SignedData.signerInfos[0].version is missing or has a wrong tag.", true},
        {"an RDN of the issuer a SEQUENCE", "sign-p384-detached", [](Ber &ci) { issuerName(ci).kids.at(0).id = 0x30; },
         "E:Malformed CMS SignedData: SignedData.signerInfos[0].sid.issuer.rdn[0] is not a SET.", true},
        // The certificates tagged as CRLs are no certificates.
        {"the certificates field tagged [1]", "sign-sha512-p256", [](Ber &ci) { signedData(ci).kids.at(3).id = 0xa1; },
         "I:Cannot find the signing certificate.", true},
        // Elements too many.
        {"a NULL after the ContentInfo's content", "sign-stream",
         [](Ber &ci) { ci.kids.push_back(primitive(0x05, "")); },
         "E:Malformed CMS SignedData: ContentInfo has an element after its last field.", true},
        {"a NULL after the signature", "sign-p384-detached",
         [](Ber &ci) { firstSigner(ci).kids.push_back(primitive(0x05, "")); },
         "E:Malformed CMS SignedData: SignedData.signerInfos[0] has an element after its last field.", true},
        {"a digestAlgorithm of three elements", "sign-sha256",
         [](Ber &ci) {
             Ber &alg = firstSigner(ci).kids.at(2);
             alg.kids.resize(1);
             alg.kids.push_back(primitive(0x05, ""));
             alg.kids.push_back(primitive(0x05, ""));
         },
         "E:Malformed CMS SignedData: SignedData.signerInfos[0].digestAlgorithm has an element after its parameters.",
         true},
        {"an INTEGER after the serial number", "sign-stream-p256",
         [](Ber &ci) { firstSigner(ci).kids.at(1).kids.push_back(primitive(0x02, "\x01")); },
         "E:Malformed CMS SignedData: SignedData.signerInfos[0].sid has an element after its last field.", true},
        // Cut streams: the content's OCTET STRING ends without its end-of-contents octets inside a
        // definite [0]; the message ends before its own.
        {"the streamed content cut", "sign-stream",
         [](Ber &ci) {
             Ber &explicit0 = signedData(ci).kids.at(2).kids.at(1);
             ASSERT_TRUE(explicit0.indefinite);
             explicit0.indefinite = false;
             explicit0.kids.at(0).dropEndOfContents = true;
         },
         "E:Malformed CMS SignedData: the value at offset 50 has no end-of-contents octets.", true},
        {"the stream cut before its last end-of-contents", "sign-stream-p256",
         [](Ber &ci) { ci.dropEndOfContents = true; },
         "E:Malformed CMS SignedData: the value at offset 0 has no end-of-contents octets.", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + c.message + ")");
        const std::string der = mutatedDer(c.message, c.mutate);
        if (der.empty()) return;
        std::string sdkLog, opensslOutput;
        EXPECT_FALSE(sdkVerifies(der, c.message, sdkLog)) << sdkLog;
        EXPECT_NE(sdkLog.find(std::string(c.line) + "\n"), std::string::npos) << sdkLog;
        if (c.opensslRefuses) {
            EXPECT_FALSE(opensslVerifies(der, c.message, opensslOutput)) << opensslOutput;
        }
    }
    // Unmutated, each message verifies for both, and its BER reads back as it came.
    for (const char *message : {"sign-sha256", "sign-stream", "sign-stream-p256", "sign-p256-high-serial",
                                "sign-sha384-detached", "sign-sha512-p256", "sign-p384-detached"}) {
        SCOPED_TRACE(message);
        const std::string der = messageDer(message);
        Ber ci;
        size_t pos = 0;
        ASSERT_TRUE(readBer(der, pos, ci));
        EXPECT_EQ(writeBer(ci), der);
        std::string sdkLog, opensslOutput;
        EXPECT_TRUE(sdkVerifies(der, message, sdkLog)) << sdkLog;
        EXPECT_TRUE(opensslVerifies(der, message, opensslOutput)) << opensslOutput;
    }
}

// What openssl cms -verify accepts of the signer's identifier and algorithm, the SDK accepts too:
// the issuer Name in other string types, case and spacing, or in BER's long-form lengths (Names
// match as RFC 5280 section 7.1 compares them), and an EC signer whose signatureAlgorithm is its
// key's curve, which some PKCS#7 signing code writes.
TEST(CmsVerifyMutations, OpensslMessagesReEncodedAreAcceptedAsOpensslAcceptsThem) {
    NEED_MESSAGES();
    const auto stringType = [](uint8_t id) { return [id](Ber &ci) { issuerCn(ci).id = id; }; };
    const struct {
        const char *what;
        const char *message;
        std::function<void(Ber &)> mutate;
    } cases[] = {
        {"the issuer's CN a PrintableString", "sign-sha256", stringType(0x13)},
        {"the issuer's CN a T61String", "sign-stream-p256", stringType(0x14)},
        {"the issuer's CN an IA5String", "sign-sha384-detached", stringType(0x16)},
        {"the issuer's CN a BMPString", "sign-p384-detached",
         [](Ber &ci) {
             Ber &cn = issuerCn(ci);
             std::string wide;
             for (char c : cn.octets)
                 wide += std::string(1, '\0') + c;
             cn.id = 0x1e;
             cn.octets = wide;
         }},
        {"the issuer's CN in capitals, spaced out", "sign-sha512-p256",
         [](Ber &ci) {
             std::string spaced = "  ";
             for (char c : issuerCn(ci).octets)
                 spaced += c == ' ' ? std::string(3, ' ') : std::string(1, char(std::toupper(c)));
             issuerCn(ci).octets = spaced + " ";
         }},
        {"the issuer Name in long-form lengths", "sign-stream", [](Ber &ci) { longLengths(issuerName(ci)); }},
        {"a P-256 signer named by its curve", "sign-sha512-p256",
         [](Ber &ci) { setAlgorithm(signatureAlgorithm(ci), kOidP256, false); }},
        {"a P-384 signer named by its curve, with NULL parameters", "sign-p384-detached",
         [](Ber &ci) { setAlgorithm(signatureAlgorithm(ci), kOidP384, true); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + c.message + ")");
        const std::string der = mutatedDer(c.message, c.mutate);
        if (der.empty()) return;
        ASSERT_NE(der, messageDer(c.message));
        std::string sdkLog, opensslOutput;
        EXPECT_TRUE(opensslVerifies(der, c.message, opensslOutput)) << opensslOutput;
        EXPECT_TRUE(sdkVerifies(der, c.message, sdkLog)) << sdkLog;
    }
}

// Faults of the encoding itself, wherever they sit (the certificates too): each is named with its
// offset, which moves with the sizes of the test PKI's certificates and signatures.
TEST(CmsVerifyMutations, BerFaultsAreRefusedWhereverTheySit) {
    NEED_MESSAGES();
    struct Case {
        const char *what;
        const char *message;
        std::function<void(Ber &)> mutate;
        const char *fault;
        bool opensslRefuses; // false: openssl does not look at it
    };
    const std::vector<Case> cases = {
        {"a version INTEGER with a leading 00", "sign-sha256",
         [](Ber &ci) { firstSigner(ci).kids.at(0).octets = std::string("\x00\x01", 2); },
         "is an INTEGER not in its fewest octets", true},
        {"an eContentType starting with 0x80", "sign-stream",
         [](Ber &ci) { signedData(ci).kids.at(2).kids.at(0).octets.insert(0, 1, '\x80'); },
         "is not a valid OBJECT IDENTIFIER", true},
        {"NULL parameters with content", "sign-sha256",
         [](Ber &ci) { signatureAlgorithm(ci).kids.at(1).octets = std::string(1, '\0'); }, "is a NULL with content",
         true},
        // openssl takes the pieces of a constructed string whatever their tags.
        {"a piece of the streamed content a UTF8String", "sign-stream",
         [](Ber &ci) { signedData(ci).kids.at(2).kids.at(1).kids.at(0).kids.at(0).id = 0x0c; },
         "is not a string of the kind of the constructed string holding it", false},
        {"end-of-contents octets in the signerInfos SET", "sign-sha256",
         [](Ber &ci) { signedData(ci).kids.back().kids.push_back(primitive(0x00, "")); },
         "is an end-of-contents marker that ends nothing", true},
        {"a version INTEGER of indefinite length", "sign-stream-p256",
         [](Ber &ci) { firstSigner(ci).kids.at(0).indefinite = true; }, "is primitive with an indefinite length", true},
        {"a certificate's public key with 8 unused bits", "sign-p384-detached",
         [](Ber &ci) {
             // Certificate { tbsCertificate { [0], serial, signature, issuer, validity, subject, spki } }
             Ber &spki = signedData(ci).kids.at(3).kids.at(0).kids.at(0).kids.at(6);
             spki.kids.at(1).octets[0] = 8;
         },
         "is a BIT STRING with bad unused bits", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + c.message + ")");
        const std::string der = mutatedDer(c.message, c.mutate);
        if (der.empty()) return;
        std::string sdkLog, opensslOutput;
        EXPECT_FALSE(sdkVerifies(der, c.message, sdkLog)) << sdkLog;
        const size_t at = sdkLog.find("E:Malformed CMS SignedData: the value at offset ");
        EXPECT_NE(at, std::string::npos) << sdkLog;
        if (at != std::string::npos) {
            EXPECT_EQ(sdkLog.substr(sdkLog.find(' ', at + 48), std::string(c.fault).size() + 3),
                      " " + std::string(c.fault) + ".\n")
                << sdkLog;
        }
        if (c.opensslRefuses) {
            EXPECT_FALSE(opensslVerifies(der, c.message, opensslOutput)) << opensslOutput;
        }
    }
}

} // namespace

} // namespace cmsverify
