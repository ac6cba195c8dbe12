// PuTTY private key files made by puttygen at test time: every key type in versions 2 and 3, the
// three Argon2 variants with several parameters, cross-checked against puttygen's own OpenSSH export
// read by our OpenSSH reader; the wrong-password messages; and the edited files that must load or
// be refused.

#include "common/netpeers.h"
#include "sshkeytest.h"

#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/publickey.h"

#include <cstdlib>
#include <map>

using namespace keytest;
using namespace sarvik;
using namespace sshkeytest;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

struct PpkLoad {
    bool ok = false;
    std::string log, comment;
    _svPublicKey key;
};

void loadPpkText(const std::string &text, const std::string &password, PpkLoad &out) {
    XString x(text.c_str());
    XString pw(password.c_str());
    StringBuffer comment;
    _svLogger log;
    out.ok = out.key.fromPuttyPrivateKey(x, pw, comment, log);
    out.log = logText(log);
    out.comment = comment.getString();
}

// The text with the line that begins with prefix replaced (or removed when replacement is empty).
std::string withLine(std::string text, const std::string &prefix, const std::string &replacement) {
    const size_t at = text.find(prefix);
    EXPECT_NE(at, std::string::npos) << prefix;
    if (at == std::string::npos) return text;
    const size_t end = text.find('\n', at);
    text.replace(at, end + 1 - at, replacement.empty() ? "" : replacement + "\n");
    return text;
}

// Keys puttygen makes once for the suite, unencrypted, with their OpenSSH exports.
class PuttygenKeys : public ::testing::Test {
protected:
    struct Kind {
        const char *name, *args;
    };
    static constexpr Kind kKinds[] = {
        {"rsa", "-t rsa -b 2048"},       {"dsa", "-t dsa -b 2048"},       {"ecdsa256", "-t ecdsa -b 256"},
        {"ecdsa384", "-t ecdsa -b 384"}, {"ecdsa521", "-t ecdsa -b 521"}, {"ed25519", "-t ed25519"},
    };

    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("puttygen").empty()) return;
        dir_ = new TempDir();
        // puttygen keeps its random seed in ~/.putty when that folder exists: here, in the suite's folder.
        setenv("PUTTYRANDOMSEED", file("randomseed").c_str(), 1);
        writeBytes(file("pw"), Bytes{'p', 'a', 's', 's'});
        for (const Kind &k : kKinds) {
            const std::string ref = file(k.name) + ".ppk";
            run(std::string("puttygen -q ") + k.args + " -C " + k.name + " -o " + ref + " --new-passphrase /dev/null");
            run("puttygen " + ref + " -O private-openssh-new -o " + file(k.name) +
                ".openssh --new-passphrase /dev/null");
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { SKIP_WITHOUT_PEER("puttygen"); }

    static std::string file(const std::string &name) { return dir_->file(name); }
    // The key saved again by puttygen with the parameters, encrypted with "pass" unless plain.
    static std::string saved(const std::string &name, const std::string &params, bool plain = false) {
        static int counter = 0;
        const std::string out = file(name + "." + std::to_string(++counter) + ".ppk");
        run("puttygen " + file(name) + ".ppk -P -O private -o " + out + " --new-passphrase " +
            (plain ? "/dev/null" : file("pw")) + " --ppk-param " + params);
        return out;
    }
    // The private key as our OpenSSH reader reads puttygen's export of it.
    static std::string referenceDer(const std::string &name) {
        _svPublicKey key;
        std::string log;
        EXPECT_TRUE(loadKeyFile(file(name) + ".openssh", "", key, log)) << log;
        return privateDerHex(key);
    }

    static TempDir *dir_;
};

TempDir *PuttygenKeys::dir_ = nullptr;

// Every type, unencrypted, as version 2 and as version 3 with Argon2id: the numbers of puttygen's
// OpenSSH export, its public blob and the comment; a wrong password is told apart from none.
TEST_F(PuttygenKeys, EveryTypeLoadsInBothVersions) {
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        const std::string der = referenceDer(k.name);
        const Bytes blob = pubLineBlob(run("puttygen " + file(k.name) + ".ppk -O public-openssh"));
        for (const std::string &path :
             {file(k.name) + ".ppk", saved(k.name, "version=2"), saved(k.name, "version=3,memory=1024,passes=1")}) {
            PpkLoad load;
            loadPpkText(readFile(path), "pass", load);
            ASSERT_TRUE(load.ok) << path << "\n" << load.log;
            EXPECT_EQ(privateDerHex(load.key), der) << path;
            EXPECT_EQ(ourBlob(load.key), blob) << path;
            EXPECT_EQ(load.comment, k.name);
            if (readFile(path).find("Encryption: none") != std::string::npos) continue;
            PpkLoad wrong, none;
            loadPpkText(readFile(path), "Pass", wrong);
            loadPpkText(readFile(path), "", none);
            EXPECT_FALSE(wrong.ok);
            EXPECT_FALSE(none.ok);
            EXPECT_TRUE(wrong.key.isEmpty());
            EXPECT_NE(wrong.log.find("Calculated MAC does not match Private-MAC"), std::string::npos) << wrong.log;
            EXPECT_NE(wrong.log.find("Invalid password"), std::string::npos) << wrong.log;
            EXPECT_NE(none.log.find("Need to specify a password for this encrypted private key file."),
                      std::string::npos)
                << none.log;
        }
    }
}

