// S/MIME layers unwrapped while an e-mail is loaded: messages that the openssl tool and
// python3-cryptography made from the test PKI give openssl's counts, verdicts, signers and signing
// times; the refusals, the bounds and the recoveries are shown on messages derived from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "mimetest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/mimemessage2.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/pkcs7.h"

using namespace sarvik;

namespace {

// What tests/mime/smime_messages.py made and what openssl read in each message.
struct SmimeSample {
    // An empty serial, signing time or body means the script wrote "-" for it. The serial has to
    // be in the form signerSerial returns, since the two are compared as text.
    std::string name, serial, signingTime, body;
    int numSigned = 0, numEncrypted = 0;
    bool valid = false;
};

// The samples are shared by every test process; a test writes its own files in `work`.
struct SmimeSamples {
    // Filled by the script and read by sampleText. Other processes may be reading the same files.
    testsupport::SharedFolder dir;
    testsupport::TempDir work;
    std::string pkiDir;
    std::vector<SmimeSample> samples;
    // Empty when the samples can be used; otherwise the reason they cannot. NEED_SAMPLES looks at
    // this field alone.
    std::string why;
};

// The samples are set up on the first call and kept in a static pointer that is not deleted, so
// the returned reference stays good for the whole process. A failed setup is remembered too: later
// calls get the same record with its reason and do not try again.
const SmimeSamples &smimeSamples() {
    static SmimeSamples *made = [] {
        auto *m = new SmimeSamples;
        const testsupport::TestPki *pki = testsupport::testPki(&m->why);
        if (!pki) return m;
        m->pkiDir = pki->dir;
        const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/mime/smime_messages.py";
        if (!testsupport::sharedFolder("smime-messages",
                                       "/usr/bin/python3 '" + script + "' '" + pki->dir + "' '{out}' 2>&1", {script},
                                       m->dir, m->why))
            return m;
        // A row of seven fields is a sample. A row of two fields reports a problem and goes into
        // `why`, which stops every test that uses NEED_SAMPLES, even if good samples were read as
        // well. Rows of any other length are ignored.
        for (const auto &f : testsupport::tabRows(m->dir.output)) {
            if (f.size() == 2) m->why += f[0] + "\t" + f[1] + "\n";
            if (f.size() != 7) continue;
            SmimeSample s;
            s.name = f[0];
            s.numSigned = std::stoi(f[1]);
            s.numEncrypted = std::stoi(f[2]);
            s.valid = f[3] == "1";
            // "-" marks an empty column, which keeps the row at seven fields.
            s.serial = f[4] == "-" ? "" : f[4];
            s.signingTime = f[5] == "-" ? "" : f[5];
            s.body = f[6] == "-" ? "" : f[6];
            m->samples.push_back(s);
        }
        return m;
    }();
    return *made;
}

// The do-while makes the check a single statement that needs its semicolon. It belongs at the top
// of a test, before the sample list or the PKI directory is used.
#define NEED_SAMPLES(m)                                                                                                \
    do {                                                                                                               \
        if (!(m).why.empty()) SKIP_OR_FAIL() << (m).why;                                                               \
    } while (0)

// A collection holding the named test-PKI leaves with their private keys.
class SmimeKeys {
public:
    SmimeKeys(const std::string &pkiDir, const std::vector<std::string> &leaves)
        : m_certs(SystemCerts::createNewObject()) {
        // A fatal assertion cannot be used in a constructor, so a key that does not load is
        // recorded with its leaf's name and the loop goes on with the next.
        for (const std::string &leaf : leaves)
            EXPECT_TRUE(testsupport::addTestPkiKey(*m_certs, pkiDir, leaf)) << leaf;
    }
    ~SmimeKeys() { m_certs->decRefCount(); }
    // A copy would hold the same pointer without a reference of its own, and the two destructors
    // would release the collection twice.
    SmimeKeys(const SmimeKeys &) = delete;
    SmimeKeys &operator=(const SmimeKeys &) = delete;
    // The collection is lent, not handed over: it must not be released by the caller, nor used
    // after this object is gone.
    SystemCerts *certs() { return m_certs; }

private:
    SystemCerts *m_certs;
};

// The e-mail loaded from the text with unwrapping, and its shared record.
struct LoadedSmime {
    // Unlike the collection in SmimeKeys, this record is counted explicitly after it is created.
    // The reference taken in the constructor is the one the destructor gives back.
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    Email2 *email = nullptr;
    LoadedSmime(const std::string &mime, SystemCerts *certs) {
        // Taken before the e-mail is made, so that the record stays readable for the tests
        // whatever the e-mail does with its own references.
        common->incRefCount();
        LogNull log;
        StringBuffer sb;
        EXPECT_TRUE(sb.appendN(mime.data(), mime.size()));
        email = Email2::createFromMimeText(common, sb, false, true, certs, log, false);
        EXPECT_NE(email, nullptr);
    }
    ~LoadedSmime() {
        // The e-mail goes first because it works with the shared record; the record is released
        // only after that.
        delete email;
        common->decRefCount();
    }
    LoadedSmime(const LoadedSmime &) = delete;
    LoadedSmime &operator=(const LoadedSmime &) = delete;
    std::string body() const { return email ? mimetest::str(email->body()) : ""; }
};

// Line breaks at the end differ between the tools and the loader, so they are left out of
// comparisons. "abc\r\n\n" becomes "abc", while breaks inside the text stay.
std::string trimmedBody(const std::string &s) {
    std::string t = s;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    return t;
}

// Returns the serial in upper case without leading zeros, so "0a1f" becomes "A1F". A missing
// holder, certificate or serial gives an empty string, which makes the caller's comparison fail
// instead of crashing. The certificate pointer is only borrowed from the holder and is not
// released here.
std::string signerSerial(_svEmailCommon &c, int index) {
    auto *h = static_cast<CertificateHolder *>(c.m_signerCerts.elementAt(index));
    LogNull log;
    Certificate *cert = h ? h->getCertPtr(log) : nullptr;
    XString serial;
    if (!cert || !cert->getSerialNumber(serial, log)) return "";
    std::string s = serial.getUtf8();
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (char &ch : s)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // The last digit is kept, so a serial of "00" ends as "0" and not as an empty string, which
    // would look like a missing certificate.
    while (s.size() > 1 && s[0] == '0')
        s.erase(0, 1);
    return s;
}

std::string sampleText(const SmimeSamples &m, const std::string &name) {
    return testsupport::readFile(m.dir.file(name + ".eml"));
}

// The message parsed and unwrapped on its own, for the cases that look at the tree.
struct UnwrappedTree {
    MimeMessage2 m;
    UnwrapInfo info;
    bool result = false;
    // The text has to be parsed before it can be unwrapped. `certs` may be null, which means that
    // no keys are at hand. The counts and verdicts land in `info`, and `result` tells whether the
    // walk ran to its end; a layer that could not be decrypted does not make it false.
    UnwrappedTree(const std::string &mime, SystemCerts *certs, bool checkChains) {
        LogNull log;
        StringBuffer sb;
        EXPECT_TRUE(sb.appendN(mime.data(), mime.size()));
        EXPECT_TRUE(m.loadMimeCompleteSb(sb, log, false));
        result = m.unwrapMessage(info, checkChains, certs, log);
    }
};

// Works on its own copy and changes the first match only. When the text is not found, the test
// fails and the string comes back unchanged, so a case whose sample no longer holds the expected
// words does not pass unnoticed.
std::string withFirstReplaced(std::string s, const std::string &from, const std::string &to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

} // namespace

TEST(SmimeUnwrap, OpenSslAndPythonMessagesGiveOpenSslsReading) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    // The loop below would pass on an empty list, so the number of samples is fixed here.
    ASSERT_EQ(m.samples.size(), 12u);
    SmimeKeys keys(m.pkiDir, {"srv"});
    for (const SmimeSample &s : m.samples) {
        SCOPED_TRACE(s.name);
        LoadedSmime e(sampleText(m, s.name), keys.certs());
        _svEmailCommon &c = *e.common;
        EXPECT_TRUE(c.m_unwrapped);
        EXPECT_EQ(c.m_numSignatures, s.numSigned);
        EXPECT_EQ(c.m_numDecryptions, s.numEncrypted);
        EXPECT_EQ(c.m_signaturesValid, s.valid);
        // Expected of every sample, also of those with no encrypted layer: the flag turns false
        // when a layer could not be opened, not when there was none.
        EXPECT_TRUE(c.m_decrypted);
        EXPECT_EQ(c.m_decryptCerts.getSize(), s.numEncrypted);
        // Only a signer whose signature verified is listed.
        if (s.numSigned == 0 || !s.valid) {
            EXPECT_EQ(c.m_signerCerts.getSize(), 0);
        } else {
            ASSERT_EQ(c.m_signerCerts.getSize(), 1);
            EXPECT_EQ(signerSerial(c, 0), s.serial);
            // Each listed signer has one signing time, at the same index.
            ASSERT_EQ(c.m_signingTimes.getSize(), 1);
            EXPECT_EQ(mimetest::str(*c.m_signingTimes.sbAt(0)), s.signingTime);
        }
        EXPECT_EQ(trimmedBody(e.body()), s.body);
    }
}

