// Every EncryptedData part of the PKITS PKCS#12 files of python3-cryptography-vectors decrypts to
// the certificates `openssl pkcs12 -info` printed for it (the sanitized run takes ten of them).
#include <gtest/gtest.h>

#include "pki/cms/cmsdectest.h"

namespace cmsdectest {

TEST(CmsDecryptSlow, EveryPkitsPkcs12Part) {
    Made pkits;
    runHelper(pkits, "cms-decrypt-pkits",
              {"p12 '{out}' '/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data/pkcs12'"});
    NEED_MADE(pkits);
    int parts = 0;
    for (const std::string &name : pkits.names) {
        checkPkcs12Part(pkits, name);
        ++parts;
    }
    EXPECT_EQ(parts, 405);
}

} // namespace cmsdectest
