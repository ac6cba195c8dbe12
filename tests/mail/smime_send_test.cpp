// Signed and encrypted mail sent by the SMTP client to aiosmtpd and judged by OpenSSL: each spooled
// message verifies with `openssl smime -verify -CAfile` (or `openssl cms -verify` for RSASSA-PSS) or
// decrypts with `openssl smime -decrypt`, and Python's email package finds in what OpenSSL recovers
// the parts of the original, the attachment byte for byte. The certificates are made per run with
// e-mail addresses and the emailProtection usage, so OpenSSL checks the S/MIME purpose for real.

#include <sys/stat.h>

#include "mail/mailtest.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/mime/email2.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pubkey/publickey.h"

using namespace mailtest;
using namespace sarvik;

namespace {

const char *const kSmimeTo = "b@y.test";

// A CA and RSA leaves for the sender and two recipients, each with its address as rfc822Name.
class SmimePki {
public:
    SmimePki() {
        const std::string script =
            "set -e; cd " + dir_.path() +
            "; q() { \"$@\" >/dev/null 2>&1; }"
            "; q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30"
            " -subj '/CN=Quorvel SMIME Test CA' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign"
            "; for n in sender:ticket@example.test b:b@y.test c:c@y.test; do name=${n%%:*}; mail=${n#*:}"
            "; q openssl req -newkey rsa:2048 -nodes -keyout $name.key -out $name.csr -subj \"/CN=$mail\""
            "; printf 'subjectAltName=email:%s\\nkeyUsage=critical,digitalSignature,keyEncipherment\\n"
            "extendedKeyUsage=emailProtection\\nbasicConstraints=CA:FALSE\\n' $mail > $name.ext"
            "; q openssl x509 -req -in $name.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $name.crt -days 30"
            " -extfile $name.ext; done";
        int rc = -1;
        testsupport::runCommand(script, &rc);
        ok = rc == 0;
    }
    std::string file(const std::string &name) const { return dir_.file(name); }
    bool ok = false;

private:
    testsupport::TempDir dir_;
};

const SmimePki &smimePki() {
    static const SmimePki pki;
    return pki;
}

// The certificate of <name>.crt, with the key of <name>.key when withKey; one reference for the caller.
Certificate *loadSmimeCert(const std::string &name, bool withKey) {
    LogNull log;
    const std::string pem = testsupport::readFile(smimePki().file(name + ".crt"));
    Certificate *cert = createFromText(pem.data(), uint32_t(pem.size()), nullptr, log);
    if (!cert) return nullptr;
    if (!withKey) return cert;
    XString keyText;
    _svPublicKey key;
    if (keyText.setFromUtf8(testsupport::readFile(smimePki().file(name + ".key")).c_str()) &&
        key.loadPem(true, keyText, log) && cert->setPrivateKey(key, log))
        return cert;
    cert->decRefCount();
    return nullptr;
}

// The sender's certificate with its key and the recipients' certificates, in a collection.
bool addSmimeCertsTo(SystemCerts *certs, bool withCc) {
    if (!certs) return false;
    LogNull log;
    std::vector<std::pair<std::string, bool>> names = {{"sender", true}, {"b", false}};
    if (withCc) names.push_back({"c", false});
    for (const auto &n : names) {
        Certificate *cert = loadSmimeCert(n.first, n.second);
        const bool added = cert && certs->addCertificate_2(cert, log);
        if (cert) cert->decRefCount();
        if (!added) return false;
    }
    return true;
}

// The same in the session's collection.
bool addSmimeCerts(ClsMailMan &mm, bool withCc) {
    return addSmimeCertsTo(mm.getSystemCerts(), withCc);
}

// aiosmtpd with the test PKI's server certificate; the spool's NNNN.eml files.
class SmimeSmtpd {
public:
    bool start(std::string *why) {
        const testsupport::TestPki *pki = testsupport::testPki(why);
        if (!pki) return false;
        port_ = testsupport::freeTcpPort();
        return peer_.start("/usr/bin/python3 " + testsupport::peerScript("smtpd_test.py") + " " + pki->file("srv.crt") +
                               " " + pki->file("srv.key") + " " + dir_.file("spool") + " " +
                               std::to_string(testsupport::freeTcpPort()) + " " + std::to_string(port_),
                           0);
    }
    int port() const { return port_; }
    std::string spooled(int n) const {
        char name[16];
        snprintf(name, sizeof name, "%04d.eml", n);
        return dir_.file("spool/" + std::string(name));
    }

private:
    testsupport::TempDir dir_;
    testsupport::Peer peer_;
    int port_ = 0;
};

// Each leaf part of a MIME file as Python's email package reads it: type, file name, then the text
// (line ends as LF) or the SHA-256 of an attachment's decoded bytes.
std::string pythonParts(const std::string &path) {
    return py("import email, hashlib\n"
              "m = email.message_from_binary_file(open('" +
              path +
              "', 'rb'))\n"
              "for p in m.walk():\n"
              "    if p.is_multipart(): continue\n"
              "    data = p.get_payload(decode=True)\n"
              "    name = p.get_filename()\n"
              "    print(p.get_content_type(), name or '-',\n"
              "          hashlib.sha256(data).hexdigest() if name else repr(data.replace(b'\\r\\n', b'\\n')))\n");
}

std::string ticketBytes() {
    std::string bytes;
    for (int i = 0; i < 5000; ++i)
        bytes += char((i * 37 + i / 256) & 0xff);
    return bytes;
}

struct SmimeCase {
    const char *name;
    bool sign, opaque, encrypt;
    int hashAlg;
    bool pss;
    int cryptAlg, keyLength;
    bool oaep;
};

// Sends the ticket mail secured as the case says.
void sendSecured(const SmimeCase &c, Email &mail, MailMan &mm) {
    mm.login("ticket@example.test", "s3cret-P@ss");
    ASSERT_TRUE(addSmimeCerts(*mm.get(), false));
    mm->put_OpaqueSigning(c.opaque);
    _svEmailCommon *common = mail->getInternalEmail()->getCommon();
    common->m_sendSigned = c.sign;
    common->m_sendEncrypted = c.encrypt;
    mail->m_signingHashAlg = c.hashAlg;
    mail->m_signWithPss = c.pss;
    mail->m_pkcs7CryptAlg = c.cryptAlg;
    mail->m_pkcs7KeyLength = c.keyLength;
    mail->m_encryptWithOaep = c.oaep;
    ASSERT_TRUE(mm->sendEmailOrQueue(mail.get(), nullptr)) << mm.lastError();
}

// The parts Python reads from the mail rendered without S/MIME.
std::string plainParts(Email &mail, int port, const testsupport::TempDir &work) {
    MailMan plain(port);
    testsupport::writeFile(work.file("plain.eml"), mail.rendered(plain.get()));
    return pythonParts(work.file("plain.eml"));
}

// Opens what was sent as the case secured it: decrypted with b's key, then its signature verified
// under the test CA. opened: the path of the MIME text left.
void openSecured(const SmimeCase &c, const std::string &sent, const testsupport::TempDir &work, std::string &opened) {
    opened = sent;
    int rc = -1;
    if (c.encrypt) {
        // The PKCS#7 code behind openssl smime knows no OAEP; openssl cms reads both.
        const std::string out =
            testsupport::runCommand(std::string("openssl ") + (c.oaep ? "cms" : "smime") + " -decrypt -in " + sent +
                                        " -recip " + smimePki().file("b.crt") + " -inkey " + smimePki().file("b.key") +
                                        " -out " + work.file("decrypted") + " 2>&1",
                                    &rc);
        ASSERT_EQ(rc, 0) << out;
        opened = work.file("decrypted");
    }
    if (c.sign) {
        // openssl smime knows no PSS signatures; openssl cms reads both forms.
        const std::string out = testsupport::runCommand(
            std::string("openssl ") + (c.pss ? "cms" : "smime") + " -verify -in " + opened + " -CAfile " +
                smimePki().file("ca.crt") + " -out " + work.file("verified") + " 2>&1",
            &rc);
        ASSERT_EQ(rc, 0) << out << "\n" << testsupport::readFile(opened);
        ASSERT_NE(out.find("Verification successful"), std::string::npos) << out;
        opened = work.file("verified");
    }
}

bool smimeFileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void makeTicketMail(Email &mail) {
    mail.from("Billetterie <ticket@example.test>");
    mail.to(kSmimeTo);
    mail.subject("Vos billets");
    mail.body("Bonjour,\r\nvoici vos billets.\r\n");
    XString name("billet.pdf"), contentType;
    DataBuffer data;
    const std::string bytes = ticketBytes();
    ASSERT_TRUE(data.append(bytes.data(), bytes.size()));
    ASSERT_TRUE(mail->AddDataAttachment(name, data, contentType));
}

} // namespace

