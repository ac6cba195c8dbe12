// The Ed25519 key object: keys from openssl, python3-cryptography and python3-jwcrypto, RFC 8410's
// examples, the return points of the DER reader, the XML and JWK forms with their refusals, and the
// MD5 fingerprint against ssh-keygen.

#include "common/allocfailure.h"
#include "ecctest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/ed25519key.h"
#include "sdk/pubkey/keyder.h"

#include <sstream>

using namespace ecctest;
using namespace keytest;
using namespace sarvik;

namespace {

// RFC 8410 section 10.3: the version 1 example with its comment and public key.
const char kRfc8410V1[] = "-----BEGIN PRIVATE KEY-----\n"
                          "MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
                          "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEAGb9ECWmEzf6FQbrB\n"
                          "Z9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                          "-----END PRIVATE KEY-----\n";
const char kRfc8410Public[] = "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1";
const char kRfc8410Seed[] = "d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842";

// Loads DER through loadEd25519Asn; the log text and comment come back too.
bool loadAsn(const Bytes &der, _svEd25519 &key, std::string *logOut = nullptr, std::string *comment = nullptr) {
    _svLogger log;
    RcRef<Asn1> tree(decodeWholeDer(der.data(), static_cast<uint32_t>(der.size()), log));
    StringBuffer c;
    const bool ok = tree && key.loadEd25519Asn(tree.get(), c, log);
    if (logOut) *logOut = logText(log);
    if (comment) *comment = c.getString();
    return ok;
}

Bytes seqOf(const std::string &hex) {
    const size_t n = hex.size() / 2;
    char len[8];
    std::snprintf(len, sizeof(len), "%02x", static_cast<unsigned>(n));
    return testsupport::fromHex("30" + std::string(len) + hex);
}

std::string b64url(const Bytes &b) {
    StringBuffer sb;
    encodeModBase64(b.data(), static_cast<uint32_t>(b.size()), sb);
    std::string s = sb.getString();
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    return s;
}

} // namespace

