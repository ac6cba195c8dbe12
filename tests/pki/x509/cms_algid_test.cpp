// AlgorithmIdentifier over the encodings openssl writes (content encryption, key transport, PSS,
// digests, GCM, RC2, PKCS#12 PBE and PBES2): the fields read, and the writers giving back the same
// DER; the CAdES options' defaults and predicates.
#include <gtest/gtest.h>

#include <vector>

#include "pki/cms/cmstest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/x509/algorithmid.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/asnxml.h"

using namespace sarvik;

namespace cmsalgid {

// The DER of the node reached from the root of the file's tree by child indexes.
bool nodeDer(const std::string &file, const std::vector<int> &path, DataBuffer &out) {
    // A missing child turns node into null and the rest of the walk keeps it null, so a wrong path
    // returns false rather than crashing.
    DataBuffer der;
    cmstest::fileDer(file, der);
    LogNull log;
    Asn1 *root = DecodeToAsn(der.getData(), der.getSize(), nullptr, log);
    if (!root) return false;
    Asn1 *node = root;
    for (int i : path)
        node = node ? node->getSubItem(i) : nullptr;
    // The node belongs to root's tree and holds no reference of its own here, so it is encoded
    // before the root is released.
    const bool ok = node && node->encodeDer(out, false, log);
    root->decRefCount();
    return ok;
}

// Goes from DER to XML text to a parsed ClsXml to the fields of alg, since loadXml is the reader
// under test. The chain stops at the first step that fails, and the XML object is released either
// way.
bool loadAlg(const DataBuffer &der, AlgorithmIdentifier &alg, LogBase &log) {
    StringBuffer text;
    ClsXml *xml = ClsXml::createNewObject();
    const bool ok =
        der_to_xml(der, false, true, text, nullptr, log) && xml->loadXml(text, true, log) && alg.loadXml(*xml, log);
    xml->decRefCount();
    return ok;
}

// Takes over the caller's reference to node, so a writer's result can be passed in directly. A
// null node, from a writer that failed, gives false.
bool asnDer(Asn1 *node, DataBuffer &out) {
    LogNull log;
    const bool ok = node && node->encodeDer(out, false, log);
    if (node) node->decRefCount();
    return ok;
}

// Each row cuts one AlgorithmIdentifier out of a message, loads it, compares the fields, and where
// a writer is named expects the original DER back byte for byte. In enveloped data the path {1, 0,
// 2, 1} goes through the content wrapper to the encrypted content info and its algorithm, while
// {1, 0, 1, 0, 2} reaches the first recipient's key encryption algorithm. In signed data {1, 0, 1,
// 0} is the first digest algorithm.
TEST(CmsAlgorithmIdentifier, OpensslEncodingsReadAndWriteBack) {
    NEED_MESSAGES();
    // None marks rows where only reading is checked.
    enum Writer { None, Encrypt, Digest };
    struct Case {
        const char *file;
        std::vector<int> path;
        const char *oid;
        // Fields that an algorithm does not set keep their defaults: both hashes 1, icvLen 12, the
        // rest 0. keyBits stays 0 even for AES, where the OID implies the size; only the RC2 rows
        // expect a value, which comes from the parameters.
        uint32_t keyBits, ivLen, hashAlg, mgfHashAlg, nonceLen, icvLen;
        int iterations;
        Writer writer;
    } cases[] = {
        {"env-one", {1, 0, 2, 1}, "2.16.840.1.101.3.4.1.42", 0, 16, 1, 1, 0, 12, 0, Encrypt},
        {"env-keyid", {1, 0, 2, 1}, "2.16.840.1.101.3.4.1.22", 0, 16, 1, 1, 0, 12, 0, Encrypt},
        {"env-three", {1, 0, 2, 1}, "2.16.840.1.101.3.4.1.2", 0, 16, 1, 1, 0, 12, 0, Encrypt},
        {"env-3des", {1, 0, 2, 1}, "1.2.840.113549.3.7", 0, 8, 1, 1, 0, 12, 0, Encrypt},
        {"algid-rc2-40", {1, 0, 2, 1}, "1.2.840.113549.3.2", 40, 8, 1, 1, 0, 12, 0, Encrypt},
        {"algid-rc2-64", {1, 0, 2, 1}, "1.2.840.113549.3.2", 64, 8, 1, 1, 0, 12, 0, Encrypt},
        {"algid-rc2", {1, 0, 2, 1}, "1.2.840.113549.3.2", 128, 8, 1, 1, 0, 12, 0, Encrypt},
        {"env-one", {1, 0, 1, 0, 2}, "1.2.840.113549.1.1.1", 0, 0, 1, 1, 0, 12, 0, Encrypt},
        {"env-oaep", {1, 0, 1, 0, 2}, "1.2.840.113549.1.1.7", 0, 0, 7, 7, 0, 12, 0, None},
        {"sign-pss", {1, 0, 4, 0, 4}, "1.2.840.113549.1.1.10", 0, 0, 7, 7, 0, 12, 0, None},
        {"refuse-gcm", {1, 0, 2, 1}, "2.16.840.1.101.3.4.1.46", 0, 0, 1, 1, 12, 16, 0, None},
        {"algid-pbe", {0}, "1.2.840.113549.1.12.1.3", 0, 0, 1, 1, 0, 12, 2048, Encrypt},
        {"algid-pbes2", {0}, "1.2.840.113549.1.5.13", 0, 0, 1, 1, 0, 12, 0, None},
        {"sign-sha256", {1, 0, 1, 0}, "2.16.840.1.101.3.4.2.1", 0, 0, 1, 1, 0, 12, 0, Digest},
        {"sign-certtool", {1, 0, 1, 0}, "2.16.840.1.101.3.4.2.1", 0, 0, 1, 1, 0, 12, 0, Digest},
        {"sign-pyca", {1, 0, 1, 0}, "2.16.840.1.101.3.4.2.2", 0, 0, 1, 1, 0, 12, 0, Digest},
    };
    for (const Case &c : cases) {
        // The OID is part of the trace because env-one appears twice, once for the content and
        // once for the key transport.
        SCOPED_TRACE(std::string(c.file) + " " + c.oid);
        // Searching with rfind from position 0 matches only a prefix, so this stops the test when
        // the entry begins with "unavailable".
        ASSERT_EQ(cmstest::messages().expected.at(c.file).rfind("unavailable", 0), std::string::npos);
        DataBuffer der;
        ASSERT_TRUE(nodeDer(c.file, c.path, der));
        AlgorithmIdentifier alg;
        testsupport::RecordingLog log;
        ASSERT_TRUE(loadAlg(der, alg, log)) << log.all();
        EXPECT_STREQ(alg.m_oid.getString(), c.oid);
        EXPECT_EQ(alg.m_keyLengthInBits, c.keyBits);
        EXPECT_EQ(alg.m_iv.getSize(), c.ivLen);
        EXPECT_EQ(alg.m_hashAlg, c.hashAlg);
        EXPECT_EQ(alg.m_mgfHashAlg, c.mgfHashAlg);
        EXPECT_EQ(alg.m_nonce.getSize(), c.nonceLen);
        EXPECT_EQ(alg.m_icvLen, c.icvLen);
        EXPECT_EQ(alg.m_iterations, c.iterations);
        DataBuffer written;
        if (c.writer == Encrypt) {
            ASSERT_TRUE(asnDer(alg.generateEncryptAsn(log), written));
        }
        if (c.writer == Digest) {
            // Whether a NULL parameter was present is passed back from what was read, because both
            // forms occur in practice and the bytes must match.
            ASSERT_TRUE(asnDer(alg.generateDigestAsn(log, alg.m_hasNullParams), written));
        }
        if (c.writer != None) {
            EXPECT_TRUE(written.equals(der)) << log.all();
        }
    }
}

// Fills the PBES2 fields by hand from the decoded tree instead of through loadXml, so the writer
// is tested apart from the reader. The result must equal the DER the values came from.
TEST(CmsAlgorithmIdentifier, Pbes2WriterGivesOpensslsEncoding) {
    NEED_MESSAGES();
    DataBuffer der;
    ASSERT_TRUE(nodeDer("algid-pbes2", {0}, der));
    LogNull log;
    Asn1 *root = DecodeToAsn(der.getData(), der.getSize(), nullptr, log);
    ASSERT_NE(root, nullptr);
    // The parameters hold the key derivation at child 0 and the cipher at child 1, each an OID
    // followed by its own parameters.
    Asn1 *kdfParams = root->getSubItem(1)->getSubItem(0)->getSubItem(1);
    Asn1 *enc = root->getSubItem(1)->getSubItem(1);
    AlgorithmIdentifier alg;
    ASSERT_TRUE(alg.m_oid.append("1.2.840.113549.1.5.13"));
    ASSERT_TRUE(kdfParams->getSubItem(0)->getContentDb(alg.m_salt));
    alg.m_iterations = kdfParams->getSubItem(1)->intValue();
    StringBuffer prf, encOid;
    // Child 2 is the PRF only while the optional key length is absent from the PBKDF2 parameters;
    // with one present the PRF would move to child 3.
    ASSERT_TRUE(kdfParams->getSubItem(2)->getSubItem(0)->getOidText(prf));
    ASSERT_TRUE(enc->getSubItem(0)->getOidText(encOid));
    ASSERT_TRUE(alg.m_pbes2PrfOid.appendSb(prf));
    ASSERT_TRUE(alg.m_pbes2EncOid.appendSb(encOid));
    ASSERT_TRUE(enc->getSubItem(1)->getContentDb(alg.m_iv));
    // kdfParams and enc point into this tree, so it is released only after the last value has been
    // copied out.
    root->decRefCount();
    DataBuffer written;
    ASSERT_TRUE(asnDer(alg.generateEncryptAsn(log), written));
    EXPECT_TRUE(written.equals(der));
}

TEST(CmsAlgorithmIdentifier, EdgeCases) {
    LogNull log;
    // Starts from XML rather than DER, so shapes that no sample message contains can be given to
    // the reader.
    auto fromXml = [&](const char *xmlText, AlgorithmIdentifier &alg) {
        StringBuffer text(xmlText);
        ClsXml *xml = ClsXml::createNewObject();
        const bool ok = xml->loadXml(text, true, log) && alg.loadXml(*xml, log);
        xml->decRefCount();
        return ok;
    };
    {
        AlgorithmIdentifier withNull, without; // the NULL parameter is remembered
        EXPECT_TRUE(fromXml("<sequence><oid>2.16.840.1.101.3.4.2.1</oid><null /></sequence>", withNull));
        EXPECT_TRUE(fromXml("<sequence><oid>2.16.840.1.101.3.4.2.1</oid></sequence>", without));
        EXPECT_TRUE(withNull.m_hasNullParams);
        EXPECT_FALSE(without.m_hasNullParams);
    }
    {
        AlgorithmIdentifier rc2; // an RC2 parameter version outside RFC 2268's table
        EXPECT_FALSE(fromXml("<sequence><oid>1.2.840.113549.3.2</oid><sequence><int>64</int>"
                             "<octets>AAAAAAAAAAA=</octets></sequence></sequence>",
                             rc2));
        AlgorithmIdentifier oaep, gcm, bad;
        // With empty OAEP parameters both the hash and the MGF hash fall back to the same default.
        EXPECT_TRUE(fromXml("<sequence><oid>1.2.840.113549.1.1.7</oid><sequence /></sequence>", oaep));
        EXPECT_EQ(oaep.m_hashAlg, 1u);
        EXPECT_EQ(oaep.m_mgfHashAlg, 1u);
        // The tag length is left out, so the default of 12 applies, unlike the sample message that
        // states 16. The sixteen Base64 characters carry the 12 nonce bytes.
        EXPECT_TRUE(fromXml("<sequence><oid>2.16.840.1.101.3.4.1.46</oid><sequence><octets>AAECAwQFBgcICQoL</octets>"
                            "</sequence></sequence>",
                            gcm));
        EXPECT_EQ(gcm.m_icvLen, 12u);
        EXPECT_EQ(gcm.m_nonce.getSize(), 12u);
        // Both inputs are refused for their shape: the first sequence does not begin with an OID,
        // and the second has a set as its root.
        EXPECT_FALSE(fromXml("<sequence><int>01</int></sequence>", bad));
        EXPECT_FALSE(fromXml("<set><oid>1.2.3</oid></set>", bad));
    }
    // The bits asked for select an algorithm and need not equal the resulting key size. DES with
    // 56 gives the triple DES OID and 192 bits, DES with 40 gives single DES and 64, and AES with
    // 160 goes up to 192. ARC4 is a stream cipher, so its IV is empty.
    struct SymCase {
        int cipherId, bits;
        const char *oid;
        uint32_t keyBits, ivLen;
    } sym[] = {
        {CRYPT_DES, 56, "1.2.840.113549.3.7", 192, 8},        {CRYPT_DES, 40, "1.3.14.3.2.7", 64, 8},
        {CRYPT_AES, 128, "2.16.840.1.101.3.4.1.2", 128, 16},  {CRYPT_AES, 160, "2.16.840.1.101.3.4.1.22", 192, 16},
        {CRYPT_AES, 256, "2.16.840.1.101.3.4.1.42", 256, 16}, {CRYPT_RC2, 40, "1.2.840.113549.3.2", 40, 8},
        {CRYPT_ARC4, 128, "1.2.840.113549.3.4", 128, 0},
    };
    for (const SymCase &c : sym) {
        SCOPED_TRACE(c.oid);
        AlgorithmIdentifier alg;
        ASSERT_TRUE(alg.setSymmetricAlg(c.cipherId, c.bits, log));
        EXPECT_STREQ(alg.m_oid.getString(), c.oid);
        EXPECT_EQ(alg.m_keyLengthInBits, c.keyBits);
        EXPECT_EQ(alg.m_iv.getSize(), c.ivLen);
        _svSymSettings settings;
        // The caller owns the returned cipher and has to delete it.
        _svCrypt *crypt = alg.getByAlgorithmIdentifier(settings, false, log);
        ASSERT_NE(crypt, nullptr);
        delete crypt;
    }
    // A cipher that is not supported here is refused and leaves the OID empty, so no half-filled
    // object results.
    AlgorithmIdentifier unknown;
    EXPECT_FALSE(unknown.setSymmetricAlg(CRYPT_TWOFISH, 128, log));
    EXPECT_TRUE(unknown.m_oid.isEmpty());
    {
        // RC2 does not encode its effective key bits directly below 256: RFC 2268 maps 40 to 160
        // and 128 to 58. From 256 up the version is the bit count itself, hence 1024 for 1024.
        struct Rc2Case {
            uint32_t bits;
            int version;
        } rc2[] = {{40, 160}, {128, 58}, {1024, 1024}};
        for (const Rc2Case &c : rc2) {
            AlgorithmIdentifier alg;
            ASSERT_TRUE(alg.setSymmetricAlg(CRYPT_RC2, int(c.bits), log));
            DataBuffer der;
            ASSERT_TRUE(asnDer(alg.generateEncryptAsn(log), der));
            Asn1 *root = DecodeToAsn(der.getData(), der.getSize(), nullptr, log);
            ASSERT_NE(root, nullptr);
            // Child 1 of the algorithm is the parameter sequence, and its first element is the
            // version.
            EXPECT_EQ(root->getSubItem(1)->getSubItem(0)->intValue(), c.version);
            root->decRefCount();
        }
    }
    {
        AlgorithmIdentifier empty; // the digest writer makes an empty object SHA-1
        DataBuffer der;
        // The true argument asks for the NULL parameter. The writer also stores the chosen OID in
        // the object, which the next check reads.
        ASSERT_TRUE(asnDer(empty.generateDigestAsn(log, true), der));
        EXPECT_STREQ(empty.m_oid.getString(), "1.3.14.3.2.26");
        EXPECT_EQ(testsupport::toHex(der.getData(), der.getSize()), "300906052b0e03021a0500");
        DataBuffer pss;
        // The given digest serves both as the message hash and as the MGF1 hash, and 32 is the
        // salt length.
        ASSERT_TRUE(asnDer(createPssAlgorithmIdentifier("2.16.840.1.101.3.4.2.1", 32), pss));
        EXPECT_EQ(testsupport::toHex(pss.getData(), pss.getSize()),
                  "303d06092a864886f70d01010a3030a00d300b0609608648016503040201a11a301806092a864886f70d010108300b"
                  "0609608648016503040201a203020120");
    }
    {
        testsupport::RecordingLog recorded; // the decryption's record of the algorithm
        AlgorithmIdentifier alg;
        ASSERT_TRUE(alg.setSymmetricAlg(CRYPT_DES, 168, recorded));
        _svSymSettings settings;
        // The cipher itself is not needed, only the settings and the JSON left in the log. This
        // call passes true where the loop above passes false.
        delete alg.getByAlgorithmIdentifier(settings, true, recorded);
        auto *json = static_cast<ClsJsonObject *>(recorded.getLastJsonData());
        ASSERT_NE(json, nullptr);
        StringBuffer name;
        EXPECT_TRUE(json->stringAtPath("pkcs7.decrypt[0].alg.name", name, log));
        EXPECT_STREQ(name.getString(), "3des");
        // The record gives 168, three keys of 56 bits without parity, not the 192 bits of the
        // stored key.
        EXPECT_EQ(json->intAtPath("pkcs7.decrypt[0].alg.keySize", log), 168);
        EXPECT_EQ(settings.iv.getSize() >= 8, true);
    }
}

// Checks a fresh object first and then changes it step by step, so each later check depends on the
// settings made before it.
TEST(CmsCadesOptions, DefaultsAndPredicates) {
    _clsCades cades;
    LogNull log;
    EXPECT_EQ(cades.m_signingHashAlg, 7);
    EXPECT_STREQ(cades.m_signingAttributes.getUtf8(), "{ \"contentType\": 1, \"signingTime\", \"messageDigest\": 1 }");
    EXPECT_TRUE(cades.includeAlgorithmIdNull(log));
    EXPECT_FALSE(cades.wantDigestedData() || cades.wantConstructedOctets() || cades.wantValidateTimestampTokens());
    // The option travels in the log object, so a second log is used and the first stays without it
    // for the checks below.
    LogNull omit;
    ASSERT_TRUE(omit.uncommonOptions().append("omitalgorithmidnull"));
    EXPECT_FALSE(cades.includeAlgorithmIdNull(omit));

    cades.m_cadesEnabled = true;
    ASSERT_TRUE(cades.m_policyOid.setFromUtf8("2.16.76.1.7.1.1.1"));
    EXPECT_FALSE(cades.hasLegacyPolicy()); // the OID alone is not enough
    ASSERT_TRUE(cades.m_policyUri.setFromUtf8("http://policy.example/p.der"));
    EXPECT_TRUE(cades.hasLegacyPolicy());
    // The attribute name is matched by case: the upper-case spelling is not found, the lower-case
    // one is.
    ASSERT_TRUE(cades.m_signingAttributes.setFromUtf8("{\"ICPBRASIL\": 1}"));
    EXPECT_FALSE(cades.hasIcpBrasilAttributes());
    ASSERT_TRUE(cades.m_signingAttributes.setFromUtf8("{\"icpbrasil\": 1}"));
    EXPECT_TRUE(cades.hasIcpBrasilAttributes());

    cades.m_cmsOptions = ClsJsonObject::createNewObject();
    // A string counts as true in either case, "TRUE" or "true", but the number 1 does not.
    StringBuffer json("{\"DigestData\": \"TRUE\", \"ConstructedOctets\": 1, \"OmitAlgorithmIdNull\": \"true\"}");
    ASSERT_TRUE(cades.m_cmsOptions->loadJson(json.getString(), json.getSize(), log));
    EXPECT_TRUE(cades.wantDigestedData());
    EXPECT_FALSE(cades.wantConstructedOctets()); // 1 is not true
    // This is the same log that gave true at the start, so the JSON option alone is enough to drop
    // the NULL.
    EXPECT_FALSE(cades.includeAlgorithmIdNull(log));
}

} // namespace cmsalgid