TEST(SmimeSend, OpenSslVerifiesAndDecryptsWhatWasSent) {
    SKIP_WITHOUT_PYTHON();
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    ASSERT_TRUE(smimePki().ok);
    std::string why;
    SmimeSmtpd srv;
    ASSERT_TRUE(srv.start(&why)) << why;

    const SmimeCase cases[] = {
        {"opaque SHA-1", true, true, false, kHashSha1, false, 0, 0, false},
        {"opaque SHA-256", true, true, false, kHashSha256, false, 0, 0, false},
        {"multipart SHA-256", true, false, false, kHashSha256, false, 0, 0, false},
        {"multipart SHA-384", true, false, false, kHashSha384, false, 0, 0, false},
        {"opaque SHA-512", true, true, false, kHashSha512, false, 0, 0, false},
        {"multipart SHA-512", true, false, false, kHashSha512, false, 0, 0, false},
        {"opaque PSS SHA-256", true, true, false, kHashSha256, true, 0, 0, false},
        {"multipart PSS SHA-384", true, false, false, kHashSha384, true, 0, 0, false},
        {"AES-128 PKCS#1 v1.5", false, false, true, kHashSha1, false, CRYPT_AES, 128, false},
        {"AES-256 PKCS#1 v1.5", false, false, true, kHashSha1, false, CRYPT_AES, 256, false},
        {"3DES PKCS#1 v1.5", false, false, true, kHashSha1, false, CRYPT_DES, 192, false},
        {"AES-128 OAEP", false, false, true, kHashSha1, false, CRYPT_AES, 128, true},
        {"AES-256 OAEP", false, false, true, kHashSha1, false, CRYPT_AES, 256, true},
        {"3DES OAEP", false, false, true, kHashSha1, false, CRYPT_DES, 192, true},
        {"multipart signed then AES-256", true, false, true, kHashSha256, false, CRYPT_AES, 256, false},
        {"opaque signed then AES-128 OAEP", true, true, true, kHashSha384, false, CRYPT_AES, 128, true},
    };
    testsupport::TempDir work;
    int spoolIndex = 0;
    for (const SmimeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Email mail;
        makeTicketMail(mail);
        const std::string expected = plainParts(mail, srv.port(), work);
        ASSERT_NE(expected.find("billet.pdf"), std::string::npos) << expected;
        MailMan mm(srv.port());
        sendSecured(c, mail, mm);
        const std::string sent = srv.spooled(++spoolIndex);
        ASSERT_TRUE(smimeFileExists(sent)) << "nothing spooled";

        std::string input;
        ASSERT_NO_FATAL_FAILURE(openSecured(c, sent, work, input));
        EXPECT_EQ(pythonParts(input), expected);
    }
}

