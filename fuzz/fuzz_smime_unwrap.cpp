// S/MIME unwrapping of arbitrary mail: the text is loaded with unwrapping on and a key store holding
// the fuzz identity, so that the seeds' signed and encrypted layers are opened and mutations of them
// reach every step. The outcome stays consistent: nothing is counted without a layer met, no signer
// certificate without a signed layer, no signing time without its signer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "fuzzidentity.h"
#include "sdk/api/svstartup.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/email2.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"

using namespace sarvik;

namespace {

SystemCerts *g_keys = nullptr;

SystemCerts *makeKeyStore() {
    LogNull log;
    RcRef<Certificate> cert(createFromText(kCertPem, sizeof kCertPem - 1, nullptr, log));
    RcRef<SystemCerts> certs(SystemCerts::createNewObject());
    const char *begin = std::strstr(kKeyPem, "-----\n");
    const char *end = std::strstr(kKeyPem, "-----END");
    DataBuffer der;
    if (!cert || !certs || !begin || !end || !decodeBase64(begin + 6, static_cast<uint32_t>(end - begin - 6), der))
        return nullptr;
    const bool ok = cert->setPrivateKeyDer(der, log) && certs->addCertificate_2(cert.get(), log);
    return ok ? certs.release() : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    svStartup();
    g_keys = makeKeyStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_keys || size > 262144) return 0;
    StringBuffer mime;
    if (!mime.appendN(data, size)) return 0;
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    if (!common) return 0;
    common->incRefCount();
    LogNull log;
    Email2 *e = Email2::createFromMimeText(common, mime, false, true, g_keys, log, false);
    if (!common->m_unwrapped) check(common->m_numSignatures == 0 && common->m_numDecryptions == 0);
    if (common->m_numSignatures == 0) check(common->m_signerCerts.getSize() == 0);
    if (common->m_numDecryptions == 0) check(common->m_decryptCerts.getSize() == 0);
    check(common->m_signingTimes.getSize() <= common->m_signerCerts.getSize());
    delete e;
    common->decRefCount();
    return 0;
}
