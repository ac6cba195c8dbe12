// RFC 3161 replies on arbitrary input: verifyTimestampReply never reads past the reply, answers
// with a status it may give, and hands over a token only with a granted status. The first byte
// chooses what the reply is compared with: nothing, the SHA-256 imprint of "fuzz" alone, or that
// imprint with the nonce of the corpus's nonce reply (the seeds are replies of `openssl ts`).
#include <cstddef>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cms_timestamp.h"

using namespace sarvik;

namespace {

const uint8_t kFuzzDigest[] = {0x93, 0x85, 0x0b, 0x70, 0x75, 0x85, 0xe4, 0x04, 0xe4, 0x95, 0x1a,
                               0x3d, 0xdc, 0x1f, 0x05, 0xa3, 0x4b, 0x3d, 0x4f, 0x5f, 0xc0, 0x81,
                               0xd6, 0x16, 0xf4, 0x6d, 0x8a, 0x2e, 0x8f, 0x1c, 0x8e, 0x68};
const uint8_t kSeedNonce[] = {0x00, 0xf7, 0x7c, 0x57, 0x3b, 0x61, 0x31, 0x27, 0x83};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const int mode = data[0] % 3;
    DataBuffer reply, token;
    TimestampQuery query;
    if (!reply.append(data + 1, size - 1) || !query.hashOid.append("2.16.840.1.101.3.4.2.1") ||
        !query.hash.append(kFuzzDigest, sizeof kFuzzDigest) ||
        (mode == 2 && !query.nonce.append(kSeedNonce, sizeof kSeedNonce)))
        return 0;
    SystemCertsHolder certs;
    LogNull log;
    const int32_t status = verifyTimestampReply(reply, certs, mode == 0 ? nullptr : &query, token, log);
    if (status < -2) __builtin_trap();
    if ((status == 0 || status == 1) && token.isEmpty()) __builtin_trap();
    return 0;
}