// The Argon2 variants and parameters puttygen writes, the unencrypted forms of both versions, and a
// comment and password outside ASCII (written by puttygen in UTF-8).
TEST_F(PuttygenKeys, Argon2VariantsAndParameters) {
    const std::string der = referenceDer("ed25519");
    for (const char *params :
         {"version=3,kdf=argon2id,memory=8192,passes=1", "version=3,kdf=argon2i,memory=1024,passes=2",
          "version=3,kdf=argon2d,memory=256,passes=3,parallelism=4",
          "version=3,kdf=argon2id,memory=2048,passes=1,parallelism=2"}) {
        PpkLoad load;
        loadPpkText(readFile(saved("ed25519", params)), "pass", load);
        ASSERT_TRUE(load.ok) << params << "\n" << load.log;
        EXPECT_EQ(privateDerHex(load.key), der) << params;
    }
    for (const char *params : {"version=2", "version=3"}) {
        PpkLoad load;
        loadPpkText(readFile(saved("ed25519", params, true)), "", load);
        ASSERT_TRUE(load.ok) << params << "\n" << load.log;
        EXPECT_EQ(privateDerHex(load.key), der) << params;
    }
    writeBytes(file("pw8"), Bytes{'p', 0xc3, 0xa2, 's', 's'});
    const std::string out = file("utf8.ppk");
    run("puttygen " + file("ed25519") + ".ppk -P -O private -C 'cl\xc3\xa9 \xc3\xa0 moi' -o " + out +
        " --new-passphrase " + file("pw8") + " --ppk-param version=3,memory=1024,passes=1");
    PpkLoad load;
    loadPpkText(readFile(out), "p\xc3\xa2ss", load);
    ASSERT_TRUE(load.ok) << load.log;
    EXPECT_EQ(privateDerHex(load.key), der);
    EXPECT_EQ(load.comment, "cl\xc3\xa9 \xc3\xa0 moi");
}

