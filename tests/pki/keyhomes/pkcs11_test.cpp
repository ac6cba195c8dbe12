// PKCS#11 tokens on SoftHSM2: the module loader, the opener, logins and signatures, each signature
// checked by openssl against the certificate the token holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/cert/clientcerttest.h"
#include "pki/cms/cmssigntest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/clscert.h"
#include "sdk/pki/cert/clspkcs11.h"
#include "sdk/pki/cert/storeprivatekey.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/keyhomes/pkcs11key.h"
#include "sdk/pubkey/clsrsa.h"

using sarvik::Certificate;
using sarvik::ClsPkcs11;
using sarvik::DataBuffer;
using sarvik::KeySignRequest;
using sarvik::Pkcs11PrivateKey;
using sarvik::RcRef;
using sarvik::SigForm;
using sarvik::StringBuffer;
using testsupport::RecordingLog;

namespace {

// The path serves as the installation check in tokenStore, the default module of Token and the
// target handed to the relay, so the relay tests reach the same SoftHSM and the same token store
// as the direct ones.
constexpr const char *kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

// This program's token: a private copy of the cached token store, named by its own SOFTHSM2_CONF.
struct TokenStore {
    std::string dir; // the cached folder: certificates and keys as files
    std::string why; // empty when the token is ready
};

// Built on the first call and shared by the tests of the process. The statics keep the copied
// token folder in place after the call returns. A failure is kept too: its reason stays in `why`,
// and each later NEED_TOKEN reports it without trying again.
const TokenStore &tokenStore() {
    static TokenStore store;
    static testsupport::TempDir copy;
    static std::once_flag once;
    // An early return from the lambda counts as done, so a failed setup is not repeated. An
    // exception would leave the flag unset and the next test would start over. Being static,
    // `store` and `copy` need no capture.
    std::call_once(once, [] {
        struct stat st {};
        if (!testsupport::haveProgram("softhsm2-util") || !testsupport::haveProgram("pkcs11-tool") ||
            stat(kSoftHsm, &st) != 0) {
            store.why = "softhsm2 and opensc are not installed (scripts/setup installs them)";
            return;
        }
        // On a null result the reason has to be in store.why already, because NEED_TOKEN looks at
        // nothing else to tell a ready token from a missing one.
        const testsupport::TestPki *pki = testsupport::testPki(&store.why);
        if (!pki) return;
        const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/pki/keyhomes/make_softhsm.sh";
        testsupport::SharedFolder made;
        if (!testsupport::sharedFolder("softhsm", "sh " + script + " {out} " + pki->dir + " 2>&1", {script}, made,
                                       store.why))
            return;
        // The folder is accepted by this text in the script's output, so the message in
        // make_softhsm.sh and the search here have to change together. With 2>&1 in the command
        // the script's error output ends up in `why` as well.
        if (made.output.find("softhsm ready") == std::string::npos) {
            store.why = "making the test token failed: " + made.output;
            return;
        }
        std::error_code ec;
        // The error_code form reports a failed copy through `ec`. The throwing form would carry
        // the exception out of call_once and lose the reason that the tests print.
        std::filesystem::copy(made.dir + "/tokens", copy.file("tokens"), std::filesystem::copy_options::recursive, ec);
        if (ec) {
            store.why = "cannot copy the token store: " + ec.message();
            return;
        }
        testsupport::writeFile(copy.file("softhsm2.conf"), "directories.tokendir = " + copy.file("tokens") +
                                                               "\nobjectstore.backend = file\nlog.level = ERROR\n"
                                                               "slots.removable = false\n");
        // SoftHSM reads this variable when the module is initialized, so it must be set before a
        // Token opens its first session, and the configuration file must be written before that.
        // The relay loads SoftHSM into this same process, so it sees the same setting.
        setenv("SOFTHSM2_CONF", copy.file("softhsm2.conf").c_str(), 1);
        // This is the cached folder and not the private copy: just `tokens` was copied, while the
        // .crt and .der files the tests compare against are read from the original place.
        store.dir = made.dir;
    });
    return store;
}

// A macro and not a function, because it declares `store` for the rest of the test and because the
// skip has to leave the test body itself. It belongs at the top of a test, before a Token is made.
#define NEED_TOKEN()                                                                                                   \
    const TokenStore &store = tokenStore();                                                                            \
    if (!store.why.empty()) SKIP_OR_FAIL() << store.why

// One ClsPkcs11 over a module, closed and released at the end of the test.
struct Token {
    // Token owns this one reference and gives it back in its destructor. A Token is therefore used
    // in place and not copied, since two copies would release the same object twice.
    ClsPkcs11 *p = ClsPkcs11::createNewObject();
    // Here the path is just stored. The module is loaded when a session is opened, which is why a
    // bad path shows up in openSessionByLabel and not in this constructor.
    explicit Token(const char *module = kSoftHsm) {
        sarvik::XString path;
        path.setFromUtf8(module);
        p->put_SharedLibPath(path);
    }
    ~Token() {
        // The session may never have been opened, as with a module that fails to load, or may be
        // closed already, as after clearCert. It is closed before the reference is released.
        if (p->hasSession()) (void)p->CloseSession();
        p->decRefCount();
    }
    // Opened by label and logged in as the user; false with the log when either fails.
    bool openAndLogin(RecordingLog &log, const char *pin = "1234") {
        // The login is tried only when the session is open. Role 1 is the ordinary user of PKCS#11
        // (CKU_USER). The `false` after the PIN means that a user who is already logged in is an
        // error; the Logins test shows both settings.
        return p->openSessionByLabel("quorvel", false, log) && p->pkcs11Login(1, pin, false, log);
    }
    // The certificate whose DER is the file's.
    Certificate *cert(const TokenStore &store, const std::string &name) {
        // Certificates are matched by their full DER bytes, so the order in which the token lists
        // them does not matter. findCertificates must have run first, or the list is empty and the
        // result is null. The pointer returned is borrowed from the token's list: a test that
        // needs it after the session closes takes its own reference.
        const std::string der = testsupport::readFile(store.dir + "/" + name + ".der");
        for (int i = 0; i < p->numCertificates(); ++i) {
            DataBuffer got;
            // A log of its own for each candidate keeps the messages of this search out of the log
            // the test inspects.
            RecordingLog quiet;
            Certificate *c = p->certificateAt(i);
            if (c && c->getDer(got, quiet) &&
                std::string(reinterpret_cast<const char *>(got.getData()), got.getSize()) == der)
                return c;
        }
        return nullptr;
    }
};

// The token key of a certificate found on the token, without the login around it.
Pkcs11PrivateKey *tokenKeyOf(Certificate &cert, sarvik::LogBase &log) {
    // getPublicKeyType fills `bits` as a side result. Its return value is dropped, as the link
    // made by findCertificates carries the key type. The link is read at this moment, so the
    // certificate must come from a listing made after the login; an earlier one has no session in
    // it. The caller takes over the returned reference.
    int bits = 0;
    (void)cert.getPublicKeyType(bits, log);
    return Pkcs11PrivateKey::createFor(cert.pkcs11Link(), bits, log);
}

std::string textOf(const DataBuffer &b) {
    return std::string(reinterpret_cast<const char *>(b.getData()), b.getSize());
}

// A digest-sized run of bytes (the token signs whatever digest it is given).
std::string digestOf(int hashId) {
    std::string d;
    // The bytes step by 7 from 0x30, and the cast keeps the low eight bits: i = 29 gives 251, i =
    // 30 gives 258, which is stored as 2. The result is the same in every run, and as 7 is odd no
    // byte repeats within a digest, so swapped or shifted bytes would change it.
    for (int i = 0; i < sarvik::hashAlgIdToLen(hashId); ++i)
        d += static_cast<char>(0x30 + i * 7);
    return d;
}

// openssl's verdict on the signature of the digest by the certificate's key.
bool opensslVerifies(const std::string &certFile, const std::string &opts, const std::string &digest,
                     const DataBuffer &sig, std::string &out) {
    testsupport::TempDir t;
    testsupport::writeFile(t.file("d"), digest);
    testsupport::writeFile(t.file("s"), textOf(sig));
    int rc = 0;
    // pkeyutl takes the input file as the finished digest and does not hash it again. For EC and
    // DSA keys it expects the DER sequence of r and s, so `sig` must already be in that form and
    // not the raw pair that a PKCS#11 token returns.
    out = testsupport::runCommand("openssl pkeyutl -verify -certin -inkey " + certFile + " -in " + t.file("d") +
                                      " -sigfile " + t.file("s") + " " + opts + " 2>&1",
                                  &rc);
    // Both the exit status and the text are required, so a command that ended with 0 without
    // checking a signature would not pass. `out` keeps openssl's words for the failure message.
    return rc == 0 && out.find("Signature Verified Successfully") != std::string::npos;
}

TEST(Pkcs11Module, LoadFailuresSayWhy) {
    testsupport::TempDir t;
    // A library built for a 32-bit process: only the ELF header matters to the loader.
    std::string elf32("\x7f"
                      "ELF\x01\x01\x01",
                      7);
    // The lengths are given because the strings contain zero bytes, at which a plain C string
    // would end: 7 + 9 bytes make the 16-byte ELF identification, followed by 8 more header bytes
    // and 200 zeros of filling. The first literal is split after \x7f because the E of ELF is a
    // hex digit and would be read as part of the escape.
    elf32 += std::string(9, '\0') + std::string("\x03\x00\x03\x00\x01\x00\x00\x00", 8) + std::string(200, '\0');
    testsupport::writeFile(t.file("elf32.so"), elf32);
    // Three stages of loading fail in turn: the file does not exist, a real library has no PKCS#11
    // entry point, and a file has the wrong word size. libz is named without a folder, so the
    // system loader finds it on its search path.
    struct Case {
        std::string module, said;
    } cases[] = {
        {"/nonexistent/libnothing-pkcs11.so", "No such file"},
        {"libz.so.1", "not a PKCS#11 module"},
        {t.file("elf32.so"), "the other word size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        Token token(c.module.c_str());
        RecordingLog log;
        EXPECT_FALSE(token.p->openSessionByLabel("quorvel", false, log));
        EXPECT_TRUE(log.hasError("Failed to load the PKCS11 library.")) << log.all();
        EXPECT_NE(log.allErrors().find(c.said), std::string::npos) << log.all();
        EXPECT_TRUE(log.has("D:dllFilename=" + c.module)) << log.all();
    }
    // Known codes give their standard name. 0x80000001 lies in the range PKCS#11 leaves to
    // vendors, so the answer is null and not an invented name; callers have to allow for that.
    EXPECT_STREQ(ClsPkcs11::returnValueName(0xA0), "CKR_PIN_INCORRECT");
    EXPECT_STREQ(ClsPkcs11::returnValueName(0x202), "CKR_OPERATION_CANCEL_FAILED");
    EXPECT_EQ(ClsPkcs11::returnValueName(0x80000001), nullptr);
}

TEST(Pkcs11Token, TextsAndCertificatesPairedWithTheirKeys) {
    NEED_TOKEN();
    Token token;
    RecordingLog log;
    ASSERT_TRUE(token.p->openSessionByLabel("quorvel", false, log)) << log.all();
    // PKCS#11 returns these texts in fixed fields filled up with blanks, 32 bytes for a label. The
    // exact comparisons show that the getters cut the filling off.
    EXPECT_EQ(std::string(token.p->tokenLabel().getString()), "quorvel");
    EXPECT_EQ(std::string(token.p->cardManufacturer().getString()), "SoftHSM project");
    EXPECT_EQ(std::string(token.p->cardLibDesc().getString()), "Implementation of PKCS11");
    EXPECT_FALSE(token.p->cardLacksPss());

    // Before the login the private keys are hidden: the certificates come without a key.
    ASSERT_TRUE(token.p->findCertificates(log)) << log.all();
    ASSERT_EQ(token.p->numCertificates(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(token.p->certificateAt(i)->pkcs11Link().session, nullptr);

    ASSERT_TRUE(token.p->pkcs11Login(1, "1234", false, log)) << log.all();
    // The links to the private keys are set while the certificates are listed, so the login alone
    // changes nothing in the earlier list and it has to be read again.
    ASSERT_TRUE(token.p->findCertificates(log)) << log.all();
    struct Want {
        const char *name;
        // maxSig is the size of the raw signature in bytes. For RSA it is the modulus, 2048 / 8 =
        // 256. For EC it is two numbers of the curve's size: 2 * 32 = 64 for p256 and 2 * 48 = 96
        // for p384. The DSA key's 64 is likewise two numbers of 32 bytes.
        uint32_t keyType, maxSig;
    } wants[] = {{"rsa", 1, 256}, {"p256", 3, 64}, {"p384", 3, 96}, {"dsa", 2, 64}, {"always", 1, 256}};
    for (const Want &w : wants) {
        SCOPED_TRACE(w.name);
        Certificate *c = token.cert(store, w.name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->pkcs11Link().session, token.p);
        EXPECT_NE(c->pkcs11Link().handle, 0UL);
        EXPECT_EQ(c->pkcs11Link().keyType, w.keyType);
        EXPECT_EQ(c->pkcs11Link().maxSigLen, w.maxSig);
    }
}

TEST(Pkcs11Token, SignaturesVerifyWithOpenssl) {
    NEED_TOKEN();
    Token token;
    RecordingLog log;
    ASSERT_TRUE(token.openAndLogin(log) && token.p->findCertificates(log)) << log.all();
    // In the PSS rows the salt is as long as the digest, 20 bytes for SHA-1 up to 64 for SHA-512,
    // and openssl is told the exact length, so a signature with another salt length fails. The EC
    // and DSA rows need no options, because the digest is signed without padding or an algorithm
    // name.
    struct Case {
        const char *key;
        int hashId;
        bool pss;
        const char *opts; // openssl pkeyutl's view of the same signature
    } cases[] = {
        {"rsa", sarvik::kHashSha1, false, "-pkeyopt digest:sha1"},
        {"rsa", sarvik::kHashSha256, false, "-pkeyopt digest:sha256"},
        {"rsa", sarvik::kHashSha384, false, "-pkeyopt digest:sha384"},
        {"rsa", sarvik::kHashSha512, false, "-pkeyopt digest:sha512"},
        // The MD5 and SHA-1 pair is signed as given, with no DigestInfo around it.
        {"rsa", sarvik::kHashSslShaMd5, false, ""},
        {"rsa", sarvik::kHashSha1, true,
         "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:20 -pkeyopt digest:sha1"},
        {"rsa", sarvik::kHashSha256, true,
         "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256"},
        {"rsa", sarvik::kHashSha384, true,
         "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:48 -pkeyopt digest:sha384"},
        {"rsa", sarvik::kHashSha512, true,
         "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:64 -pkeyopt digest:sha512"},
        {"p256", sarvik::kHashSha256, false, ""},
        {"p384", sarvik::kHashSha384, false, ""},
        {"dsa", sarvik::kHashSha1, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " hash " + std::to_string(c.hashId) + (c.pss ? " PSS" : ""));
        Certificate *cert = token.cert(store, c.key);
        ASSERT_NE(cert, nullptr);
        RcRef<Pkcs11PrivateKey> key(tokenKeyOf(*cert, log));
        ASSERT_TRUE(key);
        // The pair is 16 bytes of MD5 and 20 of SHA-1, 36 in all. The content is free, as the
        // token signs what it is given.
        const std::string digest = c.hashId == sarvik::kHashSslShaMd5 ? std::string(36, '\x5a') : digestOf(c.hashId);
        KeySignRequest req;
        req.hashId = c.hashId;
        req.pss = c.pss;
        DataBuffer sig;
        ASSERT_TRUE(key->signDigest(req, reinterpret_cast<const uint8_t *>(digest.data()),
                                    static_cast<uint32_t>(digest.size()), sig, log))
            << log.all();
        // The request reports back which padding was really used. A quiet fall back from PSS to
        // PKCS#1 would show here and not just as a failed verification.
        EXPECT_EQ(req.pssUsed, c.pss);
        std::string out;
        EXPECT_TRUE(opensslVerifies(store.dir + "/" + c.key + ".crt", c.opts, digest, sig, out)) << out;
    }
    // The DigestInfo of a SHA-256 digest is the 51 bytes the token signs.
    EXPECT_TRUE(log.has("D:asn_size=51")) << log.all();

    Certificate *rsa = token.cert(store, "rsa");
    RcRef<Pkcs11PrivateKey> key(tokenKeyOf(*rsa, log));
    DataBuffer out;
    RecordingLog refused;
    EXPECT_FALSE(key->decrypt({}, reinterpret_cast<const uint8_t *>("x"), 1, out, refused));
    EXPECT_TRUE(refused.hasError("Decryption with a PKCS11 token key is not available.")) << refused.all();
}

TEST(Pkcs11Token, Logins) {
    NEED_TOKEN();
    Token token;
    RecordingLog log;
    ASSERT_TRUE(token.p->openSessionByLabel("quorvel", false, log)) << log.all();

    RecordingLog wrong;
    EXPECT_FALSE(token.p->pkcs11Login(1, "9999", false, wrong));
    EXPECT_TRUE(wrong.hasError("C_Login failed.")) << wrong.all();
    EXPECT_TRUE(wrong.has("D:pkcs11_error_code=CKR_PIN_INCORRECT")) << wrong.all();
    // A refused PIN must leave the object's own state at "not logged in", or the later logins in
    // this test would be turned away as repeated ones.
    EXPECT_FALSE(token.p->userLoggedIn());

    // A JSON text without a PIN for the role logs nobody in; nor does one that is not a whole object
    // (the tolerant parser would make an empty object of it).
    RecordingLog noRole;
    // Role 1 looks for the entry "user". The PIN under "admin" belongs to another role and must
    // not be tried in its place.
    EXPECT_FALSE(token.p->pkcs11Login(1, R"({"admin":"5678"})", false, noRole));
    for (const char *notAnObject : {R"({"user":"1234")", "12:34"}) {
        EXPECT_FALSE(token.p->pkcs11Login(1, notAnObject, false, noRole)) << notAnObject;
    }
    EXPECT_TRUE(noRole.hasError("The PIN text is not a JSON object.")) << noRole.all();
    EXPECT_FALSE(token.p->userLoggedIn());

    RecordingLog json;
    EXPECT_TRUE(token.p->pkcs11Login(1, R"({"user":"1234"})", false, json)) << json.all();
    EXPECT_TRUE(token.p->userLoggedIn());
    EXPECT_TRUE(json.has("I:PIN authentication succeeded for the role.")) << json.all();

    RecordingLog again;
    // The object refuses this from its own record of the login. That check is what the third
    // argument switches off in the next call.
    EXPECT_FALSE(token.p->pkcs11Login(1, "1234", false, again));
    EXPECT_TRUE(again.hasError("User already logged in.  Must first logout.")) << again.all();
    // With the flag ignored the token is asked again, and its "already logged in" is a success.
    EXPECT_TRUE(token.p->pkcs11Login(1, "1234", true, again)) << again.all();
    EXPECT_TRUE(again.hasError("C_Login -- already logged in.")) << again.all();

    // No PIN may reach a log, whether right or wrong, plain or inside a JSON text. The whole log
    // text is searched, so a new PIN in this test needs a line here as well.
    for (const RecordingLog *l : {&log, &wrong, &noRole, &json, &again}) {
        EXPECT_EQ(l->all().find("1234"), std::string::npos) << l->all();
        EXPECT_EQ(l->all().find("5678"), std::string::npos) << l->all();
        EXPECT_EQ(l->all().find("9999"), std::string::npos) << l->all();
    }
}

TEST(Pkcs11Token, KeyThatAsksForThePinAtEveryUse) {
    NEED_TOKEN();
    Token token;
    RecordingLog log;
    ASSERT_TRUE(token.openAndLogin(log) && token.p->findCertificates(log)) << log.all();
    Certificate *cert = token.cert(store, "always");
    ASSERT_NE(cert, nullptr);
    RcRef<Pkcs11PrivateKey> key(tokenKeyOf(*cert, log));
    ASSERT_TRUE(key);
    const std::string digest = digestOf(sarvik::kHashSha256);
    KeySignRequest req;
    req.hashId = sarvik::kHashSha256;
    DataBuffer sig;

    RecordingLog without;
    // The user is logged in to the token, but this key wants the PIN again for each signature. The
    // token therefore answers as if nobody were logged in, and the key object notes the login as
    // lost, which the two checks below read back.
    EXPECT_FALSE(key->signDigest(req, reinterpret_cast<const uint8_t *>(digest.data()), 32, sig, without));
    EXPECT_EQ(key->lastRv(), Pkcs11PrivateKey::kUserNotLoggedIn) << without.all();
    EXPECT_FALSE(key->loggedIn());

    // A PIN under a role of its own is the one given after each C_SignInit.
    RecordingLog with;
    StringBuffer pins;
    ASSERT_TRUE(pins.append(R"({"user":"1234","signature":"1234"})"));
    ASSERT_TRUE(key->login(pins, with)) << with.all();
    ASSERT_TRUE(key->signDigest(req, reinterpret_cast<const uint8_t *>(digest.data()), 32, sig, with)) << with.all();
    EXPECT_TRUE(with.has("{contextSpecificPinAuth")) << with.all();
    EXPECT_EQ(with.all().find("1234"), std::string::npos) << with.all();
    std::string out;
    EXPECT_TRUE(opensslVerifies(store.dir + "/always.crt", "-pkeyopt digest:sha256", digest, sig, out)) << out;
}

TEST(Pkcs11Token, OneReloginAfterTheTokenForgotTheUser) {
    NEED_TOKEN();
    // The relay reads this variable when its function list is first asked for and then keeps its
    // target, so it must be set before the Token opens a session.
    setenv("PKCS11_RELAY_TARGET", kSoftHsm, 1);
    Token token(PKCS11_RELAY_MODULE);
    RecordingLog log;
    ASSERT_TRUE(token.openAndLogin(log) && token.p->findCertificates(log)) << log.all();
    RcRef<Pkcs11PrivateKey> key(tokenKeyOf(*token.cert(store, "p256"), log));
    ASSERT_TRUE(key);
    const std::string digest = digestOf(sarvik::kHashSha256);
    KeySignRequest req;
    req.hashId = sarvik::kHashSha256;
    DataBuffer sig;
    // The relay refuses this first signature although the login was good. It has still let the
    // target finish the operation; otherwise the C_SignInit of the second signature would find one
    // active in the same session.
    EXPECT_FALSE(key->signDigest(req, reinterpret_cast<const uint8_t *>(digest.data()), 32, sig, log));
    EXPECT_EQ(key->lastRv(), Pkcs11PrivateKey::kUserNotLoggedIn);
    EXPECT_FALSE(key->loggedIn());

    StringBuffer pin;
    ASSERT_TRUE(pin.append("1234"));
    key->markLoggedOut(); // as the callers' one re-login does
    // SoftHSM itself never lost the user, as the refusal came from the relay. This login must
    // therefore succeed on a token where the user is in fact still logged in.
    ASSERT_TRUE(key->login(pin, log)) << log.all();
    EXPECT_TRUE(key->loggedIn());
    ASSERT_TRUE(key->signDigest(req, reinterpret_cast<const uint8_t *>(digest.data()), 32, sig, log)) << log.all();
    std::string out;
    EXPECT_TRUE(opensslVerifies(store.dir + "/p256.crt", "", digest, sig, out)) << out;
}

TEST(Pkcs11Token, ClearingTheCertificateObjectClosesTheSession) {
    NEED_TOKEN();
    Token token;
    RecordingLog log;
    ASSERT_TRUE(token.openAndLogin(log) && token.p->findCertificates(log)) << log.all();
    Certificate *rsa = token.cert(store, "rsa");
    ASSERT_NE(rsa, nullptr);
    rsa->incRefCount(); // outlives the token's cache
    // Index 0 may be any of the token's certificates, not necessarily `rsa`. The checks on `rsa`
    // below thus show that clearing one certificate object ends the session for the others too.
    // The reference returned here is the test's to release.
    sarvik::ClsCert *cls = token.p->clsCertAt(0, log);
    ASSERT_NE(cls, nullptr);
    EXPECT_TRUE(token.p->hasSession());

    RecordingLog clearing;
    cls->clearCert(clearing);
    EXPECT_TRUE(clearing.has("I:Closing PKCS11 session...")) << clearing.all();
    EXPECT_FALSE(token.p->hasSession());
    EXPECT_FALSE(token.p->userLoggedIn());
    EXPECT_EQ(token.p->numCertificates(), 0);
    // The link holds a plain pointer to the session's object. It has to be emptied when the
    // session closes, or a certificate that lives longer would point at a session that is gone.
    EXPECT_EQ(rsa->pkcs11Link().session, nullptr);
    EXPECT_EQ(rsa->pkcs11Link().handle, 0UL);
    rsa->decRefCount();
    cls->decRefCount();
}

} // namespace

// ---- the callers, with the key on the token ----

TEST(Pkcs11Callers, CmsSignaturesMadeOnTheTokenVerifyWithOpenssl) {
    NEED_TOKEN();
    Token token;
    RecordingLog log;
    ASSERT_TRUE(token.openAndLogin(log) && token.p->findCertificates(log)) << log.all();
    const struct {
        const char *key;
        bool usePss;
        const char *signatureAlgorithm;
    } cases[] = {
        {"rsa", false, "sha256WithRSAEncryption"},
        {"rsa", true, "rsassaPss"},
        {"p256", false, "ecdsa-with-SHA256"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.usePss ? " PSS" : ""));
        Certificate *cert = token.cert(store, c.key);
        ASSERT_NE(cert, nullptr);
        RecordingLog signing;
        DataBuffer der;
        ASSERT_TRUE(cmssign::signTicketDetached(*cert, c.usePss, der, signing)) << signing.all();
        // This line in the log shows that the signer used the login already made by openAndLogin
        // and did not ask for a PIN.
        EXPECT_TRUE(signing.has("I:Already PIN authenticated with the smart card.")) << signing.all();
        std::string out;
        EXPECT_TRUE(cmssign::ticketSignatureVerifies(store.dir + "/" + c.key + ".crt", der, out)) << out;
        bool ok = false;
        testsupport::TempDir dir;
        cmssign::writeDer(dir.file("sig.der"), der);
        const std::string printed = cmssign::openssl("cms -cmsout -print -inform DER -in " + dir.file("sig.der"), &ok);
        // The algorithm name is searched from this label on, so that a name printed earlier in the
        // structure does not count as the signer's.
        const size_t at = printed.find("signatureAlgorithm:");
        ASSERT_NE(at, std::string::npos) << printed;
        EXPECT_NE(printed.find(c.signatureAlgorithm, at), std::string::npos) << printed.substr(at, 200);
    }
    // "NoPkcs11" passes over the token: nothing else holds the key.
    RecordingLog skipped;
    // Options travel with the log object. A fresh log keeps "NoPkcs11" to this one call and leaves
    // the signatures above untouched.
    ASSERT_TRUE(skipped.uncommonOptions().append("NoPkcs11"));
    DataBuffer der;
    EXPECT_FALSE(cmssign::signTicketDetached(*token.cert(store, "rsa"), false, der, skipped));
    EXPECT_TRUE(skipped.hasError("Certificate does not have the associated private key.")) << skipped.all();
}

TEST(Pkcs11Callers, ClsRsaSignsOnTheTokenAndNoPkcs11SkipsIt) {
    NEED_TOKEN();
    Token token;
    RecordingLog log;
    ASSERT_TRUE(token.openAndLogin(log) && token.p->findCertificates(log)) << log.all();
    Certificate *cert = token.cert(store, "rsa");
    ASSERT_NE(cert, nullptr);
    const struct {
        bool usePss, noPkcs11;
        // When verifying, a salt length of -2 lets openssl read the length from the signature.
        // This row therefore checks the PSS padding but does not fix the salt length, unlike the
        // direct token test.
        const char *verifyOptions;
    } cases[] = {
        {false, false, ""},
        {true, false, "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-2"},
        {false, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.usePss ? "PSS" : "PKCS#1") + (c.noPkcs11 ? " NoPkcs11" : ""));
        sarvik::ClsRsa *rsa = sarvik::ClsRsa::createNewObject();
        ASSERT_NE(rsa, nullptr);
        RecordingLog signing;
        if (c.noPkcs11) {
            // The option has to be in the log before the next steps, since both certPrivateKeyOps
            // and signBytes are handed this log.
            ASSERT_TRUE(signing.uncommonOptions().append("NoPkcs11"));
        }
        RcRef<sarvik::PrivateKeyOps> certKey(sarvik::certPrivateKeyOps(*cert, sarvik::ClsRsa::certKeyLines(), signing));
        rsa->setCertKey(certKey.get());
        rsa->put_UsePss(c.usePss);
        DataBuffer data, sig;
        ASSERT_TRUE(data.append(cmssign::kTicket.data(), cmssign::kTicket.size()));
        const bool ok = rsa->signBytes("sha256", data, sig, signing);
        // Released before the assertions, because a failing ASSERT leaves the test at once and
        // would skip a release placed further down. certKey is still in scope here, so the key
        // outlives the object that uses it.
        rsa->decRefCount();
        EXPECT_EQ(signing.has("{rsa_pkcs11_sign"), !c.noPkcs11) << signing.all();
        if (c.noPkcs11) {
            EXPECT_FALSE(ok);
            // With the token passed over, the signature is tried in the system's key store, and
            // the error comes from there. No signature exists, so the openssl check is skipped.
            EXPECT_TRUE(signing.hasError("Failed to sign using CNG/Crypto API.")) << signing.all();
            continue;
        }
        ASSERT_TRUE(ok) << signing.all();
        std::string out;
        EXPECT_TRUE(cmssign::ticketDigestSignatureVerifies(store.dir + "/rsa.crt", sig, c.verifyOptions, out)) << out;
    }
}

// The relay module answers the first C_Sign with CKR_USER_NOT_LOGGED_IN: the caller logs in again
// once, with the certificate's PIN, and signs.
TEST(Pkcs11Callers, CmsLogsInAgainOnceAfterTheTokenForgotTheUser) {
    NEED_TOKEN();
    setenv("PKCS11_RELAY_TARGET", kSoftHsm, 1);
    Token token(PKCS11_RELAY_MODULE);
    RecordingLog log;
    ASSERT_TRUE(token.openAndLogin(log) && token.p->findCertificates(log)) << log.all();
    Certificate *cert = token.cert(store, "p256");
    ASSERT_NE(cert, nullptr);
    sarvik::XString pin;
    pin.setFromUtf8("1234");
    // The PIN for a second login is taken from the certificate. The one given to openAndLogin is
    // not used again, as the ClsRsa test without a PIN shows.
    ASSERT_TRUE(cert->setSmartCardPin(pin));
    RecordingLog signing;
    DataBuffer der;
    ASSERT_TRUE(cmssign::signTicketDetached(*cert, false, der, signing)) << signing.all();
    const std::string all = signing.all();
    const size_t first = all.find("{retryLogin");
    ASSERT_NE(first, std::string::npos) << all;
    // The second search starts one character after the first hit, so it finds a further retry if
    // there was one. One retry is the limit: repeated attempts with a wrong PIN could block a real
    // card.
    EXPECT_EQ(all.find("{retryLogin", first + 1), std::string::npos) << all;
    EXPECT_TRUE(signing.has("I:Login retry succeeded.  Trying to sign again.")) << all;
    EXPECT_EQ(all.find("1234"), std::string::npos) << all;
    std::string out;
    EXPECT_TRUE(cmssign::ticketSignatureVerifies(store.dir + "/p256.crt", der, out)) << out;
}

// ClsRsa through the route: the token that forgot its user signs after one fresh login with the
// certificate's PIN; without a PIN there is no retry, and the signature goes on to the next home (the
// system's key stores, not available here), each failure in ClsRsa's words.
TEST(Pkcs11Callers, ClsRsaLogsInAgainOnlyWithAPin) {
    NEED_TOKEN();
    setenv("PKCS11_RELAY_TARGET", kSoftHsm, 1);
    for (const bool withPin : {true, false}) {
        SCOPED_TRACE(withPin ? "a PIN" : "no PIN");
        // A new Token in each round initializes the module again, and that is where the relay
        // makes itself ready to refuse once more. With one Token for both rounds the second would
        // meet no refusal.
        Token token(PKCS11_RELAY_MODULE);
        RecordingLog log;
        ASSERT_TRUE(token.openAndLogin(log) && token.p->findCertificates(log)) << log.all();
        Certificate *cert = token.cert(store, "rsa");
        ASSERT_NE(cert, nullptr);
        if (withPin) {
            sarvik::XString pin;
            pin.setFromUtf8("1234");
            ASSERT_TRUE(cert->setSmartCardPin(pin));
        }
        RecordingLog signing;
        RcRef<sarvik::PrivateKeyOps> certKey(sarvik::certPrivateKeyOps(*cert, sarvik::ClsRsa::certKeyLines(), signing));
        sarvik::ClsRsa *rsa = sarvik::ClsRsa::createNewObject();
        ASSERT_TRUE(rsa && certKey);
        rsa->setCertKey(certKey.get());
        DataBuffer data, sig;
        ASSERT_TRUE(data.append(cmssign::kTicket.data(), cmssign::kTicket.size()));
        const bool ok = rsa->signBytes("sha256", data, sig, signing);
        rsa->decRefCount();
        EXPECT_EQ(ok, withPin) << signing.all();
        // Expected in both rounds: the login looks good until C_Sign is answered, so the two cases
        // part only after that point.
        EXPECT_TRUE(signing.has("I:Already PIN authenticated with the smart card.")) << signing.all();
        EXPECT_EQ(signing.has("I:Login retry succeeded.  Trying to sign again."), withPin) << signing.all();
        EXPECT_EQ(signing.has("I:Warning: Smart card PIN is not set."), !withPin) << signing.all();
        EXPECT_EQ(signing.hasError("Failed to sign using the PKCS11 session."), !withPin) << signing.all();
        EXPECT_EQ(signing.hasError("Failed to sign using CNG/Crypto API."), !withPin) << signing.all();
        EXPECT_EQ(signing.all().find("1234"), std::string::npos);
        if (!withPin) continue;
        std::string out;
        EXPECT_TRUE(cmssign::ticketDigestSignatureVerifies(store.dir + "/rsa.crt", sig, "", out)) << out;
    }
}

// Our TLS server and the JWT signer with the token's key: the token signs the ServerKeyExchange of an
// ECDHE suite for openssl s_client and the RS256 that openssl verifies. A token key is used here for
// signing only, so RSA key transport has no pre-master secret and the handshake fails on our side.
TEST(Pkcs11Callers, TheTlsServerAndTheJwtSignerSignOnTheToken) {
    NEED_TOKEN();
    SKIP_WITHOUT_PEER("openssl");
    Token token;
    RecordingLog log;
    ASSERT_TRUE(token.openAndLogin(log) && token.p->findCertificates(log)) << log.all();
    Certificate *cert = token.cert(store, "rsa");
    ASSERT_NE(cert, nullptr);
    const struct {
        const char *cipher;
        bool served;
    } suites[] = {{"ECDHE-RSA-AES128-GCM-SHA256", true}, {"AES128-GCM-SHA256", false}};
    // In the ECDHE suite the server's key signs, which the token can do. In the second suite the
    // client encrypts the pre-master secret to the server's key, and that needs decrypt, which a
    // token key refuses. The signing line about the PIN is therefore expected in the first case
    // and absent in the second.
    for (const auto &c : suites) {
        SCOPED_TRACE(c.cipher);
        clientcert::ServedHandshake served;
        clientcert::serveOneHandshake(*cert, c.cipher, served);
        EXPECT_EQ(served.server, c.served) << served.log.all();
        EXPECT_EQ(served.client, c.served) << served.clientOutput;
        EXPECT_EQ(served.log.has("I:Already PIN authenticated with the smart card."), c.served) << served.log.all();
        if (!c.served) {
            EXPECT_TRUE(served.log.hasError("Failed to make the pre-master secret.")) << served.log.all();
        }
    }
    RecordingLog signing;
    std::string out;
    EXPECT_TRUE(cmssign::jwtTicketSignatureVerifies(*cert, store.dir + "/rsa.crt", signing, out)) << out;
    EXPECT_TRUE(signing.has("I:Already PIN authenticated with the smart card.")) << signing.all();
}

TEST(Pkcs11Callers, TlsClientCertificateOnTheTokenIsAcceptedByOpenssl) {
    NEED_TOKEN();
    SKIP_WITHOUT_PEER("openssl");
    Token token;
    RecordingLog log;
    ASSERT_TRUE(token.openAndLogin(log) && token.p->findCertificates(log)) << log.all();
    // Both key types are tried, since the client's CertificateVerify is made by a different token
    // mechanism for RSA than for EC.
    for (const char *key : {"rsa", "p256"}) {
        SCOPED_TRACE(key);
        Certificate *cert = token.cert(store, key);
        ASSERT_NE(cert, nullptr);
        testsupport::Peer server;
        int port = 0;
        std::string why;
        ASSERT_TRUE(clientcert::startServer(server, port, store.dir + "/" + key + ".crt", "-tls1_2", why)) << why;
        clientcert::Client c;
        ASSERT_TRUE(c.useCertificate(*cert)) << c.log.all();
        ASSERT_TRUE(c.connect(port)) << c.log.all() << server.output();
        // The page comes from the openssl server after the handshake, so its "Client certificate"
        // text is the other side's word that the certificate arrived. The client's log can show
        // just which route made the signature.
        const std::string page = c.page();
        RecordingLog &client = c.log;
        EXPECT_TRUE(client.has("{certVerify_pkcs11")) << client.all();
        EXPECT_TRUE(client.has("I:Already PIN authenticated with the smart card.....")) << client.all();
        EXPECT_FALSE(client.has("{certVerify_cng_capi")) << client.all();
        EXPECT_FALSE(client.has("I:Checking the CSP...")) << client.all(); // the token holds the key
        EXPECT_NE(page.find("Client certificate"), std::string::npos) << page;
    }
}
