// rsa_key's forms: every DER and PEM form byte for byte against openssl's, XML and JWK against
// python3-cryptography's numbers, the refusals of malformed and insane keys.

#include "keytest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/rsakey.h"

#include <sstream>

using namespace keytest;
using namespace sarvik;

namespace {

// openssl ends PEM lines with a bare line feed. Dropping carriage returns keeps the comparisons
// about the text and not the line endings.
std::string withoutCr(const std::string &s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

// Wraps the bytes in the buffer type that the loader takes, so the tests can pass plain byte
// vectors.
bool rsaFromDer(rsa_key &key, const Bytes &der, LogBase &log) {
    return key.loadRsaDer(Buf(der), log);
}

// A key of the given size from openssl genpkey, in every form openssl writes.
struct OpensslRsaForms {
    // The first two are private forms and the last two public ones. The DER members are decoded
    // from the PEM members of the same name, so a pair cannot disagree.
    Bytes pkcs8, pkcs1, spki, rsaPublic;
    std::string pkcs8Pem, pkcs1Pem, spkiPem, rsaPublicPem;
};

// Generates one key and converts that same file to the other forms, so the numbers agree across
// them.
OpensslRsaForms opensslKey(int bits) {
    testsupport::TempDir dir;
    const std::string k = dir.file("k.pem");
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " + k +
        " 2>/dev/null");
    OpensslRsaForms o;
    o.pkcs8Pem = testsupport::readFile(k);
    o.pkcs8 = pemToDer(o.pkcs8Pem);
    // Without -traditional, newer openssl releases write PKCS#8 here too, and the PKCS#1 form
    // would be lost.
    o.pkcs1Pem = run("openssl rsa -in " + k + " -traditional 2>/dev/null");
    o.pkcs1 = pemToDer(o.pkcs1Pem);
    o.spkiPem = run("openssl pkey -in " + k + " -pubout 2>/dev/null");
    o.spki = pemToDer(o.spkiPem);
    o.rsaPublicPem = run("openssl rsa -in " + k + " -RSAPublicKey_out 2>/dev/null");
    o.rsaPublic = pemToDer(o.rsaPublicPem);
    return o;
}

// A DER RSAPublicKey of arbitrary values, through the writer (which does not judge them).
Bytes publicDer(const std::string &nHex, const std::string &eHex) {
    // Only n and e are set, as an RSAPublicKey holds nothing else. This is how the refusal cases
    // get well-formed DER around unacceptable numbers.
    rsa_key key;
    setMpHex(key.n, nHex);
    setMpHex(key.e, eHex);
    DataBuffer der;
    LogNull log;
    EXPECT_TRUE(key.toRsaPkcs1PublicKeyDer(der, log));
    return bytesOf(der);
}

// RSAPublicKey with a 16,400-bit modulus, beyond what loaders take.
Bytes oversizedPublicDer() {
    // The outer length 0x080c is 2060: 4 header bytes and 0x0803 = 2051 content bytes for the
    // modulus, then 5 bytes for the exponent. After the 00 sign byte the modulus has 2050 bytes
    // with the top bit set, which is 16,400 bits.
    Bytes der = testsupport::fromHex("3082080c0282080300ff");
    der.insert(der.end(), 2048, 0x33);
    // The first 01 is still the last byte of the modulus and makes it odd, so its size is what
    // stands out. The other five bytes are the INTEGER 65537.
    for (uint8_t b : {0x01, 0x02, 0x03, 0x01, 0x00, 0x01})
        der.push_back(b);
    return der;
}

// An RSAPrivateKey whose d is 0 (every other value present).
Bytes privateDerWithZeroD(const std::string &nHex) {
    // Builds the nine INTEGERs in their fixed order: version 0, n, e = 3, d = 0, then five more
    // values of 3 for the primes and CRT numbers.
    asn1test::Tree seq(Asn1::newSequence());
    mp_int n, small, zero;
    setMpHex(n, nHex);
    setMpHex(small, "03");
    seq->appendSubItem(Asn1::newInteger(0));
    seq->appendSubItem(Asn1::newIntegerFromMpInt(n));
    seq->appendSubItem(Asn1::newIntegerFromMpInt(small));
    seq->appendSubItem(Asn1::newIntegerFromMpInt(zero));
    for (int i = 0; i < 5; ++i)
        seq->appendSubItem(Asn1::newIntegerFromMpInt(small));
    return testsupport::fromHex(asn1test::derHex(seq.get()));
}

} // namespace