TEST(SmimeUnwrap, DamagedAndMisdirectedLayersAreReportedAndKept) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    SmimeKeys srv(m.pkiDir, {"srv"});
    SmimeKeys other(m.pkiDir, {"client-rsa"});
    // The tool's boundary begins with four dashes, so each delimiter line starts with six. The
    // first match opens the signed part, the second opens the signature part and the last one
    // closes the multipart.
    const std::string detached = sampleText(m, "smime_sign_detached");
    // The signature part moved before the signed part.
    const size_t first = detached.find("\n------");
    const size_t second = detached.find("\n------", first + 1);
    const size_t closing = detached.rfind("\n------");
    // Three different positions are needed. With fewer delimiters the slices below would overlap
    // or come out empty.
    ASSERT_TRUE(first != std::string::npos && second != std::string::npos && closing > second);
    // Each slice starts at the line break before its delimiter and stops before the next one, so
    // the slices can be put together in another order and every delimiter still starts a line.
    const std::string signedPart = detached.substr(first, second - first);
    const std::string sigPart = detached.substr(second, closing - second);
    const std::string sigFirst = detached.substr(0, first) + sigPart + signedPart + detached.substr(closing);
    struct Case {
        const char *what;
        std::string mime;
        // Borrowed from one of the two collections above, or null for no keys.
        SystemCerts *certs;
        int numSigned, numEncrypted;
        bool valid, decrypted;
        const char *mediaType; // of the loaded e-mail's root
        const char *body;
    };
    // A broken signature does not hide the content: the flipped text is still unwrapped to
    // text/plain. Three parts are not a proper multipart/signed, so the entity stays as it is, yet
    // it counts as one signature and an invalid one. A layer without a matching key counts as one
    // encrypted layer and leaves `valid` true, since no signature failed. In the last case the
    // content decides and not the smime-type: it is counted and opened as an encrypted layer.
    const Case cases[] = {
        {"a flipped byte of signed content", withFirstReplaced(detached, "hello from", "hellp from"), srv.certs(), 1, 0,
         false, true, "text/plain", "hellp from smime_sign_detached"},
        {"the signature part first", sigFirst, srv.certs(), 1, 0, true, true, "text/plain",
         "hello from smime_sign_detached"},
        {"three parts", withFirstReplaced(detached, sigPart, sigPart + signedPart), srv.certs(), 1, 0, false, true,
         "multipart/signed", ""},
        {"the wrong recipient key", sampleText(m, "smime_encrypt_aes256"), other.certs(), 0, 1, true, false,
         "application/x-pkcs7-mime", ""},
        {"no keys at all", sampleText(m, "cms_encrypt_oaep"), nullptr, 0, 1, true, false, "application/pkcs7-mime", ""},
        {"signed-data that is really enveloped",
         withFirstReplaced(sampleText(m, "smime_encrypt_des3"), "smime-type=enveloped-data", "smime-type=signed-data"),
         srv.certs(), 0, 1, true, true, "text/plain", "hello from smime_encrypt_des3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoadedSmime e(c.mime, c.certs);
        ASSERT_NE(e.email, nullptr);
        EXPECT_EQ(e.common->m_numSignatures, c.numSigned);
        EXPECT_EQ(e.common->m_numDecryptions, c.numEncrypted);
        EXPECT_EQ(e.common->m_signaturesValid, c.valid);
        EXPECT_EQ(e.common->m_decrypted, c.decrypted);
        // Parsed a second time without an e-mail around it, because the root's media type is read
        // from the MIME tree.
        UnwrappedTree t(c.mime, c.certs, false);
        EXPECT_EQ(mimetest::str(t.m.getMediaType()), c.mediaType);
        // An empty body in the table means that it is not compared, as for layers that were left
        // in place.
        if (*c.body) {
            EXPECT_EQ(trimmedBody(e.body()), c.body);
        }
    }
}

