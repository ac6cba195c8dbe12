// The key container: every DER form openssl writes loads by its shape or OID; python3-cryptography's
// key files (plain, encrypted PKCS#8, PKCS#12 PBE, traditional encrypted PEM) give the keys python
// sees; JWKs from python3-jwcrypto and XML from python's numbers; the text routes of loadAnyString;
// raw scalars and points; the emitters' forms read back by openssl byte for byte; TLS 1.3
// CertificateVerify against RFC 8448 and openssl dgst; fingerprints and match texts.

#include "keytest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/pemarmour.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsapadding.h"

#include <algorithm>
#include <cstring>
#include <map>

using namespace keytest;
using namespace sarvik;
using testsupport::fromHex;
using testsupport::TempDir;
using testsupport::toHex;

namespace {

bool haveJwcrypto() {
    return testsupport::runCommand("/usr/bin/python3 -c 'import jwcrypto' 2>/dev/null && echo ok") == "ok\n";
}

std::string pubDerHex(const _svPublicKey &key) {
    DataBuffer der;
    LogNull log;
    EXPECT_TRUE(key.toPubKeyDer(false, der, log));
    return hexOf(der);
}

std::string text(const StringBuffer &sb) {
    return sb.getString();
}

// Keys of each type made by openssl once, in every file form it writes.
class OpensslKeys : public ::testing::Test {
protected:
    struct Kind {
        const char *name, *genpkey, *tool; // tool: the openssl command of the algorithm's own form
        int typeCode;
    };
    static constexpr Kind kKinds[] = {
        {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", "rsa -traditional", kKeyRsa},
        {"dsa", "-paramfile DSAPARAM", "dsa", kKeyDsa},
        {"ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "ec", kKeyEcc},
        {"ed25519", "-algorithm ED25519", nullptr, kKeyEd25519},
    };

    static void SetUpTestSuite() {
        if (!haveOpenssl()) return;
        dir_ = new TempDir();
        run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + file("dsaparam.pem") +
            " 2>/dev/null");
        for (const Kind &k : kKinds) {
            std::string gen = k.genpkey;
            const size_t at = gen.find("DSAPARAM");
            if (at != std::string::npos) gen.replace(at, 8, file("dsaparam.pem"));
            const std::string base = file(k.name);
            run("openssl genpkey " + gen + " -out " + base + ".pem 2>/dev/null");
            run("openssl pkcs8 -topk8 -nocrypt -in " + base + ".pem -outform DER -out " + base + ".p8.der");
            run("openssl pkey -in " + base + ".pem -pubout -outform DER -out " + base + ".spki.der");
            if (k.tool)
                run(std::string("openssl ") + k.tool + " -in " + base + ".pem -outform DER -out " + base +
                    ".own.der 2>/dev/null");
        }
        run("openssl rsa -in " + file("rsa") + ".pem -RSAPublicKey_out -outform DER -out " + file("rsa") +
            ".pkcs1pub.der 2>/dev/null");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    }
    static std::string file(const std::string &name) { return dir_->file(name); }
    static Bytes der(const std::string &kind, const char *form) { return readBytes(file(kind) + "." + form + ".der"); }
    static TempDir *dir_;
};
constexpr OpensslKeys::Kind OpensslKeys::kKinds[];
TempDir *OpensslKeys::dir_ = nullptr;

TEST_F(OpensslKeys, EveryDerFormLoadsByShapeOrOid) {
    for (const Kind &k : kKinds) {
        for (const char *form : {"p8", "spki", "own"}) {
            if (!k.tool && std::string(form) == "own") continue;
            _svPublicKey key;
            _svLogger log;
            ASSERT_TRUE(key.loadAnyDer(Buf(der(k.name, form)), log)) << k.name << " " << form << "\n" << logText(log);
            EXPECT_EQ(k.typeCode, key.getKeyTypeCode()) << k.name << " " << form;
            EXPECT_EQ(std::string(form) != "spki", key.isPrivateKey()) << k.name << " " << form;
            // Every form gives the same public key, written back as openssl wrote it.
            EXPECT_EQ(toHex(der(k.name, "spki")), pubDerHex(key)) << k.name << " " << form;
        }
    }
    _svPublicKey key;
    LogNull log;
    ASSERT_TRUE(key.loadAnyDer(Buf(der("rsa", "pkcs1pub")), log));
    EXPECT_TRUE(key.isRsa());
    EXPECT_EQ(1024, key.getBitLength());
    // Bytes after the first element are ignored.
    Bytes padded = der("ec", "p8");
    padded.insert(padded.end(), {0xde, 0xad, 0xbe, 0xef});
    EXPECT_TRUE(key.loadAnyDer(Buf(padded), log));
    EXPECT_TRUE(key.isEcdsa());
}

TEST_F(OpensslKeys, OurFormsAreOpensslsByteForByte) {
    for (const Kind &k : kKinds) {
        _svPublicKey key;
        LogNull log;
        ASSERT_TRUE(key.loadAnyDer(Buf(der(k.name, "p8")), log));
        DataBuffer spki, own;
        ASSERT_TRUE(key.toPubKeyDer(false, spki, log));
        EXPECT_EQ(toHex(der(k.name, "spki")), hexOf(spki)) << k.name;
        if (k.typeCode == kKeyRsa || k.typeCode == kKeyDsa) {
            // PKCS#8, PKCS#1 and the DSA sequence have one encoding each (EC keys may or may not
            // carry their public point, so theirs are checked through openssl below).
            DataBuffer p8;
            ASSERT_TRUE(key.toPrivKeyDer(false, p8, log));
            EXPECT_EQ(toHex(der(k.name, "p8")), hexOf(p8)) << k.name;
            ASSERT_TRUE(key.toPrivKeyDer(true, own, log));
            EXPECT_EQ(toHex(der(k.name, "own")), hexOf(own)) << k.name;
        }
    }
}

TEST_F(OpensslKeys, EmittedPemIsReadByOpenssl) {
    // Each private key in each PEM form, plain and password-protected, read back by openssl pkey and
    // compared with openssl's own PKCS#8 of the key.
    for (const Kind &k : kKinds) {
        _svPublicKey key;
        LogNull log;
        ASSERT_TRUE(key.loadAnyDer(Buf(der(k.name, "p8")), log));
        for (bool algForm : {false, true}) {
            StringBuffer plain, encrypted, pub;
            XString pw("pem-pw");
            ASSERT_TRUE(key.toPrivateKeyPem(algForm, plain, log));
            ASSERT_TRUE(key.toPrivateKeyEncryptedPem(algForm, pw, CRYPT_AES, 256, 16, encrypted, log));
            ASSERT_TRUE(key.toPublicKeyPem(algForm, pub, log));
            const bool traditional = algForm && (k.typeCode == kKeyRsa || k.typeCode == kKeyDsa);
            EXPECT_EQ(traditional, text(encrypted).find("DEK-Info: DES-EDE3-CBC,") != std::string::npos) << k.name;
            EXPECT_EQ(!traditional, text(encrypted).find("-----BEGIN ENCRYPTED PRIVATE KEY-----\r\n") == 0) << k.name;
            for (const StringBuffer *pem : {&plain, &encrypted}) {
                writeBytes(file("ours.pem"), bytesOf(Buf(text(*pem))));
                run("openssl pkcs8 -topk8 -nocrypt -in " + file("ours.pem") +
                    " -passin pass:pem-pw -outform DER -out " + file("back.der"));
                // Our EC keys leave the optional public point out of SEC 1; the others are identical.
                if (k.typeCode != kKeyEcc) {
                    EXPECT_TRUE(toHex(der(k.name, "p8")) == toHex(readBytes(file("back.der"))))
                        << k.name << " " << algForm;
                }
                run("openssl pkey -inform DER -in " + file("back.der") + " -pubout -outform DER -out " +
                    file("backpub.der"));
                EXPECT_EQ(toHex(der(k.name, "spki")), toHex(readBytes(file("backpub.der"))))
                    << k.name << " " << algForm;
            }
            writeBytes(file("pub.pem"), bytesOf(Buf(text(pub))));
            const char *inform = algForm && k.typeCode == kKeyRsa ? " -RSAPublicKey_in" : "";
            run(std::string("openssl ") + (algForm && k.typeCode == kKeyRsa ? "rsa" : "pkey") + " -pubin" + inform +
                " -in " + file("pub.pem") + " -pubout -outform DER -out " + file("pub.der") + " 2>/dev/null");
            EXPECT_EQ(toHex(der(k.name, "spki")), toHex(readBytes(file("pub.der")))) << k.name << " " << algForm;
        }
    }
}

// Every key file of these folders that python3-cryptography opens, with the password it needs, and
// the SubjectPublicKeyInfo python derives from it.
const char kPythonKeyList[] = R"(
import os, sys
from cryptography.hazmat.primitives import serialization as s
base = sys.argv[1]
passwords = [None, b"foobar", b"baz", b"password", b"123456", b"a123456"]
for folder in ["PKCS8", "Traditional_OpenSSL_Serialization", "PEM_Serialization", "DER_Serialization", "Ed25519"]:
    for name in sorted(os.listdir(os.path.join(base, folder))):
        path = os.path.join(folder, name)
        data = open(os.path.join(base, path), "rb").read()
        pem = name.endswith(".pem")
        found = None
        for pw in passwords:
            try:
                key = (s.load_pem_private_key if pem else s.load_der_private_key)(data, pw)
                found = (pw, "private", key.public_key())
                break
            except Exception:
                pass
        if not found:
            try:
                found = (None, "public", (s.load_pem_public_key if pem else s.load_der_public_key)(data))
            except Exception:
                pass
        if found:
            spki = found[2].public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex()
            print(path, (found[0] or b"").decode(), found[1], spki)
)";

TEST(PythonCryptographyVectors, KeysLoadWithTheirPasswords) {
    if (!havePythonCryptography()) SKIP_OR_FAIL() << "python3-cryptography is not installed";
    std::string base = testsupport::runCommand("/usr/bin/python3 -c 'import cryptography_vectors as v, os; "
                                               "print(os.path.dirname(v.__file__))' 2>/dev/null");
    if (base.empty()) SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
    base = base.substr(0, base.size() - 1) + "/asymmetric";
    std::istringstream list(python(kPythonKeyList, base));
    std::string line;
    int loaded = 0;
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        std::string path, password, kind, spki;
        fields >> path >> password;
        if (password == "private" || password == "public") {
            kind = password;
            password.clear();
        } else {
            fields >> kind;
        }
        fields >> spki;
        const Bytes bytes = readBytes(base + "/" + path);
        _svPublicKey key;
        _svLogger log;
        XString pw(password.c_str());
        bool ok;
        if (path.size() > 4 && path.substr(path.size() - 4) == ".pem") {
            XString pemText(std::string(bytes.begin(), bytes.end()).c_str());
            ok = key.loadPem2(kind == "private", pw, pemText, log);
        } else {
            ok = key.loadAnyDerPw(Buf(bytes), pw, log);
        }
        EXPECT_TRUE(ok) << path << "\n" << logText(log);
        if (!ok) continue;
        EXPECT_EQ(kind == "private", key.isPrivateKey()) << path;
        // That file's BIT STRING sets its unused bits, which python clears and we keep.
        if (path.find("invalid_bit_string") == std::string::npos) {
            EXPECT_EQ(spki, pubDerHex(key)) << path;
        }
        ++loaded;
    }
    EXPECT_GE(loaded, 60);
    // An RSA key whose q is 2 is refused.
    const Bytes bad = readBytes(base + "/PEM_Serialization/rsa-bad-1025-q-is-2.pem");
    _svPublicKey key;
    LogNull log;
    XString noPassword, badText(std::string(bad.begin(), bad.end()).c_str());
    EXPECT_FALSE(key.loadPem2(true, noPassword, badText, log));
    EXPECT_TRUE(key.isEmpty());
}

