// The smart-card minidriver over an in-process card module: container key blobs written by openssl
// and by python3-cryptography, signatures made on the card that openssl verifies, PINs by role and in
// JSON that never reach a log, and the process-wide RSA signing slot shared by two threads on a
// manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/cert/clientcerttest.h"
#include "pki/cms/cmssigntest.h"
#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/storeprivatekey.h"
#include "sdk/pki/keyhomes/scminidriver.h"
#include "sdk/pubkey/clsrsa.h"
#include "sdk/pubkey/privatekeyops.h"

using namespace sarvik;
using namespace platform;
using testsupport::RecordingLog;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes bytesOf(const DataBuffer &db) {
    return Bytes(db.getData(), db.getData() + db.getSize());
}

Bytes fileBytes(const std::string &path) {
    const std::string s = testsupport::readFile(path);
    return Bytes(s.begin(), s.end());
}

// Keys made once per program: an RSA key with its MSBLOB, and EC keys on the three curves with the
// blobs python3-cryptography writes from their public numbers.
struct CardKeys {
    testsupport::TempDir dir;
    // The first failure is the one kept, since later ones usually follow from it. The tests that
    // need keys look at this text first and skip or fail with it instead of running on half-made
    // files.
    std::string why; // empty when everything was made
    // Both maps are keyed by the names used for the key files. A blob is what the fake card hands
    // out for a container; a point is the expected result of converting an EC blob. The RSA key
    // has no entry in points, because its expected result is read from rsa.pkcs1.
    std::map<std::string, Bytes> blobs, points;

    std::string pem(const std::string &name) const { return dir.file(name + ".pem"); }
    std::string pub(const std::string &name) const { return dir.file(name + ".pub"); }
    // Standard error is folded into the captured output so that the reason shows the tool's own
    // message. A failed command does not stop the ones after it.
    void run(const std::string &cmd) {
        int rc = 0;
        const std::string out = testsupport::runCommand(cmd + " 2>&1", &rc);
        if (rc != 0 && why.empty()) why = cmd + ": " + out;
    }
    void make(const std::string &name, const std::string &genArgs) {
        run("openssl genpkey " + genArgs + " -out " + pem(name));
        run("openssl pkey -in " + pem(name) + " -pubout -out " + pub(name));
        run("openssl pkey -in " + pem(name) + " -outform DER -out " + dir.file(name + ".der"));
    }
    // The helper prints rows of a name and hex text. A row named "blob" goes to blobs and a row of
    // any other name to points. The use argument is handed to the helper and shows in the blob:
    // the key made with "kex" is later expected to read as ecdhe_p384, the ones made with "sig" as
    // ecdsa.
    void makeEc(const std::string &name, const std::string &curve, const std::string &use) {
        make(name, "-algorithm EC -pkeyopt ec_paramgen_curve:" + curve);
        std::string helperWhy;
        for (const auto &row :
             testsupport::runHelperRows("tests/pki/keyhomes/ecc_blob.py", pem(name) + " " + use, helperWhy))
            (row[0] == "blob" ? blobs : points)[name] = testsupport::fromHex(row[1]);
        // A helper that gave no blob counts as a failure of the setup, but does not replace an
        // earlier reason.
        if (blobs.count(name) == 0 && why.empty()) why = helperWhy;
    }
};

