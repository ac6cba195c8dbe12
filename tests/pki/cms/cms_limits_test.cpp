// The count and element bounds of a CMS message, each shown by a message just over it (refused at
// load, the bound named) and one at it (loaded, and verified or decrypted as before). The messages
// are those of the openssl tool (tests/pki/cms/cms_messages.py) with one of their parts repeated; a
// verification of many failing signers logs no more than one of a few.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/cms/cmsdectest.h"
#include "pki/cms/cmstest.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/cmslimits.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/x509/derreader.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pubkey/asn1.h"

using namespace sarvik;

namespace {

// ---- DER made by hand: values split and joined again ----

// The identifier and length octets of a value.
std::string limitHeader(uint8_t tag, size_t length) {
    DataBuffer octets;
    EXPECT_TRUE(Asn1::writeLength(uint32_t(length), false, octets));
    return std::string(1, char(tag)) + std::string(reinterpret_cast<const char *>(octets.getData()), octets.getSize());
}

std::string limitTlv(uint8_t tag, const std::string &content) {
    return limitHeader(tag, content.size()) + content;
}

// The values of a DER content, each whole.
std::vector<std::string> limitValues(const std::string &content) {
    std::vector<std::string> out;
    ByteReader in(content.data(), content.size());
    der::Value v;
    while (der::readAny(in, v))
        out.emplace_back(reinterpret_cast<const char *>(v.start), v.encodedLength);
    EXPECT_TRUE(in.empty());
    return out;
}

std::string limitContent(const std::string &value) {
    ByteReader in(value.data(), value.size());
    der::Value v;
    EXPECT_TRUE(der::readAny(in, v));
    return std::string(reinterpret_cast<const char *>(v.content.data()), v.content.remaining());
}

std::string limitRepeat(const std::string &part, int n) {
    std::string out;
    out.reserve(part.size() * size_t(n));
    for (int i = 0; i < n; ++i)
        out += part;
    return out;
}

std::string limitFile(const std::string &name) {
    return testsupport::readFile(cmstest::messages().dir.file(name + ".der"));
}

// The fields of the content structure of a ContentInfo.
std::vector<std::string> structureFields(const std::string &message) {
    const std::vector<std::string> info = limitValues(limitContent(message));
    return limitValues(limitContent(limitContent(info.at(1))));
}

// The ContentInfo of the message with its content structure's fields replaced.
std::string withFields(const std::string &message, const std::vector<std::string> &fields) {
    std::string joined;
    for (const std::string &f : fields)
        joined += f;
    const std::string oid = limitValues(limitContent(message)).at(0);
    return limitTlv(0x30, oid + limitTlv(0xa0, limitTlv(0x30, joined)));
}

// A SignedData's signer with n attributes in all: its own signed ones, then unsigned copies of one
// attribute (which leave its signature valid).
std::string signerWithAttributes(const std::string &signer, int n) {
    std::vector<std::string> fields = limitValues(limitContent(signer));
    const int own = int(limitValues(limitContent(fields.at(3))).size());
    const std::string attr = limitTlv(0x30, limitTlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x02") +
                                                limitTlv(0x31, limitTlv(0x16, "Quorvel")));
    std::string joined;
    for (const std::string &f : fields)
        joined += f;
    return limitTlv(0x30, joined + limitTlv(0xa1, limitRepeat(attr, n - own)));
}

std::string nullSequence(int n) {
    return limitTlv(0x30, limitRepeat(std::string("\x05\x00", 2), n));
}

// sign-sha256 with one unsigned attribute whose value is a SEQUENCE of n NULLs.
std::string withNulls(int n) {
    std::vector<std::string> fields = structureFields(limitFile("sign-sha256"));
    std::vector<std::string> signer = limitValues(limitContent(limitValues(limitContent(fields.back())).at(0)));
    signer.push_back(limitTlv(
        0xa1, limitTlv(0x30, limitTlv(0x06, "\x2b\x06\x01\x04\x01\x82\x37") + limitTlv(0x31, nullSequence(n)))));
    std::string joined;
    for (const std::string &f : signer)
        joined += f;
    fields.back() = limitTlv(0x31, limitTlv(0x30, joined));
    return withFields(limitFile("sign-sha256"), fields);
}

// A SignedData whose encapsulated content is a TSTInfo of n NULLs.
std::string tstInfoOfNulls(int n) {
    std::vector<std::string> fields = structureFields(limitFile("sign-sha256"));
    const std::string tstInfo = nullSequence(n);
    fields.at(2) = limitTlv(0x30, limitTlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x01\x04") +
                                      limitTlv(0xa0, limitTlv(0x04, tstInfo)));
    return withFields(limitFile("sign-sha256"), fields);
}

// The SignedData of edge-second-only (a broken signer, then a good one) with n signers: n - 1 copies
// of the broken one, then the good one. Written in one pass: the message may be 40 MB.
std::string brokenSigners(int n) {
    const std::string message = limitFile("edge-second-only");
    std::vector<std::string> fields = structureFields(message);
    const std::vector<std::string> signers = limitValues(limitContent(fields.back()));
    fields.pop_back();
    std::string before; // the SignedData's fields before its signers
    for (const std::string &f : fields)
        before += f;
    const std::string oid = limitValues(limitContent(message)).at(0);
    const size_t setLength = signers.at(0).size() * size_t(n - 1) + signers.at(1).size();
    const std::string setHead = limitHeader(0x31, setLength);
    const size_t sdLength = before.size() + setHead.size() + setLength;
    const std::string sdHead = limitHeader(0x30, sdLength);
    const std::string explicitHead = limitHeader(0xa0, sdHead.size() + sdLength);
    const std::string head = explicitHead + sdHead + before + setHead;
    std::string out = limitHeader(0x30, oid.size() + explicitHead.size() + sdHead.size() + sdLength) + oid + head;
    out.reserve(out.size() + setLength);
    for (int i = 1; i < n; ++i)
        out += signers.at(0);
    return out + signers.at(1);
}

// brokenSigners in BER, as streaming signers write it: the ContentInfo, its [0], the SignedData and
// the signers' SET of indefinite length.
std::string brokenSignersBer(int n) {
    const auto ber = [](uint8_t tag, const std::string &content) {
        return std::string(1, char(tag)) + '\x80' + content + std::string(2, '\0');
    };
    std::vector<std::string> fields = structureFields(limitFile("edge-second-only"));
    const std::vector<std::string> signers = limitValues(limitContent(fields.back()));
    fields.back() = ber(0x31, limitRepeat(signers.at(0), n - 1) + signers.at(1));
    std::string joined;
    for (const std::string &f : fields)
        joined += f;
    const std::string oid = limitValues(limitContent(limitFile("edge-second-only"))).at(0);
    return ber(0x30, oid + ber(0xa0, ber(0x30, joined)));
}

// The named message with one field of its content structure made of n copies of one part of it.
std::string repeatedPart(const std::string &name, int field, int part, int n) {
    std::vector<std::string> fields = structureFields(limitFile(name));
    const std::string &f = fields.at(size_t(field));
    fields.at(size_t(field)) = limitTlv(uint8_t(f[0]), limitRepeat(limitValues(limitContent(f)).at(size_t(part)), n));
    return withFields(limitFile(name), fields);
}

// A message loaded from its bytes.
struct LimitLoad : cmstest::Loaded {
    explicit LimitLoad(const std::string &der) {
        DataBuffer db;
        EXPECT_TRUE(db.append(der.data(), der.size()));
        load(db);
    }
    bool verify() {
        _clsCades cades;
        DataBuffer content;
        return p7.verifyOpaque(content, cades, *certs, log);
    }
};

} // namespace