// Keys made by python3-cryptography, as JWKs written by python3-jwcrypto and as XML key values built
// from python's numbers, each with the SubjectPublicKeyInfo python gives.
const char kPythonJwkXml[] = R"(
import base64
from cryptography.hazmat.primitives.asymmetric import rsa, ec, dsa, ed25519
from cryptography.hazmat.primitives import serialization as s
from jwcrypto import jwk
def b64(n, size=None):
    size = size or (n.bit_length() + 7) // 8
    return base64.b64encode(n.to_bytes(size, "big")).decode()
def spki(k):
    return k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex()
def pem(k):
    return k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption())
for k in [rsa.generate_private_key(65537, 1024), ec.generate_private_key(ec.SECP384R1()), ed25519.Ed25519PrivateKey.generate()]:
    print("jwk", spki(k), jwk.JWK.from_pem(pem(k)).export_private())
r = rsa.generate_private_key(65537, 1024); n = r.private_numbers()
print("xml", spki(r), "<RSAKeyValue><Modulus>%s</Modulus><Exponent>%s</Exponent><P>%s</P><Q>%s</Q><DP>%s</DP><DQ>%s</DQ>"
      "<InverseQ>%s</InverseQ><D>%s</D></RSAKeyValue>" % (b64(n.public_numbers.n), b64(n.public_numbers.e), b64(n.p), b64(n.q),
      b64(n.dmp1), b64(n.dmq1), b64(n.iqmp), b64(n.d)))