const CardKeys &cardKeys() {
    // The static's initialiser runs once, even if two threads arrive together, so the slow key
    // generation is paid for by the first caller alone. The object is not deleted, which keeps the
    // returned reference valid until the program ends.
    static CardKeys *made = [] {
        auto *k = new CardKeys;
        if (!testsupport::haveProgram("openssl")) {
            k->why = "openssl is not installed";
            return k;
        }
        k->make("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        k->run("openssl rsa -in " + k->pem("rsa") + " -pubout -outform MSBLOB -out " + k->dir.file("rsa.blob"));
        // This second form of the same RSA public key is openssl's own PKCS#1 encoding, against
        // which the conversion of the MSBLOB is compared byte for byte.
        k->run("openssl rsa -in " + k->pem("rsa") + " -RSAPublicKey_out -outform DER -out " + k->dir.file("rsa.pkcs1"));
        k->makeEc("p256", "P-256", "sig");
        k->makeEc("p384", "P-384", "kex");
        k->makeEc("p521", "P-521", "sig");
        // Certificates of the card's keys, for the signers that take a certificate.
        for (const char *name : {"rsa", "p256"})
            k->run(std::string("openssl req -x509 -new -key ") + k->pem(name) + " -subj /CN=card-" + name +
                   " -days 2 -out " + k->dir.file(std::string(name) + ".crt"));
        // The file is read after all the commands have succeeded, because after a failure it may
        // not exist.
        if (k->why.empty()) k->blobs["rsa"] = fileBytes(k->dir.file("rsa.blob"));
        return k;
    }();
    return *made;
}

bool haveKeys() {
    return cardKeys().why.empty();
}

// Loads a new key object from the DER file on each call. The result can be null when the DER does
// not load, and FakeCard::sign tests for that before using it.
RcRef<MemoryPrivateKey> softKey(const std::string &name) {
    LogNull log;
    DataBuffer der;
    const Bytes b = fileBytes(cardKeys().dir.file(name + ".der"));
    EXPECT_TRUE(der.append(b.data(), b.size()));
    return RcRef<MemoryPrivateKey>(MemoryPrivateKey::createFromDer(der, log));
}

// openssl's verdict on a signature over a digest.
bool opensslVerifies(const std::string &key, const std::string &opts, const Bytes &digest, const Bytes &sig) {
    const CardKeys &k = cardKeys();
    testsupport::writeFile(k.dir.file("digest"), std::string(digest.begin(), digest.end()));
    testsupport::writeFile(k.dir.file("sig"), std::string(sig.begin(), sig.end()));
    int rc = 0;
    testsupport::runCommand("openssl pkeyutl -verify -pubin -inkey " + k.pub(key) + " " + opts + " -in " +
                                k.dir.file("digest") + " -sigfile " + k.dir.file("sig") + " >/dev/null 2>&1",
                            &rc);
    return rc == 0;
}

// The card side: containers of soft keys, PINs with attempt counters, and a record of what the module
// was asked. The state is the card's; the signing hook lets a test hold a thread inside CardSignData.
struct FakeCard {
    struct Container {
        std::string sigKey, kexKey; // key names of CardKeys; empty for none
    };
    // The map key is the container index. An index without an entry makes getContainerInfo fail,
    // while an entry whose two names are empty makes it succeed without any key blob. The driver
    // reports these two situations with different errors, and the tests tell them apart.
    std::map<int, Container> containers;
    std::map<PIN_ID, std::string> pins = {{1, "1234"}, {2, "87654321"}, {3, "5555"}};
    std::map<PIN_ID, int> attempts = {{1, 3}, {2, 3}, {3, 3}};
    bool needsPin = false;
    // Set by a right PIN of any id and cleared by a wrong one. It is consulted in signData when
    // needsPin is true.
    bool loggedIn = false;
    DWORD signResult = 0; // a forced CardSignData result
    std::vector<std::string> calls;
    CARD_SIGNING_INFO lastSign{};
    Bytes lastData;
    // A copy of what rsaPadValues gave while CardSignData was running. The driver clears the
    // shared values after the call, so a test has to look at this copy.
    int padValues[3] = {};
    std::function<void()> duringSign;
    CARD_DATA data{};

    // With withEx false the Ex entry stays null, and the driver must authenticate through
    // pfnCardAuthenticatePin, which takes a user name in place of a PIN id. The table points back
    // at this object, so a FakeCard must not be copied or moved once it is built.
    explicit FakeCard(bool withEx = true) {
        data.dwVersion = 7;
        data.pfnCspAlloc = ScMinidriver::cspAlloc;
        data.pfnCspFree = ScMinidriver::cspFree;
        data.pvVendorSpecific = this;
        data.pfnCardGetContainerInfo = getContainerInfo;
        data.pfnCardSignData = signData;
        data.pfnCardAuthenticatePin = authenticatePin;
        if (withEx) data.pfnCardAuthenticateEx = authenticateEx;
    }
    static FakeCard &of(CARD_DATA *card) { return *static_cast<FakeCard *>(card->pvVendorSpecific); }

    // Buffers for the driver come from the driver's own allocator in the card table, because under
    // the card module interface the caller releases them with the matching pfnCspFree. Memory from
    // new or a vector would not fit that pairing.
    static PBYTE copyOut(CARD_DATA *card, const Bytes &b, DWORD &len) {
        len = static_cast<DWORD>(b.size());
        auto *p = static_cast<PBYTE>(card->pfnCspAlloc(b.size()));
        std::memcpy(p, b.data(), b.size());
        return p;
    }
    static DWORD getContainerInfo(CARD_DATA *card, BYTE index, DWORD, CONTAINER_INFO *info) {
        FakeCard &c = of(card);
        if (c.containers.count(index) == 0) return 0x80100013; // SCARD_E_NO_KEY_CONTAINER
        const Container &ct = c.containers[index];
        if (!ct.sigKey.empty())
            info->pbSigPublicKey = copyOut(card, cardKeys().blobs.at(ct.sigKey), info->cbSigPublicKey);
        if (!ct.kexKey.empty())
            info->pbKeyExPublicKey = copyOut(card, cardKeys().blobs.at(ct.kexKey), info->cbKeyExPublicKey);
        return 0;
    }
    // Acts as the card's attempt counter. A wrong PIN lowers the counter and reports what is left;
    // a right one puts it back to 3. With one attempt remaining, a wrong PIN sets left to 0 but
    // still returns SCARD_W_WRONG_CHV, and the next call gets SCARD_W_CHV_BLOCKED.
    DWORD checkPin(PIN_ID id, const uint8_t *pin, DWORD len, DWORD *left) {
        calls.push_back("auth " + std::to_string(id));
        // This comes before the comparison, so a blocked id refuses even the right PIN, and left
        // is not written.
        if (attempts[id] == 0) return SCARD_W_CHV_BLOCKED;
        if (pins[id] != std::string(reinterpret_cast<const char *>(pin), len)) {
            *left = static_cast<DWORD>(--attempts[id]);
            loggedIn = false;
            return SCARD_W_WRONG_CHV;
        }
        attempts[id] = 3;
        loggedIn = true;
        return 0;
    }
    static DWORD authenticateEx(CARD_DATA *card, PIN_ID id, DWORD, PBYTE pin, DWORD len, PBYTE *, DWORD *,
                                DWORD *left) {
        return of(card).checkPin(id, pin, len, left);
    }
    // The older entry names a user instead of a PIN id. "admin" becomes ROLE_ADMIN and any other
    // name ROLE_USER, after which both entries share checkPin and its counters.
    static DWORD authenticatePin(CARD_DATA *card, LPCWSTR user, PBYTE pin, DWORD len, DWORD *left) {
        return of(card).checkPin(std::u16string(user) == u"admin" ? ROLE_ADMIN : ROLE_USER, pin, len, left);
    }
    // The request is recorded first, then the hook runs, and after that the result is decided. A
    // test can therefore see what the driver asked for even when the signature is refused.
    static DWORD signData(CARD_DATA *card, CARD_SIGNING_INFO *info) {
        FakeCard &c = of(card);
        c.calls.push_back("sign");
        c.lastSign = *info;
        c.lastData.assign(info->pbData, info->pbData + info->cbData);
        // This must be read here, inside the call, as a padding callback would read it. The thread
        // tests compare the copy to show that two signers did not see each other's values.
        ScMinidriver::rsaPadValues(c.padValues[0], c.padValues[1], c.padValues[2]);
        if (c.duringSign) c.duringSign();
        // A forced result wins over the PIN check and over the real signing, so a test can produce
        // a given card error without setting up login state.
        if (c.signResult) return c.signResult;
        if (c.needsPin && !c.loggedIn) return SCARD_W_SECURITY_VIOLATION;
        const Container &ct = c.containers[info->bContainerIndex];
        // The ECDSA key specs sort below AT_ECDHE_P256 and the ECDHE ones start there.
        // AT_SIGNATURE and AT_ECDSA_P521 thus pick the signature key, AT_KEYEXCHANGE and
        // AT_ECDHE_P384 the exchange key.
        const bool sigKey = info->dwKeySpec != AT_KEYEXCHANGE && info->dwKeySpec < AT_ECDHE_P256;
        Bytes sig = c.sign(sigKey ? ct.sigKey : ct.kexKey, *info);
        if (sig.empty()) return 0x80090020;   // NTE_FAIL
        std::reverse(sig.begin(), sig.end()); // the module answers little-endian
        info->pbSignedData = copyOut(card, sig, info->cbSignedData);
        return 0;
    }
    // Signs with the soft key: RSA by the card's hash and padding, ECDSA as raw r || s.
    Bytes sign(const std::string &keyName, const CARD_SIGNING_INFO &info) {
        RcRef<MemoryPrivateKey> key = softKey(keyName);
        KeySignRequest req;
        // Algorithm id 0 stands for data signed as it is, which the driver passes for EC keys and
        // for the 36-byte MD5 and SHA-1 digest. The lookup below throws for an id that is not in
        // this table, so a new hash in the tests needs a row here.
        const std::map<ALG_ID, int> hashes = {{0, kHashNone},
                                              {CALG_SHA1, kHashSha1},
                                              {CALG_SHA_256, kHashSha256},
                                              {CALG_SHA_384, kHashSha384},
                                              {CALG_SHA_512, kHashSha512}};
        req.hashId = hashes.at(info.aiHashAlg);
        req.pss = info.dwPaddingType == CARD_PADDING_PSS;
        // The salt is as long as the digest. The openssl side of the PSS case asks for the same
        // with rsa_pss_saltlen:-1.
        req.pssSaltLength = hashAlgIdToLen(req.hashId);
        req.form = SigForm::Ssh;
        DataBuffer out;
        LogNull log;
        if (!key || !key->signDigest(req, info.pbData, info.cbData, out, log)) return {};
        if (key->keyType() == kKeyRsa) return bytesOf(out);
        // Two SSH mpints, each brought to the coordinate size.
        const size_t size = (key->keyBits() + 7) / 8;
        Bytes raw;
        size_t at = 0;
        for (int i = 0; i < 2; ++i) {
            const uint8_t *p = out.getData() + at;
            // Each mpint starts with its length as four big-endian bytes. The offset then moves
            // past the length and the value, so the second round reads s where the first read r.
            size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
            const uint8_t *v = p + 4;
            at += 4 + n;
            // An mpint whose top bit would be set carries a zero byte in front to stay positive.
            // For P-256 such a value is 33 bytes long, and dropping the leading byte brings it to
            // 32.
            while (n > size) {
                ++v;
                --n;
            }
            // Mpints also leave out leading zeros, so a P-256 value of 31 bytes gets one zero back
            // here. After the loop above n is at most size, which keeps the subtraction from
            // wrapping.
            raw.insert(raw.end(), size - n, 0);
            raw.insert(raw.end(), v, v + n);
        }
        return raw;
    }
};

// An ScMinidriver over a fake card, released at the end of the scope.
struct CardSession {
    FakeCard card;
    // Declared after card so that it is destroyed before it: the driver is attached to card.data,
    // which has to outlive the session's own reference.
    RcRef<ScMinidriver> md{new ScMinidriver};
    // The name matters to needsLoginEveryTime, which decides by it; the other tests can leave the
    // default.
    explicit CardSession(bool withEx = true, const char *name = "Test Card") : card(withEx) {
        md->attachCardData(&card.data, name, "3BFF9600");
    }
};

TEST(ContainerKeyBlob, OpensslAndPythonBlobsConvert) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    const CardKeys &k = cardKeys();
    struct Case {
        const char *key;
        int kind;
        const char *eccKeyType;
    } cases[] = {{"rsa", kScKeyRsaDer, ""},
                 {"p256", kScKeyEccPoint, "ecdsa_p256"},
                 {"p384", kScKeyEccPoint, "ecdhe_p384"},
                 {"p521", kScKeyEccPoint, "ecdsa_p521"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes &blob = k.blobs.at(c.key);
        DataBuffer out;
        int kind = 0;
        RecordingLog log;
        ASSERT_TRUE(
            ScMinidriver::containerKeyBlobToDer(blob.data(), static_cast<uint32_t>(blob.size()), out, kind, log))
            << log.all();
        EXPECT_EQ(kind, c.kind);
        if (c.kind == kScKeyRsaDer) {
            // openssl's own RSAPublicKey DER: 270 bytes for a 2048-bit modulus and 65537.
            EXPECT_EQ(bytesOf(out), fileBytes(k.dir.file("rsa.pkcs1")));
            // The sum is 4 bytes of sequence header, 4 + 257 for the modulus, whose set top bit
            // needs a zero byte in front, and 2 + 3 for the exponent 65537, which makes 270.
            EXPECT_EQ(out.getSize(), 270u);
        } else {
            EXPECT_EQ(bytesOf(out), k.points.at(c.key));
            // The DER holds just the point, so the log is where the test can see that the blob's
            // magic was read as the right curve and use.
            EXPECT_EQ(log.data("eccKeyType"), c.eccKeyType);
        }
    }
}

TEST(ContainerKeyBlob, ShortAndForeignBlobsAreRefused) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    const Bytes rsa = cardKeys().blobs.at("rsa"), p256 = cardKeys().blobs.at("p256");
    auto edited = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    // Drops the last n bytes. The "seven bytes" case passes size - 7 to keep exactly the first
    // seven, one short of the eight-byte header of an ECC blob.
    auto cut = [](Bytes b, size_t n) { return Bytes(b.begin(), b.end() - static_cast<long>(n)); };
    // A P-256 blob is 72 bytes: a four-byte magic, a four-byte little-endian coordinate size and
    // two coordinates of 32. With byte 4 set to 48 the header asks for 8 + 2 * 48 = 104, more than
    // the blob holds.
    Bytes p256As384 = edited(edited(p256, 3, '3'), 4, 48); // ECS3 claiming 48-byte coordinates over 64 bytes
    Bytes p256Wide = edited(p256, 4, 48);                  // ECS1 with a coordinate size not its own
    // In the RSA blob the "RSA1" magic starts at byte 8 and the little-endian bit length at byte
    // 12. The length 2048 is stored as 00 08 00 00, so writing 01 into byte 12 makes it 2049,
    // which is not a multiple of 8.
    struct Case {
        const char *name;
        Bytes blob;
        const char *error;
    } cases[] = {
        {"empty", {}, "Key blob too short"},
        {"seven bytes", cut(p256, p256.size() - 7), "Key blob too short"},
        {"RSA modulus cut", cut(rsa, 1), "unexpected key data len"},
        {"RSA with a byte more",
         [&] {
             // One surplus byte must be refused as firmly as a missing one: the length has to
             // match the header exactly.
             Bytes b = rsa;
             b.push_back(0);
             return b;
         }(),
         "unexpected key data len"},
        {"RSA header over another magic", edited(rsa, 8, 'X'), "Not an RSA public key blob."},
        {"RSA bit length not whole bytes", edited(rsa, 12, 0x01), "Invalid RSA key size or exponent."},
        {"ECC point cut", cut(p256, 1), "unexpected key data len"},
        {"ECC size against its length", p256As384, "unexpected key data len"},
        {"ECC size against its magic", p256Wide, "unexpected key data len"},
        {"unknown magic", edited(p256, 2, 'X'), "unknown key type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DataBuffer out;
        // Starts at a value that is not a result, so the check for 0 below proves that a refused
        // blob resets kind instead of leaving it untouched.
        int kind = 7;
        RecordingLog log;
        EXPECT_FALSE(
            ScMinidriver::containerKeyBlobToDer(c.blob.data(), static_cast<uint32_t>(c.blob.size()), out, kind, log));
        EXPECT_TRUE(log.hasError(c.error)) << log.all();
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_EQ(kind, 0);
    }
}

// Signatures through the card's home of the private-key interface, reached from a certificate.
TEST(ScMinidriverKey, CardSignaturesVerifyWithOpenssl) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    const std::string message = "signed on the card";
    // The last three columns are what the card must have been asked for. With an RSA key and a
    // SHA-2 hash the card is told the hash; for the 36-byte TLS digest and for EC keys the
    // algorithm id is 0. The EC rows also have a padding type of 0.
    struct Case {
        const char *key;
        bool exchangeKey;
        int hashId;
        bool pss;
        SigForm form;
        const char *opensslOpts;
        DWORD keySpec;
        ALG_ID aiHashAlg;
        DWORD padding;
    } cases[] = {
        {"rsa", true, kHashSha256, false, SigForm::Der, "-pkeyopt digest:sha256", AT_KEYEXCHANGE, CALG_SHA_256,
         CARD_PADDING_PKCS1},
        {"rsa", true, kHashSha384, true, SigForm::Der,
         "-pkeyopt digest:sha384 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:-1", AT_KEYEXCHANGE,
         CALG_SHA_384, CARD_PADDING_PSS},
        {"rsa", true, kHashSslShaMd5, false, SigForm::Der, "", AT_KEYEXCHANGE, 0, CARD_PADDING_PKCS1},
        {"p256", false, kHashSha256, false, SigForm::Der, "", AT_ECDSA_P256, 0, 0},
        {"p384", true, kHashSha384, false, SigForm::Der, "", AT_ECDHE_P384, 0, 0},
        {"p521", false, kHashSha512, false, SigForm::Der, "", AT_ECDSA_P521, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.pss ? " pss" : "") + (c.hashId == kHashSslShaMd5 ? " md5sha1" : ""));
        CardSession s;
        // The key sits in one slot and the other stays empty, so a driver that ignored exchangeKey
        // would find no key in the slot it looked at.
        s.card.containers[2] = {c.exchangeKey ? "" : c.key, c.exchangeKey ? c.key : ""};
        RcRef<Certificate> cert(Certificate::createNewObject());
        ASSERT_TRUE(cert);
        cert->setScMinidriverSession(s.md.get(), 2, c.exchangeKey);
        RecordingLog log;
        RcRef<PrivateKeyOps> key(cert->getMinidriverKey(log));
        ASSERT_TRUE(key) << log.all();
        EXPECT_EQ(key->keyType(), std::string(c.key) == "rsa" ? kKeyRsa : kKeyEcc);
        // The MD5 and SHA-1 pair is 16 + 20 = 36 bytes. Its content does not matter to the
        // signature, so a fixed fill takes the place of a real hash.
        const Bytes digest = c.hashId == kHashSslShaMd5 ? Bytes(36, 0x5a) : [&] {
            DataBuffer d;
            EXPECT_TRUE(hashBytesToDb(message.data(), static_cast<uint32_t>(message.size()), c.hashId, d));
            return bytesOf(d);
        }();
        KeySignRequest req;
        req.hashId = c.hashId;
        req.pss = c.pss;
        req.form = c.form;
        DataBuffer sig;
        ASSERT_TRUE(key->signDigest(req, digest.data(), static_cast<uint32_t>(digest.size()), sig, log)) << log.all();
        EXPECT_EQ(req.pssUsed, c.pss);
        EXPECT_EQ(s.card.lastSign.dwKeySpec, c.keySpec);
        EXPECT_EQ(s.card.lastSign.aiHashAlg, c.aiHashAlg);
        EXPECT_EQ(s.card.lastSign.dwPaddingType, c.padding);
        Bytes got = bytesOf(sig);
        EXPECT_TRUE(opensslVerifies(c.key, c.opensslOpts, digest, got));
        // Flipping one bit in the middle must turn the verdict around. Without this half, a
        // verification command that accepted everything would go unnoticed.
        got[got.size() / 2] ^= 1;
        EXPECT_FALSE(opensslVerifies(c.key, c.opensslOpts, digest, got));
    }
}