// Encryption looks up every recipient: one Cc without a certificate fails the whole creation, and
// nothing is sent.
TEST(SmimeSend, ACcWithoutCertificateFailsTheSend) {
    SKIP_WITHOUT_PYTHON();
    ASSERT_TRUE(smimePki().ok);
    std::string why;
    SmimeSmtpd srv;
    ASSERT_TRUE(srv.start(&why)) << why;
    Email mail;
    makeTicketMail(mail);
    LogNull quiet;
    ASSERT_TRUE(mail->getInternalEmail()->addRecipient(kRecipientCc, "", "nobody@y.test", quiet));
    MailMan mm(srv.port());
    mm.login("ticket@example.test", "s3cret-P@ss");
    ASSERT_TRUE(addSmimeCerts(*mm.get(), true));
    mail->getInternalEmail()->getCommon()->m_sendEncrypted = true;
    EXPECT_FALSE(mm->sendEmailOrQueue(mail.get(), nullptr));
    const std::string log = mm.lastError();
    EXPECT_NE(log.find("Failed to find one or more certificates for encryption"), std::string::npos) << log;
    EXPECT_EQ(mm.status(), "RenderFailed");
    EXPECT_FALSE(smimeFileExists(srv.spooled(1)));
}

TEST(SmimeSend, TheEmailsOwnCertificatesJoinTheSessions) {
    SKIP_WITHOUT_PYTHON();
    ASSERT_TRUE(smimePki().ok);
    std::string why;
    SmimeSmtpd srv;
    ASSERT_TRUE(srv.start(&why)) << why;
    Email mail;
    makeTicketMail(mail);
    testsupport::TempDir work;
    const std::string expected = plainParts(mail, srv.port(), work);
    MailMan mm(srv.port());
    mm.login("ticket@example.test", "s3cret-P@ss");
    // The signer's key and the recipient's certificate are given to the e-mail only.
    ASSERT_TRUE(addSmimeCertsTo(mail->getSystemCerts(), false));
    mail->getInternalEmail()->getCommon()->m_sendSigned = true;
    mail->getInternalEmail()->getCommon()->m_sendEncrypted = true;
    EXPECT_TRUE(mm->sendEmailOrQueue(mail.get(), nullptr)) << mm.lastError();
    const std::string sent = srv.spooled(1);
    ASSERT_TRUE(smimeFileExists(sent)) << "nothing spooled";
    // Signed with the e-mail's key and encrypted for its recipient's certificate.
    SmimeCase secured{"the e-mail's own certificates", true, false, true, 0, false, 0, 0, false};
    secured.pss = mail->m_signWithPss;
    secured.oaep = mail->m_encryptWithOaep;
    std::string input;
    ASSERT_NO_FATAL_FAILURE(openSecured(secured, sent, work, input));
    EXPECT_EQ(pythonParts(input), expected);
}
