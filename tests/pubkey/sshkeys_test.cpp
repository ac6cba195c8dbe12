// SSH key files: OpenSSH's published key fixtures and python3-cryptography's (numbers, SHA-256
// fingerprints, public blobs), keys ssh-keygen makes at test time under every cipher it writes, its
// MD5 fingerprints and RFC 4716 exports, one-line and RFC 4716 public keys, and the files and blobs
// that must be refused.

#include "common/netpeers.h"
#include "ecctest.h"
#include "sshkeytest.h"

#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/ed25519key.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/sshkeyblob.h"

#include <map>

using namespace keytest;
using namespace sarvik;
using namespace sshkeytest;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

std::string trimmed(std::string s) {
    // For a string made up of these characters alone the search returns npos, and npos + 1 is 0,
    // so the whole string is erased.
    s.erase(s.find_last_not_of("\r\n ") + 1);
    return s;
}

// "SHA256:" and the unpadded Base64 of the blob's digest, as ssh-keygen prints it.
std::string sha256Fingerprint(const Bytes &blob) {
    const Bytes d = digest(kHashSha256, blob);
    StringBuffer b64;
    EXPECT_TRUE(encodeBase64(d.data(), static_cast<uint32_t>(d.size()), b64));
    std::string s = b64.getString();
    // A 32-byte digest encodes to 44 characters with one '=' at the end; ssh-keygen prints the 43
    // without it.
    s.erase(s.find_last_not_of('=') + 1);
    return "SHA256:" + s;
}

// The fields of an SSH blob: strings read until the bytes run out.
std::vector<Bytes> sshFields(const Bytes &blob, size_t from = 0) {
    std::vector<Bytes> out;
    size_t at = from;
    // Stops quietly at the first length that runs past the end. That is how the padding after a
    // private entry is left out: bytes 01 02 03 04 would read as a length of about 16 million. A
    // from beyond the end gives no fields.
    while (at + 4 <= blob.size()) {
        const size_t n =
            (size_t(blob[at]) << 24) | (size_t(blob[at + 1]) << 16) | (size_t(blob[at + 2]) << 8) | blob[at + 3];
        if (at + 4 + n > blob.size()) break;
        out.emplace_back(blob.begin() + long(at + 4), blob.begin() + long(at + 4 + n));
        at += 4 + n;
    }
    return out;
}

// The reverse of sshFields for complete fields; bytes that it skipped at the end are not restored.
Bytes fieldsToBlob(const std::vector<Bytes> &fields) {
    Bytes out;
    for (const Bytes &f : fields)
        appendSshString(out, f);
    return out;
}

// An "openssh-key-v1" file taken apart and put back together, for files that must be refused.
struct V1File {
    // Tests parse a good file, change one of these members and build() it again, so each bad file
    // differs from a working one in a known place.
    std::string cipher, kdf;
    Bytes kdfOptions;
    uint32_t numKeys = 0;
    std::vector<Bytes> publicKeys;
    // section is the private part as stored, encrypted or not. tail is whatever follows it, which
    // is where authenticated ciphers put their tag.
    Bytes section, tail;

    static V1File parse(const Bytes &file) {
        // 15 skips the 14 characters of the magic and its zero byte. The first three fields are
        // real; later ones are misread, because the key count is not a string, and are ignored.
        // at() throws if fewer than three were found.
        const std::vector<Bytes> f = sshFields(file, 15);
        V1File v;
        v.cipher.assign(f.at(0).begin(), f.at(0).end());
        v.kdf.assign(f.at(1).begin(), f.at(1).end());
        v.kdfOptions = f.at(2);
        // The key count sits where a string length would be read: 1 followed by that many blobs.
        size_t at = 15 + 12 + f[0].size() + f[1].size() + f[2].size();
        // at is 15, plus three 4-byte lengths, plus the three strings. With cipher "none", kdf
        // "none" and no options that is 15 + 12 + 8 = 35, where the big-endian count begins.
        v.numKeys =
            (uint32_t(file[at]) << 24) | (uint32_t(file[at + 1]) << 16) | (uint32_t(file[at + 2]) << 8) | file[at + 3];
        const std::vector<Bytes> rest = sshFields(file, at + 4);
        // Assumes a well-formed file: numKeys is not compared with the number of fields found, so
        // this is for fixtures and not for the broken files made from them.
        v.publicKeys.assign(rest.begin(), rest.begin() + v.numKeys);
        v.section = rest.at(v.numKeys);
        // Steps over the count, then over numKeys + 1 strings, the last being the private section,
        // which is why the loop runs to <= numKeys. What remains is the tail.
        at += 4;
        for (size_t i = 0; i <= v.numKeys; ++i)
            at += 4 + rest[i].size();
        v.tail.assign(file.begin() + long(at), file.end());
        return v;
    }

