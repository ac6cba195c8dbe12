// createFromBinary on arbitrary input: DER, p7b, PEM, Base64 and UTF-16 Base64 in any mixture; the
// certificates a bundle carries land in the collection.
#include <cstddef>
#include <cstdint>

#include "sdk/core/log.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    SystemCerts *certs = SystemCerts::createNewObject();
    if (!certs) return 0;
    LogNull log;
    Certificate *c = createFromBinary(data, static_cast<uint32_t>(size), certs, log);
    if (c) {
        XString dn;
        (void)c->getSubjectDN(dn, log);
        (void)certs->addCertificate_2(c, log);
        c->decRefCount();
    }
    certs->decRefCount();
    return 0;
}