TEST(SmimeUnwrap, AnOpaqueSignatureOverAlteredContentIsInvalidAndTheContentKept) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    // The DER's encapsulated text, changed in place, stays the same length.
    const std::string mime = sampleText(m, "smime_sign_nodetach");
    // The blank line after the header may be CR LF or bare LF, depending on how the sample was
    // written, so both are tried.
    const size_t bodyAt = mime.find("\r\n\r\n") != std::string::npos ? mime.find("\r\n\r\n") : mime.find("\n\n");
    ASSERT_NE(bodyAt, std::string::npos);
    // This slice still begins with the blank line, and decodeBase64 has to pass over it. The
    // message is rebuilt from the text before bodyAt, with a new blank line.
    std::string b64 = mime.substr(bodyAt);
    DataBuffer der;
    ASSERT_TRUE(decodeBase64(b64.data(), uint32_t(b64.size()), der));
    std::string bytes(reinterpret_cast<const char *>(der.getData()), der.getSize());
    // One letter replaces another, so every DER length still fits and the message parses. Only the
    // digest no longer matches, which is the failure this test is after.
    bytes = withFirstReplaced(bytes, "hello from", "hellp from");
    StringBuffer encoded;
    ASSERT_TRUE(encodeBase64(bytes.data(), uint32_t(bytes.size()), encoded));
    SmimeKeys keys(m.pkiDir, {"srv"});
    LoadedSmime e(mime.substr(0, bodyAt) + "\r\n\r\n" + mimetest::str(encoded) + "\r\n", keys.certs());
    EXPECT_EQ(e.common->m_numSignatures, 1);
    EXPECT_FALSE(e.common->m_signaturesValid);
    // The altered text is delivered: an invalid signature is reported by the flag and does not
    // remove the content.
    EXPECT_EQ(trimmedBody(e.body()), "hellp from smime_sign_nodetach");
}

TEST(SmimeUnwrap, ABarePdfInAP7mBecomesAnAttachmentUnderItsOwnName) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    // The PDF has bare LF line ends and bytes above 127, so any conversion to text on the way
    // would show up in the body comparison below.
    const std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";
    testsupport::writeFile(m.work.file("x.pdf"), pdf);
    int rc = -1;
    // Without -binary openssl would rewrite the line ends to CR LF before encrypting, and the
    // decrypted bytes could not equal the file.
    const std::string out = testsupport::runCommand("openssl smime -encrypt -binary -aes256 -in '" +
                                                        m.work.file("x.pdf") + "' '" + m.pkiDir + "/srv.crt' 2>&1",
                                                    &rc);
    ASSERT_EQ(rc, 0) << out;
    const std::string mime =
        "From: a@example.com\r\nSubject: pdf\r\n" +
        withFirstReplaced(withFirstReplaced(out, "smime.p7m", "x.pdf.p7m"), "smime.p7m", "x.pdf.p7m");
    SmimeKeys keys(m.pkiDir, {"srv"});
    UnwrappedTree t(mime, keys.certs(), false);
    EXPECT_TRUE(t.result);
    EXPECT_EQ(t.info.numEncrypted, 1);
    EXPECT_TRUE(t.info.decrypted);
    EXPECT_EQ(mimetest::str(t.m.getMediaType()), "application/pdf");
    // The expected name is that of the .p7m with its last extension taken off: "x.pdf.p7m" gives
    // "x.pdf".
    EXPECT_EQ(mimetest::str(t.m.getFilename()), "x.pdf");
    EXPECT_EQ(mimetest::str(t.m.getBodyBuffer()), pdf);
    // The content fields are the ones of an attachment, in that order.
    const MimeHeader &h = t.m.header();
    ASSERT_GE(h.getNumFields(), 3);
    std::string fields;
    // Only the last three fields are looked at, because From and Subject come before them. The
    // check for at least three fields keeps the start index from going below zero.
    for (int i = h.getNumFields() - 3; i < h.getNumFields(); ++i) {
        const MimeField *f = h.getMimeFieldAt(i);
        ASSERT_NE(f, nullptr);
        fields += mimetest::str(f->m_mfName) + ": " + mimetest::str(f->m_value) + "\n";
    }
    EXPECT_EQ(fields, "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n"
                      "Content-Disposition: attachment; filename=\"x.pdf\"\n");
}