d = dsa.generate_private_key(1024); n = d.private_numbers(); p = n.public_numbers.parameter_numbers
print("xml", spki(d), "<DSAKeyValue><P>%s</P><Q>%s</Q><G>%s</G><Y>%s</Y><X>%s</X></DSAKeyValue>" % (b64(p.p), b64(p.q), b64(p.g),
      b64(n.public_numbers.y), b64(n.x)))
e = ed25519.Ed25519PrivateKey.generate()
raw = e.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption()) + e.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)
print("xml", spki(e), "<Ed25519KeyValue>%s</Ed25519KeyValue>" % base64.b64encode(raw).decode())
)";

TEST(PythonKeys, JwkAndXmlGiveTheSameKeys) {
    if (!havePythonCryptography() || !haveJwcrypto())
        SKIP_OR_FAIL() << "python3-cryptography or python3-jwcrypto is not installed";
    std::istringstream lines(python(kPythonJwkXml));
    std::string kind, spki, body;
    int count = 0;
    while (lines >> kind >> spki && std::getline(lines, body)) {
        body.erase(0, body.find_first_not_of(' '));
        _svPublicKey key;
        _svLogger log;
        XString text(body.c_str());
        ASSERT_TRUE(key.loadAnyString(true, text, log)) << kind << " " << body << "\n" << logText(log);
        EXPECT_TRUE(key.isPrivateKey()) << body;
        EXPECT_EQ(spki, pubDerHex(key)) << body;
        ++count;
    }
    EXPECT_EQ(6, count);
}