// A certificate of a card key, linked to the card's container 2.
Certificate *cardCertificate(const std::string &key, CardSession &s, bool exchangeKey) {
    const std::string pem = testsupport::readFile(cardKeys().dir.file(key + ".crt"));
    LogNull log;
    CertificateHolder *holder = CertificateHolder::createFromPem(pem.data(), uint32_t(pem.size()), nullptr);
    Certificate *cert = holder ? holder->getCertPtr(log) : nullptr;
    // The extra reference is taken before the holder is deleted, so the returned certificate does
    // not depend on the holder's lifetime.
    if (cert) cert->incRefCount();
    delete holder;
    if (cert) cert->setScMinidriverSession(s.md.get(), 2, exchangeKey);
    return cert;
}

// The signers that take a certificate reach the card's key: CMS (RSA and ECDSA) and ClsRsa, and
// "NoScMinidriver" passes over the card.
TEST(ScMinidriverCallers, CmsAndClsRsaSignOnTheCard) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    for (const char *key : {"rsa", "p256"}) {
        SCOPED_TRACE(key);
        CardSession s;
        const bool exchange = std::string(key) == "rsa";
        s.card.containers[2] = {exchange ? "" : key, exchange ? key : ""};
        RcRef<Certificate> cert(cardCertificate(key, s, exchange));
        ASSERT_TRUE(cert);
        RecordingLog log;
        DataBuffer der;
        ASSERT_TRUE(cmssign::signTicketDetached(*cert.get(), false, der, log)) << log.all();
        // A single recorded call proves that the card made the signature, and that it was not
        // asked twice for one CMS message.
        EXPECT_EQ(std::count(s.card.calls.begin(), s.card.calls.end(), "sign"), 1);
        std::string out;
        EXPECT_TRUE(cmssign::ticketSignatureVerifies(cardKeys().dir.file(std::string(key) + ".crt"), der, out)) << out;
    }
    const std::string crt = cardKeys().dir.file("rsa.crt");
    // The same signature is tried with and without the option. When the card is passed over, what
    // remains is the system's key store; the certificate brings no key of its own, so signBytes
    // must fail with the store's message and without the card's log section.
    for (bool skipCard : {false, true}) {
        SCOPED_TRACE(skipCard ? "NoScMinidriver" : "card");
        CardSession s;
        s.card.containers[2] = {"", "rsa"};
        RcRef<Certificate> cert(cardCertificate("rsa", s, true));
        ASSERT_TRUE(cert);
        RecordingLog log;
        if (skipCard) {
            ASSERT_TRUE(log.uncommonOptions().append("NoScMinidriver"));
        }
        RcRef<PrivateKeyOps> certKey(certPrivateKeyOps(*cert.get(), ClsRsa::certKeyLines(), log));
        ClsRsa *rsa = ClsRsa::createNewObject();
        ASSERT_TRUE(rsa && certKey);
        rsa->setCertKey(certKey.get());
        DataBuffer data, sig;
        ASSERT_TRUE(data.append(cmssign::kTicket.data(), cmssign::kTicket.size()));
        const bool ok = rsa->signBytes("sha256", data, sig, log);
        // Released before the expectations, none of which need the object any more.
        rsa->decRefCount();
        EXPECT_EQ(log.has("{rsa_scMinidriver_sign"), !skipCard) << log.all();
        if (skipCard) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(log.hasError("Failed to sign using CNG/Crypto API.")) << log.all();
            continue;
        }
        ASSERT_TRUE(ok) << log.all();
        std::string out;
        EXPECT_TRUE(cmssign::ticketDigestSignatureVerifies(cardKeys().dir.file("rsa.crt"), sig, "", out)) << out;
    }
}

