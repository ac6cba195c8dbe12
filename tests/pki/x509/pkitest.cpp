/*
 * Builds the keys and certificates that PKI tests use by running the openssl command line in the
 * test's directory, and reads certificates back from a system store. The methods share state
 * through files there: a name stands for its .key, .ext, .pem and .der files, so an issuer has to
 * be made before the certificates it signs. resign takes a finished certificate apart with the
 * small DER helpers, lets the caller edit the signed part, and puts it together under a new
 * signature.
 */
#include "pki/x509/pkitest.h"

#include <fstream>

#include "platform/certstore/certstore.h"

namespace pkitest {

const char kCaExt[] = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
const char kLeafExt[] = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";

// Clears out first, so a store that cannot be opened leaves it empty and returns false. An
// existing store without certificates returns true.
bool storeCertificates(bool localMachine, const char16_t *name, std::vector<std::vector<uint8_t>> &out) {
    using namespace platform;
    out.clear();
    const DWORD location = localMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
    HCERTSTORE store = crypt32::CertOpenStore(certStoreProvSystemW(), 0, 0, location | CERT_STORE_READONLY_FLAG, name);
    if (!store) return false;
    // Each call frees the context passed in and returns null at the end, so a full loop leaves
    // nothing to free. Leaving it early would need an explicit free.
    for (PCCERT_CONTEXT c = nullptr; (c = crypt32::CertEnumCertificatesInStore(store, c)) != nullptr;)
        out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    crypt32::CertCloseStore(store, 0);
    return true;
}

namespace {

// Counts one tag byte, the first length byte and any further length bytes: 0x82 announces two
// more, which gives 4.
size_t derHeaderSize(const std::string &der, size_t pos) {
    const uint8_t first = uint8_t(der.at(pos + 1));
    return first < 0x80 ? 2 : 2 + (first & 0x7fu);
}

// The size of the whole DER value at pos (definite lengths of up to four octets).
size_t derSize(const std::string &der, size_t pos) {
    // For example 30 82 01 0a has length 266, so the whole value takes 2 + 2 + 266 = 270 bytes.
    const uint8_t first = uint8_t(der.at(pos + 1));
    if (first < 0x80) return 2 + first;
    size_t length = 0;
    for (size_t i = 0; i < (first & 0x7fu); ++i)
        length = (length << 8) | uint8_t(der.at(pos + 2 + i));
    return 2 + (first & 0x7fu) + length;
}

// Writes the shortest length form: 100 as 64, 200 as 81 c8, 266 as 82 01 0a. Content must stay
// below 65536 bytes, as at most two length bytes are written.
std::string derValue(uint8_t tag, const std::string &content) {
    std::string out(1, char(tag));
    const size_t n = content.size();
    if (n >= 0x100)
        out += {'\x82', char(n >> 8)};
    else if (n >= 0x80)
        out += '\x81';
    return out + char(n & 0xff) + content;
}

} // namespace

// Without ok, a non-zero exit fails the test and shows the output; with ok, the caller judges the
// result. The arguments pass through a shell, so callers quote them.
std::string OpenSslPki::openssl(const std::string &args, bool *ok) {
    int rc = 0;
    std::string out = testsupport::runCommand("cd '" + dir() + "' && openssl " + args + " 2>&1", &rc);
    if (ok)
        *ok = rc == 0;
    else
        EXPECT_EQ(rc, 0) << "openssl " << args << "\n" << out;
    return out;
}

void OpenSslPki::makeKey(const std::string &name, const std::string &type) {
    std::string opts;
    if (type == "rsa") opts = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048";
    if (type == "rsa1024") opts = "-algorithm RSA -pkeyopt rsa_keygen_bits:1024";
    if (type == "rsa-e3") opts = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3";
    if (type == "p256") opts = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
    if (type == "p384") opts = "-algorithm EC -pkeyopt ec_paramgen_curve:P-384";
    if (type == "pss") opts = "-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048";
    if (type == "ed25519") opts = "-algorithm ED25519";
    // An unknown type matches no line above and stops here before openssl runs.
    ASSERT_FALSE(opts.empty()) << type;
    openssl("genpkey " + opts + " -out " + name + ".key");
}

void OpenSslPki::makeCert(const std::string &name, const std::string &subject, const std::string &issuer,
                          const std::string &extensions, int days, const std::string &digest,
                          const std::string &serialNumber) {
    // An existing key is kept, so a test can call makeKey first for another type, or issue again
    // for the same key.
    if (!std::ifstream(path(name + ".key")).good()) makeKey(name, "p256");
    {
        // The inner scope closes the file before openssl reads it. It serves as both request
        // configuration and extension file; the dn section is empty because -subj gives the name.
        std::ofstream ext(path(name + ".ext"));
        ext << "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" << extensions;
    }
    // The counter advances only when no serial number is given.
    const std::string serial = serialNumber.empty() ? std::to_string(++m_serial) : serialNumber;
    if (issuer.empty()) {
        openssl("req -x509 -new -key " + name + ".key -subj '" + subject + "' -days " + std::to_string(days) + " -" +
                digest + " -set_serial " + serial + " -config " + name + ".ext -extensions ext -out " + name + ".pem");
        return;
    }
    // The extensions are not put in the request; the signing command below adds them from the .ext
    // file.
    openssl("req -new -key " + name + ".key -subj '" + subject + "' -config " + name + ".ext -out " + name + ".csr");
    openssl("x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -days " +
            std::to_string(days) + " -" + digest + " -set_serial " + serial + " -extfile " + name +
            ".ext -extensions ext -out " + name + ".pem");
}

std::vector<uint8_t> OpenSslPki::der(const std::string &name) {
    openssl("x509 -in " + name + ".pem -outform DER -out " + name + ".der");
    const std::string bytes = testsupport::readFile(path(name + ".der"));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The edit receives the whole TBS value with its own header, so a change of size must also correct
// that header. The signature algorithm is copied unchanged, so it must already name SHA-256 with
// the signer's key type for the result to verify.
void OpenSslPki::resign(const std::string &name, const std::string &signer,
                        const std::function<void(std::string &)> &edit) {
    const std::vector<uint8_t> bytes = der(name);
    const std::string cert(bytes.begin(), bytes.end());
    // Certificate { tbsCertificate, signatureAlgorithm, signatureValue }
    const size_t tbsAt = derHeaderSize(cert, 0), tbsSize = derSize(cert, tbsAt);
    const std::string sigAlg = cert.substr(tbsAt + tbsSize, derSize(cert, tbsAt + tbsSize));
    std::string tbs = cert.substr(tbsAt, tbsSize);
    edit(tbs);
    // The temporary stream closes at the end of the statement, so the file is complete when
    // openssl signs it.
    std::ofstream(path(name + ".tbs"), std::ios::binary) << tbs;
    openssl("dgst -sha256 -sign " + signer + ".key -out " + name + ".sig " + name + ".tbs");
    const std::string signature = testsupport::readFile(path(name + ".sig"));
    // The zero byte in front of the signature is the BIT STRING's count of unused bits.
    std::ofstream(path(name + ".der"), std::ios::binary)
        << derValue(0x30, tbs + sigAlg + derValue(0x03, std::string(1, '\0') + signature));
    // Replaces the .pem, so later calls with this name use the edited certificate.
    openssl("x509 -inform DER -in " + name + ".der -out " + name + ".pem");
}

} // namespace pkitest