TEST(PemLabels, ByKeyAndFlag) {
    // The label each request gets. EC private keys keep SEC 1's own label: under "PRIVATE KEY" a
    // reader expects PKCS#8.
    const struct {
        const char *pkcs8, *label;
        bool algForm, privatePart;
        const char *expected;
    } cases[] = {
        {"302e020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842", "Ed25519",
         true, true, "PRIVATE KEY"},
        {"302e020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842", "Ed25519",
         false, false, "PUBLIC KEY"},
        {"3041020100301306072a8648ce3d020106082a8648ce3d030107042730250201010420"
         "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721",
         "P-256", true, true, "EC PRIVATE KEY"},
        {"3041020100301306072a8648ce3d020106082a8648ce3d030107042730250201010420"
         "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721",
         "P-256", false, true, "PRIVATE KEY"},
        {"3041020100301306072a8648ce3d020106082a8648ce3d030107042730250201010420"
         "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721",
         "P-256", true, false, "PUBLIC KEY"},
    };
    for (const auto &c : cases) {
        _svPublicKey key;
        LogNull log;
        ASSERT_TRUE(key.loadAnyDer(Buf(fromHex(c.pkcs8)), log)) << c.label;
        StringBuffer out;
        ASSERT_TRUE(c.privatePart ? key.toPrivateKeyPem(c.algForm, out, log) : key.toPublicKeyPem(c.algForm, out, log));
        EXPECT_EQ(std::string("-----BEGIN ") + c.expected + "-----\r\n",
                  text(out).substr(0, 18 + std::strlen(c.expected)))
            << c.label << " " << c.algForm;
    }
}

