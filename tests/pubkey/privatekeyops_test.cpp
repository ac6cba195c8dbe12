// The in-memory private key behind the one signing and decryption interface: each key type and
// form signs what openssl verifies, decrypts what openssl encrypted, and a provider's r || s
// signature turned into DER and SSH form matches what the key itself writes.
#include <gtest/gtest.h>

#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/crypto/random/prng.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/privatekeyops.h"
#include "sdk/pubkey/publickey.h"

using namespace sarvik;
using keytest::Buf;
using keytest::Bytes;

namespace {

struct OpsKeys {
    testsupport::TempDir dir;
    // name -> openssl genpkey arguments
    void make(const std::string &name, const std::string &args) {
        keytest::run("openssl genpkey " + args + " -out " + dir.file(name + ".pem") + " 2>/dev/null");
        keytest::run("openssl pkey -in " + dir.file(name + ".pem") + " -outform DER -out " + dir.file(name + ".der"));
        keytest::run("openssl pkey -in " + dir.file(name + ".pem") + " -pubout -out " + dir.file(name + ".pub"));
    }
    RcRef<MemoryPrivateKey> load(const std::string &name) {
        LogNull log;
        Buf der(keytest::readBytes(dir.file(name + ".der")));
        return RcRef<MemoryPrivateKey>(MemoryPrivateKey::createFromDer(der, log));
    }
};

OpsKeys &keys() {
    static OpsKeys *made = [] {
        auto *k = new OpsKeys;
        k->make("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
        k->make("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        k->make("ed", "-algorithm ED25519");
        return k;
    }();
    return *made;
}

// openssl's verdict on a signature of the message's SHA-256 digest.
bool opensslVerifies(const std::string &key, const std::string &opts, const Bytes &msg, const Bytes &sig) {
    OpsKeys &k = keys();
    keytest::writeBytes(k.dir.file("msg"), msg);
    keytest::writeBytes(k.dir.file("sig"), sig);
    int rc = 0;
    testsupport::runCommand("openssl pkeyutl -verify -pubin -inkey " + k.dir.file(key + ".pub") + " " + opts + " -in " +
                                k.dir.file("msg") + " -sigfile " + k.dir.file("sig") + " >/dev/null 2>&1",
                            &rc);
    return rc == 0;
}

TEST(MemoryPrivateKey, SignaturesVerifyWithOpenssl) {
    if (!keytest::haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    const Bytes msg = keytest::bytesOf(Buf(std::string("the signed message")));
    const Bytes digest = keytest::digest(kHashSha256, msg);
    struct Case {
        const char *key;
        bool pss;
        const char *opensslOpts;
        bool onMessage; // openssl reads the message (Ed25519) rather than the digest
    } cases[] = {
        {"rsa", false, "-pkeyopt digest:sha256", false},
        {"rsa", true, "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:-2", false},
        {"ec", false, "-pkeyopt digest:sha256", false},
        {"ed", false, "-rawin", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.pss ? " pss" : ""));
        RcRef<MemoryPrivateKey> key = keys().load(c.key);
        ASSERT_TRUE(key);
        KeySignRequest req;
        req.hashId = kHashSha256;
        req.pss = c.pss;
        const Bytes &input = c.onMessage ? msg : digest;
        DataBuffer sig;
        LogNull log;
        ASSERT_TRUE(key->signDigest(req, input.data(), static_cast<uint32_t>(input.size()), sig, log));
        EXPECT_EQ(req.pssUsed, c.pss);
        Bytes got = keytest::bytesOf(sig);
        EXPECT_TRUE(opensslVerifies(c.key, c.opensslOpts, input, got));
        got[got.size() / 2] ^= 1;
        EXPECT_FALSE(opensslVerifies(c.key, c.opensslOpts, input, got));
    }
}

TEST(MemoryPrivateKey, RsaWithoutHashSignsTheBytesAsGivenAndRefusesPss) {
    if (!keytest::haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    RcRef<MemoryPrivateKey> key = keys().load("rsa");
    ASSERT_TRUE(key);
    // The TLS 1.0/1.1 CertificateVerify input: MD5 and SHA-1 side by side, no DigestInfo.
    const Bytes pair(36, 0x5a);
    KeySignRequest req;
    req.hashId = kHashSslShaMd5;
    DataBuffer sig;
    LogNull log;
    ASSERT_TRUE(key->signDigest(req, pair.data(), 36, sig, log));
    EXPECT_TRUE(opensslVerifies("rsa", "", pair, keytest::bytesOf(sig)));
    req.pss = true;
    EXPECT_FALSE(key->signDigest(req, pair.data(), 36, sig, log));
    EXPECT_EQ(sig.getSize(), 0u);
}

TEST(MemoryPrivateKey, DecryptsWhatOpensslEncrypted) {
    if (!keytest::haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    OpsKeys &k = keys();
    RcRef<MemoryPrivateKey> key = k.load("rsa");
    ASSERT_TRUE(key);
    const std::string secret = "a content-encryption key";
    keytest::writeBytes(k.dir.file("plain"), keytest::bytesOf(Buf(secret)));
    for (bool oaep : {false, true}) {
        SCOPED_TRACE(oaep ? "oaep sha256" : "pkcs1");
        keytest::run(
            "openssl pkeyutl -encrypt -pubin -inkey " + k.dir.file("rsa.pub") +
            (oaep ? " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256" : "") +
            " -in " + k.dir.file("plain") + " -out " + k.dir.file("enc"));
        const Bytes enc = keytest::readBytes(k.dir.file("enc"));
        KeyDecryptRequest req;
        req.oaep = oaep;
        req.oaepHashId = req.mgfHashId = oaep ? kHashSha256 : kHashSha1;
        DataBuffer out;
        LogNull log;
        ASSERT_TRUE(key->decrypt(req, enc.data(), static_cast<uint32_t>(enc.size()), out, log));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.getData()), out.getSize()), secret);
    }
    RcRef<MemoryPrivateKey> ec = k.load("ec");
    DataBuffer out;
    LogNull log;
    EXPECT_FALSE(ec->decrypt(KeyDecryptRequest(), reinterpret_cast<const uint8_t *>("x"), 1, out, log));
}

// An SSH mpint of an unsigned big-endian value (RFC 4251 section 5), written out by hand.
Bytes sshMpint(Bytes v) {
    while (!v.empty() && v[0] == 0)
        v.erase(v.begin());
    if (!v.empty() && v[0] & 0x80) v.insert(v.begin(), 0);
    const uint32_t n = static_cast<uint32_t>(v.size());
    Bytes out = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

TEST(RawSigToForm, ProviderSignatureInDerAndSshForm) {
    if (!keytest::haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    RcRef<MemoryPrivateKey> key = keys().load("ec");
    ASSERT_TRUE(key);
    const Bytes digest = keytest::digest(kHashSha256, Bytes(5, 1));
    LogNull log;
    _svPrngR250 prng;
    DataBuffer raw;
    ASSERT_TRUE(key->key().getEccKey()->eccSignHash(digest.data(), 32, prng, false, raw, log));
    ASSERT_EQ(raw.getSize(), 64u);
    const Bytes rs = keytest::bytesOf(raw);

    DataBuffer der, ssh;
    ASSERT_TRUE(rawSigToForm(kKeyEcc, raw.getData(), raw.getSize(), SigForm::Der, der, log));
    EXPECT_TRUE(opensslVerifies("ec", "-pkeyopt digest:sha256", digest, keytest::bytesOf(der)));
    ASSERT_TRUE(rawSigToForm(kKeyEcc, raw.getData(), raw.getSize(), SigForm::Ssh, ssh, log));
    Bytes expected = sshMpint(Bytes(rs.begin(), rs.begin() + 32));
    const Bytes s = sshMpint(Bytes(rs.begin() + 32, rs.end()));
    expected.insert(expected.end(), s.begin(), s.end());
    EXPECT_EQ(keytest::bytesOf(ssh), expected);

    DataBuffer out;
    EXPECT_FALSE(rawSigToForm(kKeyEcc, raw.getData(), 63, SigForm::Der, out, log));
    EXPECT_FALSE(rawSigToForm(kKeyDsa, raw.getData(), 64, SigForm::Ssh, out, log)); // ssh-dss is 40 bytes
}

} // namespace