// Loads openssl's PKCS#8 form once, writes the other forms from that key and compares them with
// openssl's output, then loads the remaining forms back.
TEST(RsaKeyForms, OpensslKeysByteForByte) {
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    // The sizes differ in their top byte. A 2048-bit modulus has its high bit set and needs a 00
    // sign byte in DER, while 1031 = 128 * 8 + 7 leaves that bit clear and needs none.
    for (int bits : {2048, 1031}) {
        SCOPED_TRACE(bits);
        const OpensslRsaForms o = opensslKey(bits);
        _svLogger log;
        rsa_key key;
        ASSERT_TRUE(rsaFromDer(key, o.pkcs8, log)) << logText(log);
        EXPECT_TRUE(key.isPrivate());
        EXPECT_EQ(key.getBitLength(), bits);
        DataBuffer der;
        // The same buffer goes to the four writers in turn, so a writer has to replace what is
        // there. Appending would break the comparisons that follow.
        ASSERT_TRUE(key.toRsaPkcs8PrivateKeyDer(der, log));
        EXPECT_EQ(bytesOf(der), o.pkcs8);
        // Private key bytes must land in a buffer that is marked secure.
        EXPECT_TRUE(der.isSecure());
        ASSERT_TRUE(key.toRsaPkcs1PrivateKeyDer(der, log));
        EXPECT_EQ(bytesOf(der), o.pkcs1);
        ASSERT_TRUE(key.toRsaPkcs8PublicKeyDer(der, log));
        EXPECT_EQ(bytesOf(der), o.spki);
        ASSERT_TRUE(key.toRsaPkcs1PublicKeyDer(der, log));
        EXPECT_EQ(bytesOf(der), o.rsaPublic);

        // The flag is the writer's first argument: false asks for the PKCS#8 form and true for the
        // PKCS#1 form.
        const std::pair<bool, const std::string *> privatePems[] = {{false, &o.pkcs8Pem}, {true, &o.pkcs1Pem}};
        for (const auto &[pkcs1, expected] : privatePems) {
            StringBuffer pem;
            ASSERT_TRUE(key.toRsaPrivateKeyPem(pkcs1, pem, log));
            EXPECT_EQ(withoutCr(pem.getString()), *expected);
        }
        // For public keys, false gives the SubjectPublicKeyInfo form and true the bare
        // RSAPublicKey.
        const std::pair<bool, const std::string *> publicPems[] = {{false, &o.spkiPem}, {true, &o.rsaPublicPem}};
        for (const auto &[pkcs1, expected] : publicPems) {
            StringBuffer pem;
            ASSERT_TRUE(key.toRsaPublicKeyPem(pkcs1, pem, log));
            EXPECT_EQ(withoutCr(pem.getString()), *expected);
        }

        // Every form loads back to the same numbers; the public ones as public keys.
        for (const Bytes *form : {&o.pkcs1, &o.spki, &o.rsaPublic}) {
            rsa_key other;
            ASSERT_TRUE(rsaFromDer(other, *form, log)) << logText(log);
            // The list holds pointers, so the address tells which form is in use. Of these three
            // only PKCS#1 carries private numbers.
            EXPECT_EQ(other.isPrivate(), form == &o.pkcs1);
            EXPECT_EQ(mpHex(other.n), mpHex(key.n));
            EXPECT_EQ(mpHex(other.e), mpHex(key.e));
        }
    }
}

