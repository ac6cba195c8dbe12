#include "benchtrust.h"

#include <fstream>
#include <iterator>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pki/certificate.h"
#include "sdk/pki/certverify.h"

namespace benchtrust {

bool trustRootFile(const std::string &path) {
    using namespace sarvik;
    std::ifstream in(path);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LogNull quiet;
    Certificate *root = createFromText(pem.c_str(), static_cast<uint32_t>(pem.size()), nullptr, quiet);
    if (!root) return false;
    root->incRefCount();
    DataBuffer der;
    const bool ok = root->getDer(der, quiet) && trustedRootsAdd(der, quiet);
    root->decRefCount();
    return ok;
}

} // namespace benchtrust