// The route over the homes: a card that refuses hands the signature to the next home (here the
// system's key stores, which are not available), each failure in ClsRsa's words.
TEST(ScMinidriverCallers, ARefusingCardHandsTheSignatureOn) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    CardSession s;
    s.card.containers[2] = {"", "rsa"};
    s.card.signResult = 0x80090020; // NTE_FAIL
    RcRef<Certificate> cert(cardCertificate("rsa", s, true));
    ASSERT_TRUE(cert);
    RecordingLog log;
    RcRef<PrivateKeyOps> certKey(certPrivateKeyOps(*cert.get(), ClsRsa::certKeyLines(), log));
    ClsRsa *rsa = ClsRsa::createNewObject();
    ASSERT_TRUE(rsa && certKey);
    rsa->setCertKey(certKey.get());
    DataBuffer data, sig;
    ASSERT_TRUE(data.append(cmssign::kTicket.data(), cmssign::kTicket.size()));
    EXPECT_FALSE(rsa->signBytes("sha256", data, sig, log));
    rsa->decRefCount();
    // The refusal must not lead to a second try on the card; one call is made, and then the next
    // home takes over.
    EXPECT_EQ(std::count(s.card.calls.begin(), s.card.calls.end(), "sign"), 1);
    EXPECT_TRUE(log.hasError("Failed to sign using ScMinidriver session.")) << log.all();
    EXPECT_TRUE(log.hasError("Failed to sign using CNG/Crypto API.")) << log.all();
    // After the failed attempt the key object itself has moved on: home now names the store and no
    // longer the card.
    EXPECT_EQ(certKey->home(), KeyHome::Store);
}

