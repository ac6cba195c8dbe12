// S/MIME creation on the e-mail part: which micalg values sign (and which are refused before any
// signature is made), and the multipart/signed form, whose signed part goes out byte for byte as it
// was signed, without the private SVX- fields, and which announces attachments. The detached
// signature is checked by `openssl cms -verify` over the bytes as rendered.

#include <gtest/gtest.h>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "mime/mimetest.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/mime/email2.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pubkey/publickey.h"

using namespace sarvik;
using namespace mimetest;

namespace {

// The test PKI's RSA server certificate with its key, as the pre-set signing certificate of the
// e-mail's shared record; false when it does not load.
bool presetSigningCert(const testsupport::TestPki &pki, _svEmailCommon &common) {
    LogNull log;
    const std::string pem = testsupport::readFile(pki.file("srv.crt"));
    Certificate *cert = createFromText(pem.data(), uint32_t(pem.size()), nullptr, log);
    if (!cert) return false;
    XString keyText;
    _svPublicKey key;
    if (!keyText.setFromUtf8(testsupport::readFile(pki.file("srv.key")).c_str()) || !key.loadPem(true, keyText, log) ||
        !cert->setPrivateKey(key, log)) {
        cert->decRefCount();
        return false;
    }
    common.m_signingCert = cert; // the record releases it
    return true;
}

void ticketMail(NewEmail &mail) {
    LogNull log;
    ASSERT_TRUE(mail->setFromAddress("ticket@example.test", log));
    ASSERT_TRUE(mail->addRecipient(kRecipientTo, "", "b@y.test", log));
    ASSERT_TRUE(mail->setHeaderField("Subject", "Vos billets", log));
    DataBuffer body;
    StringBuffer type("text/plain");
    ASSERT_TRUE(body.append("Bonjour.\r\n", 10));
    ASSERT_TRUE(mail->setBody(body, true, type, nullptr, log));
}

} // namespace

class SmimeCreate : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        m_pki = testsupport::testPki(&why);
        if (!m_pki) SKIP_OR_FAIL() << why;
        m_certs = SystemCerts::createNewObject();
        ASSERT_NE(m_certs, nullptr);
    }
    void TearDown() override {
        if (m_certs) m_certs->decRefCount();
    }
    const testsupport::TestPki *m_pki = nullptr;
    SystemCerts *m_certs = nullptr;
    _clsCades m_cades;
};

// An empty micalg signs with SHA-1 and is written as "sha1"; MD5 never signs, and a name the hash
// registry does not know is refused rather than quietly taken as SHA-1.
TEST_F(SmimeCreate, MicalgChoosesTheHashOrRefuses) {
    const struct {
        const char *micalg;
        bool signs;
        const char *written;
        const char *error;
    } cases[] = {
        {"", true, "sha1", nullptr},
        {"sha256", true, "sha256", nullptr},
        {"sha-512", true, "sha-512", nullptr},
        {"md5", false, nullptr, "E:This hash algorithm is too weak to sign with."},
        {"whirlpool", false, nullptr, "E:Unknown micalg hash algorithm."},
        {"sha-257", false, nullptr, "E:Unknown micalg hash algorithm."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.micalg);
        NewEmail mail;
        ticketMail(mail);
        ASSERT_TRUE(presetSigningCert(*m_pki, *mail.common));
        if (*c.micalg) {
            ASSERT_TRUE(mail->setMicalg(c.micalg, mail.log));
        }
        testsupport::RecordingLog log;
        std::unique_ptr<Email2> made(mail->createSignedData(true, false, false, m_cades, "smime.p7m", *m_certs, log));
        EXPECT_EQ(made != nullptr, c.signs);
        if (c.signs) {
            ASSERT_NE(made, nullptr);
            const std::string mime = renderMemory(*made);
            const std::string micalg = std::string("micalg=") + c.written;
            const std::string quoted = std::string("micalg=\"") + c.written + "\"";
            EXPECT_TRUE(mime.find(micalg + ";") != std::string::npos || mime.find(quoted) != std::string::npos) << mime;
            EXPECT_NE(mime.find("smime-type=signed-data"), std::string::npos) << mime;
        } else {
            EXPECT_TRUE(log.has(c.error));
        }
    }
}

