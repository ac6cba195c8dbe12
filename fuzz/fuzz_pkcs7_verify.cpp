// CMS signature verification on arbitrary messages: whatever loads is verified, detached over a fixed
// content (the one the seeds sign) or opaque, without reading past a buffer, trusting a length or
// recursing without end through nested time-stamp tokens.
#include <cstddef>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/pkcs7.h"

using namespace sarvik;

namespace {

const char kFuzzVerifyContent[] = "Billets pour la soiree du 14 decembre.\r\n";

// Bit 0 of the first byte: detached; bit 1: validate time-stamp tokens; bit 2: check the chains.
bool fuzzVerify(Pkcs7 &p7, uint8_t mode, SystemCerts &certs, LogBase &log) {
    _clsCades cades;
    if (mode & 2) {
        cades.m_cmsOptions = ClsJsonObject::createNewObject();
        XString options;
        if (!cades.m_cmsOptions || !options.setFromUtf8("{\"ValidateTimestampTokens\": \"true\"}") ||
            !cades.m_cmsOptions->Load(options))
            return false;
    }
    if (p7.m_signedData) p7.m_signedData->m_verifySignerCertChains = (mode & 4) != 0;
    if (mode & 1) {
        _svMemoryDataSource content;
        content.takeData(reinterpret_cast<const uint8_t *>(kFuzzVerifyContent), sizeof kFuzzVerifyContent - 1);
        return p7.verifyDetachedSignature(content, cades, certs, log);
    }
    DataBuffer content;
    return p7.verifyOpaque(content, cades, certs, log);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    DataBuffer der;
    if (!der.append(data + 1, size - 1)) return 0;
    SystemCerts *certs = SystemCerts::createNewObject();
    if (!certs) return 0;
    LogNull log;
    Pkcs7 p7;
    bool useMsCryptoApi = false;
    if (p7.loadPkcs7Der(der, nullptr, 0, useMsCryptoApi, certs, log)) (void)fuzzVerify(p7, data[0], *certs, log);
    certs->decRefCount();
    return 0;
}