    // numKeys is written as it stands and not taken from publicKeys, so a test that changes one
    // usually has to change the other.
    Bytes build() const {
        const std::string magic("openssh-key-v1");
        Bytes out(magic.begin(), magic.end());
        out.push_back(0);
        appendSshString(out, cipher);
        appendSshString(out, kdf);
        appendSshString(out, kdfOptions);
        appendU32(out, numKeys);
        for (const Bytes &k : publicKeys)
            appendSshString(out, k);
        appendSshString(out, section);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
};

// Collects the outcome of one load. The log is copied to text because the logger itself ends with
// loadV1.
struct V1Load {
    bool ok = false;
    std::string log;
    _svPublicKey key;
};

void loadV1(const Bytes &file, const std::string &password, V1Load &out) {
    XString pw(password.c_str());
    _svLogger log;
    out.ok = out.key.loadOpenSshKeyV1(Buf(file), pw, log);
    out.log = logText(log);
}

Bytes v1FileBytes(const std::string &path) {
    return pemToDer(readFile(path));
}

std::string fixturePassword() {
    // The password file may end in a line break, which is not part of the password.
    return trimmed(readFile(vendoredDir("openssh-keys") + "pw"));
}

} // namespace

// Every RSA, ECDSA and Ed25519 fixture, plain and encrypted, traditional PEM and openssh-key-v1,
// loads to the published numbers and SHA-256 fingerprint; its .pub line is our blob.
TEST(SshKeyFixtures, PublishedKeysLoadToTheirNumbersAndFingerprints) {
    const std::string dir = vendoredDir("openssh-keys");
    const std::string password = fixturePassword();
    // name selects the .pub, .fp and .param files with the expected values; each entry of files
    // must load to that same key, whatever its format or encryption.
    const struct {
        const char *name;
        std::vector<const char *> files;
    } cases[] = {
        {"rsa_1", {"rsa_1", "rsa_1_pw", "rsa_n", "rsa_n_pw", "rsa_1_sha1", "rsa_1_sha512"}},
        {"rsa_2", {"rsa_2"}},
        {"ecdsa_1", {"ecdsa_1", "ecdsa_1_pw", "ecdsa_n", "ecdsa_n_pw"}},
        {"ecdsa_2", {"ecdsa_2"}},
        {"ed25519_1", {"ed25519_1", "ed25519_1_pw"}},
        {"ed25519_2", {"ed25519_2"}},
    };
    for (const auto &c : cases) {
        const std::string base = dir + c.name;
        const Bytes pubBlob = pubLineBlob(readFile(base + ".pub"));
        // Checks the fixture against its published fingerprint with the test's own helpers, before
        // the key classes are involved. A failure here points to the fixture or the helpers.
        EXPECT_EQ(sha256Fingerprint(pubBlob), trimmed(readFile(base + ".fp"))) << c.name;
        _svPublicKey pub;
        XString line(readFile(base + ".pub").c_str());
        StringBuffer comment;
        _svLogger pubLog;
        ASSERT_TRUE(pub.loadOpenSshPublicKey(line, comment, pubLog)) << c.name << "\n" << logText(pubLog);
        LogNull quiet;
        EXPECT_EQ(ourBlob(pub), pubBlob) << c.name;
        EXPECT_FALSE(pub.isPrivateKey());
        for (const char *file : c.files) {
            SCOPED_TRACE(file);
            _svPublicKey key;
            std::string log;
            // Encrypted fixtures are recognised by "_pw" in their name; the others are loaded with
            // an empty password.
            const bool encrypted = std::string(file).find("_pw") != std::string::npos;
            ASSERT_TRUE(loadKeyFile(dir + file, encrypted ? password : "", key, log)) << log;
            ASSERT_TRUE(key.isPrivateKey());
            EXPECT_EQ(ourBlob(key), pubBlob);
            if (key.isRsa()) {
                // Both sides go through mp_int and back to hex, so letter case and leading zeros
                // in the parameter files make no difference.
                for (const auto &param : std::map<std::string, const mp_int *>{
                         {"n", &key.getRsaKey()->n}, {"p", &key.getRsaKey()->p}, {"q", &key.getRsaKey()->q}}) {
                    mp_int want;
                    setMpHex(want, trimmed(readFile(base + ".param." + param.first)));
                    EXPECT_EQ(mpHex(*param.second), mpHex(want)) << param.first;
                }
            }
            if (key.isEcdsa()) {
                mp_int k;
                setMpHex(k, trimmed(readFile(base + ".param.priv")));
                EXPECT_EQ(mpHex(key.getEccKey()->k), mpHex(k));
                DataBuffer point;
                ASSERT_TRUE(key.getEccKey()->exportPublicPoint(point, quiet));
                // The published point is compared as text, so exportPublicPoint must give the same
                // encoding and hexOf the same letter case as the fixture. Ed25519 keys have no
                // such step and rest on the blob comparison above.
                EXPECT_EQ(hexOf(point), trimmed(readFile(base + ".param.pub")));
            }
        }
    }
}

