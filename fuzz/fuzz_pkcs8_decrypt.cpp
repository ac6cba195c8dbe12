// Encrypted PKCS#8 on arbitrary input: every scheme's parameter reading and decryption with a fixed
// password, with and without a key container. A structural failure always names its check.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/pkcs8.h"
#include "sdk/pubkey/publickey.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    LogNull log;
    RcRef<Asn1> root(DecodeToAsn(data, static_cast<uint32_t>(size), nullptr, log));
    if (!root) return 0;
    XString password("fuzz");
    DataBuffer der;
    StringBuffer prf, cipher;
    int failPoint = -1;
    if (pkcs8_decrypt(root.get(), password, false, der, nullptr, prf, cipher, failPoint, log)) check(!der.isEmpty());
    _svPublicKey key;
    if (pkcs8_decrypt(root.get(), password, true, der, &key, prf, cipher, failPoint, log)) check(!key.isEmpty());
    return 0;
}