// Our TLS server and the JWT signer with the card's key: the card signs the ServerKeyExchange of an
// ECDHE suite for openssl s_client and the RS256 that openssl verifies. A card key does not decrypt
// here, so RSA key transport has no pre-master secret and the handshake fails on our side.
TEST(ScMinidriverCallers, TheTlsServerAndTheJwtSignerSignOnTheCard) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    SKIP_WITHOUT_PEER("openssl");
    // ECDHE needs the certificate's key for a signature, which the card can give. In the plain
    // AES128 suite the client encrypts the pre-master secret to that key, so the server would have
    // to decrypt with it. The card must then see no sign call at all.
    const struct {
        const char *cipher;
        bool served;
    } suites[] = {{"ECDHE-RSA-AES128-GCM-SHA256", true}, {"AES128-GCM-SHA256", false}};
    for (const auto &c : suites) {
        SCOPED_TRACE(c.cipher);
        CardSession s;
        s.card.containers[2] = {"rsa", ""};
        RcRef<Certificate> cert(cardCertificate("rsa", s, false));
        ASSERT_TRUE(cert);
        clientcert::ServedHandshake served;
        clientcert::serveOneHandshake(*cert.get(), c.cipher, served);
        EXPECT_EQ(served.server, c.served) << served.log.all();
        EXPECT_EQ(served.client, c.served) << served.clientOutput;
        EXPECT_EQ(std::count(s.card.calls.begin(), s.card.calls.end(), "sign"), c.served ? 1 : 0);
        if (!c.served) {
            EXPECT_TRUE(served.log.hasError("Failed to make the pre-master secret.")) << served.log.all();
        }
    }
    // A new session gives the JWT part a card with an empty call record, so the expected count of
    // one belongs to the token alone.
    CardSession s;
    s.card.containers[2] = {"rsa", ""};
    RcRef<Certificate> cert(cardCertificate("rsa", s, false));
    ASSERT_TRUE(cert);
    RecordingLog log;
    std::string out;
    EXPECT_TRUE(cmssign::jwtTicketSignatureVerifies(*cert.get(), cardKeys().dir.file("rsa.crt"), log, out)) << out;
    EXPECT_EQ(std::count(s.card.calls.begin(), s.card.calls.end(), "sign"), 1);
}

// A TLS 1.2 client certificate whose key is on the card (RSA and ECDSA) is accepted by openssl.
TEST(ScMinidriverCallers, TlsClientCertificateOnTheCardIsAcceptedByOpenssl) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    SKIP_WITHOUT_PEER("openssl");
    for (const char *key : {"rsa", "p256"}) {
        SCOPED_TRACE(key);
        CardSession s;
        s.card.containers[2] = {key, ""};
        RcRef<Certificate> cert(cardCertificate(key, s, false));
        ASSERT_TRUE(cert);
        testsupport::Peer server;
        int port = 0;
        std::string why;
        ASSERT_TRUE(
            clientcert::startServer(server, port, cardKeys().dir.file(std::string(key) + ".crt"), "-tls1_2", why))
            << why;
        clientcert::Client client;
        ASSERT_TRUE(client.useCertificate(*cert.get())) << client.log.all();
        ASSERT_TRUE(client.connect(port)) << client.log.all() << server.output();
        EXPECT_TRUE(client.log.has("{scMinidriver_sign")) << client.log.all();
        // The PKCS#11 route must not have been entered for the CertificateVerify message; the card
        // session alone supplies the signature.
        EXPECT_FALSE(client.log.has("{certVerify_pkcs11")) << client.log.all();
        EXPECT_EQ(std::count(s.card.calls.begin(), s.card.calls.end(), "sign"), 1);
        EXPECT_NE(client.page().find("Client certificate"), std::string::npos);
    }
}