// Security keys, hybrid post-quantum keys and certificates are refused by their type name, in
// private files (also once decrypted) and in public lines.
TEST(SshKeyFixtures, SecurityKeysHybridsAndCertificatesAreRefusedByName) {
    const std::string dir = vendoredDir("openssh-keys");
    const std::string password = fixturePassword();
    for (const char *file : {"ecdsa_sk1", "ecdsa_sk1_pw", "ecdsa_sk2", "ed25519_sk1", "ed25519_sk1_pw", "ed25519_sk2",
                             "mldsa44_ed25519_1", "mldsa44_ed25519_1_pw", "mldsa44_ed25519_2"}) {
        _svPublicKey key;
        std::string log;
        const bool encrypted = std::string(file).find("_pw") != std::string::npos;
        // Encrypted files get the right password, so the refusal has to come from the key type
        // found after decryption. The message is checked for that reason: a password failure would
        // also return false.
        EXPECT_FALSE(loadKeyFile(dir + file, encrypted ? password : "", key, log)) << file;
        EXPECT_NE(log.find("Unsupported SSH key type"), std::string::npos) << file << "\n" << log;
        EXPECT_TRUE(key.isEmpty()) << file;
    }
    for (const char *file :
         {"ecdsa_sk1.pub", "ed25519_sk1.pub", "mldsa44_ed25519_1.pub", "rsa_1-cert.pub", "ecdsa_1-cert.pub",
          "ed25519_1-cert.pub", "ecdsa_sk1-cert.pub", "mldsa44_ed25519_1-cert.pub", "rsa_1_sha512-cert.pub"}) {
        // A certificate line carries a type name of its own, so it must not be loaded as the plain
        // key it contains.
        _svPublicKey key;
        XString line(readFile(dir + file).c_str());
        StringBuffer comment;
        _svLogger log;
        EXPECT_FALSE(key.loadOpenSshPublicKey(line, comment, log)) << file;
        EXPECT_NE(logText(log).find("Unsupported SSH key type"), std::string::npos) << file;
    }
}

// python3-cryptography's OpenSSH files (DSA among them), passphrase "password".
TEST(SshKeyFixtures, CryptographyVectorsLoad) {
    const std::string dir = vendoredDir("cryptography-openssh");
    for (const char *type : {"rsa", "dsa", "ecdsa", "ed25519"}) {
        for (const char *variant : {"nopsw", "psw"}) {
            const std::string base = dir + type + "-" + variant + ".key";
            SCOPED_TRACE(base);
            _svPublicKey key;
            std::string log;
            ASSERT_TRUE(loadKeyFile(base, std::string(variant) == "psw" ? "password" : "", key, log)) << log;
            EXPECT_TRUE(key.isPrivateKey());
            // The .pub file beside each private key gives the expected blob, so the encrypted and
            // plain variants are checked independently of each other.
            EXPECT_EQ(ourBlob(key), pubLineBlob(readFile(base + ".pub")));
        }
        _svPublicKey cert;
        XString line(readFile(dir + type + "-nopsw.key-cert.pub").c_str());
        StringBuffer comment;
        LogNull log;
        EXPECT_FALSE(cert.loadOpenSshPublicKey(line, comment, log)) << type;
    }
}

namespace {

// Keys ssh-keygen makes once for the whole suite, unencrypted; each test re-encrypts copies.
class SshKeygenKeys : public ::testing::Test {
protected:
    // name doubles as the file name, the comment written into the key and the lookup key for
    // expected values; the fingerprint test compares the comment with it.
    struct Kind {
        const char *name, *args;
    };
    static constexpr Kind kKinds[] = {
        {"rsa2048", "-t rsa -b 2048"},
        {"rsa4096", "-t rsa -b 4096"},
        {"ecdsa256", "-t ecdsa -b 256"},
        {"ecdsa384", "-t ecdsa -b 384"},
        {"ecdsa521", "-t ecdsa -b 521"},
        {"ed25519", "-t ed25519"},
        {"dsa", "-t dsa"},
    };

