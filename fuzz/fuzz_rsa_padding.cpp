// The padding and signature decoders on arbitrary blocks: PKCS#1 v1.5 types 1 and 2, OAEP and PSS
// for a modulus size the first two bytes choose, and DSA signatures in DER and SSH form. A type 1
// block that decodes is exactly the encoding of its content; nothing reads past the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/dsasig.h"
#include "sdk/pubkey/rsapadding.h"

using namespace sarvik;

namespace {

// A small DSA group (p = 2q + 1 with q = 11): enough to run the signature decoders to the end.
void dsaSignatures(const uint8_t *data, uint32_t size) {
    static dsa_key *const key = [] {
        dsa_key *k = dsa_key::create();
        mp_int::setDigit(&k->p, 23);
        mp_int::setDigit(&k->q, 11);
        mp_int::setDigit(&k->g, 4);
        mp_int::setDigit(&k->y, 8);
        k->keyType = 0;
        return k;
    }();
    LogNull log;
    bool valid = false;
    const uint8_t hash[20] = {1};
    dsaVerifyAsnSig(data, size, hash, 20, *key, valid, log);
    dssVerifySig(*key, data, size, true, hash, 20, valid, log);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint32_t bits = 88 + (static_cast<uint32_t>(data[0]) << 8 | data[1]) % 4000;
    const uint8_t *block = data + 2;
    const uint32_t len = static_cast<uint32_t>(size - 2);
    LogNull log;
    for (int type : {1, 2}) {
        DataBuffer content;
        bool ok = false;
        if (Pkcs1_5_decode(block, len, type, bits, content, ok, log)) {
            check(ok && content.getSize() + 11 <= (bits + 7) / 8);
            if (type == 1) {
                DataBuffer again;
                check(Pkcs1_5_encode(content.getData(), content.getSize(), 1, bits, again, log));
                check(again.getSize() == len ? again.equalsBytes(block, len)
                                             : again.getSize() == len + 1 && !again.getData()[0] &&
                                                   !std::memcmp(again.getData() + 1, block, len));
            }
        }
    }
    DataBuffer message;
    oaep_decode(block, len, nullptr, 0, bits, kHashSha256, kHashSha1, message, log);
    const uint8_t hash[32] = {0};
    bool match = false;
    pss_verify(hash, 32, kHashSha256, block, len, kHashSha256, bits, match, log);
    pss_verify_any_mgf(hash, 32, kHashSha256, block, len, kHashSha1, bits, log);
    dsaSignatures(data, static_cast<uint32_t>(size));
    return 0;
}