TEST(CmsLimits, EachCountIsBoundedAndAMessageAtTheBoundStillWorks) {
    NEED_MESSAGES();
    struct Case {
        const char *bound;
        std::function<std::string(int)> make; // the message with that many of the counted thing
        int at;
        const char *overLine; // the error of the message with one more
        const char *outcome;  // what the message at the bound does: "loads", "verifies" or "decrypts"
    };
    const Case cases[] = {
        // 999 broken signers and a good one: the message loads (its verification is the last test's).
        {"SignerInfos", brokenSigners, kCmsMaxSignerInfos, "The CMS message has more than 1000 SignerInfos.", "loads"},
        {"SignerInfos in BER", brokenSignersBer, kCmsMaxSignerInfos, "The CMS message has more than 1000 SignerInfos.",
         "loads"},
        {"recipients", [](int n) { return repeatedPart("env-one", 1, 0, n); }, kCmsMaxRecipients,
         "The CMS message has more than 1000 recipients.", "decrypts"},
        {"certificates", [](int n) { return repeatedPart("sign-sha256", 3, 0, n); }, kCmsMaxCertificates,
         "The CMS message has more than 1000 certificates.", "verifies"},
        {"CRLs", [](int n) { return repeatedPart("craft-crl", 4, 0, n); }, kCmsMaxCrls,
         "The CMS message has more than 1000 CRLs.", "verifies"},
        {"digest algorithms", [](int n) { return repeatedPart("sign-sha256", 1, 0, n); }, kCmsMaxDigestAlgorithms,
         "The CMS message has more than 1000 digest algorithms.", "verifies"},
        {"attributes of a signer",
         [](int n) {
             std::vector<std::string> fields = structureFields(limitFile("sign-sha256"));
             fields.back() = limitTlv(0x31, signerWithAttributes(limitValues(limitContent(fields.back())).at(0), n));
             return withFields(limitFile("sign-sha256"), fields);
         },
         kCmsMaxAttributesPerSigner, "The CMS message has more than 1000 attributes in one SignerInfo.", "verifies"},
    };
    cmsdectest::KeyRing keys(cmstest::messages().pkiDir, {"srv"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bound);
        {
            LimitLoad over(c.make(c.at + 1));
            EXPECT_FALSE(over.ok);
            EXPECT_TRUE(over.log.hasError(c.overLine)) << over.log.allErrors();
            // Refused before anything was built from it.
            EXPECT_FALSE(over.log.has("{der_to_xml"));
        }
        LimitLoad at(c.make(c.at));
        ASSERT_TRUE(at.ok) << at.log.allErrors();
        const std::string outcome = c.outcome;
        if (outcome == "loads") {
            ASSERT_NE(at.p7.m_signedData, nullptr);
            EXPECT_EQ(at.p7.m_signedData->numSignerInfos(), c.at);
            continue;
        }
        if (outcome != "decrypts") {
            EXPECT_EQ(at.verify(), outcome == "verifies") << at.log.allErrors();
            continue;
        }
        ASSERT_NE(at.p7.m_envelopedData, nullptr);
        EXPECT_EQ(at.p7.m_envelopedData->numRecipients(), c.at);
        DataBuffer out, certDer;
        bool notExportable = false;
        ASSERT_TRUE(at.p7.unEnvelopeEncrypted(keys.certs(), out, certDer, notExportable, at.log)) << at.log.allErrors();
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.getData()), out.getSize()),
                  testsupport::readFile(cmstest::messages().dir.file("msg.txt")));
    }
}