// Every opaque layer is Base64 of the one inside, so 31 of them make a message of about 27 MB: too
// much for the sanitized build.
TEST(SmimeUnwrapSlow, LayersStopAtThirtyOnOneEntity) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    const std::string crt = m.pkiDir + "/srv-p256.crt", key = m.pkiDir + "/srv-p256.key";
    testsupport::writeFile(m.work.file("layer0"), "Content-Type: text/plain\r\n\r\ninnermost\r\n");
    // Layer i signs the whole of layer i - 1, so the files for 30 and 31 layers come out of one
    // run. -nocerts leaves the signer's certificate out to keep the layers small, which is why the
    // collection below has to supply srv-p256.
    for (int i = 1; i <= 31; ++i) {
        int rc = -1;
        const std::string out =
            testsupport::runCommand("openssl smime -sign -nodetach -nocerts -signer '" + crt + "' -inkey '" + key +
                                        "' -in '" + m.work.file("layer" + std::to_string(i - 1)) + "' -out '" +
                                        m.work.file("layer" + std::to_string(i)) + "' 2>&1",
                                    &rc);
        ASSERT_EQ(rc, 0) << out;
    }
    SmimeKeys keys(m.pkiDir, {"srv-p256"});
    // The pair shows both sides of the bound: 30 layers are peeled down to the text, while with 31
    // the count stops at 30, the result is false and one layer is still there as the root.
    for (int layers : {30, 31}) {
        SCOPED_TRACE(layers);
        UnwrappedTree t(testsupport::readFile(m.work.file("layer" + std::to_string(layers))), keys.certs(), false);
        EXPECT_EQ(t.result, layers == 30);
        EXPECT_EQ(t.info.numSigned, 30);
        // The 31st layer is left in place unverified.
        EXPECT_EQ(t.info.signaturesValid, layers == 30);
        EXPECT_EQ(mimetest::str(t.m.getMediaType()), layers == 30 ? "text/plain" : "application/x-pkcs7-mime");
    }
}

namespace {

// The openssl smime command with these arguments over the text (written to the named file), or
// empty with a failure recorded.
std::string opensslSmime(const SmimeSamples &m, const std::string &args, const std::string &text,
                         const std::string &name) {
    testsupport::writeFile(m.dir.file(name), text);
    int rc = -1;
    const std::string out =
        testsupport::runCommand("openssl smime " + args + " -in '" + m.dir.file(name) + "' 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
    // The exit code decides: after a failure the output holds only error text, and the empty
    // string lets callers stop before they load it as a message.
    return rc == 0 ? out : "";
}

// A detached signature by srv over the text.
std::string detachedBySrv(const SmimeSamples &m, const std::string &text) {
    // Without -nodetach the tool writes a multipart/signed, with the text as its first part.
    return opensslSmime(m, "-sign -signer '" + m.pkiDir + "/srv.crt' -inkey '" + m.pkiDir + "/srv.key'", text,
                        "detached-content");
}

// A multipart/alternative whose parts are the given entities.
std::string alternativeOf(const std::vector<std::string> &parts) {
    // The boundary is fixed, so one result must not be nested in another: the inner delimiters
    // would end the outer parts. nestedAlternatives is there for deeper trees.
    std::string out = "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n";
    for (const std::string &p : parts)
        out += "--alt\r\n" + p + "\r\n";
    return out + "--alt--\r\n";
}

// n copies of one opaquely signed part: more CMS messages than one message may run.
std::string manySignedParts(const SmimeSamples &m, int n) {
    // The round brackets matter: they ask for n copies of the string. Each copy carries the same
    // signature and is still counted separately.
    return alternativeOf(std::vector<std::string>(size_t(n), sampleText(m, "smime_sign_nodetach")));
}

} // namespace

// The signed part of a multipart/signed is walked once, and what that walk found is the outcome: a
// layer it could not decrypt is neither tried nor counted again, and a bound that stopped it fails
// the unwrapping.
TEST(SmimeUnwrap, AMultipartSignedReportsWhatItsSignedPartsWalkFound) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    // The sample is encrypted for another certificate, so with only this key its layer has to stay
    // closed.
    SmimeKeys other(m.pkiDir, {"client-rsa"});
    const std::string encrypted = sampleText(m, "smime_encrypt_aes256");
    struct Case {
        const char *what;
        std::string signedText;
        // False only when a bound stopped the walk. A layer that no key opens still gives true,
        // with `decrypted` false.
        bool result;
        int numSigned, numEncrypted;
        bool valid, decrypted;
        const char *mediaType, *firstPartType;
    };
    // The outer signature is good in the first two cases, so `valid` stays true although the layer
    // inside cannot be opened. numEncrypted is 1 in both; trying the layer again after the
    // signature check would make it 2. The last case holds 102 signatures, the 101 parts and the
    // outer one, and the count ends at 100 with `valid` false.
    const Case cases[] = {
        {"an enveloped layer for another key", encrypted, true, 1, 1, true, false, "application/x-pkcs7-mime", ""},
        {"an alternative holding one", alternativeOf({encrypted}), true, 1, 1, true, false, "multipart/alternative",
         "application/x-pkcs7-mime"},
        {"more signed parts than CMS messages allowed", manySignedParts(m, 101), false, 100, 0, false, true,
         "multipart/alternative", "text/plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mime = detachedBySrv(m, c.signedText);
        ASSERT_FALSE(mime.empty());
        UnwrappedTree t(mime, other.certs(), false);
        EXPECT_EQ(t.result, c.result);
        EXPECT_EQ(t.info.numSigned, c.numSigned);
        EXPECT_EQ(t.info.numEncrypted, c.numEncrypted);
        EXPECT_EQ(t.info.signaturesValid, c.valid);
        EXPECT_EQ(t.info.decrypted, c.decrypted);
        EXPECT_EQ(mimetest::str(t.m.getMediaType()), c.mediaType);
        // An empty type means that the root has no parts worth checking, as when the encrypted
        // layer itself has become the root.
        if (*c.firstPartType) {
            ASSERT_GT(t.m.getNumParts(), 0);
            EXPECT_EQ(mimetest::str(t.m.getPart(0)->getMediaType()), c.firstPartType);
        }
    }
}

// One message runs at most 100 CMS messages: of 101 signed parts the last stays as it came, and the
// walk reports that a bound stopped it.
TEST(SmimeUnwrap, AMessageRunsAtMostAHundredCmsMessages) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    SmimeKeys srv(m.pkiDir, {"srv"});
    UnwrappedTree t(manySignedParts(m, 101), srv.certs(), false);
    EXPECT_FALSE(t.result);
    EXPECT_EQ(t.info.numSigned, 100);
    // All the signatures are good, but one of them was not checked, and that is enough to withhold
    // the verdict.
    EXPECT_FALSE(t.info.signaturesValid);
    ASSERT_EQ(t.m.getNumParts(), 101);
    // Indexes 0 to 99 are the hundred that were run, so the last unwrapped part and the first
    // untouched one are checked side by side.
    EXPECT_EQ(mimetest::str(t.m.getPart(0)->getMediaType()), "text/plain");
    EXPECT_EQ(mimetest::str(t.m.getPart(99)->getMediaType()), "text/plain");
    EXPECT_EQ(mimetest::str(t.m.getPart(100)->getMediaType()), "application/x-pkcs7-mime");
}