TEST(ScMinidriverKey, RefusesWhatTheCardCannotSign) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    CardSession s;
    s.card.containers[0] = {"rsa", ""};
    XString noPin;
    RecordingLog log;
    RcRef<ScMinidriverKey> key(ScMinidriverKey::createFor(*s.md.get(), 0, false, noPin, log));
    ASSERT_TRUE(key);
    // 28 bytes is the digest size of SHA3-224, so the second case fails because of the hash family
    // and not the length. SHA-256 needs 32 bytes, which makes the third case the length error.
    const Bytes digest(28, 1);
    struct Case {
        int hashId;
        bool pss;
        const char *error;
    } cases[] = {{kHashNone, true, "A PSS signature needs the digest's hash."},
                 {kHashSha3_224, false, "The smart card signs SHA-1 and SHA-2 digests only."},
                 {kHashSha256, false, "The digest's length does not match its hash."}};
    for (const Case &c : cases) {
        KeySignRequest req;
        req.hashId = c.hashId;
        req.pss = c.pss;
        DataBuffer sig;
        EXPECT_FALSE(key->signDigest(req, digest.data(), 28, sig, log));
        EXPECT_TRUE(log.hasError(c.error)) << log.all();
    }
    // All three refusals happen before the card is asked anything. On a real card a wrong request
    // could cost a PIN prompt or a round trip.
    EXPECT_TRUE(s.card.calls.empty());
    DataBuffer out;
    EXPECT_FALSE(key->decrypt(KeyDecryptRequest(), digest.data(), 28, out, log));
    // A container with no key gives no key object.
    EXPECT_FALSE(ScMinidriverKey::createFor(*s.md.get(), 5, false, noPin, log));
}

TEST(ScMinidriver, SignDataChoosesKeyPaddingAndHash) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    CardSession s;
    s.card.containers[1] = {"rsa", ""};
    DataBuffer in;
    ASSERT_TRUE(in.append("to be hashed", 12));
    // "kex" on a container with only a signature key: that key, after the warning.
    s.md->setRsaPadding("none", "PKCS");
    RecordingLog log;
    DataBuffer sig;
    ASSERT_TRUE(s.md->scSignData(1, "kex", "sha256", in, sig, log)) << log.all();
    EXPECT_TRUE(log.has("I:Warning: This key container has only a signature key, so it will be used."));
    EXPECT_EQ(s.card.lastSign.dwKeySpec, AT_SIGNATURE);
    EXPECT_EQ(s.card.lastSign.aiHashAlg, 0u);
    EXPECT_EQ(s.card.lastSign.dwPaddingType, CARD_PADDING_PKCS1);
    DataBuffer digest;
    ASSERT_TRUE(hashBytesToDb("to be hashed", 12, kHashSha256, digest));
    EXPECT_EQ(s.card.lastData, bytesOf(digest));
    EXPECT_EQ(log.data("hashSize"), "32");
    // The padding callback's values are set for the call and cleared after it.
    EXPECT_EQ(s.card.padValues[0], 2048);
    EXPECT_EQ(s.card.padValues[1], kHashNone);
    EXPECT_EQ(s.card.padValues[2], -1);
    // Starts at 1 so that the zeros below must have been written by the call. The three values are
    // joined with OR, which gives 0 just when all of them are 0.
    int after[3] = {1, 1, 1};
    ScMinidriver::rsaPadValues(after[0], after[1], after[2]);
    EXPECT_EQ(after[0] | after[1] | after[2], 0);
    // A hash the card has no id for is named SHA-256 to it; " none " signs the data as given.
    s.md->setRsaPadding("md5", "pss");
    // The spaces around "none" are part of the test: the name must be trimmed before it is
    // compared. The card then has to receive the 12 input bytes unhashed.
    ASSERT_TRUE(s.md->scSignData(1, "sig", " none ", in, sig, log));
    EXPECT_EQ(s.card.lastSign.aiHashAlg, CALG_SHA_256);
    EXPECT_EQ(s.card.lastSign.dwPaddingType, CARD_PADDING_PSS);
    EXPECT_EQ(s.card.lastData, Bytes(in.getData(), in.getData() + 12));
}

TEST(ScMinidriver, CardFailuresAreReported) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    struct Case {
        const char *name;
        bool attach;
        DWORD signResult;
        int container;
        const char *error;
    } cases[] = {
        {"no card", false, 0, 0, "Must first AcquireContext."},
        {"no container", true, 0, 9, "Unable to get information about the key container."},
        {"empty container", true, 0, 1, "The key container exists but does not contain any keys."},
        {"no PIN", true, SCARD_W_SECURITY_VIOLATION, 0, "Did you forget to set the smartcard PIN?"},
        {"padding callback", true, SCARD_PAD_CALLBACK_FAILED, 0,
         "An error occurred in the CspPadData callback function..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CardSession s;
        // Attaching null takes away the card that the session's constructor attached, which leaves
        // a driver without a context.
        if (!c.attach) s.md->attachCardData(nullptr, "", "");
        // Container 0 holds both kinds of key, so the forced results are reached through the RSA
        // exchange key that "kex" selects. Container 1 exists without keys, and 9 is not there at
        // all.
        s.card.containers[0] = {"p256", "rsa"};
        s.card.containers[1] = {};
        s.card.signResult = c.signResult;
        RecordingLog log;
        DataBuffer in, sig;
        ASSERT_TRUE(in.append("x", 1));
        EXPECT_FALSE(s.md->scSignData(c.container, "kex", "none", in, sig, log));
        EXPECT_TRUE(log.hasError(c.error)) << log.all();
        EXPECT_TRUE(log.hasError("Failed."));
        EXPECT_EQ(sig.getSize(), 0u);
    }
}

