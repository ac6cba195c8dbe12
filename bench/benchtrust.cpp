/*
 * Starts the SDK, reads a PEM root from disk, adds its DER form to the trusted roots and only then
 * fills in the TLS settings, so a root that fails leaves the settings untouched.
 */
#include "benchtrust.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "sdk/api/svstartup.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"

namespace benchtrust {

bool trustRootFile(const std::string &path) {
    using namespace sarvik;
    std::ifstream in(path);
    // A file that cannot be opened leaves pem empty; no separate error is raised here.
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LogNull quiet;
    Certificate *root = createFromText(pem.c_str(), static_cast<uint32_t>(pem.size()), nullptr, quiet);
    if (!root) return false;
    DataBuffer der;
    const bool ok = root->getDer(der, quiet) && trustedRootsAdd(der, quiet);
    // Reached on success and failure alike, so the reference is released once either way.
    root->decRefCount();
    return ok;
}

bool startClient(int argc, char **argv, sarvik::_clsTls &settings) {
    sarvik::svStartup();
    if (!trustRootFile(argv[2])) {
        std::fprintf(stderr, "cannot trust %s\n", argv[2]);
        return false;
    }
    settings.m_tlsProtocol = std::string(argv[4]) == "tls12" ? 33 : 0;
    settings.m_allowedCiphers.setFromUtf8(argc > 5 ? argv[5] : "");
    settings.m_requireSslCertVerify = true;
    return true;
}

} // namespace benchtrust