namespace {

// The text inside levels of multipart/alternative, each with its own boundary (prefix and level).
std::string nestedAlternatives(const std::string &prefix, int levels, const std::string &inner) {
    std::string out = inner;
    // Builds from the inside out: with prefix "in" and two levels, in0 encloses the text and in1
    // encloses in0. Callers that nest two results need different prefixes, or the boundaries would
    // repeat.
    for (int i = 0; i < levels; ++i) {
        const std::string b = prefix + std::to_string(i);
        out = "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + out + "\r\n--" +
              b + "--\r\n";
    }
    return out;
}

} // namespace

// A signed layer 30 levels down whose content nests 30 more: the walk stops 50 levels down, the
// layer below that stays as it came, and the walk reports that a bound stopped it.
TEST(SmimeUnwrap, TheWalkGoesNoDeeperThanFiftyLevels) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    SmimeKeys srv(m.pkiDir, {"srv"});
    // Another signed message sits at the very bottom, so it can be seen whether the walk got that
    // far.
    const std::string content = nestedAlternatives("in", 30, sampleText(m, "smime_sign_nodetach"));
    const std::string layer = opensslSmime(
        m, "-sign -nodetach -signer '" + m.pkiDir + "/srv.crt' -inkey '" + m.pkiDir + "/srv.key'", content, "deep");
    ASSERT_FALSE(layer.empty());
    UnwrappedTree t(nestedAlternatives("out", 30, layer), srv.certs(), false);
    EXPECT_FALSE(t.result);
    // Only the signature at level 30 was run. The one at level 60 lies below the bound and is not
    // counted.
    EXPECT_EQ(t.info.numSigned, 1);
    const MimeMessage2 *p = &t.m;
    int depth = 0;
    // Each level has a single part, so following the first child leads straight to the bottom.
    while (p->getNumParts() > 0) {
        p = p->getPart(0);
        ASSERT_NE(p, nullptr);
        ++depth;
    }
    // 30 outer and 30 inner levels: the signed layer was replaced by its content and adds no level
    // of its own.
    EXPECT_EQ(depth, 60);
    EXPECT_EQ(mimetest::str(p->getMediaType()), "application/x-pkcs7-mime");
}