TEST(ScMinidriver, PinResultsAndState) {
    // The result is 0 for success and the number of attempts left after a wrong PIN, so 3 attempts
    // before give 2. When none are left the result is kPinBlocked, both for the attempt that used
    // up the last one and for a PIN that was blocked before.
    struct Case {
        const char *name;
        bool withEx;
        PIN_ID id;
        const char *pin;
        int attemptsBefore;
        int result;
        const char *error;
    } cases[] = {
        {"right user PIN", true, 1, "1234", 3, 0, nullptr},
        {"right admin PIN without the Ex entry", false, 2, "87654321", 3, 0, nullptr},
        {"wrong PIN", true, 1, "0000", 3, 2, "Incorrect PIN."},
        {"wrong PIN on the last attempt", true, 1, "0000", 1, kPinBlocked,
         "Incorrect PIN. No attempts remain: the PIN is now blocked."},
        {"blocked PIN", true, 3, "5555", 0, kPinBlocked,
         "PIN is already blocked because of too many incorrect attempts."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CardSession s(c.withEx);
        RecordingLog log;
        // Authenticated before: a failure must clear it.
        ASSERT_EQ(s.md->pinAuthenticate(1, reinterpret_cast<const uint8_t *>("1234"), 4, log), 0);
        // This has to follow the first login, because a right PIN for id 1 puts its counter back
        // to 3 and would undo the case's value.
        s.card.attempts[c.id] = c.attemptsBefore;
        const int got = s.md->pinAuthenticate(c.id, reinterpret_cast<const uint8_t *>(c.pin),
                                              static_cast<uint32_t>(std::strlen(c.pin)), log);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(s.md->isPinAuthenticated(), c.result == 0);
        EXPECT_EQ(s.md->authenticatedRole(), c.result == 0 ? c.id : 0u);
        if (c.error) {
            EXPECT_TRUE(log.hasError(c.error)) << log.all();
        }
        EXPECT_EQ(log.all().find(c.pin), std::string::npos);
        // The PIN of the first login went through the same log, so it is searched for as well as
        // the case's own.
        EXPECT_EQ(log.all().find("1234"), std::string::npos);
    }
    // A driver with no card attached gives kPinFailed, a result of its own that cannot be mistaken
    // for a number of attempts left.
    RcRef<ScMinidriver> bare(new ScMinidriver);
    RecordingLog log;
    EXPECT_EQ(bare->pinAuthenticate(1, reinterpret_cast<const uint8_t *>("1"), 1, log), kPinFailed);
    EXPECT_TRUE(log.hasError("Must first AcquireContext."));
}

TEST(ScMinidriver, PinsInJsonByRoleAndNeverLogged) {
    // The calls column shows how members are handled. Names are trimmed and matched without regard
    // to case, and a number is taken as a PIN id. Members run in their written order until one
    // fails, so after the wrong admin PIN the user PIN is not presented. Text cut short reaches
    // the card with nothing, even though its first member is complete.
    struct Case {
        const char *name;
        const char *text;
        bool ok;
        std::vector<std::string> calls;
    } cases[] = {
        {"one plain PIN", "1234", true, {"auth 1"}},
        {"roles in member order",
         R"({"User":"1234"," ADMIN ":"87654321","3":"5555"})",
         true,
         {"auth 1", "auth 2", "auth 3"}},
        {"a wrong member stops", R"({"admin":"87654329","user":"1234"})", false, {"auth 2"}},
        {"no members", "{}", true, {}},
        {"JSON cut short", R"({"user":"1234")", false, {}},
        {"a PIN with a colon is neither plain nor JSON", "12:34", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CardSession s;
        RecordingLog log;
        // Verbose logging brings out the most lines, which makes the search for PINs below a
        // stricter test.
        log.setVerbose(true);
        XString pin;
        pin.setFromUtf8(c.text);
        EXPECT_EQ(s.md->multiPinAuthenticate(pin, log), c.ok) << log.all();
        EXPECT_EQ(s.card.calls, c.calls);
        const std::string all = log.all();
        for (const char *secret : {"1234", "87654321", "87654329", "5555"})
            EXPECT_EQ(all.find(secret), std::string::npos) << all;
        if (std::strchr(c.text, '{') && c.ok) {
            EXPECT_TRUE(log.has("D:pin_json=(masked)")) << all;
        }
    }
}

TEST(ScMinidriver, NeedsLoginEveryTime) {
    // The card name is compared with its case, as the lower-case "idprime md 840" shows. The
    // option works for a card of any name.
    struct Case {
        const char *cardName;
        const char *options;
        bool every;
    } cases[] = {{"IDPrime MD 840", "", true},
                 {"CryptoCard Graphite X", "", true},
                 {"idprime md 840", "", false},
                 {"Test Card", "", false},
                 {"Test Card", "cardlogineverytime", true}};
    for (const Case &c : cases) {
        CardSession s(true, c.cardName);
        LogNull log;
        EXPECT_TRUE(log.uncommonOptions().setString(c.options));
        EXPECT_EQ(s.md->needsLoginEveryTime(log), c.every) << c.cardName << " / " << c.options;
    }
}

// A card key whose card asks for the PIN: the key presents the certificate's PIN once, then signs
// on the authenticated card without presenting it again; a wrong PIN signs nothing; with no PIN the
// key presents nothing and the card's refusal fails the signature.
TEST(ScMinidriverKey, PresentsThePinWhenTheCardNeedsIt) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    // A wrong PIN is presented again for the second signature, because the failed login left no
    // authenticated state; this takes the counter from 3 to 1, so the card is not yet blocked.
    // With the right PIN the second signature finds the state set and goes straight to the card.
    const struct {
        const char *pin;
        bool signs;
        std::vector<std::string> calls;
        const char *line;
    } cases[] = {
        {"1234", true, {"auth 1", "sign", "sign"}, "Already PIN authenticated with the smartcard."},
        {R"({"user":"1234"})", true, {"auth 1", "sign", "sign"}, "Already PIN authenticated with the smartcard."},
        {"4321", false, {"auth 1", "auth 1"}, "Incorrect PIN."},
        {"", false, {"sign", "sign"}, "No smartcard PIN was set."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pin);
        CardSession s;
        s.card.needsPin = true;
        s.card.containers[0] = {"p256", ""};
        XString pin;
        pin.setFromUtf8(c.pin);
        RecordingLog log;
        log.setVerbose(true);
        RcRef<ScMinidriverKey> key(ScMinidriverKey::createFor(*s.md.get(), 0, false, pin, log));
        ASSERT_TRUE(key);
        const Bytes digest(32, 7);
        for (int i = 0; i < 2; ++i) {
            KeySignRequest req;
            req.hashId = kHashSha256;
            DataBuffer sig;
            EXPECT_EQ(key->signDigest(req, digest.data(), 32, sig, log), c.signs) << log.all();
        }
        EXPECT_EQ(s.card.calls, c.calls);
        EXPECT_NE(log.all().find(c.line), std::string::npos) << log.all();
        // The guard is needed because a search for an empty string matches at position 0. In the
        // JSON row the secret to look for is the 1234 inside the text.
        if (*c.pin) {
            EXPECT_EQ(log.all().find(c.signs ? "1234" : "4321"), std::string::npos);
        }
    }
}

// ---- the process-wide RSA signing slot, shared by two cards on two threads ----

// Holds one thread inside CardSignData until the test lets it go.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // The flags are guarded by m and go from false to true without being reset, so a wait that
    // starts after its flag was set returns at once and no wake-up can be missed.
    bool inside = false, open = false, firstDone = false;
    // Announces the arrival before waiting, so the test knows the signer is inside the card and
    // holds the slot. If the gate is already open, the wait ends immediately.
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    // Takes the flag as a pointer to member so that one condition variable serves all three. Each
    // waiter tests its own flag again on waking, which is why notify_all is used: waking a single
    // thread might pick one that waits for another flag.
    void waitFor(bool Gate::*flag) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return this->*flag; });
    }
    void set(bool Gate::*flag) {
        std::lock_guard<std::mutex> lock(m);
        this->*flag = true;
        cv.notify_all();
    }
};

