/*
 * Loads signing certificates, signs a fixed text with them and asks the openssl command line
 * whether the signatures hold. signTicketDetached and jwtTicketSignatureVerifies sign kTicket; the
 * checkers write the signature and the same kTicket bytes to a temporary folder and hand both to
 * openssl(), which returns the output and the exit status. CertList and addCertFile supply
 * certificates to the tests, with or without keys.
 */
#include "pki/cms/cmssigntest.h"

#include <gtest/gtest.h>

#include "common/testsupport.h"
#include "sdk/core/critsec.h"
#include "sdk/core/datasource.h"
#include "sdk/core/xstring.h"
#include "sdk/http/httpoauth2.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pubkey/publickey.h"

using namespace sarvik;

namespace cmssign {

CertList::CertList() {
    // Ownership is switched on before anything is appended, so the holders that add() creates
    // belong to the list and not to its callers.
    m_list.setOwnsObjects(true);
}

CertList::~CertList() {
    m_list.removeAllObjects();
}

bool CertList::add(const std::string &certFile, const std::string &keyFile) {
    const std::string pem = testsupport::readFile(certFile);
    Certificate *cert = createFromText(pem.data(), uint32_t(pem.size()), nullptr, m_log);
    if (!cert) return false;
    bool ok = true;
    // An empty keyFile loads the certificate alone. With a key, the chain below stops at the first
    // failure, and then no holder is made or appended.
    if (!keyFile.empty()) {
        XString keyText;
        _svPublicKey key;
        ok = keyText.setFromUtf8(testsupport::readFile(keyFile).c_str()) && key.loadPem(true, keyText, m_log) &&
             cert->setPrivateKey(key, m_log);
    }
    CertificateHolder *holder = ok ? CertificateHolder::createFromCert(cert, m_log) : nullptr;
    // Must follow createFromCert, which still needs the certificate; it runs on the failure path
    // too, so the loaded reference is not leaked.
    cert->decRefCount();
    return holder && m_list.appendObject(holder);
}

Certificate *CertList::at(int i) {
    return certAtIndex(m_list, i, m_log);
}

bool addCertFile(SystemCerts &certs, const std::string &pemPath) {
    testsupport::RecordingLog log;
    const std::string pem = testsupport::readFile(pemPath);
    Certificate *cert = createFromText(pem.data(), uint32_t(pem.size()), nullptr, log);
    if (!cert) return false;
    const bool ok = certs.addCertificate_2(cert, log);
    cert->decRefCount();
    return ok;
}

void writeDer(const std::string &path, const DataBuffer &der) {
    testsupport::writeFile(path, std::string(reinterpret_cast<const char *>(der.getData()), der.getSize()));
}

std::string fileText(const std::string &path) {
    return testsupport::readFile(path);
}

std::string openssl(const std::string &args, bool *ok, bool legacy) {
    std::string env;
    // The assignment goes in front of the command, so it holds for that one openssl process and
    // leaves the test's own environment alone.
    if (legacy) env = std::string("OPENSSL_CONF=") + SARVIK_SOURCE_DIR + "/tests/peers/openssl-legacy.cnf ";
    // Starting at -1 makes an exit status that was never filled in count as a failure.
    int rc = -1;
    const std::string out = testsupport::runCommand(env + "openssl " + args + " 2>&1", &rc);
    if (ok) *ok = rc == 0;
    return out;
}

const std::string kTicket = "Ticket 4711: Bergen to Oslo, seat 12A.\r\n";

bool signTicketDetached(sarvik::Certificate &cert, bool usePss, sarvik::DataBuffer &der,
                        testsupport::RecordingLog &log) {
    sarvik::SystemCerts *certs = sarvik::SystemCerts::createNewObject();
    sarvik::ExtPtrArray signers;
    signers.setOwnsObjects(true);
    (void)signers.appendObject(sarvik::CertificateHolder::createFromCert(&cert, log));
    sarvik::_clsCades cades;
    EXPECT_TRUE(cades.m_signingAttributes.setFromUtf8("{\"contentType\": 1, \"messageDigest\": 1}"));
    sarvik::_svMemoryDataSource source;
    source.takeData(reinterpret_cast<const uint8_t *>(kTicket.data()), uint32_t(kTicket.size()));
    const bool ok = sarvik::Pkcs7::createPkcs7Signature(source, true, usePss, sarvik::kHashSha256, false, false, cades,
                                                        signers, *certs, der, log);
    certs->decRefCount();
    return ok;
}

bool ticketSignatureVerifies(const std::string &certFile, const sarvik::DataBuffer &der, std::string &out) {
    testsupport::TempDir dir;
    writeDer(dir.file("sig.der"), der);
    testsupport::writeFile(dir.file("content"), kTicket);
    bool ok = false;
    // The ticket ends in CRLF, and -binary keeps openssl from converting line ends. -partial_chain
    // lets a certificate that is not self-signed serve as the anchor.
    out = openssl("cms -verify -binary -inform DER -in " + dir.file("sig.der") + " -content " + dir.file("content") +
                      " -CAfile " + certFile + " -partial_chain -purpose any -out " + dir.file("out"),
                  &ok);
    // The exit status alone is not enough: the content openssl wrote out must also equal the
    // ticket byte for byte.
    return ok && fileText(dir.file("out")) == kTicket;
}

bool ticketDigestSignatureVerifies(const std::string &certFile, const sarvik::DataBuffer &sig,
                                   const std::string &options, std::string &out) {
    testsupport::TempDir dir;
    writeDer(dir.file("sig"), sig);
    testsupport::writeFile(dir.file("content"), kTicket);
    bool ok = false;
    // dgst -verify takes a public key, not a certificate, so the key is extracted first. If that
    // fails, out keeps the words of this command.
    out = openssl("x509 -in " + certFile + " -pubkey -noout -out " + dir.file("pub.pem"), &ok);
    if (!ok) return false;
    out = openssl("dgst -sha256 -verify " + dir.file("pub.pem") + " " + options + " -signature " + dir.file("sig") +
                      " " + dir.file("content"),
                  &ok);
    return ok;
}

bool jwtTicketSignatureVerifies(sarvik::Certificate &cert, const std::string &certFile, testsupport::RecordingLog &log,
                                std::string &out) {
    sarvik::DataBuffer input, sig;
    if (!input.append(kTicket.data(), kTicket.size())) return false;
    {
        // The certificate is locked for the signing alone; the block ends before openssl is
        // started.
        sarvik::CritSecExitor lock(&cert);
        if (!sarvik::jwtSignRs256(cert, input, sig, log)) {
            out = log.all();
            return false;
        }
    }
    // Without options openssl checks an RSA signature with PKCS #1 v1.5 padding, the one RS256
    // uses.
    return ticketDigestSignatureVerifies(certFile, sig, "", out);
}

} // namespace cmssign
