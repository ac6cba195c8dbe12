// Signing certificates with their keys and the openssl and certtool checks of the CMS messages the
// signing and enveloping tests make.
#pragma once

#include <string>

#include "common/recordinglog.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"

namespace sarvik {
class Certificate;
class SystemCerts;
} // namespace sarvik

namespace cmssign {

// A list of CertificateHolders, each certificate loaded from a PEM file with the key of a PEM key
// file.
class CertList {
public:
    CertList();
    ~CertList();
    CertList(const CertList &) = delete;
    CertList &operator=(const CertList &) = delete;
    // False when the certificate or its key does not load.
    bool add(const std::string &certFile, const std::string &keyFile);
    // <path>.crt with <path>.key.
    bool add(const std::string &path) { return add(path + ".crt", path + ".key"); }
    sarvik::ExtPtrArray &list() { return m_list; }
    sarvik::Certificate *at(int i);

private:
    sarvik::ExtPtrArray m_list;
    testsupport::RecordingLog m_log;
};

// The certificates' DER added to a collection.
bool addCertFile(sarvik::SystemCerts &certs, const std::string &pemPath);

// Writes the bytes to a file.
void writeDer(const std::string &path, const sarvik::DataBuffer &der);
std::string fileText(const std::string &path);

// "openssl <args>" with stderr folded in; ok receives whether it exited 0.
std::string openssl(const std::string &args, bool *ok, bool legacy = false);

// The content the callers' tests sign with keys held outside memory.
extern const std::string kTicket;
// A detached CMS signature of kTicket by the certificate (its key wherever it is held), SHA-256,
// with the contentType and messageDigest attributes.
bool signTicketDetached(sarvik::Certificate &cert, bool usePss, sarvik::DataBuffer &der,
                        testsupport::RecordingLog &log);
// openssl's verdict on such a signature, the certificate file taken as the trust anchor; out gets
// openssl's words.
bool ticketSignatureVerifies(const std::string &certFile, const sarvik::DataBuffer &der, std::string &out);

// openssl dgst's verdict on a SHA-256 signature of kTicket under the public key of the certificate
// file, with its -sigopt options (PSS); out gets openssl's words.
bool ticketDigestSignatureVerifies(const std::string &certFile, const sarvik::DataBuffer &sig,
                                   const std::string &options, std::string &out);
// The JWT signer's RS256 over kTicket with the certificate's key (wherever it is held), checked by
// openssl; out gets openssl's words or the failure.
bool jwtTicketSignatureVerifies(sarvik::Certificate &cert, const std::string &certFile, testsupport::RecordingLog &log,
                                std::string &out);

} // namespace cmssign
