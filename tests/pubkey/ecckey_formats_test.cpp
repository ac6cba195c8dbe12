// ECC key forms: every openssl key file (SEC 1 and PKCS#8, named and explicit parameters, with and
// without the public key, SubjectPublicKeyInfo) on all thirteen curves loads, and openssl reads what
// we write, byte for byte where the form is fixed; JWKs from python3-jwcrypto; the two XML forms;
// SSH blobs and fingerprints against ssh-keygen; the PuTTY and OpenSSH private parts; bare points
// and scalars; and the SEC 1 edge cases.

#include "ecctest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using namespace ecctest;
using namespace keytest;
using namespace sarvik;

namespace {

Bytes derOf(const std::string &path) {
    const Bytes raw = readBytes(path);
    return raw.size() > 10 && raw[0] == '-' ? pemToDer(std::string(raw.begin(), raw.end())) : raw;
}

bool eccFromDer(const Bytes &der, _svEccKey &key, std::string *logOut = nullptr) {
    _svLogger log;
    const bool ok = key.loadEccDer(Buf(der), log);
    if (logOut) *logOut = logText(log);
    return ok;
}

// An XML document from text, released at the end of the scope.
struct Xml {
    ClsXml *obj = ClsXml::createNewObject();
    explicit Xml(const std::string &text) {
        LogNull log;
        StringBuffer sb(text.c_str());
        EXPECT_TRUE(obj && obj->loadXml(sb, true, log)) << text;
    }
    ~Xml() {
        if (obj) obj->decRefCount();
    }
};

class EccKeyFiles : public ::testing::TestWithParam<CurveInfo> {
protected:
    void SetUp() override {
        if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
        run(std::string("openssl ecparam -name ") + GetParam().openssl + " -genkey -noout -out " + file("k.pem"));
    }
    std::string file(const std::string &name) const { return dir.file(name); }
    // openssl ec with the options, into a DER file.
    Bytes opensslEc(const std::string &options) {
        run("openssl ec -in " + file("k.pem") + " " + options + " -outform DER -out " + file("out.der") +
            " 2>/dev/null");
        return readBytes(file("out.der"));
    }
    testsupport::TempDir dir;
};

TEST_P(EccKeyFiles, OpensslFilesLoad) {
    _svEccKey reference;
    ASSERT_TRUE(eccFromDer(derOf(file("k.pem")), reference));
    ASSERT_TRUE(reference.isPrivate());
    EXPECT_STREQ(reference.curve.name.getString(), GetParam().name);
    // Our k G is openssl's public key.
    _svEccKey computed;
    ASSERT_TRUE(computed.copyKey(reference));
    LogNull log;
    ASSERT_TRUE(computed.genPubKey(log));
    EXPECT_EQ(pointHex(computed.point), pointHex(reference.point));

    const struct {
        const char *what;
        std::string options;
        bool privateKey;
    } forms[] = {
        {"SEC 1, named", "-param_enc named_curve", true},
        {"SEC 1, explicit", "-param_enc explicit", true},
        {"SEC 1, named, no public key", "-param_enc named_curve -no_public", true},
        {"SEC 1, explicit, no public key", "-param_enc explicit -no_public", true},
        {"SubjectPublicKeyInfo, named", "-param_enc named_curve -pubout", false},
        {"SubjectPublicKeyInfo, explicit", "-param_enc explicit -pubout", false},
    };
    for (const auto &f : forms) {
        _svEccKey key;
        std::string why;
        EXPECT_TRUE(eccFromDer(opensslEc(f.options), key, &why)) << f.what << "\n" << why;
        EXPECT_EQ(key.isPrivate(), f.privateKey) << f.what;
        EXPECT_STREQ(key.curve.name.getString(), GetParam().name) << f.what;
        EXPECT_EQ(pointHex(key.point), pointHex(reference.point)) << f.what;
        if (f.privateKey) {
            EXPECT_EQ(mpHex(key.k), mpHex(reference.k)) << f.what;
        }
    }
    // PKCS#8 around the named and the explicit forms.
    for (const char *enc : {"named_curve", "explicit"}) {
        opensslEc(std::string("-param_enc ") + enc);
        run("openssl pkcs8 -topk8 -nocrypt -inform DER -in " + file("out.der") + " -outform DER -out " +
            file("p8.der"));
        _svEccKey key;
        std::string why;
        EXPECT_TRUE(eccFromDer(readBytes(file("p8.der")), key, &why)) << enc << "\n" << why;
        EXPECT_EQ(mpHex(key.k), mpHex(reference.k)) << enc;
        EXPECT_EQ(pointHex(key.point), pointHex(reference.point)) << enc;
    }
}

TEST_P(EccKeyFiles, OpensslReadsOurs) {
    _svEccKey key;
    ASSERT_TRUE(eccFromDer(derOf(file("k.pem")), key));
    LogNull log;
    // SubjectPublicKeyInfo: byte for byte what openssl writes, named and (for the four curves with
    // templates) explicit; other curves stay named.
    DataBuffer named, explicitForm;
    ASSERT_TRUE(key.toPublicKeyDer(false, named, log));
    ASSERT_TRUE(key.toPublicKeyDer(true, explicitForm, log));
    EXPECT_EQ(hexOf(named), testsupport::toHex(opensslEc("-param_enc named_curve -pubout")));
    const int id = key.curve.curveId();
    const bool nist = id == kEccP256 || id == kEccP384 || id == kEccP521;
    if (nist) {
        EXPECT_EQ(hexOf(explicitForm), testsupport::toHex(opensslEc("-param_enc explicit -pubout")));
    } else if (id != kEccK256) {
        EXPECT_EQ(hexOf(explicitForm), hexOf(named));
    }
    // openssl recognises the curve of our explicit parameters (secp256k1's a and b are single octets).
    writeBytes(file("explicit.der"), bytesOf(explicitForm));
    run("openssl ec -pubin -inform DER -in " + file("explicit.der") +
        " -param_enc named_curve -pubout -outform DER -out " + file("renamed.der") + " 2>/dev/null");
    EXPECT_EQ(testsupport::toHex(readBytes(file("renamed.der"))), hexOf(named));
    // SEC 1 and PKCS#8 private keys: openssl takes them and gives back the same key.
    DataBuffer sec1, pkcs8;
    ASSERT_TRUE(key.toEccPkcs1PrivateKeyDer(sec1, log));
    ASSERT_TRUE(key.toEccPkcs8PrivateKeyDer(pkcs8, log));
    writeBytes(file("sec1.der"), bytesOf(sec1));
    writeBytes(file("p8.der"), bytesOf(pkcs8));
    run("openssl ec -inform DER -in " + file("sec1.der") + " -pubout -outform DER -out " + file("q1.der") +
        " 2>/dev/null");
    run("openssl pkey -inform DER -in " + file("p8.der") + " -pubout -outform DER -out " + file("q2.der"));
    EXPECT_EQ(testsupport::toHex(readBytes(file("q1.der"))), hexOf(named));
    EXPECT_EQ(testsupport::toHex(readBytes(file("q2.der"))), hexOf(named));
    // The PEM forms, and openssl's check of the key.
    StringBuffer pem;
    ASSERT_TRUE(key.toEccPrivateKeyPem(true, pem, log));
    EXPECT_NE(std::string(pem.getString()).find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
    std::ofstream(file("ours.pem")) << pem.getString();
    EXPECT_NE(run("openssl ec -in " + file("ours.pem") + " -check -noout 2>&1").find("EC Key valid."),
              std::string::npos);
}

TEST_P(EccKeyFiles, RoundTrips) {
    _svEccKey key;
    ASSERT_TRUE(eccFromDer(derOf(file("k.pem")), key));
    LogNull log;
    DataBuffer sec1, pkcs8, named, explicitForm;
    StringBuffer xml, pubPem, privPem;
    ASSERT_TRUE(key.toEccPkcs1PrivateKeyDer(sec1, log));
    ASSERT_TRUE(key.toEccPkcs8PrivateKeyDer(pkcs8, log));
    ASSERT_TRUE(key.toPublicKeyDer(false, named, log));
    ASSERT_TRUE(key.toPublicKeyDer(true, explicitForm, log));
    ASSERT_TRUE(key.toEccPrivateKeyXml(xml, log));
    ASSERT_TRUE(key.toEccPublicKeyPem(false, pubPem, log));
    ASSERT_TRUE(key.toEccPrivateKeyPem(false, privPem, log));
    EXPECT_EQ(std::string(xml.getString()).rfind(std::string("<ECCKeyValue curve=\"") + GetParam().name + "\">", 0),
              0u);
    for (const DataBuffer *der : {&sec1, &pkcs8, &named, &explicitForm}) {
        _svEccKey back;
        ASSERT_TRUE(back.loadEccDer(*der, log));
        EXPECT_EQ(pointHex(back.point), pointHex(key.point));
        EXPECT_EQ(mpHex(back.k), back.isPrivate() ? mpHex(key.k) : "");
    }
    Xml doc(xml.getString());
    _svEccKey fromXml;
    ASSERT_TRUE(fromXml.loadAnyXml(*doc.obj, log));
    EXPECT_EQ(mpHex(fromXml.k), mpHex(key.k));
    for (const StringBuffer *pem : {&pubPem, &privPem}) {
        _svEccKey back;
        ASSERT_TRUE(back.loadEccDer(Buf(pemToDer(pem->getString())), log));
        EXPECT_EQ(pointHex(back.point), pointHex(key.point));
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, EccKeyFiles, ::testing::ValuesIn(kCurves), testName);

TEST(EccKeyForms, Sec1EdgeCases) {
    _svEccKey key;
    privateKeyFromHex("P-256", "0102030405", key);
    LogNull log;
    const std::string k = "0000000000000000000000000000000000000000000000000000000102030405";
    const std::string curveOid = "a00a06082a8648ce3d030107";
    const std::string pkcs8Prefix = "020100301306072a8648ce3d020106082a8648ce3d030107";
    auto seq = [](const std::string &body) {
        const size_t n = body.size() / 2;
        char len[24];
        std::snprintf(len, sizeof(len), n < 128 ? "%02zx" : "81%02zx", n);
        return "30" + std::string(len) + body;
    };
    auto octets = [](const std::string &body) {
        char len[24];
        std::snprintf(len, sizeof(len), "%02zx", body.size() / 2);
        return "04" + std::string(len) + body;
    };
    // Q stored in the file: 2 G, which is on the curve but is not k G, is kept as read.
    _svEccKey twoG;
    privateKeyFromHex("P-256", "02", twoG);
    DataBuffer q;
    ASSERT_TRUE(twoG.exportPublicPoint(q, log));
    const std::string stored = "a144034200" + hexOf(q);
    _svEccKey offCurve;
    ASSERT_TRUE(offCurve.copyKey(twoG));
    ASSERT_EQ(mp_int::addDigit(&offCurve.point.y, 1, &offCurve.point.y), 0);
    DataBuffer bad;
    ASSERT_TRUE(offCurve.exportPublicPoint(bad, log));
    const struct {
        const char *what;
        std::string hex;
        bool ok;
        const char *point; // expected Q: "k" (k G) or "2" (2 G)
    } cases[] = {
        {"named, no Q", seq("020101" + octets(k) + curveOid), true, "k"},
        {"named, stored Q", seq("020101" + octets(k) + curveOid + stored), true, "2"},
        {"stored Q off the curve", seq("020101" + octets(k) + curveOid + "a144034200" + hexOf(bad)), false, ""},
        {"no curve", seq("020101" + octets(k)), false, ""},
        {"no curve inside PKCS#8", seq(pkcs8Prefix + octets(seq("020101" + octets(k)))), true, "k"},
        {"version 0", seq("020100" + octets(k) + curveOid), false, ""},
        {"version 0 inside PKCS#8", seq(pkcs8Prefix + octets(seq("020100" + octets(k)))), false, ""},
        {"k as an INTEGER", seq("020101" + ("0220" + k) + curveOid), false, ""},
        {"k = 0", seq("020101" + octets(std::string(64, '0')) + curveOid), false, ""},
        {"k = n", seq("020101" + octets(mpHex(key.curve.params()->n)) + curveOid), false, ""},
    };
    for (const auto &c : cases) {
        _svEccKey loaded;
        std::string why;
        EXPECT_EQ(eccFromDer(testsupport::fromHex(c.hex), loaded, &why), c.ok) << c.what << "\n" << why;
        if (!c.ok) continue;
        EXPECT_EQ(mpHex(loaded.k), mpHex(key.k)) << c.what;
        EXPECT_EQ(pointHex(loaded.point), pointHex(std::string(c.point) == "k" ? key.point : twoG.point)) << c.what;
    }
    std::string why;
    eccFromDer(testsupport::fromHex(seq("020101" + octets(k))), key, &why);
    EXPECT_NE(why.find("curve OID not found."), std::string::npos) << why;
    eccFromDer(testsupport::fromHex(seq("020100" + octets(k) + curveOid)), key, &why);
    EXPECT_NE(why.find("Invalid ASN.1 for ECC private key."), std::string::npos) << why;
}

TEST(EccKeyForms, PublicKeyAttributesAndRawForms) {
    LogNull log;
    // PKCS#8 attributes survive a round trip.
    _svEccKey key;
    privateKeyFromHex("P-384", "abcdef", key);
    ASSERT_TRUE(key.setKeyAttributes("Key Attributes\n    X509v3 Key Usage: 80\n-----BEGIN", log));
    DataBuffer pkcs8;
    ASSERT_TRUE(key.toEccPkcs8PrivateKeyDer(pkcs8, log));
    _svEccKey back;
    ASSERT_TRUE(back.loadEccDer(pkcs8, log));
    EXPECT_STREQ(back.keyAttributesXml().getString(), key.keyAttributesXml().getString());
    // A public key has no private form.
    _svEccKey pub;
    publicKeyFromHex("P-384", mpHex(key.point.x), mpHex(key.point.y), pub);
    EXPECT_FALSE(pub.toEccPkcs8PrivateKeyDer(pkcs8, log));

    // Bare points: the length picks P-256, P-384 or P-521; a brainpool point of 65 bytes is taken as
    // P-256 and is not on that curve.
    for (const char *curve : {"P-256", "P-384", "P-521", "brainpoolP256r1"}) {
        _svEccKey k;
        privateKeyFromHex(curve, "77", k);
        DataBuffer q;
        ASSERT_TRUE(k.exportPublicPoint(q, log));
        _svEccKey raw;
        const bool brainpool = std::string(curve).find("brainpool") == 0;
        EXPECT_EQ(raw._loadEccPublicRaw(q, log), !brainpool) << curve;
        if (!brainpool) {
            EXPECT_EQ(pointHex(raw.point), pointHex(k.point)) << curve;
        }
    }
    _svEccKey raw;
    EXPECT_FALSE(raw._loadEccPublicRaw(Buf(Bytes(64, 4)), log));
    // Bare scalars: 32 bytes are P-256, or secp256k1 when asked.
    const Bytes scalar(32, 0x11);
    _svEccKey r1, k1;
    ASSERT_TRUE(r1.loadEccPrivateRaw(Buf(scalar), false, log));
    ASSERT_TRUE(k1.loadEccPrivateRaw(Buf(scalar), true, log));
    EXPECT_STREQ(r1.curve.name.getString(), "secp256r1");
    EXPECT_STREQ(k1.curve.name.getString(), "secp256k1");
    EXPECT_TRUE(k1.isPrivate());
    EXPECT_FALSE(r1.loadEccPrivateRaw(Buf(Bytes(33, 1)), false, log));
}

TEST(EccKeyForms, JwkFromJwcrypto) {
    if (!havePythonModule("jwcrypto")) SKIP_OR_FAIL() << "python3-jwcrypto is not installed";
    std::istringstream out(
        python("import json\n"
               "from jwcrypto import jwk\n"
               "for crv in ('P-256', 'P-384', 'P-521', 'secp256k1'):\n"
               "    k = jwk.JWK.generate(kty='EC', crv=crv)\n"
               "    print(k.export_private())\n"
               "    print(k.export_public())\n"
               "    print(json.dumps(k.export_to_pem(private_key=True, password=None).decode()))\n"));
    int keys = 0;
    for (std::string priv, pub, pemJson;
         std::getline(out, priv) && std::getline(out, pub) && std::getline(out, pemJson); ++keys) {
        SCOPED_TRACE(pub);
        const std::string pem = nlohmann::json::parse(pemJson).get<std::string>();
        _svEccKey reference, fromPriv, fromPub;
        ASSERT_TRUE(eccFromDer(pemToDer(pem), reference));
        _svLogger log;
        Json jp(priv), jq(pub);
        ASSERT_TRUE(fromPriv.loadAnyJwk_ecc(*jp.obj, log)) << logText(log);
        ASSERT_TRUE(fromPub.loadAnyJwk_ecc(*jq.obj, log)) << logText(log);
        EXPECT_TRUE(fromPriv.isPrivate());
        EXPECT_FALSE(fromPub.isPrivate());
        EXPECT_EQ(mpHex(fromPriv.k), mpHex(reference.k));
        EXPECT_EQ(pointHex(fromPriv.point), pointHex(reference.point));
        EXPECT_EQ(pointHex(fromPub.point), pointHex(reference.point));
    }
    EXPECT_EQ(keys, 4);
}

TEST(EccKeyForms, JwkRefusals) {
    _svEccKey key;
    privateKeyFromHex("P-256", "1234567", key);
    auto b64url = [](const mp_int &v, size_t len) {
        Bytes b(len, 0);
        mp_int::toBigEndian(&v, b.data() + len - static_cast<size_t>(mp_int::byteCount(&v)));
        StringBuffer sb;
        encodeModBase64(b.data(), static_cast<uint32_t>(b.size()), sb);
        std::string s = sb.getString();
        while (!s.empty() && s.back() == '=')
            s.pop_back();
        return s;
    };
    const std::string x = b64url(key.point.x, 32), y = b64url(key.point.y, 32), longX = b64url(key.point.x, 33);
    mp_int y1;
    ASSERT_EQ(mp_int::addDigit(&key.point.y, 1, &y1), 0);
    const struct {
        std::string json;
        bool ok;
    } cases[] = {
        {R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"("})", true},
        {R"({"kty":"EC","x":")" + x + R"(","y":")" + y + R"("})", false},
        {R"({"kty":"EC","crv":"P-257","x":")" + x + R"(","y":")" + y + R"("})", false},
        {R"({"kty":"EC","crv":"P-256","x":")" + x + R"("})", false},
        {R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + b64url(y1, 32) + R"("})", false},
        {R"({"kty":"EC","crv":"P-384","x":")" + x + R"(","y":")" + y + R"("})", false},
        {R"({"kty":"EC","crv":"P-256","x":")" + longX + R"(","y":")" + y + R"("})", false},
    };
    for (const auto &c : cases) {
        Json j(c.json);
        _svEccKey loaded;
        LogNull log;
        EXPECT_EQ(loaded.loadAnyJwk_ecc(*j.obj, log), c.ok) << c.json;
    }
}

TEST(EccKeyForms, XmlSignatureEcKeyValue) {
    _svEccKey key;
    privateKeyFromHex("P-384", "5555", key);
    LogNull log;
    DataBuffer q;
    ASSERT_TRUE(key.exportPublicPoint(q, log));
    StringBuffer b64;
    ASSERT_TRUE(encodeBase64(q.getData(), q.getSize(), b64));
    Xml doc(std::string("<dsig11:ECKeyValue xmlns:dsig11=\"http://www.w3.org/2009/xmldsig11#\">"
                        "<dsig11:NamedCurve URI=\"urn:oid:1.3.132.0.34\"/><dsig11:PublicKey>") +
            b64.getString() + "</dsig11:PublicKey></dsig11:ECKeyValue>");
    _svEccKey loaded;
    ASSERT_TRUE(loaded.loadAnyXml(*doc.obj, log));
    EXPECT_STREQ(loaded.curve.name.getString(), "secp384r1");
    EXPECT_EQ(pointHex(loaded.point), pointHex(key.point));
    EXPECT_FALSE(loaded.isPrivate());
    Xml wrongCurve(std::string("<ECKeyValue><NamedCurve URI=\"urn:oid:1.2.840.10045.3.1.7\"/><PublicKey>") +
                   b64.getString() + "</PublicKey></ECKeyValue>");
    EXPECT_FALSE(loaded.loadAnyXml(*wrongCurve.obj, log));
}

// ---- SSH ----

const std::string kOpensshKeys = "openssh-keys";

// The fields of an SSH public-key line: the type and the blob.
Bytes sshBlob(const std::string &line) {
    std::istringstream in(line);
    std::string type, b64;
    in >> type >> b64;
    DataBuffer blob;
    EXPECT_TRUE(decodeBase64(b64.c_str(), static_cast<uint32_t>(b64.size()), blob));
    return bytesOf(blob);
}

// SSH strings from a blob, in order.
std::vector<Bytes> sshStrings(const Bytes &blob, size_t count, size_t *consumed = nullptr) {
    std::vector<Bytes> out;
    size_t at = 0;
    while (out.size() < count && at + 4 <= blob.size()) {
        const size_t n =
            (size_t(blob[at]) << 24) | (size_t(blob[at + 1]) << 16) | (size_t(blob[at + 2]) << 8) | blob[at + 3];
        if (at + 4 + n > blob.size()) break;
        out.emplace_back(blob.begin() + static_cast<long>(at + 4), blob.begin() + static_cast<long>(at + 4 + n));
        at += 4 + n;
    }
    if (consumed) *consumed = at;
    return out;
}

std::string md5Fingerprint(const std::string &pubFile) {
    // "256 MD5:aa:bb:... comment (ECDSA)"
    const std::string out = run("ssh-keygen -l -E md5 -f " + pubFile);
    const size_t at = out.find("MD5:");
    return at == std::string::npos ? "" : out.substr(at + 4, 47);
}

TEST(EccSsh, BlobsAndFingerprintsAgainstSshKeygen) {
    if (!testsupport::haveProgram("ssh-keygen")) SKIP_OR_FAIL() << "ssh-keygen is not installed";
    testsupport::TempDir dir;
    for (const char *bits : {"256", "384", "521"}) {
        SCOPED_TRACE(bits);
        const std::string file = dir.file(std::string("k") + bits);
        run(std::string("ssh-keygen -q -t ecdsa -b ") + bits + " -N '' -C test -f " + file);
        const Bytes blob = sshBlob(testsupport::readFile(file + ".pub"));
        const std::vector<Bytes> fields = sshStrings(blob, 3);
        ASSERT_EQ(fields.size(), 3u);
        _svEccKey key;
        _svLogger log;
        ASSERT_TRUE(key.loadSshPubKey(std::string(fields[1].begin(), fields[1].end()).c_str(), Buf(fields[2]), log))
            << logText(log);
        DataBuffer ours;
        ASSERT_TRUE(key.toSshPublicKeyBlob(ours));
        EXPECT_EQ(bytesOf(ours), blob);
        StringBuffer fp;
        ASSERT_TRUE(key.sshEcdsaFingerprint(fp));
        const std::string expectedBits = std::string(bits) == "521" ? "528" : bits;
        EXPECT_EQ(std::string(fp.getString()),
                  "ecdsa-sha2-nistp" + std::string(bits) + " " + expectedBits + " " + md5Fingerprint(file + ".pub"));
    }
}

TEST(EccSsh, CurvesSshHasNoNameFor) {
    LogNull log;
    const struct {
        const char *curve, *name;
    } cases[] = {
        {"secp256k1", "nistk256"}, {"secp224r1", "nistp224"}, {"brainpoolP256r1", nullptr}, {"secp192r1", nullptr}};
    for (const auto &c : cases) {
        _svEccKey key;
        privateKeyFromHex(c.curve, "4242", key);
        DataBuffer blob;
        StringBuffer fp;
        EXPECT_EQ(key.toSshPublicKeyBlob(blob), c.name != nullptr) << c.curve;
        EXPECT_EQ(key.sshEcdsaFingerprint(fp), c.name != nullptr) << c.curve;
        if (!c.name) continue;
        const std::vector<Bytes> fields = sshStrings(bytesOf(blob), 3);
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(std::string(fields[0].begin(), fields[0].end()), std::string("ecdsa-sha2-") + c.name);
        EXPECT_EQ(std::string(fields[1].begin(), fields[1].end()), c.name);
    }
    // The name secp256k1 keys are written with is not one a curve is selected by.
    _svEccKey key;
    EXPECT_FALSE(key.loadSshPubKey("nistk256", Buf(Bytes(65, 4)), log));
}

TEST(EccSsh, PrivatePartsOfPuttyAndOpensshFiles) {
    const std::string base = testsupport::vectorsDir() + "/" + kOpensshKeys + "/";
    LogNull log;
    for (const char *name : {"ecdsa_1", "ecdsa_2"}) {
        SCOPED_TRACE(name);
        // The published scalar and point, and the SEC 1 file they come with.
        _svEccKey reference;
        ASSERT_TRUE(eccFromDer(derOf(base + name), reference));
        std::string kHex = testsupport::readFile(base + name + ".param.priv");
        kHex.erase(kHex.find_last_not_of("\r\n ") + 1);
        mp_int k;
        mpFromHex(k, kHex);
        EXPECT_EQ(mpHex(reference.k), mpHex(k));
        const std::vector<Bytes> pub = sshStrings(sshBlob(testsupport::readFile(base + name + ".pub")), 3);
        ASSERT_EQ(pub.size(), 3u);
        const std::string curve(pub[1].begin(), pub[1].end());
        // PuTTY: one mpint (a zero byte in front of a high bit).
        Bytes body = mpBytes(reference.k);
        if (body[0] & 0x80) body.insert(body.begin(), 0x00);
        Bytes putty = {0, 0, 0, static_cast<uint8_t>(body.size())};
        putty.insert(putty.end(), body.begin(), body.end());
        _svEccKey fromPutty, publicOnly;
        ASSERT_TRUE(fromPutty.loadPrivateFromPuttySsh(curve.c_str(), Buf(pub[2]), Buf(putty), false, log));
        EXPECT_EQ(mpHex(fromPutty.k), mpHex(k));
        EXPECT_EQ(pointHex(fromPutty.point), pointHex(reference.point));
        ASSERT_TRUE(publicOnly.loadPrivateFromPuttySsh(curve.c_str(), Buf(pub[2]), DataBuffer(), false, log));
        EXPECT_FALSE(publicOnly.isPrivate());
        // A point off the curve is refused.
        Bytes offCurve = pub[2];
        offCurve.back() ^= 1;
        EXPECT_FALSE(publicOnly.loadPrivateFromPuttySsh(curve.c_str(), Buf(offCurve), Buf(putty), false, log));
    }
    // OpenSSH: the private entry of an "openssh-key-v1" file (no cipher), read from its key type on.
    const std::string text = testsupport::readFile(base + "ecdsa_n");
    const Bytes file = pemToDer(text);
    const std::string magic = "openssh-key-v1";
    ASSERT_GT(file.size(), magic.size() + 1);
    ASSERT_EQ(std::string(file.begin(), file.begin() + static_cast<long>(magic.size())), magic);
    const Bytes rest(file.begin() + static_cast<long>(magic.size() + 1), file.end());
    size_t used = 0;
    std::vector<Bytes> head = sshStrings(rest, 3, &used); // cipher, kdf, kdf options
    ASSERT_EQ(head.size(), 3u);
    ASSERT_EQ(std::string(head[0].begin(), head[0].end()), "none");
    const Bytes afterCount(rest.begin() + static_cast<long>(used + 4), rest.end());
    const std::vector<Bytes> keys = sshStrings(afterCount, 2); // public blob, private section
    ASSERT_EQ(keys.size(), 2u);
    const std::vector<Bytes> pub = sshStrings(keys[0], 3);
    const Bytes entry(keys[1].begin() + 8, keys[1].end()); // after the two check words
    _svEccKey fromOpenssh;
    _svLogger why;
    ASSERT_TRUE(fromOpenssh.loadPrivateFromPuttySsh(std::string(pub[1].begin(), pub[1].end()).c_str(), Buf(pub[2]),
                                                    Buf(entry), true, why))
        << logText(why);
    EXPECT_TRUE(fromOpenssh.isPrivate());
    _svEccKey computed;
    ASSERT_TRUE(computed.copyKey(fromOpenssh));
    ASSERT_TRUE(computed.genPubKey(log));
    EXPECT_EQ(pointHex(computed.point), pointHex(fromOpenssh.point));
    // Cut short, the entry fails.
    EXPECT_FALSE(fromOpenssh.loadPrivateFromPuttySsh(std::string(pub[1].begin(), pub[1].end()).c_str(), Buf(pub[2]),
                                                     Buf(Bytes(entry.begin(), entry.begin() + 40)), true, log));
}

} // namespace
