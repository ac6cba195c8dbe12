// CMS messages on arbitrary input: the load never reads past the input or trusts a length, and what
// loads answers the questions its verifier and decrypter ask, with one attribute entry per signer.
#include <cstddef>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cmsids.h"
#include "sdk/pki/cms/pkcs7.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    // The first byte chooses the kind a bare content structure is taken as.
    const int expectedType = data[0] % 8;
    DataBuffer der;
    if (!der.append(data + 1, size - 1)) return 0;
    SystemCerts *certs = SystemCerts::createNewObject();
    if (!certs) return 0;
    LogNull log;
    Pkcs7 p7;
    bool useMsCryptoApi = false;
    if (p7.loadPkcs7Der(der, nullptr, expectedType, useMsCryptoApi, certs, log)) {
        if (Pkcs7_SignedData *sd = p7.m_signedData) {
            DataBuffer sig;
            for (int i = 0; i < sd->numSignerInfos(); ++i)
                (void)sd->getSignerSignature(i, sig);
            if (p7.m_authAttrsDer.getSize() != sd->numSignerInfos()) __builtin_trap();
        }
        if (Pkcs7_EnvelopedData *ed = p7.m_envelopedData)
            for (int i = 0; i < ed->numRecipients(); ++i)
                static_cast<RecipientInfo *>(ed->m_recipients.elementAt(i))
                    ->m_keyEncryptionAlg.logAlgorithmIdentifier(log);
    }
    certs->decRefCount();
    return 0;
}
