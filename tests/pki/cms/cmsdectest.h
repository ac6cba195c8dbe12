// The encrypted CMS messages of tests/pki/cms/cms_decrypt.py, a collection holding chosen test-PKI
// leaves with their private keys, and the SafeBags of a decrypted PKCS#12 part in the form the
// helper prints what `openssl pkcs12 -info` read.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/pkcs7.h"

namespace cmsdectest {

struct Made {
    testsupport::SharedFolder dir;
    std::string pkiDir;
    std::vector<std::string> names;                         // in the helper's order
    std::map<std::string, std::vector<std::string>> fields; // name -> the fields after it
    std::string why;                                        // why nothing could be made
};
// Runs the helper once per argument list ("messages"/"p12" and its arguments, where "{out}" stands
// for the output folder), all into one folder shared under that name.
void runHelper(Made &made, const std::string &name, const std::vector<std::string> &runs);

#define NEED_MADE(m)                                                                                                   \
    do {                                                                                                               \
        if (!(m).why.empty()) SKIP_OR_FAIL() << (m).why;                                                               \
    } while (0)

// Appends the bytes of <name>.der.
void readDer(const Made &made, const std::string &name, sarvik::DataBuffer &der);

// A collection holding the named leaves of the test PKI, each with its private key, in that order.
class KeyRing {
public:
    KeyRing(const std::string &pkiDir, const std::vector<std::string> &leaves);
    ~KeyRing();
    KeyRing(const KeyRing &) = delete;
    KeyRing &operator=(const KeyRing &) = delete;
    sarvik::SystemCerts &certs() { return *m_certs; }

private:
    sarvik::SystemCerts *m_certs;
};

// The DER of the first PEM block of a text.
bool pemDer(const std::string &pem, sarvik::DataBuffer &der);

// "cert:<sha256 of the DER>", "key", "shrouded" or "bag" per SafeBag, comma-separated; "unreadable"
// when the bytes are not a SafeContents.
std::string safeBags(const sarvik::DataBuffer &safeContents);

// Loads an EncryptedData part with the password ("(none)" for none) and compares what it decrypted
// with the bags openssl printed.
void checkPkcs12Part(const Made &made, const std::string &name);

} // namespace cmsdectest
