// Encrypted PKCS#8: every PBES2 cipher and PRF and every PBES1 and PKCS#12 scheme openssl writes
// (legacy provider included) decrypt to openssl's own PrivateKeyInfo byte for byte; what we write
// is read back by openssl; keys from keytool (the JKS protector and JCEKS's PBEWithMD5AndTripleDES);
// UTF-8 passwords; the absent-password marker; both outer forms; the numbered fail points.

#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/pkcs8.h"
#include "sdk/pubkey/publickey.h"

#include <fstream>

using namespace keytest;
using namespace sarvik;
using testsupport::fromHex;
using testsupport::TempDir;
using testsupport::toHex;

namespace {

// The leading space lets this be appended straight to other options. The default provider is named
// as well because OpenSSL no longer loads it by itself once a provider is given explicitly, while
// RC2, RC4 and single DES come from the legacy one.
const char kLegacy[] = " -provider legacy -provider default";

// The outcome of one pkcs8_decrypt call without a key container.
struct Decrypted {
    bool ok = false;
    // Starts at a value that none of the tests expects, so a call that leaves it untouched is
    // noticed.
    int failPoint = -1;
    // der holds the output as hex so that it compares directly with plain_; prf and cipher are the
    // names the decryptor reports.
    std::string der, prf, cipher, log;
};

// Decodes the DER, decrypts it without a key container and gathers what the tests look at. The
// output, the names and the log are copied on failure too, since the failure tests read the fail
// point and the messages.
Decrypted decrypt(const Bytes &der, const char *password, bool truncate = false) {
    Decrypted r;
    _svLogger log;
    // The reference holder releases the decoded tree when the helper returns, so the result keeps
    // strings and no pointers into it.
    RcRef<Asn1> root(DecodeToAsn(der.data(), uint32_t(der.size()), nullptr, log));
    EXPECT_TRUE(root);
    XString pw(password);
    DataBuffer out;
    StringBuffer prf, cipher;
    r.ok = pkcs8_decrypt(root.get(), pw, truncate, out, nullptr, prf, cipher, r.failPoint, log);
    r.der = hexOf(out);
    r.prf = prf.getString();
    r.cipher = cipher.getString();
    r.log = logText(log);
    return r;
}

// One RSA key for the whole file, with its plain PKCS#8 DER.
class OpensslKey : public ::testing::Test {
protected:
    // Runs once before the suite's tests, so they share one key. Without openssl it leaves dir_
    // null, and SetUp then stops each test before its body could use the directory.
    static void SetUpTestSuite() {
        if (!haveOpenssl()) return;
        dir_ = new TempDir();
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + dir_->file("k.pem") +
            " 2>/dev/null");
        // Both -topk8 and -nocrypt are needed to get an unencrypted PrivateKeyInfo; this DER is
        // the reference the decrypted keys are compared with.
        run("openssl pkcs8 -topk8 -nocrypt -in " + dir_->file("k.pem") + " -outform DER -out " + dir_->file("k.der"));
        plain_ = toHex(readBytes(dir_->file("k.der")));
    }
    static void TearDownTestSuite() {
        // dir_ is null here when openssl is missing, and deleting a null pointer does nothing.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    }
    // openssl pkcs8 -topk8 with the options, as DER.
    static Bytes encryptWith(const std::string &options, const std::string &password = "pw") {
        // Each call overwrites the same file, which is why the bytes are returned and not the
        // path.
        const std::string out = dir_->file("enc.der");
        // The single quotes keep the shell from interpreting the password, so it must not contain
        // a single quote itself. An empty password becomes 'pass:', which openssl takes as empty
        // instead of prompting.
        run("openssl pkcs8 -topk8 -in " + dir_->file("k.pem") + " -outform DER -out " + out +
            " -passout 'pass:" + password + "' " + options + " 2>&1");
        return readBytes(out);
    }
    static TempDir *dir_;
    static std::string plain_;
};
TempDir *OpensslKey::dir_ = nullptr;
std::string OpensslKey::plain_;

TEST_F(OpensslKey, Pbes2EveryCipherAndPrf) {
    // option is openssl's spelling on the command line, name the one pkcs8_decrypt reports, so the
    // two columns differ in form.
    const struct {
        const char *option, *name;
    } ciphers[] = {{"aes-128-cbc", "aes128-cbc"},
                   {"aes-192-cbc", "aes192-cbc"},
                   {"aes-256-cbc", "aes256-cbc"},
                   {"des3", "3des-cbc"},
                   {"des", "des-cbc"},
                   {"rc2", "rc2-cbc"}};
    const struct {
        const char *option, *name;
    } prfs[] = {{"hmacWithSHA1", "hmacWithSha1"},
                {"hmacWithSHA224", "hmacWithSha224"},
                {"hmacWithSHA256", "hmacWithSha256"},
                {"hmacWithSHA384", "hmacWithSha384"},
                {"hmacWithSHA512", "hmacWithSha512"}};
    for (const auto &c : ciphers) {
        for (const auto &p : prfs) {
            const Bytes der = encryptWith(std::string("-v2 ") + c.option + " -v2prf " + p.option + kLegacy);
            const Decrypted r = decrypt(der, "pw");
            EXPECT_TRUE(r.ok) << c.option << " " << p.option << "\n" << r.log;
            // Compared with == inside EXPECT_TRUE so that a failure does not print two whole keys
            // in hex.
            EXPECT_TRUE(plain_ == r.der) << c.option << " " << p.option;
            EXPECT_EQ(p.name, r.prf);
            EXPECT_EQ(c.name, r.cipher);
            // The fail point is set on success as well and tells which path was taken: 64 for
            // PBES2, 63 for the PBES1 and PKCS#12 schemes in the next test.
            EXPECT_EQ(64, r.failPoint);
        }
    }
}

TEST_F(OpensslKey, EveryPbes1AndPkcs12Scheme) {
    // The first four are PKCS#5 PBES1 schemes and the other six PKCS#12 ones, which derive their
    // keys differently but share the successful fail point 63.
    for (const char *scheme :
         {"PBE-MD5-DES", "PBE-SHA1-DES", "PBE-MD5-RC2-64", "PBE-SHA1-RC2-64", "PBE-SHA1-RC4-128", "PBE-SHA1-RC4-40",
          "PBE-SHA1-3DES", "PBE-SHA1-2DES", "PBE-SHA1-RC2-128", "PBE-SHA1-RC2-40"}) {
        const Bytes der = encryptWith(std::string("-v1 ") + scheme + kLegacy);
        const Decrypted r = decrypt(der, "pw");
        EXPECT_TRUE(r.ok) << scheme << "\n" << r.log;
        EXPECT_TRUE(plain_ == r.der) << scheme;
        EXPECT_EQ(63, r.failPoint);
        // A wrong password ends at the cipher's padding check or in bytes that are not a key.
        const Decrypted wrong = decrypt(der, "wrong");
        EXPECT_FALSE(wrong.ok) << scheme;
        // Which of the three it is can change from run to run, since openssl picks a random salt.
        // Now and then a wrong key leaves bytes that look like valid padding, and RC4, a stream
        // cipher, has no padding to check.
        EXPECT_TRUE(wrong.failPoint == 60 || wrong.failPoint == 61 || wrong.failPoint == 62) << wrong.failPoint;
    }
}

TEST_F(OpensslKey, KeysLoadIntoTheContainer) {
    // loadAnyDerPw decrypts and loads; the key written back as PKCS#8 is openssl's.
    const Bytes der = encryptWith("-v2 aes-256-cbc -v2prf hmacWithSHA256");
    _svPublicKey key;
    LogNull log;
    XString pw("pw"), wrong("nope");
    // The result of the load is asserted because the rest of the test needs a container that
    // really holds a key.
    ASSERT_TRUE(key.loadAnyDerPw(Buf(der), pw, log));
    DataBuffer written;
    ASSERT_TRUE(key.toPrivKeyDer(false, written, log));
    EXPECT_TRUE(plain_ == hexOf(written));
    _svLogger failed;
    EXPECT_FALSE(key.loadAnyDerPw(Buf(der), wrong, failed));
    // key still held the key loaded above, so this shows that a failed load clears the container
    // and does not leave the old key in place.
    EXPECT_TRUE(key.isEmpty());
    EXPECT_NE(std::string::npos, logText(failed).find("failPoint"));
}

TEST_F(OpensslKey, Utf8PasswordsAreTriedAfterTheAnsiForm) {
    // openssl takes the password's UTF-8 bytes; its Windows-1252 form differs, so the second try decrypts.
    const char *password = "p\xc3\xa4sswort\xe2\x82\xac";
    // One PBES2 and one PBES1 scheme, since both hash the password's bytes as given. The PKCS#12
    // schemes are not in the list: they derive from UTF-16.
    for (const char *options : {"-v2 aes-128-cbc", "-v1 PBE-SHA1-RC2-64 -provider legacy -provider default"}) {
        const Decrypted r = decrypt(encryptWith(options, password), password);
        EXPECT_TRUE(r.ok) << options << "\n" << r.log;
        EXPECT_TRUE(plain_ == r.der);
        // The log line proves that the first form was tried and failed, and that the key did not
        // simply open at the first attempt.
        EXPECT_NE(std::string::npos, r.log.find("Trying the password again in UTF-8.")) << options;
    }
}

TEST_F(OpensslKey, AbsentPasswordDiffersFromEmpty) {
    // openssl's empty password is the PKCS#12 empty string (its two-byte terminator); the marker for
    // an absent password derives from no bytes at all.
    const Bytes der = encryptWith("-v1 PBE-SHA1-3DES", "");
    EXPECT_TRUE(decrypt(der, "").ok);
    // The marker is passed in place of a password text, so the same helper serves both cases.
    const Decrypted absent = decrypt(der, kPkcs8NoPassword);
    EXPECT_FALSE(absent.ok);
    // Two outcomes are accepted because the salt is random: the wrong key mostly breaks the
    // padding, but it can also leave padding that looks valid around bytes that are not a key.
    EXPECT_TRUE(absent.failPoint == 60 || absent.failPoint == 62) << absent.failPoint;
}

TEST_F(OpensslKey, OurKeysAreReadByOpenssl) {
    // Every cipher the PEM writer can choose, through getPkcs8Encrypted.
    const struct {
        int cipherId, keyBits;
        // The IV is one cipher block: 16 bytes for AES and 8 for DES. CRYPT_DES with 192 key bits
        // is triple DES with three keys.
        unsigned ivBytes;
    } choices[] = {{CRYPT_AES, 128, 16}, {CRYPT_AES, 192, 16}, {CRYPT_AES, 256, 16}, {CRYPT_DES, 192, 8}};
    for (const auto &c : choices) {
        XString pw("s3cret");
        DataBuffer encrypted;
        LogNull log;
        ASSERT_TRUE(getPkcs8Encrypted(Buf(fromHex(plain_)), pw, c.cipherId, c.keyBits, c.ivBytes, encrypted, log));
        const std::string in = dir_->file("ours.der"), out = dir_->file("back.der");
        writeBytes(in, bytesOf(encrypted));
        // openssl decrypts our file and writes it back in the plain form of k.der, so equal bytes
        // mean that it understood the parameters, the password and the ciphertext.
        run("openssl pkcs8 -topk8 -nocrypt -inform DER -in " + in + " -passin pass:s3cret -outform DER -out " + out);
        EXPECT_TRUE(plain_ == toHex(readBytes(out))) << c.cipherId << "/" << c.keyBits;
        // The layout: 2048 iterations, an 8-byte salt, no PRF element.
        const std::string parsed = run("openssl asn1parse -inform DER -in " + in);
        // asn1parse prints integers in hex, and 2048 is 0800.
        EXPECT_NE(std::string::npos, parsed.find(":0800")) << parsed;
        EXPECT_NE(std::string::npos, parsed.find("prim: OCTET STRING      [HEX DUMP]:")) << parsed;
        // Without a PRF element PBKDF2 defaults to HMAC-SHA1, so a reader has to assume that PRF;
        // an explicit element would show here as hmacWith and a hash name.
        EXPECT_EQ(std::string::npos, parsed.find("hmacWith")) << parsed;
        // The same bytes go through our own decryptor as well, so writer and reader are checked
        // against each other and not only against openssl.
        const Decrypted r = decrypt(bytesOf(encrypted), "s3cret");
        EXPECT_TRUE(plain_ == r.der);
    }
    // RC2 is written with its key length and version, which openssl reads too.
    DataBuffer rc2;
    LogNull log;
    // RC2 is not among the choices above, so this goes one level lower and gives the salt and the
    // IV itself. The password is passed as raw bytes here, not as an XString.
    ASSERT_TRUE(encapsulatePbes2(Buf(fromHex(plain_)), Buf(std::string("s3cret")), CRYPT_RC2, 128, 0,
                                 Buf(fromHex("0001020304050607")), Buf(fromHex("08090a0b0c0d0e0f")), 2048, rc2, log));
    writeBytes(dir_->file("rc2.der"), bytesOf(rc2));
    // Reading RC2 needs the legacy provider on openssl's side too.
    run("openssl pkcs8 -topk8 -nocrypt -inform DER -in " + dir_->file("rc2.der") +
        " -passin pass:s3cret -outform DER -out " + dir_->file("rc2plain.der") + kLegacy);
    EXPECT_TRUE(plain_ == toHex(readBytes(dir_->file("rc2plain.der"))));
}

TEST(Pkcs8Shapes, SubjectPublicKeyInfoIsNotAnEncryptedKey) {
    LogNull log;
    _svPublicKey key;
    XString pw("pw");
    // An Ed25519 SubjectPublicKeyInfo: two children, a SEQUENCE first, but a BIT STRING after it.
    const Bytes spki =
        fromHex("302a300506032b6570032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    RcRef<Asn1> root(DecodeToAsn(spki.data(), uint32_t(spki.size()), nullptr, log));
    // An encrypted key has an OCTET STRING as its second child, so the check has to look past the
    // leading SEQUENCE to tell the two apart.
    EXPECT_FALSE(isPkcs8Encrypted(root.get(), log));
    // The password plays no part for a public key; having one must not stop the key from loading.
    EXPECT_TRUE(key.loadAnyDerPw(Buf(spki), pw, log));
    EXPECT_TRUE(key.isEd25519());
}

TEST(Pkcs8Shapes, UnencryptedKeyLoadsThroughTheDecryptor) {
    // The version INTEGER at the front, before the algorithm, marks a plain PrivateKeyInfo; an
    // encrypted one begins with the algorithm's SEQUENCE.
    const Bytes pkcs8 =
        fromHex("302e020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842");
    LogNull log;
    RcRef<Asn1> root(DecodeToAsn(pkcs8.data(), uint32_t(pkcs8.size()), nullptr, log));
    XString pw("anything");
    _svPublicKey key;
    DataBuffer out;
    // Starts at -1 so that the 0 expected below shows that the call wrote it.
    int failPoint = -1;
    EXPECT_TRUE(pkcs8_decryptSimple(root.get(), pw, false, out, &key, failPoint, log));
    EXPECT_EQ(0, failPoint);
    EXPECT_TRUE(key.isPrivateKey());
    // With a null container there is nowhere to load an unencrypted key, and the call reports
    // failure even though the input is the same.
    EXPECT_FALSE(pkcs8_decryptSimple(root.get(), pw, false, out, nullptr, failPoint, log));
}

// A PBES2 EncryptedPrivateKeyInfo assembled from parts, to reach each structural check.
struct Pbes2Parts {
    // The defaults describe a well-formed structure with PBKDF2 and AES-128-CBC. A case changes
    // one field, so the fail point it reaches belongs to that change.
    std::string kdfOid = "1.2.840.113549.1.5.12";
    std::string prfOid; // empty: no PRF element
    int keyLength = 0;  // 0: no key length
    std::string cipherOid = "2.16.840.1.101.3.4.1.2";
    // Writes the cipher's parameter as an INTEGER, where the IV should be an OCTET STRING.
    bool ivAsInteger = false;
    bool dataOidForm = false;
};

// Builds from the inside out: the PBKDF2 parameters, then the pair of key derivation and cipher,
// then the outer SEQUENCE with the PBES2 identifier and the ciphertext. Salt, IV and ciphertext
// are fixed, so a given set of parts yields the same bytes, and the same fail point, on each run.
Bytes build(const Pbes2Parts &p) {
    LogNull log;
    RcRef<Asn1> kdfParams(Asn1::newSequence());
    const Bytes salt = fromHex("0102030405060708");
    kdfParams->appendSubItem(Asn1::newOctetString(salt.data(), uint32_t(salt.size())));
    kdfParams->appendSubItem(Asn1::newInteger(1));
    // The order matters: PBKDF2's parameters are salt, iteration count, optional key length,
    // optional PRF.
    if (p.keyLength) kdfParams->appendSubItem(Asn1::newInteger(p.keyLength));
    if (!p.prfOid.empty()) appendAlgorithmId(*kdfParams, p.prfOid.c_str(), Asn1::newNull());
    RcRef<Asn1> schemes(Asn1::newSequence());
    // release() hands the tree over to the new parent; if kdfParams kept its reference too, the
    // tree would be released twice.
    appendAlgorithmId(*schemes, p.kdfOid.c_str(), kdfParams.release());
    const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
    appendAlgorithmId(*schemes, p.cipherOid.c_str(),
                      p.ivAsInteger ? Asn1::newInteger(5) : Asn1::newOctetString(iv.data(), uint32_t(iv.size())));
    RcRef<Asn1> root(Asn1::newSequence());
    if (p.dataOidForm) root->appendSubItem(Asn1::newOid("1.2.840.113549.1.7.1"));
    appendAlgorithmId(*root, "1.2.840.113549.1.5.13", schemes.release());
    // 16 bytes, one AES block and two DES blocks, so the ciphertext is not refused for its length
    // alone.
    const Bytes ct = fromHex("00112233445566778899aabbccddeeff");
    root->appendSubItem(Asn1::newOctetString(ct.data(), uint32_t(ct.size())));
    DataBuffer der;
    EXPECT_TRUE(root->encodeDer(der, false, log));
    return bytesOf(der);
}

TEST(Pkcs8FailPoints, StructuralChecks) {
    Pbes2Parts notPbkdf2;
    notPbkdf2.kdfOid = "1.2.840.113549.1.5.99";
    Pbes2Parts badPrf;
    badPrf.prfOid = "1.2.840.113549.2.99";
    Pbes2Parts rc5;
    rc5.cipherOid = "1.2.840.113549.3.9";
    Pbes2Parts unknownCipher;
    unknownCipher.cipherOid = "1.2.3.4";
    Pbes2Parts ivNotOctets;
    ivNotOctets.ivAsInteger = true;
    Pbes2Parts longDesKey;
    longDesKey.cipherOid = "1.3.14.3.2.7";
    // A DES key has 8 bytes; asking for 24 must be refused before the cipher runs, which is why 30
    // is expected and not 46.
    longDesKey.keyLength = 24;
    Pbes2Parts cipherRunFails; // the right shape; the ciphertext cannot carry valid padding for this key
    Pbes2Parts dataForm;
    dataForm.dataOidForm = true;
    const struct {
        const char *name;
        Pbes2Parts parts;
        int failPoint;
        // Null where only the fail point is checked.
        const char *message;
    } cases[] = {
        {"not PBKDF2", notPbkdf2, 20, "Expected PBKDF2 OID (1.2.840.113549.1.5.12)"},
        {"unknown PRF", badPrf, 76, "Unsupported HMAC-hash OID"},
        {"RC5", rc5, 44, "RC5 not yet implemented"},
        {"unknown cipher", unknownCipher, 45, "Unrecognized Encryption OID"},
        {"IV not an OCTET STRING", ivNotOctets, 41, nullptr},
        {"DES key length above 8", longDesKey, 30, "The key length is too large for the cipher."},
        {"cipher run", cipherRunFails, 46, nullptr},
        {"data-OID form, cipher run", dataForm, 46, nullptr},
    };
    // The fail point numbers are part of what callers see, so a change in the order of the
    // decryptor's checks shows up here as a different number.
    for (const auto &c : cases) {
        const Decrypted r = decrypt(build(c.parts), "pw");
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(c.failPoint, r.failPoint) << c.name << "\n" << r.log;
        if (c.message) {
            EXPECT_NE(std::string::npos, r.log.find(c.message)) << c.name;
        }
    }
    // An unknown scheme OID goes to the PBES1 family, which does not know it either.
    LogNull log;
    // Built by hand because build() fixes the outer identifier to PBES2. The parameters have the
    // PBES1 shape, a salt and an iteration count, so only the OID is unknown.
    RcRef<Asn1> params(Asn1::newSequence());
    const Bytes salt = fromHex("0102030405060708");
    params->appendSubItem(Asn1::newOctetString(salt.data(), uint32_t(salt.size())));
    params->appendSubItem(Asn1::newInteger(1));
    RcRef<Asn1> root(Asn1::newSequence());
    appendAlgorithmId(*root, "1.2.840.113549.1.5.99", params.release());
    // The salt's bytes stand in as ciphertext; their content does not matter, since the OID is
    // refused before decryption.
    root->appendSubItem(Asn1::newOctetString(salt.data(), uint32_t(salt.size())));
    DataBuffer der;
    ASSERT_TRUE(root->encodeDer(der, false, log));
    const Decrypted unknown = decrypt(bytesOf(der), "pw");
    EXPECT_EQ(48, unknown.failPoint);
    EXPECT_NE(std::string::npos, unknown.log.find("Unrecognized OID"));
}

// The form with a leading data OID: the ciphertext follows the AlgorithmIdentifier in every scheme.
Bytes withDataOid(const Bytes &der) {
    LogNull log;
    RcRef<Asn1> inner(DecodeToAsn(der.data(), uint32_t(der.size()), nullptr, log));
    RcRef<Asn1> root(Asn1::newSequence());
    root->appendSubItem(Asn1::newOid("1.2.840.113549.1.7.1"));
    // Puts the original children after the new OID, so a two-child key becomes a SEQUENCE of
    // three: OID, algorithm, ciphertext.
    for (int i = 0; i < inner->numSubItems(); ++i) {
        Asn1 *child = inner->getSubItem(i);
        // appendSubItem takes over a reference, while getSubItem only lends the child that inner
        // still owns. Without the extra count both trees would release the same child.
        child->incRefCount();
        root->appendSubItem(child);
    }
    DataBuffer out;
    EXPECT_TRUE(root->encodeDer(out, false, log));
    return bytesOf(out);
}

TEST_F(OpensslKey, DataOidFormInEveryFamily) {
    // One scheme each from PBES2, PKCS#12 and PBES1, in that order; of these only the MD5 and DES
    // one needs the legacy provider.
    for (const char *options :
         {"-v2 aes-128-cbc", "-v1 PBE-SHA1-3DES", "-v1 PBE-MD5-DES -provider legacy -provider default"}) {
        const Decrypted r = decrypt(withDataOid(encryptWith(options)), "pw");
        EXPECT_TRUE(r.ok) << options << "\n" << r.log;
        EXPECT_TRUE(plain_ == r.der) << options;
    }
}

// The protected key of a JKS or JCEKS store's first private-key entry, cut out by a small reader.
const char kKeyStoreReader[] = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
magic, version, count = struct.unpack('>III', d[:12])
p = 12
for _ in range(count):
    tag, = struct.unpack('>I', d[p:p + 4]); p += 4
    n, = struct.unpack('>H', d[p:p + 2]); p += 2 + n + 8
    if tag == 1:
        n, = struct.unpack('>I', d[p:p + 4]); p += 4
        print(d[p:p + n].hex())
        break
)";

TEST(Pkcs8KeyStores, JksAndJceksKeysFromKeytool) {
    if (!testsupport::haveProgram("keytool")) SKIP_OR_FAIL() << "keytool (openjdk-17-jre-headless) is not installed";
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    TempDir dir;
    // The JVM's performance data would go in /tmp/hsperfdata_<user>, whatever TMPDIR says.
    const std::string keytool = "keytool -J-XX:-UsePerfData ";
    const struct {
        const char *type;
        int failPoint;
    } stores[] = {{"JKS", 63}, {"JCEKS", 63}};
    for (const auto &s : stores) {
        const std::string store = dir.file(std::string("ks.") + s.type);
        // The store and the key have different passwords, so the decryption below succeeds only
        // with the key's own.
        run(keytool + "-genkeypair -alias k -keyalg RSA -keysize 1024 -dname CN=t -storetype " + s.type +
            " -keystore " + store + " -storepass storepw1 -keypass keypw123 2>&1");
        // The reader skips the 12-byte header, then tag, alias and 8-byte date. With the alias k
        // that is 12 + 4 + 2 + 1 + 8 = 27, where the key's four-byte length stands; the protected
        // key starts at 31.
        std::string hex = python(kKeyStoreReader, store);
        // Removes the newline from print. If the script printed nothing, find_last_not_of returns
        // npos, npos + 1 is 0, and the string simply stays empty.
        hex.erase(hex.find_last_not_of("\n") + 1);
        const Bytes protectedKey = fromHex(hex);
        // keytool's own export of the same key, through PKCS#12 and openssl.
        const std::string p12 = dir.file(std::string(s.type) + ".p12");
        // The PKCS#12 store gets one password for both store and key, so the single -passin below
        // opens it.
        run(keytool + "-importkeystore -srckeystore " + store + " -srcstoretype " + s.type +
            " -srcstorepass storepw1 -srckeypass keypw123 -srcalias k -destkeystore " + p12 +
            " -deststoretype PKCS12 -deststorepass p12pass1 -destkeypass p12pass1 2>&1");
        // -nodes leaves the key unencrypted in the PEM file; the next command turns it into the
        // plain DER that the decrypted key must equal.
        run("openssl pkcs12 -in " + p12 + " -passin pass:p12pass1 -nocerts -nodes -out " + dir.file("k.pem") +
            " 2>/dev/null");
        run("openssl pkcs8 -topk8 -nocrypt -in " + dir.file("k.pem") + " -outform DER -out " + dir.file("k.der"));
        const Decrypted r = decrypt(protectedKey, "keypw123");
        EXPECT_TRUE(r.ok) << s.type << "\n" << r.log;
        EXPECT_EQ(s.failPoint, r.failPoint) << s.type;
        EXPECT_TRUE(toHex(readBytes(dir.file("k.der"))) == r.der) << s.type;
        // Differs from the right password only in its last character.
        const Decrypted wrong = decrypt(protectedKey, "keypw124");
        EXPECT_FALSE(wrong.ok) << s.type;
    }
}

TEST(Pkcs8KeyStores, JksProtectorRefusals) {
    LogNull log;
    XString pw("pw");
    DataBuffer out;
    // 56 bytes or fewer cannot hold salt, check and a key: refused without a log line.
    _svLogger quiet;
    // The size boundary itself: 56 is the largest length that is refused for its size.
    EXPECT_FALSE(jksDecrypt(pw, Buf(Bytes(56, 1)), out, quiet));
    EXPECT_EQ(std::string::npos, logText(quiet).find("Password"));
    _svLogger wrong;
    // 80 bytes pass the length test, so the refusal now comes from the password check. The
    // contents are constant, so the stored check value cannot match what the password gives.
    EXPECT_FALSE(jksDecrypt(pw, Buf(Bytes(80, 1)), out, wrong));
    EXPECT_NE(std::string::npos, logText(wrong).find("Password is incorrect."));
    // The buffer served both refused calls and must hold no partly decrypted bytes.
    EXPECT_TRUE(out.isEmpty());
}

} // namespace