TEST(LoadAnyAsn, ShapesAndTheirRefusals) {
    const struct {
        const char *name, *der;
        int typeCode;
        const char *message;
    } cases[] = {
        // SEC 1 with version 1 and three elements: EC; version 0: refused.
        {"SEC 1",
         "30310201010420c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721a00a06082a8648ce3d030107",
         kKeyEcc, nullptr},
        {"SEC 1 version 0",
         "30310201000420c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721a00a06082a8648ce3d030107",
         kKeyNone, "Invalid ASN.1 for public/private key"},
        {"unknown OID", "3012300b06092a864886f70d0101020303000000", kKeyNone, "Unrecognized PKCS8 OID."},
        {"GOST", "3014300d060b2a862402010101010301010303000000", kKeyNone,
         "Sarvik does not support Gost34310WithGost34311"},
        {"no OID in the algorithm", "300a30030101ff0303000000", kKeyNone, "No PKCS8 \tAlgorithmIdentifier"},
        {"first element a string", "300404000400", kKeyNone, "Invalid ASN.1 for public/private key"},
        {"one element", "3003020101", kKeyNone, "Invalid ASN.1 for public/private key"},
    };
    for (const auto &c : cases) {
        _svPublicKey key;
        _svLogger log;
        // A key held before a failed load does not survive it.
        ASSERT_TRUE(key.createEmptyKey(kKeyRsa));
        const bool ok = key.loadAnyDer(Buf(fromHex(c.der)), log);
        EXPECT_EQ(c.typeCode != kKeyNone, ok) << c.name << "\n" << logText(log);
        EXPECT_EQ(c.typeCode, key.getKeyTypeCode()) << c.name;
        if (c.message) {
            EXPECT_NE(std::string::npos, logText(log).find(c.message)) << c.name << "\n" << logText(log);
        }
    }
}

TEST(LoadAnyAsn, RsaPssAndSha256WithRsaOidsLoadAsRsa) {
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    TempDir dir;
    run("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -out " + dir.file("pss.pem") +
        " 2>/dev/null");
    run("openssl pkey -in " + dir.file("pss.pem") + " -pubout -outform DER -out " + dir.file("pss.der"));
    Bytes spki = readBytes(dir.file("pss.der"));
    _svPublicKey key;
    LogNull log;
    ASSERT_TRUE(key.loadAnyDer(Buf(spki), log));
    EXPECT_TRUE(key.isRsa());
    // The same key under sha256WithRSAEncryption (1.2.840.113549.1.1.11): 0a in place of 0b... of .10.
    const Bytes pssOid = fromHex("2a864886f70d01010a");
    auto at = std::search(spki.begin(), spki.end(), pssOid.begin(), pssOid.end());
    ASSERT_NE(at, spki.end());
    at[8] = 0x0b;
    ASSERT_TRUE(key.loadAnyDer(Buf(spki), log));
    EXPECT_TRUE(key.isRsa());
}