// A manual clock whose first sleep lets the first signer out of the card and waits until it has
// finished, so the second signer's next try finds the slot free.
class HandOverClock : public ManualClock {
public:
    explicit HandOverClock(Gate &gate) : m_gate(gate) {}
    // The second signer is the one meant to sleep here. The first signer would wait for firstDone,
    // which is set by its own thread after signing, and would hang. On a second or later sleep
    // both flags are already set and the call returns without blocking.
    void sleepMs(uint32_t ms) override {
        ManualClock::sleepMs(ms);
        m_sleeps.fetch_add(1);
        m_gate.set(&Gate::open);
        m_gate.waitFor(&Gate::firstDone);
    }
    int sleeps() const { return m_sleeps.load(); }

private:
    Gate &m_gate;
    // Atomic because a sleep may happen on a signing thread while the count is read from another.
    std::atomic<int> m_sleeps{0};
};

struct TwoSigners {
    CardSession first, second;
    Gate gate;
    DataBuffer in;
    TwoSigners() {
        first.card.containers[0] = {"rsa", ""};
        second.card.containers[0] = {"rsa", ""};
        // Different hashes give the two cards different padding values, which lets the test see
        // from the recorded copies whether one signer overwrote the other's.
        first.md->setRsaPadding("sha256", "PKCS");
        second.md->setRsaPadding("sha384", "PKCS");
        // Only the first card stops at the gate. The hook captures this, so the struct has to stay
        // where it was built.
        first.card.duringSign = [this] { gate.enterAndWait(); };
        EXPECT_TRUE(in.append(Bytes(48, 3).data(), 48));
    }
    bool sign(CardSession &s, RecordingLog &log) {
        DataBuffer sig;
        return s.md->scSignData(0, "sig", "none", in, sig, log);
    }
};

TEST(ScMinidriverThreads, SecondRsaSignerWaitsForTheFirst) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    TwoSigners t;
    HandOverClock clock(t.gate);
    // Installed before the thread starts, so both signers take their time from the manual clock.
    ScopedClock scoped(&clock);
    RecordingLog firstLog, secondLog;
    bool firstOk = false;
    std::thread first([&] {
        firstOk = t.sign(t.first, firstLog);
        // Set after scSignData has returned, when the slot has been given back. The clock's sleep
        // waits for this, so the second signer finds the slot free on its next try.
        t.gate.set(&Gate::firstDone);
    });
    // Without this wait the main thread could take the slot first, and nobody would have to wait.
    t.gate.waitFor(&Gate::inside);
    const bool secondOk = t.sign(t.second, secondLog);
    t.gate.set(&Gate::open); // a second signer that did not wait must not leave the first stuck
    // The join comes before firstOk and firstLog are read, since the other thread writes both
    // without a lock.
    first.join();
    EXPECT_TRUE(firstOk) << firstLog.all();
    EXPECT_TRUE(secondOk) << secondLog.all();
    EXPECT_GE(clock.sleeps(), 1);
    // Each card read its own signature's values: the second wrote them only after the first was done.
    EXPECT_EQ(t.first.card.padValues[1], kHashSha256);
    EXPECT_EQ(t.second.card.padValues[1], kHashSha384);
}

TEST(ScMinidriverThreads, WaitTimesOutAfterTenSecondsOfTheClock) {
    if (!haveKeys()) SKIP_OR_FAIL() << cardKeys().why;
    TwoSigners t;
    // A plain manual clock does not open the gate, so the first signer keeps the slot through the
    // whole wait. Time passes by the second signer's own sleeps, and the ten seconds are not spent
    // for real.
    ManualClock clock;
    ScopedClock scoped(&clock);
    RecordingLog firstLog, secondLog;
    bool firstOk = false;
    std::thread first([&] { firstOk = t.sign(t.first, firstLog); });
    t.gate.waitFor(&Gate::inside);
    const uint64_t start = clock.nowMs();
    // An EXPECT and not an ASSERT: returning from here would destroy a thread that has not been
    // joined, which ends the program.
    EXPECT_FALSE(t.sign(t.second, secondLog));
    EXPECT_GT(clock.nowMs() - start, 10000u);
    // The wait gives up at the first look after 10000 ms, and its polling step may carry it at
    // most 100 ms beyond.
    EXPECT_LE(clock.nowMs() - start, 10100u);
    // The gate has to open before the join, or the first signer would stay inside the card and the
    // join would not return.
    t.gate.set(&Gate::open);
    first.join();
    EXPECT_TRUE(firstOk) << firstLog.all();
    EXPECT_TRUE(secondLog.hasError("Another thread may have been busy with RSA signing on a smart card."));
    EXPECT_TRUE(secondLog.hasError("Timed out in thread safety wait."));
    // The signer that timed out must not have reached its card: the padding values at that moment
    // belonged to the other signature.
    EXPECT_TRUE(t.second.card.calls.empty());
    // The slot is free again.
    RecordingLog again;
    t.second.card.duringSign = nullptr;
    // Signing again shows that the timed-out wait left nothing held and that the first signer gave
    // the slot back.
    EXPECT_TRUE(t.sign(t.second, again)) << again.all();
}

} // namespace