// Edited files: what the format leaves free loads; what is damaged or out of bounds is refused with
// its message and leaves no key.
TEST_F(PuttygenKeys, EditedFilesLoadOrFailWithTheirMessage) {
    const std::string plain = readFile(saved("ed25519", "version=3", true));
    const std::string enc = readFile(saved("ed25519", "version=3,kdf=argon2i,memory=1024,passes=1"));
    const std::string v2 = readFile(saved("ed25519", "version=2"));
    std::string flippedMac = plain;
    const size_t mac = flippedMac.find("Private-MAC: ") + 13;
    flippedMac[mac] = flippedMac[mac] == '0' ? '1' : '0';
    std::string reordered = withLine(plain, "Private-MAC:", "");
    reordered.insert(reordered.find("Private-Lines:"), plain.substr(plain.find("Private-MAC:")));
    std::string blankLines = plain;
    for (size_t at = blankLines.find('\n'); at != std::string::npos; at = blankLines.find('\n', at + 3))
        blankLines.replace(at, 1, "\n\r\n");
    std::string lowerNames = plain;
    for (const char *name : {"PuTTY-User-Key-File-3", "Public-Lines", "Private-Lines", "Private-MAC"}) {
        std::string lower = name;
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        lowerNames.replace(lowerNames.find(name), lower.size(), lower);
    }

    const struct {
        const char *what;
        std::string text, password;
        const char *error; // null: it loads
    } cases[] = {
        {"names in lower case", lowerNames, "", nullptr},
        {"blank lines and CR LF", blankLines, "", nullptr},
        {"MAC before the private lines", reordered, "", nullptr},
        {"Key-Derivation in lower case", withLine(enc, "Key-Derivation:", "Key-Derivation: argon2i"), "pass", nullptr},
        {"flipped MAC byte", flippedMac, "", "Calculated MAC does not match Private-MAC"},
        {"flipped MAC byte, v2", withLine(v2, "Private-MAC:", "Private-MAC: " + std::string(40, '0')), "pass",
         "Invalid password"},
        {"Argon2-Memory of 2^31 KiB", withLine(enc, "Argon2-Memory:", "Argon2-Memory: 2147483648"), "pass",
         "argon2 failed."},
        {"parallelism 0", withLine(enc, "Argon2-Parallelism:", "Argon2-Parallelism: 0"), "pass", "argon2 failed."},
        {"memory beyond 32 bits", withLine(enc, "Argon2-Memory:", "Argon2-Memory: 4294967296"), "pass",
         "Invalid number"},
        {"public lines beyond the file", withLine(plain, "Public-Lines:", "Public-Lines: 4294967295"), "",
         "Invalid Putty Private Key (5)"},
        {"private lines beyond the file", withLine(plain, "Private-Lines:", "Private-Lines: 99"), "",
         "Invalid Putty Private Key (7)"},
        {"public line count not a number", withLine(plain, "Public-Lines:", "Public-Lines: two"), "",
         "Invalid Public-Lines count."},
        {"no MAC", withLine(plain, "Private-MAC:", ""), "", "No Private-MAC"},
        {"no private lines", plain.substr(0, plain.find("Private-Lines:")), "", "No Private-Lines"},
        {"version 4", withLine(plain, "PuTTY-User-Key-File-3:", "PuTTY-User-Key-File-4: ssh-ed25519"), "",
         "Expecting PuTTY-User-Key-File-2 or 3"},
        {"first line only", plain.substr(0, plain.find('\n')), "", "Invalid Putty Private Key (2)"},
        {"comment line missing", withLine(plain, "Comment:", ""), "", "Expecting Comment on 3rd line"},
        {"cipher other than AES", withLine(enc, "Encryption:", "Encryption: twofish256-cbc"), "pass",
         "Unsupported encryption algorithm."},
        {"empty text", "", "", "Invalid Putty Private Key (1)"},
    };
    for (const auto &c : cases) {
        PpkLoad load;
        loadPpkText(c.text, c.password, load);
        EXPECT_EQ(load.ok, c.error == nullptr) << c.what << "\n" << load.log;
        EXPECT_EQ(load.key.isEmpty(), c.error != nullptr) << c.what;
        if (c.error) {
            EXPECT_NE(load.log.find(c.error), std::string::npos) << c.what << "\n" << load.log;
        }
    }
}

// An "ssh-rsa" file whose blobs hold a DSA key (MAC made again by python's hmac) fails the type
// check; the key container's PEM route reads PuTTY files without a password.
TEST_F(PuttygenKeys, TypeCrossCheckAndThePemRoute) {
    const std::string dsa = readFile(saved("dsa", "version=3", true));
    std::string asRsa = withLine(dsa, "PuTTY-User-Key-File-3:", "PuTTY-User-Key-File-3: ssh-rsa");
    writeBytes(file("asrsa.ppk"), Bytes(asRsa.begin(), asRsa.end()));
    const std::string macHex = python(R"(
import base64, hmac, hashlib, struct, sys
lines = open(sys.argv[1]).read().splitlines()
f = {}
i = 0
while i < len(lines):
    name, _, value = lines[i].partition(': ')
    f[name] = value
    if name in ('Public-Lines', 'Private-Lines'):
        f[name] = base64.b64decode(''.join(lines[i + 1:i + 1 + int(value)]))
        i += int(value)
    i += 1
s = lambda b: struct.pack('>I', len(b)) + b
data = s(b'ssh-rsa') + s(b'none') + s(f['Comment'].encode()) + s(f['Public-Lines']) + s(f['Private-Lines'])
print(hmac.new(b'', data, hashlib.sha256).hexdigest())
)",
                                      file("asrsa.ppk"));
    asRsa = withLine(asRsa, "Private-MAC:", "Private-MAC: " + macHex.substr(0, 64));
    PpkLoad load;
    loadPpkText(asRsa, "", load);
    EXPECT_FALSE(load.ok);
    EXPECT_NE(load.log.find("Unexpected RSA key type."), std::string::npos) << load.log;

    const std::string encrypted = readFile(saved("rsa", "version=3,memory=1024,passes=1"));
    for (const std::string &text : {readFile(file("rsa") + ".ppk"), encrypted}) {
        _svPublicKey key;
        XString x(text.c_str());
        _svLogger log;
        EXPECT_EQ(key.loadPem(true, x, log), text != encrypted) << logText(log);
    }
}

} // namespace