TEST(RsaKeyForms, XmlAndJwkFromPythonNumbers) {
    if (!havePythonCryptography()) SKIP_OR_FAIL() << "python3-cryptography is not installed";
    // The raw string hands \r\n\t to Python untouched. In the XML, the modulus, D and the CRT
    // values are padded to fixed widths, while the JWK uses the shortest bytes in unpadded
    // base64url. The XML is printed as hex because it contains line breaks and the output is read
    // line by line.
    static const char script[] = R"PY(
import sys, base64, json
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization
k = rsa.generate_private_key(65537, int(sys.argv[1]))
pn = k.private_numbers(); pub = pn.public_numbers
size = (pub.n.bit_length() + 7) // 8
def raw(i, n=None): return i.to_bytes(n or (i.bit_length() + 7) // 8, 'big')
def url(i): return base64.urlsafe_b64encode(raw(i)).rstrip(b'=').decode()
def std(i, n=None): return base64.b64encode(raw(i, n)).decode()
der = k.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                      serialization.NoEncryption())
jwk = dict(kty='RSA', n=url(pub.n), e=url(pub.e), d=url(pn.d), p=url(pn.p), q=url(pn.q),
           dp=url(pn.dmp1), dq=url(pn.dmq1), qi=url(pn.iqmp))
parts = [('Modulus', std(pub.n, size)), ('Exponent', std(pub.e)), ('D', std(pn.d, size)),
         ('P', std(pn.p, size // 2)), ('Q', std(pn.q, size // 2)), ('DP', std(pn.dmp1, size // 2)),
         ('DQ', std(pn.dmq1, size // 2)), ('InverseQ', std(pn.iqmp, size // 2))]
xml = '<RSAKeyValue>' + ''.join('\r\n\t<%s>%s</%s>' % (t, v, t) for t, v in parts) + '\r\n</RSAKeyValue>'
print(der.hex()); print(json.dumps(jwk)); print(xml.encode().hex())
)PY";
    for (int bits : {2048, 3072}) {
        SCOPED_TRACE(bits);
        std::istringstream lines(python(script, std::to_string(bits)));
        std::string derHex, jwkText, xmlHex;
        // The reads must follow the order of the script's prints: DER, JWK, XML.
        std::getline(lines, derHex);
        std::getline(lines, jwkText);
        std::getline(lines, xmlHex);
        const Bytes der = testsupport::fromHex(derHex);
        const Bytes xmlBytes = testsupport::fromHex(xmlHex);
        const std::string xmlText(xmlBytes.begin(), xmlBytes.end());
        _svLogger log;

        ClsJsonObject *json = ClsJsonObject::createNewObject();
        ASSERT_TRUE(json->loadJson(jwkText.data(), static_cast<uint32_t>(jwkText.size()), log));
        rsa_key fromJwk;
        // EXPECT lets the test go on after a failed load, so the reference to the JSON object is
        // still given up below.
        EXPECT_TRUE(fromJwk.loadAnyJwk_rsa(*json, log)) << logText(log);
        json->decRefCount();
        DataBuffer out;
        // The PKCS#1 form contains n, e, d, the primes and the CRT values, so this one comparison
        // covers the numbers read from the JWK.
        ASSERT_TRUE(fromJwk.toRsaPkcs1PrivateKeyDer(out, log));
        EXPECT_EQ(bytesOf(out), der);

        ClsXml *xml = ClsXml::createNewObject();
        StringBuffer xmlSb(xmlText.c_str());
        ASSERT_TRUE(xml->loadXml(xmlSb, true, log));
        rsa_key fromXml;
        EXPECT_TRUE(fromXml.loadAnyXml(*xml, log)) << logText(log);
        xml->decRefCount();
        ASSERT_TRUE(fromXml.toRsaPkcs1PrivateKeyDer(out, log));
        EXPECT_EQ(bytesOf(out), der);

        StringBuffer written;
        // The written XML must match the text from Python exactly, including the line breaks,
        // tabs, element order and padded widths.
        ASSERT_TRUE(fromXml.toRsaPrivateKeyXml(written, log));
        EXPECT_EQ(std::string(written.getString()), xmlText);
    }
}

// Keys with some private members but not the full set must still load, as public keys with no
// private parts left in them.
TEST(RsaKeyForms, PartialXmlAndJwkAreTakenAsPublicKeys) {
    // That is 512 hex digits, or 256 bytes. The leading c sets the top bit, which makes the
    // modulus exactly 2048 bits long, and the final 1 makes it odd.
    const Bytes nBytes = testsupport::fromHex("c" + std::string(510, '3') + "1");
    StringBuffer nUrl, nB64;
    encodeModBase64(nBytes.data(), static_cast<uint32_t>(nBytes.size()), nUrl);
    // JWK values carry no padding, while the 256 bytes would encode with two trailing '=' signs.
    // The XML form below keeps them.
    nUrl.removeCharOccurrences('=');
    ASSERT_TRUE(nB64.appendBase64(nBytes.data(), static_cast<uint32_t>(nBytes.size())));
    const std::string n = nUrl.getString();
    _svLogger log;
    // d and p are present, but q, dp, dq and qi are not. AQAB is 65537 and Aw is 3.
    const std::string jwk = "{\"kty\":\"RSA\",\"n\":\"" + n + "\",\"e\":\"AQAB\",\"d\":\"AQAB\",\"p\":\"Aw\"}";
    ClsJsonObject *json = ClsJsonObject::createNewObject();
    ASSERT_TRUE(json->loadJson(jwk.data(), static_cast<uint32_t>(jwk.size()), log));
    rsa_key key;
    EXPECT_TRUE(key.loadAnyJwk_rsa(*json, log)) << logText(log);
    EXPECT_FALSE(key.isPrivate());
    // The p that was in the JWK must not stay behind in a key that counts as public.
    EXPECT_TRUE(mp_int::isZero(&key.p));
    EXPECT_EQ(key.getBitLength(), 2048);
    json->decRefCount();

    // The same modulus in an XML key without DP.
    const std::string text = std::string("<RSAKeyValue><Modulus>") + nB64.getString() +
                             "</Modulus><Exponent>AQAB</Exponent><P>Aw==</P><Q>Aw==</Q></RSAKeyValue>";
    ClsXml *xml = ClsXml::createNewObject();
    StringBuffer sb(text.c_str());
    ASSERT_TRUE(xml->loadXml(sb, true, log));
    rsa_key fromXml;
    EXPECT_TRUE(fromXml.loadAnyXml(*xml, log));
    EXPECT_FALSE(fromXml.isPrivate());
    // The load succeeds, yet the log must still tell that the private part could not be read.
    EXPECT_NE(logText(log).find("Transfer child content failed."), std::string::npos);
    xml->decRefCount();

    StringBuffer pem;
    LogNull quiet;
    // The refusal has to hold with the null logger as well. The second call repeats it with a real
    // log to check the message.
    EXPECT_FALSE(fromXml.toRsaPrivateKeyPem(true, pem, quiet));
    _svLogger pemLog;
    EXPECT_FALSE(fromXml.toRsaPrivateKeyPem(true, pem, pemLog));
    EXPECT_NE(logText(pemLog).find("Not a private key."), std::string::npos);
}

// Each entry is loaded into a fresh key, which must come out empty. A last load with acceptable
// numbers shows that the refusals come from what the entries change.
TEST(RsaKeyForms, RefusesMalformedAndInsaneKeys) {
    // The cases vary this number. Ending in 2 makes the modulus even, ending in 3 gives an
    // exponent two above the modulus, and 128 digits starting with 7 give 511 bits.
    const std::string n2048 = "c" + std::string(510, '3') + "1"; // odd, 2048 bits
    struct Case {
        const char *name;
        // Kept as ready DER so that one loop can treat public, private and hand-written encodings
        // alike. The hand-written ones have matching lengths: eight INTEGERs of 3 bytes give 0x18
        // = 24.
        Bytes der;
    } cases[] = {
        {"even modulus", publicDer("c" + std::string(510, '3') + "2", "010001")},
        {"511-bit modulus", publicDer("7" + std::string(126, 'f') + "1", "010001")},
        {"16,400-bit modulus", oversizedPublicDer()},
        {"exponent 1", publicDer(n2048, "01")},
        {"even exponent", publicDer(n2048, "010000")},
        {"exponent above the modulus", publicDer(n2048, "c" + std::string(510, '3') + "3")},
        // Version 0 missing: eight INTEGERs; three INTEGERs read as a private key.
        {"eight elements", testsupport::fromHex("3018020103020103020103020103020103020103020103020103")},
        {"three elements", testsupport::fromHex("3009020100020103020103")},
        {"multi-prime version", testsupport::fromHex("301b020101020103020103020103020103020103020103020103020103")},
        {"not a sequence", testsupport::fromHex("0203010001")},
        {"private key with d = 0", privateDerWithZeroD(n2048)},
        {"SubjectPublicKeyInfo of another algorithm",
         testsupport::fromHex("3016300906072a8648ce3d0201030900300602010302010f")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        _svLogger log;
        rsa_key key;
        EXPECT_FALSE(rsaFromDer(key, c.der, log));
        // A refused load must not leave numbers behind, or a caller could go on with half a key.
        EXPECT_TRUE(mp_int::isZero(&key.n));
        EXPECT_FALSE(key.isPrivate());
    }
    // The same checks let a sane key through.
    _svLogger log;
    rsa_key key;
    // Exponent 3 is small but odd and above 1, so it passes with the same modulus that the bad
    // exponents were paired with.
    EXPECT_TRUE(rsaFromDer(key, publicDer(n2048, "03"), log)) << logText(log);
}

// The algorithm identifier around an RSA key can name a signature scheme instead of plain RSA. The
// loader must accept such keys and read the same numbers from them.
TEST(RsaKeyForms, PssAndSha256WithRsaAlgorithmIdsLoad) {
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    testsupport::TempDir dir;
    // The RSA-PSS key type makes openssl write the PSS identifier into both the private and the
    // public form.
    run("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out " + dir.file("k.pem") + " 2>/dev/null");
    const Bytes spki = pemToDer(run("openssl pkey -in " + dir.file("k.pem") + " -pubout 2>/dev/null"));
    const Bytes pkcs8 = pemToDer(testsupport::readFile(dir.file("k.pem")));
    _svLogger log;
    rsa_key pub, priv;
    EXPECT_TRUE(rsaFromDer(pub, spki, log)) << logText(log);
    EXPECT_TRUE(rsaFromDer(priv, pkcs8, log)) << logText(log);
    EXPECT_TRUE(priv.isPrivate());
    EXPECT_EQ(mpHex(pub.n), mpHex(priv.n));

    // The same key under sha256WithRSAEncryption (1.2.840.113549.1.1.11).
    DataBuffer der;
    // The writer puts the plain RSA identifier here although the key was loaded under the PSS one,
    // and the search below relies on that.
    ASSERT_TRUE(pub.toRsaPkcs8PublicKeyDer(der, log));
    Bytes renamed = bytesOf(der);
    const Bytes rsaOid = testsupport::fromHex("2a864886f70d010101");
    auto at = std::search(renamed.begin(), renamed.end(), rsaOid.begin(), rsaOid.end());
    // Must come before the write, since at would otherwise point past the end of the bytes.
    ASSERT_NE(at, renamed.end());
    // Only the last byte of the identifier changes, from 1 to 11. The length stays the same, so
    // the DER lengths around it remain valid.
    at[8] = 0x0b;
    rsa_key other;
    EXPECT_TRUE(rsaFromDer(other, renamed, log)) << logText(log);
}

// The XML values have fixed widths that follow from the key size, whatever the numbers are, so a
// value with leading zero bytes must not come out shorter.
TEST(RsaKeyForms, PrivateXmlWidthsOfA2048BitKey) {
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    const OpensslRsaForms o = opensslKey(2048);
    LogNull log;
    rsa_key key;
    ASSERT_TRUE(rsaFromDer(key, o.pkcs1, log));
    StringBuffer xml;
    ASSERT_TRUE(key.toRsaPrivateKeyXml(xml, log));
    const std::string text = xml.getString();
    // Measures the text between the tags by taking the opening tag, which is the name plus two
    // brackets, off the distance. For P with the tags at 10 and 185 that is 185 - 10 - 1 - 2 =
    // 172. Searching with the bracket keeps <P> from matching inside <DP>.
    auto width = [&](const std::string &tag) {
        const size_t open = text.find("<" + tag + ">"), close = text.find("</" + tag + ">");
        return close - open - tag.size() - 2;
    };
    // 256 bytes are 85 groups of three and one byte over, so base64 gives 86 * 4 = 344 characters.
    EXPECT_EQ(width("Modulus"), 344u);
    EXPECT_EQ(width("D"), 344u);
    // These are half as long as the modulus: 128 bytes make 43 groups, the last one padded, and so
    // 172 characters.
    for (const char *tag : {"P", "Q", "DP", "DQ", "InverseQ"})
        EXPECT_EQ(width(tag), 172u) << tag;
    // The exponent is not padded to a width. Its three bytes 01 00 01 give just AQAB.
    EXPECT_NE(text.find("<Exponent>AQAB</Exponent>"), std::string::npos);
}