TEST(LoadAnyString, Routes) {
    LogNull log;
    _svPublicKey key;
    // The Base64 of a bare X9.63 point that is not DER: a P-256 public key.
    const Bytes point = fromHex("04"
                                "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                                "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    StringBuffer b64;
    ASSERT_TRUE(encodeBase64(point.data(), uint32_t(point.size()), b64));
    XString pointText(b64.getString());
    ASSERT_TRUE(key.loadAnyString(false, pointText, log));
    EXPECT_TRUE(key.isEcdsa());
    EXPECT_EQ(256, key.getBitLength());
    // JWK, XML and PEM texts.
    XString jwk(R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
    ASSERT_TRUE(key.loadAnyString(false, jwk, log));
    EXPECT_TRUE(key.isEd25519());
    XString xml("<Ed25519PublicKey>11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=</Ed25519PublicKey>");
    ASSERT_TRUE(key.loadAnyString(false, xml, log));
    EXPECT_TRUE(key.isEd25519());
    XString pem("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
                "-----END PUBLIC KEY-----\n");
    ASSERT_TRUE(key.loadAnyString(false, pem, log));
    EXPECT_TRUE(key.isEd25519());
    // A JWK of a type this SDK does not know fails plainly.
    _svLogger unknown;
    XString oct(R"({"kty":"oct","k":"AAAA"})");
    EXPECT_FALSE(key.loadAnyString(false, oct, unknown));
    EXPECT_TRUE(key.isEmpty());
    EXPECT_NE(std::string::npos, logText(unknown).find("Unsupported JWK kty"));
    _svLogger missing;
    StringBuffer noKtyText(R"({"crv":"P-256"})");
    EXPECT_FALSE(key.loadAnyJwk(noKtyText, missing));
    EXPECT_NE(std::string::npos, logText(missing).find("kty member is missing."));
    _svLogger badXml;
    StringBuffer otherXml("<Other/>");
    EXPECT_FALSE(key.loadAnyXml(otherXml, badXml));
    EXPECT_NE(std::string::npos, logText(badXml).find("Unrecognized key XML."));
}

TEST(LoadAnyDerPw, RawScalars) {
    const Bytes scalar = fromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    const struct {
        const char *password;
        const char *curve;
    } cases[] = {{"BITCOIN", "secp256k1"}, {"Secp256k1", "secp256k1"}, {"", "secp256r1"}, {"other", "secp256r1"}};
    for (const auto &c : cases) {
        _svPublicKey key;
        LogNull log;
        XString pw(c.password);
        ASSERT_TRUE(key.loadAnyDerPw(Buf(scalar), pw, log)) << c.password;
        ASSERT_TRUE(key.isEcdsa());
        EXPECT_TRUE(key.isPrivateKey());
        EXPECT_EQ(c.curve, text(key.getEccKey()->curve.name)) << c.password;
    }
    _svPublicKey key;
    LogNull log;
    XString pw;
    // 48 bytes that are not DER: a P-384 scalar.
    std::string p384 = "1f" + std::string(94, 'f');
    ASSERT_TRUE(key.loadAnyDerPw(Buf(fromHex(p384)), pw, log));
    EXPECT_EQ(384, key.getBitLength());
    EXPECT_FALSE(key.loadAnyDerPw(Buf(Bytes(40, 0x11)), pw, log));
    EXPECT_TRUE(key.isEmpty());
}

TEST(KeyContainer, CopyAndTypeNames) {
    _svPublicKey source, copy;
    LogNull log;
    EXPECT_STREQ("NONE", source.getKeyTypeName());
    EXPECT_EQ(0, source.getBitLength());
    ASSERT_TRUE(source.bagAttributes().setFriendlyName("carried"));
    _svLogger emptyLog;
    EXPECT_FALSE(copy.copyFrom(source, emptyLog));
    EXPECT_NE(std::string::npos, logText(emptyLog).find("Not a recognized key type..."));
    EXPECT_EQ("carried", text(copy.bagAttributes().friendlyName()));
    ASSERT_TRUE(source.loadAnyDer(
        Buf(fromHex(
            "302e020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842")),
        log));
    ASSERT_TRUE(source.comment().append("a comment"));
    ASSERT_TRUE(copy.copyFrom(source, log));
    EXPECT_STREQ("EDDSA", copy.getKeyTypeName());
    EXPECT_EQ(kKeyEd25519, copy.getKeyTypeCode());
    EXPECT_EQ(256, copy.getBitLength());
    EXPECT_EQ("a comment", text(copy.comment()));
    EXPECT_TRUE(copy.isPrivateKey());
    // The copy is independent of its source.
    source.clearKey();
    EXPECT_TRUE(copy.isPrivateKey());
    EXPECT_EQ("carried", text(source.bagAttributes().friendlyName()));
    _svLogger typeLog;
    copy.logKeyType(typeLog);
    EXPECT_NE(std::string::npos, logText(typeLog).find("EDDSA"));
}

TEST(PemHelpers, CipherNamesDnsAndTheTraditionalKey) {
    const struct {
        const char *name;
        bool ok;
        int cipherId, keyBits;
        unsigned ivBytes;
    } names[] = {
        {"  AES256 ", true, CRYPT_AES, 256, 16},
        {"aes-256", true, CRYPT_AES, 256, 16},
        {"aes-128-cbc", true, CRYPT_AES, 128, 16},
        {"aes192", true, CRYPT_AES, 192, 16},
        {"", true, CRYPT_DES, 192, 8},
        {"des3", true, CRYPT_DES, 192, 8},
        {"DES-EDE3-CBC", true, CRYPT_DES, 192, 8},
        {"3des", true, CRYPT_DES, 192, 8},
        {"blowfish", false, 0, 0, 0},
        {"aes512", false, 0, 0, 0},
    };
    for (const auto &n : names) {
        XString name(n.name);
        int cipherId = 0, keyBits = 0;
        unsigned ivBytes = 0;
        EXPECT_EQ(n.ok, pemCipherFromName(name, cipherId, keyBits, ivBytes)) << n.name;
        if (!n.ok) continue;
        EXPECT_EQ(n.cipherId, cipherId) << n.name;
        EXPECT_EQ(n.keyBits, keyBits) << n.name;
        EXPECT_EQ(n.ivBytes, ivBytes) << n.name;
    }
    XString dn("CN=a, OU=b, OU=c, O=d, ST=e, S=f, DC=g");
    dnToSlashForm(dn);
    EXPECT_STREQ("CN=a/OU=b, OU=c/O=d/ST=e/S=f/DC=g", dn.getUtf8());

    // The traditional key is OpenSSL's EVP_BytesToKey with MD5 and one round: checked with python.
    LogNull log;
    DataBuffer key;
    _svLogger shortIv;
    EXPECT_FALSE(setOpenSshPassword(Buf(std::string("pw")), key, Buf(fromHex("01020304")), shortIv));
    EXPECT_NE(std::string::npos, logText(shortIv).find("No IV found in DEK-Info header."));
    ASSERT_TRUE(setOpenSshPassword(Buf(), key, Buf(fromHex("0102030405060708090a")), log));
    const Bytes d1 = digest(kHashMd5, fromHex("0102030405060708"));
    Bytes d2in(d1);
    for (uint8_t b : fromHex("0102030405060708"))
        d2in.push_back(b);
    EXPECT_EQ(toHex(d1) + toHex(digest(kHashMd5, d2in)), hexOf(key));
}

TEST(Tls13Signature, Rfc8448RsaPss) {
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    const std::string base = testsupport::vectorsDir() + "/botan/tls_13_rfc8448/";
    // The public keys of the two certificates, as openssl reads them.
    std::map<std::string, std::string> keyPem;
    for (const char *who : {"server", "client"})
        keyPem[who] = run(std::string("openssl x509 -in ") + base + who + "_certificate.pem -pubkey -noout");
    int verifiedCount = 0;
    for (const auto &c : testsupport::readVecFile(base + "transcripts.vec")) {
        for (const char *who : {"Server", "Client"}) {
            const std::string prefix = who;
            if (!c.has(prefix + "_MessageSignature")) continue;
            const Bytes sig = c.bytes(prefix + "_MessageSignature");
            if (sig.size() != 128) continue; // ECDSA signatures of keys not given here
            _svPublicKey key;
            LogNull log;
            XString pem(keyPem[prefix == "Server" ? "server" : "client"].c_str());
            ASSERT_TRUE(key.loadAnyString(false, pem, log));
            const Buf message(c.bytes(prefix + "_MessageToSign"));
            bool verified = false;
            EXPECT_TRUE(key.verifyTls13Signature(kRsaPss, kHashSha256, message, Buf(sig), verified, log));
            EXPECT_TRUE(verified) << c.section << " " << who;
            Bytes bad = sig;
            bad[40] ^= 1;
            EXPECT_FALSE(key.verifyTls13Signature(kRsaPss, kHashSha256, message, Buf(bad), verified, log));
            EXPECT_FALSE(verified);
            ++verifiedCount;
        }
    }
    EXPECT_GE(verifiedCount, 4);
}

TEST_F(OpensslKeys, Tls13SignaturesFromOpensslDgst) {
    const std::string content =
        std::string(64, ' ') + "TLS 1.3, server CertificateVerify" + std::string(1, '\0') + std::string(32, 'h');
    writeBytes(file("content.bin"), Bytes(content.begin(), content.end()));
    const struct {
        const char *kind, *options;
        int padding, hashId;
    } cases[] = {
        {"ec", "-sha256", 0, kHashSha256},
        {"ec", "-sha384", 0, kHashSha384},
        {"rsa", "-sha256", kRsaPkcs1v15, kHashSha256},
        {"rsa", "-sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest", kRsaPss, kHashSha384},
    };
    for (const auto &c : cases) {
        run(std::string("openssl dgst ") + c.options + " -sign " + file(c.kind) + ".pem -out " + file("sig.bin") + " " +
            file("content.bin"));
        _svPublicKey key;
        LogNull log;
        ASSERT_TRUE(key.loadAnyDer(Buf(der(c.kind, "spki")), log));
        bool verified = false;
        const Buf message(content);
        EXPECT_TRUE(
            key.verifyTls13Signature(c.padding, c.hashId, message, Buf(readBytes(file("sig.bin"))), verified, log));
        EXPECT_TRUE(verified) << c.kind << " " << c.options;
        // Another message does not verify.
        std::string other = content;
        other.back() = 'x';
        key.verifyTls13Signature(c.padding, c.hashId, Buf(other), Buf(readBytes(file("sig.bin"))), verified, log);
        EXPECT_FALSE(verified) << c.kind << " " << c.options;
    }
    // PKCS#1 v1.5 under another hash's DigestInfo is refused even where the digest bytes would match.
    run("openssl dgst -sha256 -sign " + file("rsa.pem") + " -out " + file("sig.bin") + " " + file("content.bin"));
    _svPublicKey rsa;
    LogNull log;
    ASSERT_TRUE(rsa.loadAnyDer(Buf(der("rsa", "spki")), log));
    bool verified = true;
    EXPECT_TRUE(rsa.verifyTls13Signature(kRsaPkcs1v15, kHashSha3_256, Buf(content), Buf(readBytes(file("sig.bin"))),
                                         verified, log));
    EXPECT_FALSE(verified);
    for (const char *kind : {"dsa", "ed25519"}) {
        _svPublicKey other;
        _svLogger otherLog;
        ASSERT_TRUE(other.loadAnyDer(Buf(der(kind, "spki")), otherLog));
        EXPECT_FALSE(
            other.verifyTls13Signature(kRsaPss, kHashSha256, Buf(content), Buf(Bytes(64, 1)), verified, otherLog));
        EXPECT_NE(std::string::npos, logText(otherLog).find("Need to support non-RSA/EC keys...")) << kind;
    }
}

TEST(Tls13Signature, DigestInfoShape) {
    LogNull log;
    const Bytes digestInfo = fromHex("3031300d060960864801650304020105000420"
                                     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    DataBuffer digest;
    ASSERT_TRUE(unpackCertVerifyAsn(Buf(digestInfo), digest, log));
    EXPECT_EQ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", hexOf(digest));
    Bytes extra = digestInfo;
    extra.push_back(0);
    _svLogger extraLog;
    EXPECT_FALSE(unpackCertVerifyAsn(Buf(extra), digest, extraLog));
    EXPECT_NE(std::string::npos, logText(extraLog).find("ASN.1 has additional data."));
    EXPECT_FALSE(unpackCertVerifyAsn(Buf(fromHex("3003020101")), digest, log));
    EXPECT_FALSE(unpackCertVerifyAsn(Buf(fromHex("3004050004 00")), digest, log));
}

TEST_F(OpensslKeys, FingerprintsAndMatchTexts) {
    _svPublicKey rsa, ec, ed;
    LogNull log;
    ASSERT_TRUE(rsa.loadAnyDer(Buf(der("rsa", "p8")), log));
    ASSERT_TRUE(ec.loadAnyDer(Buf(der("ec", "spki")), log));
    ASSERT_TRUE(ed.loadAnyDer(Buf(der("ed25519", "spki")), log));
    StringBuffer fp, match;
    if (testsupport::haveProgram("ssh-keygen")) {
        run("openssl pkey -in " + file("rsa.pem") + " -out " + file("rsa_ssh") + " && chmod 600 " + file("rsa_ssh"));
        const std::string line = run("ssh-keygen -l -E md5 -f " + file("rsa_ssh"));
        ASSERT_TRUE(rsa.getSshFingerprint(fp, log));
        // "1024 MD5:aa:bb:... comment (RSA)" against "ssh-rsa 1024 aa:bb:...".
        EXPECT_NE(std::string::npos, line.find("MD5:" + text(fp).substr(13))) << line << " / " << text(fp);
    }
    ASSERT_TRUE(ec.getSshFingerprint(fp, log));
    EXPECT_EQ(0u, text(fp).find("ecdsa-sha2-nistp256 256 "));
    ASSERT_TRUE(ed.getSshFingerprint(fp, log));
    EXPECT_EQ(0u, text(fp).find("ssh-ed25519  "));
    // The match text of RSA is the modulus in Base64, of EC its coordinates.
    const std::string modulusHex = run("openssl rsa -in " + file("rsa.pem") + " -noout -modulus 2>/dev/null");
    const Bytes modulus = fromHex(modulusHex.substr(8, modulusHex.size() - 9));
    StringBuffer b64;
    ASSERT_TRUE(encodeBase64(modulus.data(), uint32_t(modulus.size()), b64));
    ASSERT_TRUE(rsa.getKeyMatchText(match, log));
    EXPECT_EQ(text(b64), text(match));
    ASSERT_TRUE(ec.getKeyMatchText(match, log));
    const std::string ecMatch = text(match);
    EXPECT_EQ(1, std::count(ecMatch.begin(), ecMatch.end(), ','));
    _svPublicKey empty;
    EXPECT_FALSE(empty.getKeyMatchText(match, log));
    EXPECT_FALSE(empty.getSshFingerprint(fp, log));
}

} // namespace