TEST(SmimeUnwrap, TheChainCheckRefusesASignerUnderAnUntrustedRoot) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    // Only ca.crt is made trusted. The root of the second signer, unknown-ca.crt, is not, and that
    // is the difference the cases rely on.
    testsupport::TrustedTestRoot trusted(m.pkiDir + "/ca.crt");
    ASSERT_TRUE(trusted.ok);
    testsupport::writeFile(m.work.file("chain-content"), "Content-Type: text/plain\r\n\r\nchained\r\n");
    struct Case {
        // The issuer's certificate file is sent along in the message through -certfile, so a
        // refusal is due to missing trust and not to a missing issuer.
        const char *signer, *chain;
        bool validAlone, validWithChain;
    };
    // Both signatures are good in themselves. Only the second case changes when the chain is
    // checked as well.
    const Case cases[] = {{"srv", "inter.crt", true, true}, {"unknownroot", "unknown-ca.crt", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.signer);
        int rc = -1;
        const std::string out = testsupport::runCommand(
            "openssl smime -sign -signer '" + m.pkiDir + "/" + c.signer + ".crt' -inkey '" + m.pkiDir + "/" + c.signer +
                ".key' -certfile '" + m.pkiDir + "/" + c.chain + "' -in '" + m.work.file("chain-content") + "' 2>&1",
            &rc);
        ASSERT_EQ(rc, 0) << out;
        for (bool checkChains : {false, true}) {
            // No collection is passed, so the signer's certificate has to come from the message.
            UnwrappedTree t(out, nullptr, checkChains);
            EXPECT_EQ(t.info.numSigned, 1);
            EXPECT_EQ(t.info.signaturesValid, checkChains ? c.validWithChain : c.validAlone) << checkChains;
            // The content is unwrapped in all four runs; the chain check changes the verdict and
            // not the tree.
            EXPECT_EQ(mimetest::str(t.m.getMediaType()), "text/plain");
        }
    }
}

TEST(SmimeUnwrap, SignedInsideEncryptedInsideSignedIsPeeledLayerByLayer) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    // sign_then_encrypt signed once more, opaquely, on the outside.
    testsupport::writeFile(m.work.file("inner.eml"), sampleText(m, "sign_then_encrypt"));
    int rc = -1;
    const std::string out =
        testsupport::runCommand("openssl smime -sign -nodetach -signer '" + m.pkiDir + "/srv.crt' -inkey '" + m.pkiDir +
                                    "/srv.key' -in '" + m.work.file("inner.eml") + "' 2>&1",
                                &rc);
    ASSERT_EQ(rc, 0) << out;
    SmimeKeys keys(m.pkiDir, {"srv"});
    LoadedSmime e(out, keys.certs());
    // The outer signature and the one under the encryption are added up over the whole walk, which
    // has to pass through the decrypted layer to reach the second.
    EXPECT_EQ(e.common->m_numSignatures, 2);
    EXPECT_EQ(e.common->m_numDecryptions, 1);
    EXPECT_TRUE(e.common->m_signaturesValid);
    EXPECT_TRUE(e.common->m_decrypted);
    EXPECT_EQ(e.common->m_signerCerts.getSize(), 2);
    EXPECT_EQ(trimmedBody(e.body()), "hello from sign_then_encrypt");
}

// A mail signed by two signers (openssl smime -sign with two -signer) is valid with both listed, in
// message order; with a bit of one signature flipped (asn1crypto) it is invalid, as openssl smime
// -verify says too, and lists the other signer only: in the multipart/signed and the opaque form.
TEST(SmimeUnwrap, AForgedCoSignerMakesTheMailInvalidAndIsNotListed) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    std::vector<std::string> serials; // of srv and srv-p256, as signerSerial writes them
    for (const char *leaf : {"srv", "srv-p256"}) {
        int rc = -1;
        const std::string out =
            testsupport::runCommand("openssl x509 -noout -serial -in '" + m.pkiDir + "/" + leaf + ".crt'", &rc);
        ASSERT_EQ(rc, 0) << out;
        std::string serial = trimmedBody(out.substr(out.find('=') + 1));
        // Brings openssl's "serial=..." value to the form signerSerial returns. "0A1F" loses its
        // zero. For a serial of zeros only, find_first_not_of gives npos and the minimum keeps the
        // last digit.
        serial.erase(0, std::min(serial.find_first_not_of('0'), serial.size() - 1));
        serials.push_back(serial);
    }
    testsupport::writeFile(m.work.file("cosigned.txt"), "Content-Type: text/plain\r\n\r\ncosigned\r\n");
    const std::string flip = std::string(SARVIK_SOURCE_DIR) + "/tests/mime/smime_flip_signer.py";
    for (const char *form : {"", "-nodetach "}) {
        SCOPED_TRACE(*form ? "opaque" : "multipart/signed");
        const std::string mail = m.work.file("cosigned.eml");
        int rc = -1;
        std::string out = testsupport::runCommand(
            "openssl smime -sign " + std::string(form) + "-signer '" + m.pkiDir + "/srv.crt' -inkey '" + m.pkiDir +
                "/srv.key' -signer '" + m.pkiDir + "/srv-p256.crt' -inkey '" + m.pkiDir + "/srv-p256.key' -in '" +
                m.work.file("cosigned.txt") + "' -out '" + mail + "' 2>&1",
            &rc);
        ASSERT_EQ(rc, 0) << out;
        std::vector<std::string> listed; // the intact mail's signers, in message order
        // -1 is the intact mail, 0 and 1 are the signer whose signature gets flipped. The intact
        // run has to come first, because it fills `listed` for the two others.
        for (int broken : {-1, 0, 1}) {
            SCOPED_TRACE(broken);
            const std::string path = broken < 0 ? mail : m.work.file("broken.eml");
            if (broken >= 0) {
                out = testsupport::runCommand("/usr/bin/python3 '" + flip + "' '" + mail + "' '" + path + "' " +
                                                  std::to_string(broken) + " 2>&1",
                                              &rc);
                ASSERT_EQ(rc, 0) << out;
            }
            // openssl gives a second opinion on the same file. -noverify leaves the certificate
            // chain out, so its exit code speaks of the signatures only, as the check below does.
            out =
                testsupport::runCommand("openssl smime -verify -noverify -in '" + path + "' -out /dev/null 2>&1", &rc);
            EXPECT_EQ(rc == 0, broken < 0) << out;
            LoadedSmime e(testsupport::readFile(path), nullptr);
            _svEmailCommon &c = *e.common;
            // The count goes by signed layers and not by signers, so two signers make one.
            EXPECT_EQ(c.m_numSignatures, 1);
            EXPECT_EQ(c.m_signaturesValid, broken < 0);
            EXPECT_EQ(trimmedBody(e.body()), "cosigned");
            std::vector<std::string> found;
            for (int i = 0; i < c.m_signerCerts.getSize(); ++i)
                found.push_back(signerSerial(c, i));
            // A signer that is left out must leave its signing time out too, or the two lists
            // would no longer match by index.
            EXPECT_EQ(c.m_signingTimes.getSize(), c.m_signerCerts.getSize());
            if (broken < 0) {
                listed = found;
                // Compared as sets, since the order of the signers in the message need not be that
                // of the -signer options.
                EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
                          std::set<std::string>(serials.begin(), serials.end()));
                continue;
            }
            ASSERT_EQ(listed.size(), 2u);
            // 1 - broken is the index of the other signer: with signer 0 broken, only listed[1]
            // may be left. This needs the flip script to count signers in message order.
            EXPECT_EQ(found, std::vector<std::string>{listed[size_t(1 - broken)]});
        }
    }
}