TEST(Ed25519Key, Rfc8410Examples) {
    _svEd25519 key;
    std::string log, comment;
    ASSERT_TRUE(loadAsn(pemToDer(kRfc8410V1), key, &log, &comment)) << log;
    EXPECT_EQ(comment, "Curdle Chairs");
    EXPECT_EQ(hexOf(key.publicKey), kRfc8410Public);
    EXPECT_EQ(hexOf(key.privateKey), kRfc8410Seed);
    // Section 10.3's version 0 form and 10.1's public key are what we write for that key.
    LogNull quiet;
    DataBuffer v0, spki;
    ASSERT_TRUE(key.toEd25519PrivateKeyDer(v0, quiet));
    ASSERT_TRUE(key.toPublicKeyDer(spki, quiet));
    EXPECT_EQ(hexOf(v0),
              testsupport::toHex(pemToDer("-----BEGIN PRIVATE KEY-----\n"
                                          "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
                                          "-----END PRIVATE KEY-----\n")));
    EXPECT_EQ(hexOf(spki), testsupport::toHex(pemToDer("-----BEGIN PUBLIC KEY-----\n"
                                                       "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                                                       "-----END PUBLIC KEY-----\n")));
    // Written back as version 1 with the comment, it is the RFC's example again.
    DataBuffer v1;
    ASSERT_TRUE(key.toEd25519Pkcs8PrivateKeyDer(true, "Curdle Chairs", v1, quiet));
    EXPECT_EQ(hexOf(v1), testsupport::toHex(pemToDer(kRfc8410V1)));
}

TEST(Ed25519Key, ReturnPointsAndRefusals) {
    const std::string seedOctets = std::string("04220420") + kRfc8410Seed;
    const std::string pubBits = std::string("032100") + kRfc8410Public;
    _svEd25519 other;
    {
        // A second key, whose public key is stored beside the RFC's seed below.
        Bytes seed(32, 0x42);
        ASSERT_TRUE(loadAsn(seqOf("020100300506032b6570" + ("0422" + ("0420" + testsupport::toHex(seed)))), other));
    }
    const struct {
        const char *what;
        Bytes der;
        bool ok;
        int returnPoint; // 0: none logged
    } cases[] = {
        {"X25519 public key", seqOf("300506032b656e" + pubBits), false, 3},
        {"algorithm not an OID",
         seqOf("30030201"
               "01" +
               pubBits),
         false, 1},
        {"no BIT STRING", seqOf("300506032b6570"), false, 4},
        {"OCTET STRING instead of BIT STRING", seqOf("300506032b65700420" + std::string(kRfc8410Public)), false, 5},
        {"public key of 31 bytes", seqOf("300506032b6570032000" + std::string(kRfc8410Public).substr(2)), false, 0},
        {"PKCS#8 without an algorithm", seqOf("020100"), false, 6},
        {"PKCS#8 algorithm without an OID", seqOf("0201003003020101" + seedOctets), false, 7},
        {"no private key", seqOf("020100300506032b6570"), false, 12},
        {"seed of 31 bytes", seqOf("020100300506032b6570" + ("0421041f" + std::string(kRfc8410Seed).substr(2))), false,
         14},
        {"seed under 1.3.101.110", seqOf("020100300506032b656e" + seedOctets), true, 0},
        {"bare seed", seqOf("020100300506032b6570" + ("0420" + std::string(kRfc8410Seed))), true, 0},
        {"stored public key of 30 bytes", seqOf("020101300506032b6570" + seedOctets + "811e" + std::string(60, 'a')),
         false, 15},
        {"stored public key of another seed",
         seqOf("020101300506032b6570" + seedOctets + "812100" + hexOf(other.publicKey)), false, 0},
        {"unknown algorithm", seqOf("020100300506032b6571" + seedOctets), false, 0},
    };
    for (const auto &c : cases) {
        _svEd25519 key;
        std::string log;
        EXPECT_EQ(loadAsn(c.der, key, &log), c.ok) << c.what << "\n" << log;
        if (c.ok) {
            EXPECT_EQ(hexOf(key.publicKey), kRfc8410Public) << c.what;
        } else if (c.returnPoint) {
            EXPECT_NE(log.find("returnPoint: " + std::to_string(c.returnPoint)), std::string::npos) << c.what << "\n"
                                                                                                    << log;
        }
    }
    std::string log;
    _svEd25519 key;
    loadAsn(seqOf("020101300506032b6570" + seedOctets + "812100" + hexOf(other.publicKey)), key, &log);
    EXPECT_NE(log.find("Computed ed25519 public key does not equal the PKCS8 stored public key"), std::string::npos);
    EXPECT_TRUE(key.privateKey.isEmpty());
}

TEST(Ed25519Key, KeysFromOpensslAndPythonCryptography) {
    LogNull log;
    if (haveOpenssl()) {
        testsupport::TempDir dir;
        run("openssl genpkey -algorithm ed25519 -outform DER -out " + dir.file("k.der"));
        run("openssl pkey -inform DER -in " + dir.file("k.der") + " -pubout -outform DER -out " + dir.file("p.der"));
        const Bytes der = readBytes(dir.file("k.der")), pub = readBytes(dir.file("p.der"));
        _svEd25519 key, pubKey;
        ASSERT_TRUE(loadAsn(der, key));
        ASSERT_TRUE(loadAsn(pub, pubKey));
        EXPECT_TRUE(key.isPrivate());
        EXPECT_FALSE(pubKey.isPrivate());
        EXPECT_EQ(hexOf(key.publicKey), hexOf(pubKey.publicKey));
        DataBuffer v0, spki, v1;
        ASSERT_TRUE(key.toEd25519PrivateKeyDer(v0, log));
        ASSERT_TRUE(key.toPublicKeyDer(spki, log));
        EXPECT_EQ(bytesOf(v0), der);
        EXPECT_EQ(bytesOf(spki), pub);
        // openssl reads version 1 with the public key (and without attributes, which it cannot).
        ASSERT_TRUE(key.toEd25519Pkcs8PrivateKeyDer(true, nullptr, v1, log));
        _svEd25519 back;
        std::string comment;
        ASSERT_TRUE(loadAsn(bytesOf(v1), back, nullptr, &comment));
        EXPECT_EQ(comment, "ed25519 key");
        EXPECT_EQ(hexOf(back.privateKey), hexOf(key.privateKey));
    }
    if (havePythonCryptography()) {
        std::istringstream out(
            python("from cryptography.hazmat.primitives import serialization as s\n"
                   "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
                   "k = Ed25519PrivateKey.generate()\n"
                   "print(k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())\n"
                   "print(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())\n"
                   "print(k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex())\n"));
        std::string der, raw, spki;
        out >> der >> raw >> spki;
        _svEd25519 key, pub;
        ASSERT_TRUE(loadAsn(testsupport::fromHex(der), key));
        ASSERT_TRUE(loadAsn(testsupport::fromHex(spki), pub));
        EXPECT_EQ(hexOf(key.publicKey), raw);
        EXPECT_EQ(hexOf(pub.publicKey), raw);
    }
}

TEST(Ed25519Key, JwkFromJwcryptoAndRefusals) {
    LogNull log;
    if (havePythonModule("jwcrypto")) {
        std::istringstream out(python("from jwcrypto import jwk\n"
                                      "k = jwk.JWK.generate(kty='OKP', crv='Ed25519')\n"
                                      "print(k.export_private())\n"
                                      "print(k.export_public())\n"));
        std::string priv, pub;
        ASSERT_TRUE(std::getline(out, priv) && std::getline(out, pub));
        Json jp(priv), jq(pub);
        _svEd25519 fromPriv, fromPub;
        ASSERT_TRUE(fromPriv.loadAnyJwk_ed25519(*jp.obj, log));
        ASSERT_TRUE(fromPub.loadAnyJwk_ed25519(*jq.obj, log));
        EXPECT_TRUE(fromPriv.isPrivate());
        EXPECT_FALSE(fromPub.isPrivate());
        EXPECT_EQ(hexOf(fromPriv.publicKey), hexOf(fromPub.publicKey));
    }
    const Bytes seed = testsupport::fromHex(kRfc8410Seed), pub = testsupport::fromHex(kRfc8410Public);
    Bytes wrongPub = pub;
    wrongPub[0] ^= 1;
    const std::string x = b64url(pub), d = b64url(seed);
    const struct {
        std::string json;
        bool ok;
        const char *message;
    } cases[] = {
        {R"({"kty":"OKP","crv":"Ed25519","x":")" + x + R"(","d":")" + d + R"("})", true, nullptr},
        {R"({"kty":"OKP","crv":"ed25519","x":")" + x + R"("})", true, nullptr},
        {R"({"kty":"OKP","x":")" + x + R"("})", false, "JWK crv member in OKP key is missing"},
        {R"({"kty":"OKP","crv":"X25519","x":")" + x + R"("})", false, "Unsupported OKP curve name"},
        {R"({"kty":"OKP","crv":"Ed25519","x":")" + b64url(Bytes(pub.begin() + 1, pub.end())) + R"("})", false,
         "Invalid OKP key length."},
        {R"({"kty":"OKP","crv":"Ed25519","x":")" + x + R"(","d":")" + b64url(Bytes(40, 1)) + R"("})", false,
         "Invalid OKP key length."},
        {R"({"kty":"OKP","crv":"Ed25519","x":")" + b64url(wrongPub) + R"(","d":")" + d + R"("})", false,
         "does not belong to the private key"},
    };
    for (const auto &c : cases) {
        Json j(c.json);
        _svEd25519 key;
        _svLogger why;
        EXPECT_EQ(key.loadAnyJwk_ed25519(*j.obj, why), c.ok) << c.json;
        if (c.message) {
            EXPECT_NE(logText(why).find(c.message), std::string::npos) << logText(why);
        }
        if (c.ok) {
            EXPECT_EQ(hexOf(key.publicKey), kRfc8410Public);
        }
    }
}

TEST(Ed25519Key, XmlForm) {
    _svEd25519 key;
    ASSERT_TRUE(loadAsn(pemToDer(kRfc8410V1), key));
    LogNull log;
    StringBuffer xml;
    ASSERT_TRUE(key.toXml(xml, log));
    auto load = [&](const std::string &text, _svEd25519 &out) {
        ClsXml *doc = ClsXml::createNewObject();
        StringBuffer sb(text.c_str());
        bool ok = doc && doc->loadXml(sb, true, log) && out.ed25519_loadAnyXml(*doc, log);
        if (doc) doc->decRefCount();
        return ok;
    };
    _svEd25519 back, pubOnly, bad;
    ASSERT_TRUE(load(xml.getString(), back));
    EXPECT_EQ(hexOf(back.privateKey), kRfc8410Seed);
    EXPECT_EQ(hexOf(back.publicKey), kRfc8410Public);
    auto b64 = [](const Bytes &b) {
        StringBuffer sb;
        encodeBase64(b.data(), static_cast<uint32_t>(b.size()), sb);
        return std::string(sb.getString());
    };
    const Bytes pub = testsupport::fromHex(kRfc8410Public);
    ASSERT_TRUE(load("<Ed25519PublicKey>" + b64(pub) + "</Ed25519PublicKey>", pubOnly));
    EXPECT_FALSE(pubOnly.isPrivate());
    EXPECT_FALSE(load("<Ed25519KeyValue>" + b64(Bytes(48, 1)) + "</Ed25519KeyValue>", bad));
    // Seed and public key that do not belong together.
    Bytes mixed = testsupport::fromHex(kRfc8410Seed);
    mixed.insert(mixed.end(), 32, 0x55);
    EXPECT_FALSE(load("<Ed25519KeyValue>" + b64(mixed) + "</Ed25519KeyValue>", bad));
    EXPECT_TRUE(bad.privateKey.isEmpty());
}

// A copy that runs out of memory says so and leaves an empty key, never a public key alone.
TEST(Ed25519Key, CopyUnderAllocationFailures) {
    _svEd25519 source;
    const Bytes seed = testsupport::fromHex(kRfc8410Seed), pub = testsupport::fromHex(kRfc8410Public);
    ASSERT_TRUE(source.privateKey.append(seed.data(), seed.size()) && source.publicKey.append(pub.data(), pub.size()));
    const int runs = testsupport::expectCleanAllocationFailures([&](std::string &out) {
        _svEd25519 copy;
        if (!copy.copyFrom(source)) {
            EXPECT_TRUE(copy.privateKey.isEmpty());
            EXPECT_TRUE(copy.publicKey.isEmpty());
            return false;
        }
        out = hexOf(copy.privateKey) + "/" + hexOf(copy.publicKey);
        EXPECT_EQ(out, std::string(kRfc8410Seed) + "/" + kRfc8410Public);
        return true;
    });
    EXPECT_GT(runs, 1);
}

TEST(Ed25519Key, FingerprintAgainstSshKeygen) {
    if (!testsupport::haveProgram("ssh-keygen")) SKIP_OR_FAIL() << "ssh-keygen is not installed";
    testsupport::TempDir dir;
    run("ssh-keygen -q -t ed25519 -N '' -C test -f " + dir.file("k"));
    std::istringstream line(testsupport::readFile(dir.file("k.pub")));
    std::string type, b64;
    line >> type >> b64;
    DataBuffer blob;
    ASSERT_TRUE(decodeBase64(b64.c_str(), static_cast<uint32_t>(b64.size()), blob));
    ASSERT_EQ(blob.getSize(), 51u); // string "ssh-ed25519", string of 32 bytes
    _svEd25519 key;
    ASSERT_TRUE(key.publicKey.append(blob.getData() + 19, 32));
    StringBuffer fp;
    ASSERT_TRUE(key.getSshFingerprint(fp));
    const std::string out = run("ssh-keygen -l -E md5 -f " + dir.file("k.pub"));
    const size_t at = out.find("MD5:");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(std::string(fp.getString()), "ssh-ed25519  " + out.substr(at + 4, 47));
}
