// Test certificates made with the openssl tool in a temporary folder: keys, self-signed roots and
// certificates issued by them with the extensions a test asks for.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/testsupport.h"

namespace pkitest {

class OpenSslPki {
public:
    OpenSslPki() = default;
    const std::string &dir() const { return m_tmp.path(); }
    std::string path(const std::string &name) const { return m_tmp.file(name); }
    // Runs "openssl <args>" in the folder; ok receives whether it exited 0.
    std::string openssl(const std::string &args, bool *ok = nullptr);
    // A key file <name>.key: "rsa" (2048), "rsa1024", "rsa-e3", "p256", "p384", "pss" or
    // "ed25519".
    void makeKey(const std::string &name, const std::string &type);
    // <name>.pem: a certificate for <name>.key (a P-256 key is made when there is none) with the subject and the
    // extension lines (an [ext] section); issued by <issuer>.pem/<issuer>.key, or self-signed for an empty issuer.
    // The serial number is the next of a running count unless one is given ("0x80a1").
    void makeCert(const std::string &name, const std::string &subject, const std::string &issuer,
                  const std::string &extensions, int days = 30, const std::string &digest = "sha256",
                  const std::string &serial = "");
    // The DER of a PEM certificate file.
    std::vector<uint8_t> der(const std::string &name);
    // Rewrites <name>.pem: edit changes the DER of its tbsCertificate (an issuer Name written otherwise,
    // say), which <signer>.key signs anew with SHA-256 under the algorithm the certificate names.
    void resign(const std::string &name, const std::string &signer, const std::function<void(std::string &)> &edit);

private:
    testsupport::TempDir m_tmp;
    int m_serial = 0x1000;
};

// The DER of every certificate of a system store, in store order, through the platform's crypt32
// functions; false when the store cannot be opened.
bool storeCertificates(bool localMachine, const char16_t *name, std::vector<std::vector<uint8_t>> &out);

extern const char kCaExt[];   // basicConstraints CA:TRUE, keyCertSign, key identifiers
extern const char kLeafExt[]; // CA:FALSE, digitalSignature, key identifiers

} // namespace pkitest