    static void SetUpTestSuite() {
        // Without ssh-keygen dir_ stays null. SetUp then stops each test before file() could
        // dereference it.
        if (!testsupport::missingPeer("ssh-keygen").empty()) return;
        dir_ = new TempDir();
        // -N '' gives an empty passphrase, which makes ssh-keygen write the key unencrypted and
        // without asking.
        for (const Kind &k : kKinds)
            run(std::string("ssh-keygen -q ") + k.args + " -N '' -C " + k.name + " -f " + file(k.name));
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this is fine when the suite was not set up.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { SKIP_WITHOUT_PEER("ssh-keygen"); }

    static std::string file(const std::string &name) { return dir_->file(name); }
    // A copy of the key encrypted by ssh-keygen with the cipher and rounds.
    static std::string encrypted(const std::string &name, const std::string &cipher, int rounds) {
        // Cipher and rounds are part of the name, so copies made for different cases do not
        // overwrite each other.
        const std::string out = file(name + "." + cipher + "." + std::to_string(rounds));
        // ssh-keygen -p rewrites the file in place, so the shared key is copied first. -P is the
        // old passphrase, -N the new one, -a the number of KDF rounds and -Z the cipher.
        run("cp " + file(name) + " " + out + " && ssh-keygen -q -p -P '' -N pass -a " + std::to_string(rounds) +
            " -Z " + cipher + " -f " + out + " >/dev/null");
        return out;
    }

    static TempDir *dir_;
};

TempDir *SshKeygenKeys::dir_ = nullptr;

// Each key type under the default cipher, and each cipher ssh-keygen writes under one of the types:
// the right password gives the unencrypted key's numbers, a wrong one the failure the cipher shows.
TEST_F(SshKeygenKeys, EncryptedKeysLoadWithTheRightPasswordOnly) {
    // Private key data by key name, filled from the unencrypted files in the first loop; the
    // cipher loop below reads it, so the order of the two matters.
    std::map<std::string, std::string> reference;
    for (const Kind &k : kKinds) {
        _svPublicKey key;
        std::string log;
        ASSERT_TRUE(loadKeyFile(file(k.name), "", key, log)) << k.name << "\n" << log;
        EXPECT_EQ(ourBlob(key), pubLineBlob(readFile(file(k.name) + ".pub"))) << k.name;
        reference[k.name] = privateDerHex(key);
        _svPublicKey again;
        ASSERT_TRUE(loadKeyFile(encrypted(k.name, "aes256-ctr", 16), "pass", again, log)) << k.name << "\n" << log;
        EXPECT_EQ(privateDerHex(again), reference[k.name]) << k.name;
    }
    const struct {
        const char *cipher;
        int rounds;
        // Depends on the cipher class. CTR and CBC decrypt a wrong password to noise, which shows
        // up as two unequal check integers; the GCM and ChaCha20-Poly1305 ciphers fail at their
        // tag before there is any plaintext.
        const char *wrongPasswordError;
    } ciphers[] = {
        {"aes128-ctr", 16, "checkint's are not equal."},
        {"aes192-ctr", 16, "checkint's are not equal."},
        {"aes128-cbc", 100, "checkint's are not equal."},
        {"aes192-cbc", 16, "checkint's are not equal."},
        {"aes256-cbc", 16, "checkint's are not equal."},
        {"3des-cbc", 16, "checkint's are not equal."},
        {"aes128-gcm@openssh.com", 16, "Failed to decrypt private keys."},
        {"aes256-gcm@openssh.com", 16, "Failed to decrypt private keys."},
        {"chacha20-poly1305@openssh.com", 16, "Failed to decrypt private keys."},
    };
    size_t i = 0;
    for (const auto &c : ciphers) {
        // Walks through the seven key types while the nine ciphers go by, starting over at the
        // eighth: aes128-ctr gets rsa2048, aes128-gcm gets dsa, aes256-gcm gets rsa2048 again.
        const char *name = kKinds[i++ % (sizeof(kKinds) / sizeof(kKinds[0]))].name;
        SCOPED_TRACE(std::string(c.cipher) + " " + name);
        const std::string path = encrypted(name, c.cipher, c.rounds);
        _svPublicKey key;
        std::string log;
        ASSERT_TRUE(loadKeyFile(path, "pass", key, log)) << log;
        EXPECT_EQ(privateDerHex(key), reference[name]);
        _svPublicKey wrong;
        // Differs from the right password in the case of one letter.
        EXPECT_FALSE(loadKeyFile(path, "Pass", wrong, log)) << log;
        EXPECT_NE(log.find(c.wrongPasswordError), std::string::npos) << log;
        EXPECT_TRUE(wrong.isEmpty());
    }
}

// A password outside ASCII is tried in UTF-8, then in the process code page (1252).
TEST_F(SshKeygenKeys, PasswordsOutsideAscii) {
    _svPublicKey reference;
    std::string log;
    ASSERT_TRUE(loadKeyFile(file("ed25519"), "", reference, log)) << log;
    // The same password in two encodings: the letter after p is C3 A2 in UTF-8 and E2 in code page
    // 1252. ssh-keygen takes the raw bytes, so the two files have different passphrases.
    for (const char *bytes : {"p\xc3\xa2ss", "p\xe2ss"}) {
        const std::string out = file("ed25519.nonascii");
        run("cp " + file("ed25519") + " " + out + " && ssh-keygen -q -p -P '' -N '" + bytes + "' -a 16 -f " + out +
            " >/dev/null");
        _svPublicKey key;
        // The password is given in UTF-8 both times. The second file therefore opens only if the
        // loader tries again with the code page bytes.
        ASSERT_TRUE(loadKeyFile(out, "p\xc3\xa2ss", key, log)) << log;
        EXPECT_EQ(privateDerHex(key), privateDerHex(reference));
    }
}

// Our MD5 fingerprints are ssh-keygen's; its RFC 4716 exports load to the same blob.
TEST_F(SshKeygenKeys, Md5FingerprintsAndRfc4716Exports) {
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        const std::string pubFile = file(k.name) + ".pub";
        _svPublicKey key;
        XString line(readFile(pubFile).c_str());
        StringBuffer comment, fp;
        _svLogger log;
        ASSERT_TRUE(key.loadOpenSshPublicKey(line, comment, log)) << logText(log);
        // The comment is the kind's name because the suite passed it to ssh-keygen with -C.
        EXPECT_STREQ(comment.getString(), k.name);
        ASSERT_TRUE(key.getSshFingerprint(fp, log));
        // "2048 MD5:aa:bb:... comment (RSA)" beside ours, "ssh-rsa 2048 aa:bb:...".
        const std::string theirs = run("ssh-keygen -l -E md5 -f " + pubFile);
        const std::string ours = fp.getString();
        // An MD5 fingerprint is 16 hex pairs and 15 colons, 47 characters. Ours ends with it, so
        // the part after the last space is compared.
        EXPECT_EQ(theirs.substr(theirs.find("MD5:") + 4, 47), ours.substr(ours.rfind(' ') + 1));

        XString exported(run("ssh-keygen -e -m RFC4716 -f " + pubFile).c_str());
        _svPublicKey fromRfc;
        // comment is reused and must be replaced: it held the key's name and now has to hold the
        // text ssh-keygen puts into its export.
        ASSERT_TRUE(fromRfc.loadRfc4716PublicKey(exported, comment, log));
        EXPECT_EQ(ourBlob(fromRfc), pubLineBlob(readFile(pubFile)));
        EXPECT_NE(std::string(comment.getString()).find("converted by"), std::string::npos);
    }
}

// A Comment header continued over lines, quoted, beside another header: ssh-keygen -i reads the same
// blob; the markers may be in any case; the text may be the path of a file.
TEST_F(SshKeygenKeys, Rfc4716HeadersContinueAndFilesAreRead) {
    // "ssh-ed25519 " is 12 characters. The blob is 4 + 11 + 4 + 32 = 51 bytes, which is exactly 68
    // Base64 characters without padding.
    const std::string blob64 = readFile(file("ed25519") + ".pub").substr(12, 68);
    // A backslash at the end of a line continues the header. The second line starts with blanks
    // that must not pile up in the comment, and the unrelated header has to be skipped, not read
    // as Base64.
    const std::string text = "---- BEGIN SSH2 PUBLIC KEY ----\n"
                             "x-command: /bin/true\n"
                             "Comment: \"a comment long enough \\\n"
                             "   to go on \\\n"
                             "over three lines\"\n" +
                             blob64.substr(0, 40) + "\n" + blob64.substr(40) + "\n---- END SSH2 PUBLIC KEY ----\n";
    writeBytes(file("rfc4716"), Bytes(text.begin(), text.end()));
    // ssh-keygen's reading of the same file is the reference, which also confirms that the text
    // built above is valid.
    const Bytes theirs = pubLineBlob(run("ssh-keygen -i -m RFC4716 -f " + file("rfc4716")));
    LogNull log;
    for (const std::string &input : {text, file("rfc4716")}) {
        _svPublicKey key;
        XString x(input.c_str());
        StringBuffer comment;
        ASSERT_TRUE(key.loadRfc4716PublicKey(x, comment, log));
        EXPECT_EQ(ourBlob(key), theirs);
        EXPECT_STREQ(comment.getString(), "a comment long enough to go on over three lines");
    }
    // Just the two marker lines are changed to lower case; Base64 is case sensitive, so the body
    // must stay as it is.
    std::string lower = text;
    for (const char *marker : {"---- BEGIN SSH2 PUBLIC KEY ----", "---- END SSH2 PUBLIC KEY ----"}) {
        std::string l = marker;
        for (char &ch : l)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        lower.replace(lower.find(marker), l.size(), l);
    }
    _svPublicKey key;
    XString x(lower.c_str());
    StringBuffer comment;
    ASSERT_TRUE(key.loadRfc4716PublicKey(x, comment, log));
    EXPECT_EQ(ourBlob(key), theirs);

    // The one-line reader also takes a path, and an RFC 4716 text.
    XString path(file("ed25519.pub").c_str());
    // key already holds a key from the load before, so these calls also require a load to replace
    // what is there.
    ASSERT_TRUE(key.loadOpenSshPublicKey(path, comment, log));
    EXPECT_EQ(ourBlob(key), theirs);
    XString rfc(text.c_str());
    ASSERT_TRUE(key.loadOpenSshPublicKey(rfc, comment, log));
    EXPECT_EQ(ourBlob(key), theirs);
}

TEST(SshPublicKeyText, OneLineKeys) {
    const std::string dir = vendoredDir("openssh-keys");
    const std::string line = trimmed(readFile(dir + "ed25519_1.pub"));
    const Bytes blob = pubLineBlob(line);
    // The Base64 part lies between the first space, at 11, and the next one after position 12. In
    // a line with no comment the second search gives npos, the length becomes huge and substr
    // stops at the end of the string.
    const std::string b64 = line.substr(line.find(' ') + 1, line.find(' ', 12) - line.find(' ') - 1);
    // The second case puts ssh-rsa in front of an Ed25519 blob and separates the words with tab,
    // line break and several spaces: the key type comes from the blob. In the last case AAAA
    // decodes to three zero bytes, too few for a length field.
    const struct {
        std::string text;
        bool ok;
        const char *comment;
    } cases[] = {
        // Only the first comment word is kept; the first token is not checked.
        {"ssh-ed25519 " + b64 + " first second third", true, "first"},
        {"\tssh-rsa\r\n" + b64 + "   only\n", true, "only"},
        {"ssh-ed25519 " + b64, true, ""},
        {"ssh-ed25519", false, ""},
        {"ssh-ed25519 AAAA" + std::string(300, ' '), false, ""},
    };
    for (const auto &c : cases) {
        _svPublicKey key;
        XString text(c.text.c_str());
        // Prefilled so that both a key without a comment and a failed load have to clear it.
        StringBuffer comment("stale");
        LogNull log;
        EXPECT_EQ(key.loadOpenSshPublicKey(text, comment, log), c.ok) << c.text;
        EXPECT_STREQ(comment.getString(), c.comment) << c.text;
        if (c.ok) {
            EXPECT_EQ(ourBlob(key), blob);
        }
    }
    // A short text without "ssh-" is a path; a file that is not there fails.
    _svPublicKey key;
    XString missing("/nonexistent/key.pub");
    StringBuffer comment;
    _svLogger log;
    EXPECT_FALSE(key.loadOpenSshPublicKey(missing, comment, log));
    EXPECT_NE(logText(log).find("This must be a filename"), std::string::npos);
    // Markers and a header are present but no Base64 line, so the reader must report missing
    // content instead of giving an empty key.
    XString noBody("---- BEGIN SSH2 PUBLIC KEY ----\nComment: x\n---- END SSH2 PUBLIC KEY ----\n");
    EXPECT_FALSE(key.loadRfc4716PublicKey(noBody, comment, log));
    EXPECT_NE(logText(log).find("No Base64 key content found."), std::string::npos);
}

// ---- openssh-key-v1 files and entries that must be refused ----

TEST(OpenSshKeyV1, MalformedFilesFailWithTheirMessage) {
    const std::string dir = vendoredDir("openssh-keys");
    const V1File plain = V1File::parse(v1FileBytes(dir + "ed25519_1"));
    const V1File encrypted = V1File::parse(v1FileBytes(dir + "ed25519_1_pw"));
    // The edits below rely on these ciphers: bytes flipped in a "none" section reach the parser as
    // they are, and an aes256-ctr file has no tag after its section.
    ASSERT_EQ(plain.cipher, "none");
    ASSERT_EQ(encrypted.cipher, "aes256-ctr");
    const std::string password = fixturePassword();

    V1File unequal = plain;
    // The section begins with two 4-byte check integers that must be equal; byte 7 is the last of
    // the second one.
    unequal.section[7] ^= 1;
    V1File noKeys = plain;
    noKeys.numKeys = 0;
    noKeys.publicKeys.clear();
    V1File tooMany = plain;
    // The list is filled to match the count, so the file parses correctly and the refusal is about
    // the number of keys itself.
    tooMany.numKeys = 65;
    tooMany.publicKeys.assign(65, plain.publicKeys[0]);
    V1File kdfNone = encrypted;
    kdfNone.kdf = "none";
    kdfNone.kdfOptions.clear();
    V1File unknownKdf = encrypted;
    unknownKdf.kdf = "scrypt";
    V1File unknownCipher = encrypted;
    unknownCipher.cipher = "serpent256-cbc";
    V1File zeroRounds = encrypted;
    // The bcrypt options are a salt string followed by a four-byte round count, so clearing the
    // last four bytes asks for zero rounds.
    std::fill(zeroRounds.kdfOptions.end() - 4, zeroRounds.kdfOptions.end(), 0);
    V1File shortSection = plain;
    // One byte short of the eight that the two check integers take.
    shortSection.section.resize(7);
    V1File cbcPartial = encrypted;
    cbcPartial.cipher = "aes256-cbc";
    // An encrypted section is padded to whole 16-byte blocks, so dropping one byte leaves a
    // partial block that CBC cannot decrypt.
    cbcPartial.section.pop_back();
    V1File gcmNoTag = encrypted;
    // The file was encrypted with CTR and so has an empty tail; under the GCM name the tag that
    // should follow the section is not there.
    gcmNoTag.cipher = "aes256-gcm@openssh.com";

    const struct {
        const char *what;
        Bytes file;
        const char *error;
    } cases[] = {
        {"bad magic", Bytes{'o', 'p', 'e', 'n'}, "Key must begin with 'openssh-key-v1'"},
        {"unequal check ints", unequal.build(), "checkint's are not equal."},
        {"no keys", noKeys.build(), "Unsupported number of keys."},
        {"65 keys", tooMany.build(), "Unsupported number of keys."},
        {"kdf none, cipher aes", kdfNone.build(), "the kdf is none"},
        {"unknown kdf", unknownKdf.build(), "Unknown kdf name."},
        {"unknown cipher", unknownCipher.build(), "checkint's are not equal."},
        {"zero rounds", zeroRounds.build(), "bcryptPbkdf failed."},
        {"short section", shortSection.build(), "checkints not present."},
        {"partial CBC block", cbcPartial.build(), "not a whole number of cipher blocks"},
        {"GCM without its tag", gcmNoTag.build(), "The authentication tag is missing."},
    };
    for (const auto &c : cases) {
        V1Load load;
        loadV1(c.file, password, load);
        EXPECT_FALSE(load.ok) << c.what;
        EXPECT_NE(load.log.find(c.error), std::string::npos) << c.what << "\n" << load.log;
        EXPECT_TRUE(load.key.isEmpty()) << c.what;
    }
    // The table expects the check integer error for this file, and here the same load must also
    // have logged the cipher name. An unknown name is reported but does not end the load by
    // itself.
    V1Load unknown;
    loadV1(unknownCipher.build(), password, unknown);
    EXPECT_NE(unknown.log.find("Unrecognized openssh cipher name"), std::string::npos);

    // Every truncation fails without reading past the end.
    const Bytes whole = encrypted.build();
    // Cuts the file at 0, 7, 14 and so on. Seven shares no factor with the 4-byte lengths or
    // 16-byte blocks, so the cuts fall at shifting places within the fields. The full length is
    // never reached.
    for (size_t n = 0; n < whole.size(); n += 7) {
        V1Load load;
        loadV1(Bytes(whole.begin(), whole.begin() + long(n)), password, load);
        EXPECT_FALSE(load.ok) << n;
    }
    // Two keys: the first is loaded.
    V1File two = plain;
    // A second public key is added while the private section keeps its one entry, so loading
    // succeeds only if the reader stops after the first private key.
    two.numKeys = 2;
    two.publicKeys.push_back(pubLineBlob(readFile(dir + "ed25519_2.pub")));
    V1Load load;
    loadV1(two.build(), "", load);
    ASSERT_TRUE(load.ok) << load.log;
    EXPECT_EQ(ourBlob(load.key), plain.publicKeys[0]);
}

TEST_F(SshKeygenKeys, AeadTagsAreChecked) {
    for (const char *cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
        Bytes file = v1FileBytes(encrypted("ed25519", cipher, 16));
        // The last byte of the file belongs to the tag. Password and ciphertext stay right, so
        // just the tag comparison can catch the change.
        file.back() ^= 0x80;
        V1Load load;
        loadV1(file, "pass", load);
        EXPECT_FALSE(load.ok) << cipher;
        EXPECT_NE(load.log.find("Failed to decrypt private keys."), std::string::npos) << cipher << "\n" << load.log;
    }
}

// Private-key entries and PuTTY blobs built field by field from a real key.
TEST(SshKeyBlobs, EntriesAndBlobsThatMustBeRefused) {
    const std::string dir = vendoredDir("openssh-keys");
    const V1File ed = V1File::parse(v1FileBytes(dir + "ed25519_1"));
    // Starts at 8 to skip the two check integers in front of the entry.
    const std::vector<Bytes> entry = sshFields(ed.section, 8); // type, public, private, comment
    ASSERT_GE(entry.size(), 3u);
    const V1File rsa = V1File::parse(v1FileBytes(dir + "rsa_n"));
    const std::vector<Bytes> rsaEntry = sshFields(rsa.section, 8); // type, n, e, d, iqmp, p, q, comment
    ASSERT_GE(rsaEntry.size(), 7u);

    // fields is taken by value, so each case changes its own copy and the entry it was built from
    // stays whole.
    auto with = [](std::vector<Bytes> fields, size_t i, const Bytes &value) {
        fields[i] = value;
        return fieldsToBlob(fields);
    };
    // The 64-byte private part is the 32-byte seed followed by the public key, so its first half
    // alone must be enough to load the key.
    Bytes seedOnly(entry[2].begin(), entry[2].begin() + 32);
    Bytes otherPublic = entry[1];
    // Changes the separate public field while the seed stays, so the mismatch shows only if the
    // public key is derived again from the seed and compared.
    otherPublic[0] ^= 1;
    const Bytes rsaBlob = fieldsToBlob(rsaEntry);
    Bytes n = rsaEntry[1];
    // Changing the byte before the last keeps the modulus odd and of the same length, so the
    // comparison with p times q is what has to find it.
    n[n.size() - 2] ^= 1;
    const struct {
        const char *what;
        Bytes entry;
        bool ok;
        const char *error;
    } cases[] = {
        {"64-byte private part", fieldsToBlob(entry), true, nullptr},
        {"32-byte private part", with(entry, 2, seedOnly), true, nullptr},
        {"48-byte private part", with(entry, 2, Bytes(entry[2].begin(), entry[2].begin() + 48)), false,
         "ed25519 private key size not equal to 32."},
        {"31-byte public key", with(entry, 1, Bytes(31, 1)), false, "ed25519 public key size not equal to 32."},
        {"public key of another seed", with(entry, 1, otherPublic), false, "does not belong to the private key"},
        {"unknown type", with(entry, 0, Bytes{'s', 's', 'h', '-', 'x'}), false, "Unsupported SSH key type"},
        {"no type", Bytes{0, 0, 1}, false, "Parse failure."},
        {"RSA entry", fieldsToBlob(rsaEntry), true, nullptr},
        {"RSA modulus not p q", with(rsaEntry, 1, n), false, "not the product of the key's primes"},
        {"RSA cut short", Bytes(rsaBlob.begin(), rsaBlob.begin() + 300), false, "Failed to parse the RSA key."},
    };
    for (const auto &c : cases) {
        _svPublicKey key;
        _svLogger log;
        EXPECT_EQ(openSShPrivKeyBlobToKey(Buf(c.entry), key, log), c.ok) << c.what;
        // error is null for the accepted entries, where there is no message to look for.
        if (c.error) {
            EXPECT_NE(logText(log).find(c.error), std::string::npos) << c.what << "\n" << logText(log);
        }
        EXPECT_EQ(key.isEmpty(), !c.ok) << c.what;
    }

    // PuTTY blobs: a public-only read never looks at the private blob; ECDSA names must agree.
    const Bytes dssPublic = pubLineBlob(readFile(vendoredDir("cryptography-openssh") + "dsa-nopsw.key.pub"));
    _svPublicKey key;
    LogNull log;
    // The private blob is a single FF byte that cannot be parsed. With the public-only flag set,
    // success shows that it was not read.
    ASSERT_TRUE(puttyKeyBlobsToKey(Buf(dssPublic), Buf(Bytes{0xff}), true, key, log));
    EXPECT_TRUE(key.isDsa());
    EXPECT_FALSE(key.isPrivateKey());
    std::vector<Bytes> ecdsa = sshFields(pubLineBlob(readFile(dir + "ecdsa_1.pub")));
    // Field 0 still names the original curve while field 1 now says nistp384. key holds the DSA
    // key from above, and the failed load must leave it empty rather than keep the old one.
    ecdsa[1] = Bytes{'n', 'i', 's', 't', 'p', '3', '8', '4'};
    EXPECT_FALSE(puttyKeyBlobsToKey(Buf(fieldsToBlob(ecdsa)), Buf(), true, key, log));
    EXPECT_TRUE(key.isEmpty());
    std::vector<Bytes> shortEd = sshFields(pubLineBlob(readFile(dir + "ed25519_1.pub")));
    // Leaves a 31-byte Ed25519 public key inside a field whose length is correct, so the size
    // check has to refuse it and not the field parser.
    shortEd[1].pop_back();
    EXPECT_FALSE(puttyKeyBlobsToKey(Buf(fieldsToBlob(shortEd)), Buf(), true, key, log));
}

TEST(SshKeyBlobs, KeysSshCannotNameAreNotWritten) {
    _svPublicKey empty;
    DataBuffer blob;
    _svLogger log;
    EXPECT_FALSE(keyToPublicKeyBlob(empty, blob, log));
    EXPECT_NE(logText(log).find("Must be a DSA, Ed25519, ECDSA, or RSA key."), std::string::npos);
    _svPublicKey brainpool;
    ASSERT_TRUE(brainpool.createEmptyKey(kKeyEcc));
    // The key itself is usable, but SSH defines no name for this curve, so no blob can describe
    // it. blob has been through two refusals by the last check and must still be empty.
    ecctest::privateKeyFromHex("brainpoolP256r1", "4242", *brainpool.getEccKey());
    EXPECT_FALSE(keyToPublicKeyBlob(brainpool, blob, log));
    EXPECT_TRUE(blob.isEmpty());
}

} // namespace