namespace {

const char kPkitsSmime[] = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data/smime";

// The CMS code's own verdict on a split PKITS signature (signatures alone).
bool pkitsCmsVerdict(const std::string &dir, const std::string &name) {
    // The signature and the signed text are the .p7s and .txt files that the splitting script
    // wrote into this directory.
    const std::string sig = testsupport::readFile(dir + "/" + name + ".p7s");
    const std::string text = testsupport::readFile(dir + "/" + name + ".txt");
    DataBuffer der;
    EXPECT_TRUE(der.append(sig.data(), sig.size()));
    LogNull log;
    SystemCerts *certs = SystemCerts::createNewObject();
    Pkcs7 p7;
    bool useMs = false;
    bool verified = false;
    // A signature that does not even load leaves the verdict false, the same as one that does not
    // verify.
    if (p7.loadPkcs7Der(der, nullptr, kPkcs7SignedData, useMs, certs, log)) {
        _clsCades cades;
        _svMemoryDataSource source;
        source.takeData(reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()));
        verified = p7.verifyDetachedSignature(source, cades, *certs, log);
    }
    // Both outcomes come through here, so the collection is released either way.
    certs->decRefCount();
    return verified;
}

std::string lfOnly(std::string s) {
    // Each round searches from the start and removes one CR that stands before an LF, so "\r\r\n"
    // also ends as "\n". A CR with no LF after it stays.
    for (size_t at; (at = s.find("\r\n")) != std::string::npos;)
        s.erase(at, 1);
    return s;
}

std::string unescapedPayload(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash as the last character has nothing to escape and is copied as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        // Only n and r have a meaning of their own. Any other character stands for itself, so a
        // doubled backslash gives a single one.
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

// Each named PKITS message (all when none is named) loads unwrapped once, with the signed part's
// content as Python reads it and the CMS code's verdict on its signature.
void pkitsUnwrapAsCms(const std::vector<std::string> &names) {
    // Leaving here ends only this helper, so the tests that call it must not do anything after the
    // call.
    if (!testsupport::haveProgram("openssl") || !std::filesystem::is_directory(kPkitsSmime))
        SKIP_OR_FAIL() << "openssl or python3-cryptography-vectors is not installed";
    testsupport::TempDir split;
    // With no names the argument list stays empty, and both scripts then take all the messages.
    std::string args;
    for (const std::string &n : names)
        args += " " + n;
    int rc = -1;
    const std::string src(SARVIK_SOURCE_DIR);
    std::string out = testsupport::runCommand(
        "/usr/bin/python3 '" + src + "/tests/pki/cms/pkits_smime.py' '" + split.path() + "'" + args + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
    // Prints one line for each message: its name, a tab and the payload, with line breaks escaped
    // so that it stays on that line.
    out = testsupport::runCommand("/usr/bin/python3 '" + src + "/tests/mime/pkits_payloads.py'" + args + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
    std::istringstream lines(out);
    int count = 0, valid = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string name = line.substr(0, tab);
        SCOPED_TRACE(name);
        // No collection is given, so each signer's certificate has to come from the message.
        LoadedSmime e(testsupport::readFile(std::string(kPkitsSmime) + "/" + name + ".eml"), nullptr);
        ASSERT_NE(e.email, nullptr);
        EXPECT_EQ(e.common->m_numSignatures, 1);
        EXPECT_EQ(e.common->m_numDecryptions, 0);
        // The expected value is the verdict of the CMS code on the split files and not the "Valid"
        // or "Invalid" in the name.
        EXPECT_EQ(e.common->m_signaturesValid, pkitsCmsVerdict(split.path(), name));
        // Only the loaded body is brought to LF line ends; the payload has to arrive in that form
        // already.
        EXPECT_EQ(lfOnly(e.body()), unescapedPayload(line.substr(tab + 1)));
        ++count;
        valid += e.common->m_signaturesValid ? 1 : 0;
    }
    // The loop runs over what the script printed, so missing lines would pass unnoticed without
    // this count.
    EXPECT_EQ(count, names.empty() ? 224 : int(names.size()));
    if (names.empty()) {
        // One DSA signer inherits its parameters from its issuer: that signature verifies nowhere.
        EXPECT_EQ(valid, 223);
    }
}

} // namespace

TEST(SmimeUnwrap, PkitsSampleUnwrapsAsTheCmsCodeVerifies) {
    // A small choice for the quick run: RSA and DSA signatures, good and bad ones, and the signer
    // whose parameters are inherited.
    pkitsUnwrapAsCms({"SignedValidSignaturesTest1", "SignedInvalidEESignatureTest3", "SignedValidDSASignaturesTest4",
                      "SignedValidDSAParameterInheritanceTest5", "SignedInvalidDSASignatureTest6"});
}

TEST(SmimeUnwrapSlow, EveryPkitsMessageUnwrapsAsTheCmsCodeVerifies) {
    pkitsUnwrapAsCms({});
}

TEST(SmimeUnwrap, TheSharedRecordsCopyKeepsTheCertificatesOfTheUnwrapping) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    SmimeKeys keys(m.pkiDir, {"srv"});
    LoadedSmime e(sampleText(m, "sign_then_encrypt"), keys.certs());
    LogNull log;
    const std::string pem = testsupport::readFile(m.pkiDir + "/srv.crt");
    Certificate *signing = createFromText(pem.data(), uint32_t(pem.size()), nullptr, log);
    ASSERT_NE(signing, nullptr);
    // The sample gives the record signer and decryption certificates, and this adds the third
    // kind, so the copy below has all of them to carry over.
    e.common->setSigningCert(signing);
    _svEmailCommon *copy = _svEmailCommon::createNewObject();
    // Counted by hand as in LoadedSmime, and given back once the copy has been checked.
    copy->incRefCount();
    copy->copyFrom(*e.common);
    // The signing certificate is shared, so both records point to the same object.
    EXPECT_EQ(copy->m_signingCert, signing);
    ASSERT_EQ(copy->m_signerCerts.getSize(), 1);
    ASSERT_EQ(copy->m_decryptCerts.getSize(), 1);
    // The holders in the lists are objects of the copy's own, so either record can be released
    // without touching the other's list. The serial shows that they stand for the same
    // certificate.
    EXPECT_NE(copy->m_signerCerts.elementAt(0), e.common->m_signerCerts.elementAt(0));
    EXPECT_EQ(signerSerial(*copy, 0), signerSerial(*e.common, 0));
    EXPECT_EQ(mimetest::str(*copy->m_signingTimes.sbAt(0)), mimetest::str(*e.common->m_signingTimes.sbAt(0)));
    copy->decRefCount();
    // The record lets go of the certificate before the test gives back its own reference, the one
    // it got from createFromText.
    e.common->setSigningCert(nullptr);
    signing->decRefCount();
}