// No signing certificate given and none for the From address: nothing is made.
TEST_F(SmimeCreate, NoCertificateForTheSender) {
    NewEmail mail;
    ticketMail(mail);
    testsupport::RecordingLog log;
    EXPECT_EQ(mail->createMultipartSigned(true, false, false, m_cades, "smime.p7s", *m_certs, log), nullptr);
    EXPECT_TRUE(log.has("E:Failed to find certificate for detached digital signature"));
    EXPECT_TRUE(log.has("D:email_address=ticket@example.test"));
}

namespace {

// The signed part of a multipart/signed as sent (streamed with dot-stuffing, then unstuffed), checked
// by openssl against the detached signature; empty when it cannot be cut out.
std::string checkSentSignedPart(Email2 &made) {
    const std::string sent = unstuff(renderStreamed(made, true));
    const std::string boundary = str(made.contentType().m_boundary);
    const size_t first = sent.find("--" + boundary + "\r\n");
    const size_t start = first + boundary.size() + 4;
    const size_t end = first == std::string::npos ? first : sent.find("\r\n--" + boundary + "\r\n", start);
    EXPECT_NE(end, std::string::npos) << sent;
    if (end == std::string::npos) return "";
    const std::string signedPart = sent.substr(start, end - start);
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("sent.eml"), sent);
    int rc = -1;
    const std::string out = testsupport::runCommand(
        "openssl cms -verify -noverify -in " + dir.file("sent.eml") + " -out " + dir.file("content") + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out << "\n" << sent;
    EXPECT_EQ(testsupport::readFile(dir.file("content")), signedPart);
    return signedPart;
}

} // namespace

TEST_F(SmimeCreate, MultipartSignedSendsTheSignedBytesAndAnnouncesAttachments) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    NewEmail mail;
    ticketMail(mail);
    ASSERT_TRUE(presetSigningCert(*m_pki, *mail.common));
    ASSERT_TRUE(mail->setHeaderField("SVX-Private", "steers sending", mail.log));
    StringBuffer type;
    const std::string pdf = "%PDF-1.4\n\x01\x02\xff trailing .\r\n.\r\n";
    ASSERT_TRUE(mail->addDataAttachmentX("billet.pdf", reinterpret_cast<const uint8_t *>(pdf.data()),
                                         uint32_t(pdf.size()), type, mail.log));
    testsupport::RecordingLog log;
    std::unique_ptr<Email2> made(mail->createMultipartSigned(true, false, false, m_cades, "smime.p7s", *m_certs, log));
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->getNumSubParts(), 2);
    StringBuffer value;
    EXPECT_TRUE(made->getHeaderFieldUtf8("X-MS-Has-Attach", value, mail.log));
    EXPECT_EQ(str(value), "yes");
    const std::string signedPart = checkSentSignedPart(*made);
    EXPECT_EQ(signedPart.find("SVX-"), std::string::npos) << signedPart;
    EXPECT_NE(signedPart.find("billet.pdf"), std::string::npos) << signedPart;
}

// A mail that is one attachment and nothing else reads back reshaped (wrapped in multipart/mixed), so
// only the text that was signed can go out.
TEST_F(SmimeCreate, MultipartSignedOfALoneAttachment) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    NewEmail mail;
    ticketMail(mail);
    ASSERT_TRUE(presetSigningCert(*m_pki, *mail.common));
    ASSERT_TRUE(mail->setContentTypeFull("application/pdf", "billet.pdf", nullptr, nullptr, 0, nullptr, nullptr,
                                         nullptr, mail.log));
    ASSERT_TRUE(mail->setContentDisposition("attachment", "billet.pdf", mail.log));
    ASSERT_TRUE(mail->setTransferEncoding("base64", mail.log));
    ASSERT_TRUE(mail->body().append("%PDF-1.4\n", 9));
    testsupport::RecordingLog log;
    std::unique_ptr<Email2> made(mail->createMultipartSigned(true, false, false, m_cades, "smime.p7s", *m_certs, log));
    ASSERT_NE(made, nullptr);
    const std::string signedPart = checkSentSignedPart(*made);
    EXPECT_EQ(signedPart.find("multipart/mixed"), std::string::npos) << signedPart;
}