// Within every count, a message of tiny values would still cost a few hundred bytes per value in the
// trees built from it: their number is bounded by the size of the structure that holds them.
TEST(CmsLimits, TheValuesOfAStructureAreBoundedByItsSize) {
    NEED_MESSAGES();
    const int over = int(kCmsMaxElements) + 50000, within = int(kCmsMaxElements) - 50000;
    const auto tooMany = [](const char *what, size_t size) {
        return std::string("The ") + what + " has more than " +
               std::to_string(kCmsMaxElements + size / kCmsBytesPerExtraElement) +
               " ASN.1 values, more than its size allows.";
    };
    {
        // NULLs in an unsigned attribute, which leaves the signature valid.
        const std::string big = withNulls(over);
        LimitLoad refused(big);
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(refused.log.hasError(tooMany("CMS message", big.size()))) << refused.log.allErrors();
        EXPECT_FALSE(refused.log.has("{der_to_xml"));
        LimitLoad loaded(withNulls(within));
        ASSERT_TRUE(loaded.ok) << loaded.log.allErrors();
        EXPECT_TRUE(loaded.verify()) << loaded.log.allErrors();
    }
    {
        // A TSTInfo is DER inside an OCTET STRING, decoded into a tree of its own.
        LimitLoad refused(tstInfoOfNulls(over));
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(refused.log.hasError(tooMany("DER structure", nullSequence(over).size())))
            << refused.log.allErrors();
        LimitLoad loaded(tstInfoOfNulls(within));
        EXPECT_TRUE(loaded.ok) << loaded.log.allErrors();
    }
}

// 99,999 broken signers and a good one: refused at load by the count of signers, before anything is
// built from the 40 MB.
TEST(CmsLimits, AHundredThousandSignersAreRefusedAtOnce) {
    NEED_MESSAGES();
    LimitLoad m(brokenSigners(100000));
    EXPECT_FALSE(m.ok);
    EXPECT_TRUE(m.log.hasError("The CMS message has more than 1000 SignerInfos.")) << m.log.allErrors();
    EXPECT_FALSE(m.verify());
    EXPECT_EQ(m.p7.numSignerCerts(), 0);
    EXPECT_LT(m.log.lines.size(), 20u) << m.log.all();
}

// The log of a verification names the first failing signers and counts the others: as long for
// 999 failing signers as for 11.
TEST(CmsLimits, AVerificationOfManyFailingSignersLogsAsMuchAsOneOfAFew) {
    NEED_MESSAGES();
    LimitLoad pair(brokenSigners(2));
    ASSERT_TRUE(pair.ok);
    EXPECT_FALSE(pair.verify());
    ASSERT_EQ(pair.p7.numSignerCerts(), 1);
    XString good;
    ASSERT_TRUE(pair.p7.getSignerCert(0)->getSerialNumberHex(good));
    std::vector<size_t> lengths;
    for (int n : {kCmsMaxLoggedSigners + 2, kCmsMaxSignerInfos}) {
        SCOPED_TRACE(n);
        LimitLoad m(brokenSigners(n));
        ASSERT_TRUE(m.ok) << m.log.allErrors();
        m.log.clear();
        EXPECT_FALSE(m.verify());
        // Only the good signer, the last, is listed.
        ASSERT_EQ(m.p7.numSignerCerts(), 1);
        XString serial;
        ASSERT_TRUE(m.p7.getSignerCert(0)->getSerialNumberHex(serial));
        EXPECT_STREQ(serial.getUtf8(), good.getUtf8());
        int named = 0;
        for (const std::string &e : m.log.errors())
            named += e.rfind("Signer ", 0) == 0 && e.find(" did not verify (serial ") != std::string::npos;
        EXPECT_EQ(named, kCmsMaxLoggedSigners);
        EXPECT_TRUE(m.log.hasPrefix("E:Signer 1 of " + std::to_string(n) + " did not verify (serial "));
        EXPECT_TRUE(m.log.hasError(std::to_string(n - 1 - kCmsMaxLoggedSigners) + " more signers did not verify."))
            << m.log.allErrors();
        lengths.push_back(m.log.lines.size());
    }
    EXPECT_EQ(lengths.at(0), lengths.at(1));
}
