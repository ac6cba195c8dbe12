// CMS messages made per run by openssl cms, certtool and python3-cryptography, signed by and encrypted
// to the test PKI's leaves (tests/pki/cms/cms_messages.py): the loaded model says what
// `openssl cms -cmsout -print` says of each; the refusals; variants made with asn1crypto for the
// cases no tool writes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/cms/cmstest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cmsids.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pubkey/asnxml.h"

using namespace sarvik;

namespace cmstest {

// Loads CMS messages and checks what the model then holds. The helpers turn a loaded Pkcs7 and its
// log into one line of text, so that a whole message is compared with one expected string. Other
// tests read fields directly: a refusal must log a given line and leave an empty model, crafted
// variants must fill or leave certain fields, and a received certificate must neither displace a
// stored one nor keep its BER form. A Loaded bundles model, log and certificates, so each message
// gets a fresh one.
std::string hexOf(const DataBuffer &db) {
    return testsupport::toHex(db.getData(), db.getSize());
}

// Upper-case hexadecimal without leading zeros.
std::string serialOf(const char *hex) {
    std::string s(hex);
    for (char &c : s)
        c = char(toupper(static_cast<unsigned char>(c)));
    const size_t first = s.find_first_not_of('0');
    // The zeros go so that padding cannot cause a mismatch: the model may hold "0123" where 123 is
    // meant. "0123" becomes "123", and a serial of zeros alone, or an empty one, becomes "0".
    return first == std::string::npos ? "0" : s.substr(first);
}

std::string keyIdHex(const char *base64) {
    DataBuffer id;
    EXPECT_TRUE(decodeBase64(base64, uint32_t(strlen(base64)), id));
    return hexOf(id);
}

std::string contentField(const DataBuffer &content) {
    // Contents are compared by length and SHA-256 instead of by their bytes: five octets give "5:"
    // and 64 hexadecimal digits.
    if (content.isEmpty()) return "-";
    uint8_t digest[32];
    hashBytes(content.getData(), content.getSize(), kHashSha256, digest);
    return std::to_string(content.getSize()) + ":" + testsupport::toHex(digest, 32);
}

std::string cnField(const char *cn) {
    std::string s(cn);
    // Spaces separate the fields of a summary, so a name must hold none: "Quorvel Test
    // Intermediate" becomes "Quorvel+Test+Intermediate".
    for (char &c : s)
        if (c == ' ') c = '+';
    return s;
}

// The model in the form cms_messages.py prints what openssl reads.
std::string summarize(Pkcs7 &p7, testsupport::RecordingLog &log) {
    // The order of the fields matters, since the caller tests the whole text for equality. The log
    // must be the one the load wrote to, because the certificates and the skipped recipients are
    // taken from it and not from the model.
    std::ostringstream o;
    o << "type=" << p7.getType();
    if (Pkcs7_SignedData *sd = p7.m_signedData) {
        for (int i = 0; i < sd->m_digestAlgorithms.getSize(); ++i)
            o << " digest="
              << static_cast<AlgorithmIdentifier *>(sd->m_digestAlgorithms.elementAt(i))->m_oid.getString();
        o << " content=" << contentField(sd->m_content);
        // The certificates are read from the JSON that the load left in the log. Without it the
        // count is 0 and the line has no cert fields, which shows as a mismatch if some are
        // expected.
        auto *json = static_cast<ClsJsonObject *>(log.getLastJsonData());
        LogNull quiet;
        const int certs = json ? json->arraySizeAtPath("pkcs7.verify.certs", quiet) : 0;
        for (int i = 0; i < certs; ++i) {
            StringBuffer serial;
            // Sets the index that the letter i in the path of the next call stands for.
            json->put_I(i);
            EXPECT_TRUE(json->stringAtPath("pkcs7.verify.certs[i].serial", serial, quiet));
            o << " cert=" << serialOf(serial.getString());
        }
        for (int i = 0; i < sd->numSignerInfos(); ++i) {
            SignerInfo *s = sd->getSignerInfo(i);
            o << " signer=";
            if (!s->m_subjectKeyIdentifier.isEmpty())
                o << "ski:" << keyIdHex(s->m_subjectKeyIdentifier.getUtf8());
            else
                o << "ias:" << serialOf(s->m_serialNumber.getUtf8()) << ":" << cnField(s->m_issuerCN.getUtf8());
            o << ";" << s->m_digestAlgOid.getUtf8() << ";" << s->m_signingAlgOid.getUtf8()
              << ";md=" << (s->m_messageDigest.isEmpty() ? "-" : hexOf(s->m_messageDigest))
              << ";sig=" << hexOf(s->m_encryptedDigest);
        }
    }
    if (Pkcs7_EnvelopedData *ed = p7.m_envelopedData) {
        for (int i = 0; i < ed->numRecipients(); ++i) {
            auto *r = static_cast<RecipientInfo *>(ed->m_recipients.elementAt(i));
            o << " recipient=";
            if (!r->m_subjectKeyIdentifier.isEmpty())
                o << "ski:" << keyIdHex(r->m_subjectKeyIdentifier.getString());
            else
                o << "ias:" << serialOf(r->m_issuerAndSerial.m_serialNumber.getString()) << ":"
                  << cnField(r->m_issuerAndSerial.m_issuerCN.getString());
            o << ";" << r->m_keyEncryptionAlg.m_oid.getString() << ";key=" << hexOf(r->m_encryptedKey);
        }
        const AlgorithmIdentifier &alg = ed->m_contentEncryptionAlg;
        o << " alg=" << alg.m_oid.getString() << ";iv=" << (alg.m_iv.isEmpty() ? "-" : hexOf(alg.m_iv));
        o << " content=" << contentField(ed->m_encryptedContent);
        // A kind that is not in this map makes at() throw, so the test fails instead of dropping
        // the recipient from the line.
        const std::map<std::string, std::string> kinds = {
            {"key agreement", "kari"}, {"KEK", "kekri"}, {"password", "pwri"}, {"other", "ori"}};
        for (const std::string &line : log.messages()) {
            const std::string prefix = "I:Skipping a recipient of another kind than key transport: ";
            if (line.rfind(prefix, 0) == 0) o << " skipped=" << kinds.at(line.substr(prefix.size()));
        }
    }
    return o.str();
}

TEST(CmsLoad, MessagesOfThreeToolsReadAsOpensslPrintsThem) {
    NEED_MESSAGES();
    int compared = 0;
    for (const auto &[name, expected] : messages().expected) {
        if (name.rfind("sign-", 0) != 0 && name.rfind("env-", 0) != 0) continue;
        SCOPED_TRACE(name);
        // An expected line that begins with "unavailable" has nothing to compare with. It fails
        // the test here instead of being passed over.
        ASSERT_EQ(expected.rfind("unavailable", 0), std::string::npos) << expected;
        Loaded m;
        DataBuffer der;
        fileDer(name, der);
        ASSERT_TRUE(m.load(der)) << m.log.all();
        EXPECT_EQ(summarize(m.p7, m.log), expected);
        ++compared;
        if (Pkcs7_SignedData *sd = m.p7.m_signedData) {
            // One attribute entry per signer, empty for a signer without signed attributes.
            ASSERT_EQ(m.p7.m_authAttrsDer.getSize(), sd->numSignerInfos());
            ASSERT_EQ(m.p7.m_unauthAttrsDer.getSize(), sd->numSignerInfos());
            for (int i = 0; i < sd->numSignerInfos(); ++i) {
                SignerInfo *s = sd->getSignerInfo(i);
                auto *attrs = static_cast<DataBuffer *>(m.p7.m_authAttrsDer.elementAt(i));
                EXPECT_EQ(attrs->isEmpty(), s->m_contentType.isEmpty());
                if (!attrs->isEmpty()) { // re-tagged as a SET
                    // The signature is computed over the attributes encoded as a SET OF, tag 0x31,
                    // while inside the SignerInfo they carry the implicit tag [0], 0xA0. The
                    // stored bytes need the first form to be hashed as they are.
                    EXPECT_EQ(attrs->byteAt(0), 0x31);
                }
                // The verifier finds each signer's certificate among those the message carried.
                LogNull quiet;
                if (!s->m_subjectKeyIdentifier.isEmpty()) {
                    EXPECT_NE(m.certs->findBySubjectKeyId(s->m_subjectKeyIdentifier.getUtf8(), quiet), nullptr);
                } else if (name != "sign-certfile" || i == 0) {
                    EXPECT_NE(m.certs->findX509(s->m_serialNumber.getUtf8(), s->m_issuerCN.getUtf8(), "", quiet),
                              nullptr);
                }
            }
            // The XML form marks constructed octets only when they are held as external octets.
            EXPECT_EQ(sd->m_fromConstructedOctets, name == "sign-stream-big");
        }
    }
    // The loop also succeeds when no name matches, so a floor on the number of compared messages
    // keeps the test from checking nothing.
    EXPECT_GE(compared, 20);
}

TEST(CmsLoad, TheVectorsEnvelopedMessageHasTwoRecipientsAndTripleDes) {
    NEED_MESSAGES();
    Loaded m;
    DataBuffer der;
    fileDer("env-vectors", der);
    ASSERT_TRUE(m.load(der)) << m.log.all();
    ASSERT_NE(m.p7.m_envelopedData, nullptr);
    EXPECT_EQ(m.p7.m_envelopedData->numRecipients(), 2);
    EXPECT_STREQ(m.p7.m_envelopedData->m_contentEncryptionAlg.m_oid.getString(), "1.2.840.113549.3.7");
    EXPECT_EQ(m.p7.m_envelopedData->m_contentEncryptionAlg.m_iv.getSize(), 8u);
}

TEST(CmsLoad, Refusals) {
    NEED_MESSAGES();
    // SEQUENCEs nested 100 deep, indefinite lengths, inside a ContentInfo of kind 2.
    std::string deepDer("\x30\x80\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\x80", 15);
    for (int i = 0; i < 100; ++i)
        deepDer += std::string("\x30\x80", 2);
    // Each indefinite length needs an end marker of two zero octets: 100 inner SEQUENCEs plus the
    // outer one and the [0] make 102. The encoding is thus complete, and its depth is the reason
    // for the refusal. This also explains offset 139 in the expected line: inner SEQUENCE number
    // k, counted from 0, starts at 15 + 2k and lies at level k + 3, so k = 62 is the first at
    // level 65.
    deepDer += std::string(2 * 102, '\0');
    DataBuffer sign;
    fileDer("sign-sha256", sign);
    const std::string signed1(reinterpret_cast<const char *>(sign.getData()), sign.getSize());
    // The lengths given to the strings in this table matter, as two encodings end in a zero octet
    // that would otherwise be lost. In these 19-octet messages 0x11 = 17 covers the OID (11), the
    // header of [0] (2) and the four octets 30 02 02 00.
    struct Case {
        const char *name;
        std::string der; // empty: the message file of that name
        int expectedType;
        const char *line; // a line the log must hold
    } cases[] = {
        {"refuse-gcm", "", 3, "E:AuthEnvelopedData is not supported."},
        {"refuse-ec-only", "", 3, "I:Skipping a recipient of another kind than key transport: key agreement"},
        {"kind 4", std::string("\x30\x11\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x04\xa0\x04\x30\x02\x02\x00", 19), 0,
         "E:Failed to load PKCS7_SE_DATA XML"},
        {"kind 5", std::string("\x30\x11\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x05\xa0\x04\x30\x02\x02\x00", 19), 0,
         "E:Failed to load PKCS7_DIGESTED_DATA XML"},
        {"craft-gost", "", 2, "I:Reverting to MS Crypto API for GOST..."},
        {"truncated", signed1.substr(0, signed1.size() / 2), 2,
         "E:Malformed CMS SignedData: the value at offset 0 runs past the end of what holds it."},
        {"over-deep", deepDer, 2, "E:Malformed CMS SignedData: the value at offset 139 nests deeper than 64 levels."},
        {"craft-bare-signed", "", 2, "E:Expected oid tag for 1st child in PKCS7"},
        {"empty", "", 2, "E:Failed to decode DER."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case "empty" has an empty der like the cases read from files; only its name keeps it
        // from being looked up as one.
        DataBuffer der;
        if (!c.der.empty())
            ASSERT_TRUE(der.append(c.der.data(), c.der.size()));
        else if (std::string(c.name) != "empty")
            fileDer(c.name, der);
        Loaded m;
        // A SignedData without a ContentInfo around it is refused even though the expected type is
        // given, whereas the next test shows that a bare EnvelopedData loads.
        EXPECT_FALSE(m.load(der, c.expectedType));
        EXPECT_TRUE(m.log.has(c.line)) << m.log.all();
        // A failed load leaves nothing behind.
        EXPECT_EQ(m.p7.getType(), 0u);
        EXPECT_EQ(m.p7.m_signedData, nullptr);
        EXPECT_EQ(m.p7.m_envelopedData, nullptr);
        EXPECT_EQ(m.useMsCryptoApi, std::string(c.name) == "craft-gost");
    }
}

TEST(CmsLoad, VariantsNoToolWrites) {
    NEED_MESSAGES();
    {
        Loaded m; // an issuer CN that is a BMPString
        DataBuffer der;
        fileDer("craft-bmp-cn", der);
        ASSERT_TRUE(m.load(der)) << m.log.all();
        // The literal is split after \xa9 because the d that follows is a hexadecimal digit and
        // would be read as part of the escape. The two special characters are U+00E9 and U+20AC,
        // two and three octets in UTF-8.
        EXPECT_STREQ(m.p7.m_signedData->getSignerInfo(0)->m_issuerCN.getUtf8(), "Interm\xc3\xa9"
                                                                                "diaire \xe2\x82\xac");
    }
    {
        Loaded m; // an issuer without CN: its DN text instead
        DataBuffer der;
        fileDer("craft-no-cn", der);
        ASSERT_TRUE(m.load(der)) << m.log.all();
        SignerInfo *s = m.p7.m_signedData->getSignerInfo(0);
        EXPECT_TRUE(s->m_issuerCN.isEmpty());
        EXPECT_STREQ(s->m_issuerDN.getUtf8(), "FR, \"Quorvel, Billetterie\"");
        EXPECT_TRUE(m.log.hasError("Warning: The IssuerCN is not present in the SignerInfo."));
    }
    {
        Loaded m; // signed attributes without a messageDigest
        DataBuffer der;
        fileDer("craft-no-digest", der);
        ASSERT_TRUE(m.load(der)) << m.log.all();
        SignerInfo *s = m.p7.m_signedData->getSignerInfo(0);
        // A missing digest does not stop the load, and the attributes beside it are still read;
        // the empty field and the log tell of the gap.
        EXPECT_TRUE(s->m_messageDigest.isEmpty());
        EXPECT_STREQ(s->m_contentType.getUtf8(), "1.2.840.113549.1.7.1");
        EXPECT_FALSE(s->m_signingTime.isEmpty());
        EXPECT_TRUE(m.log.hasError("No SignerInfo message digest found."));
    }
    {
        Loaded m; // RSASSA-PSS parameters with and without the salt length
        DataBuffer der, withSalt;
        fileDer("craft-pss-nosalt", der);
        ASSERT_TRUE(m.load(der)) << m.log.all();
        SignerInfo *s = m.p7.m_signedData->getSignerInfo(0);
        EXPECT_EQ(s->m_pssSaltLen, 0u);
        EXPECT_STREQ(s->m_pssHashAlg.getUtf8(), "2.16.840.1.101.3.4.2.1");
        EXPECT_STREQ(s->m_maskGenAlg.getUtf8(), "1.2.840.113549.1.1.8");
        EXPECT_STREQ(s->m_maskGenHashAlg.getUtf8(), "2.16.840.1.101.3.4.2.1");
        Loaded n;
        fileDer("sign-pss", withSalt);
        ASSERT_TRUE(n.load(withSalt)) << n.log.all();
        // 0xDE is 222: a 2048-bit modulus gives 256 octets, less 32 for the SHA-256 digest and 2
        // for the fixed octets of the padding.
        EXPECT_EQ(n.p7.m_signedData->getSignerInfo(0)->m_pssSaltLen, 0xDEu); // openssl's maximum for 2048 bits
    }
    {
        Loaded m; // a recipient serial of odd length gets its leading 0
        DataBuffer der;
        fileDer("craft-odd-serial", der);
        ASSERT_TRUE(m.load(der)) << m.log.all();
        auto *r = static_cast<RecipientInfo *>(m.p7.m_envelopedData->m_recipients.elementAt(0));
        EXPECT_STREQ(r->m_issuerAndSerial.m_serialNumber.getString(), "0123");
        EXPECT_STREQ(r->m_issuerAndSerial.m_issuerDN.getString(), "Quorvel Test Intermediate");
    }
    for (const char *name : {"craft-originator", "craft-bare-env"}) {
        SCOPED_TRACE(name); // an originatorInfo before the recipients; no ContentInfo around
        Loaded m, plain;
        DataBuffer der, one;
        fileDer(name, der);
        fileDer("env-one", one);
        // A message without ContentInfo has no OID that names its type, so the expected type, 3
        // for enveloped data, is passed in.
        ASSERT_TRUE(m.load(der, 3)) << m.log.all();
        ASSERT_TRUE(plain.load(one));
        EXPECT_EQ(m.p7.getType(), 3u);
        EXPECT_TRUE(m.p7.m_envelopedData->m_encryptedContent.equals(plain.p7.m_envelopedData->m_encryptedContent));
        EXPECT_EQ(m.p7.m_envelopedData->numRecipients(), 1);
    }
    {
        Loaded m; // a key-agreement recipient beside a key-transport one: skipped, the load goes on
        DataBuffer der;
        fileDer("env-with-ec", der);
        ASSERT_TRUE(m.load(der)) << m.log.all();
        EXPECT_TRUE(m.log.has("I:Some RecipientInfos are not valid."));
    }
}

TEST(CmsLoad, ReceivedCertificatesNeverReplaceStoredOnes) {
    NEED_MESSAGES();
    // A certificate with the signer's issuer and serial number but another key, stored first.
    testsupport::TempDir work;
    // Issuer name and serial number are those of srv.crt, but the key is a new one on P-256.
    // Without -out, openssl writes the PEM to standard output, where runCommand picks it up; its
    // error output is dropped. The serial comes as "serial=<hex>", and cut keeps the part after
    // the sign.
    const std::string pem = testsupport::runCommand(
        "cd '" + work.path() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout other.key -subj '/CN=Quorvel Test Intermediate' -set_serial 0x$(openssl x509 -in '" +
        messages().pkiDir + "/srv.crt' -noout -serial | cut -d= -f2) -days 30 2>/dev/null");
    ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos) << pem;
    Loaded m;
    Certificate *impostor = createFromText(pem.data(), uint32_t(pem.size()), nullptr, m.log);
    ASSERT_NE(impostor, nullptr);
    ASSERT_TRUE(m.certs->addCertificate_2(impostor, m.log));
    DataBuffer stored;
    // The public key is what tells the two certificates apart, since the lookup below goes by
    // issuer and serial number.
    ASSERT_TRUE(impostor->getPublicKeyDer(stored, m.log));

    DataBuffer der;
    fileDer("sign-sha256", der);
    ASSERT_TRUE(m.load(der)) << m.log.all();
    SignerInfo *s = m.p7.m_signedData->getSignerInfo(0);
    LogNull quiet;
    Certificate *found = m.certs->findCertificate(s->m_serialNumber.getUtf8(), s->m_issuerCN.getUtf8(), "", quiet);
    ASSERT_NE(found, nullptr);
    DataBuffer key;
    ASSERT_TRUE(found->getPublicKeyDer(key, quiet));
    EXPECT_TRUE(key.equals(stored)) << "the message's certificate replaced the stored one";
    EXPECT_TRUE(m.log.hasError("The certificate already stored is kept.")) << m.log.all();
    impostor->decRefCount();
}

// A carried certificate is taken from its own bytes; one whose encoding is BER (here its outer
// SEQUENCE of indefinite length, the same size as its DER header) lands in the collection as DER.
TEST(CmsLoad, ACertificateCarriedInBerLandsAsDer) {
    NEED_MESSAGES();
    DataBuffer der;
    fileDer("sign-sha256", der);
    const std::vector<uint8_t> cert = testsupport::fromHex(
        testsupport::runCommand("openssl x509 -in '" + messages().pkiDir + "/srv.crt' -outform DER | od -An -v -tx1"));
    // Guards the positions used below: cert[1] and the first four octets, which are cut off.
    ASSERT_GT(cert.size(), 4u);
    ASSERT_EQ(cert[1], 0x82); // a four-octet header
    std::string bytes(reinterpret_cast<const char *>(der.getData()), der.getSize());
    const size_t at = bytes.find(std::string(cert.begin(), cert.end()));
    ASSERT_NE(at, std::string::npos);
    // The new header 30 80 has two octets and the end marker two more, together as many as the DER
    // header of four. The certificate keeps its total size, so the lengths of the structures
    // around it in the message remain right.
    std::string ber = std::string("\x30\x80", 2) + std::string(cert.begin() + 4, cert.end()) + std::string(2, '\0');
    bytes.replace(at, cert.size(), ber);
    DataBuffer berMessage;
    ASSERT_TRUE(berMessage.append(bytes.data(), bytes.size()));
    for (const DataBuffer *message : {&der, &berMessage}) {
        Loaded m;
        ASSERT_TRUE(m.load(*message)) << m.log.all();
        SignerInfo *s = m.p7.m_signedData->getSignerInfo(0);
        LogNull quiet;
        SarvikX509 *found = m.certs->findX509(s->m_serialNumber.getUtf8(), s->m_issuerCN.getUtf8(), "", quiet);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(hexOf(found->derRef()), testsupport::toHex(cert.data(), cert.size()));
    }
}

TEST(CmsLoad, ConstructedOctetsInPlaceAndExternal) {
    // [0] { OCTET STRING constructed, indefinite { 3 octets, n octets } }: small contents stay in the
    // XML text, large ones go to the external list; both read back whole.
    for (uint32_t n : {5u, 600u}) {
        SCOPED_TRACE(n);
        DataBuffer der, expected;
        // Eleven octets: a0 80 and 24 80 open two constructed values of indefinite length, 04 03
        // 01 02 03 is the first piece, and 04 82 starts the second, whose length follows in two
        // octets. For n = 5 these are 00 05, longer than needed, which BER allows and DER does
        // not.
        ASSERT_TRUE(der.append("\xa0\x80\x24\x80\x04\x03\x01\x02\x03\x04\x82", 11));
        ASSERT_TRUE(der.appendUInt16BE(uint16_t(n)));
        ASSERT_TRUE(expected.append("\x01\x02\x03", 3));
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_TRUE(der.appendByte(uint8_t(i)));
            ASSERT_TRUE(expected.appendByte(uint8_t(i)));
        }
        ASSERT_TRUE(der.append("\0\0\0\0", 4));
        ExtPtrArray ext;
        ext.setOwnsObjects(true);
        StringBuffer text;
        LogNull log;
        ASSERT_TRUE(der_to_xml(der, false, true, text, &ext, log));
        EXPECT_EQ(ext.getSize(), n > 256 ? 1 : 0) << text.getString();
        ClsXml *xml = ClsXml::createNewObject();
        ASSERT_TRUE(xml->loadXml(text, true, log));
        DataBuffer out;
        // The list must be the one der_to_xml filled, because the large piece is not in the text.
        // The result has 3 + n octets, 8 or 603.
        EXPECT_TRUE(xml->accumulateBase64Content(out, &ext));
        EXPECT_TRUE(out.equals(expected));
        xml->decRefCount();
    }
}

} // namespace cmstest