TEST(SmimeUnwrap, EveryAllocationFailureOfALayerLeavesOneOwnerPerPart) {
    const SmimeSamples &m = smimeSamples();
    NEED_SAMPLES(m);
    // Without certificates in the message, the signer's comes from the collection: fewer blocks.
    testsupport::writeFile(m.work.file("alloc-content"), "Content-Type: text/plain\r\n\r\nshort\r\n");
    const std::string io = " -in '" + m.work.file("alloc-content") + "' -out '" + m.work.file("alloc.eml") + "'";
    const std::string sign = "openssl smime -sign -nocerts -signer '" + m.pkiDir + "/srv-p256.crt' -inkey '" +
                             m.pkiDir + "/srv-p256.key'" + io;
    // The recipient's certificate is a plain argument and not an option, so it has to come after
    // everything else.
    const std::string encrypt = "openssl smime -encrypt -aes128" + io + " '" + m.pkiDir + "/srv.crt'";
    // The three commands give an opaque signature, a multipart/signed and an encrypted message, so
    // each kind of layer goes through the sweep.
    for (const std::string &cmd : {sign + " -nodetach", sign, encrypt}) {
        SCOPED_TRACE(cmd);
        // A collection of its own: one that went through failed runs need not verify again.
        SmimeKeys keys(m.pkiDir, {"srv-p256", "srv"});
        int rc = -1;
        const std::string why = testsupport::runCommand(cmd + " 2>&1", &rc);
        ASSERT_EQ(rc, 0) << why;
        const std::string out = testsupport::readFile(m.work.file("alloc.eml"));
        // Filled before any failure is armed, so the sweep meets only allocations made while
        // parsing and unwrapping.
        StringBuffer text;
        ASSERT_TRUE(text.appendN(out.data(), out.size()));
        // Each call builds a new tree and destroys it before returning, so a part with two owners
        // after a failure would be freed twice inside the call.
        auto op = [&]() {
            LogNull log;
            MimeMessage2 mime;
            UnwrapInfo info;
            return mime.loadMimeCompleteSb(text, log, false) && mime.unwrapMessage(info, false, keys.certs(), log) &&
                   info.signaturesValid && info.decrypted && info.unwrapped;
        };
        // The undisturbed run has to succeed first, otherwise the sweep would only walk through
        // some early error path.
        ASSERT_TRUE(op()) << out;
        uint32_t k = 0;
        for (; k < 100000; ++k) {
            // Arms one failure further along on each round. If it is still pending after the run,
            // the operation finished before reaching that allocation and all earlier ones have
            // been tried, so the sweep ends. The pending state has to be read before the next line
            // clears it. The result of the operation is ignored, since it may fail or get by
            // without the block.
            failAllocationAfterForTests(k);
            (void)op();
            const bool reached = !allocFailurePendingForTests();
            setAllocFailureForTests(0);
            if (!reached) break;
        }
        // Reaching the limit would mean that the sweep never got past the last allocation and
        // proved nothing about the rest.
        EXPECT_LT(k, 100000u);
    }
}
