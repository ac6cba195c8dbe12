// Block padding on arbitrary content: removal takes off at most one block and only what the last
// byte claims, padding appended is removed exactly, and the TLS CBC check agrees with a plain model.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

using namespace sarvik;

namespace {

bool tlsPaddingModel(const uint8_t *p, size_t n) {
    if (n == 0 || static_cast<size_t>(p[n - 1]) + 1 > n) return false;
    for (size_t i = n - 1 - p[n - 1]; i < n - 1; ++i)
        if (p[i] != p[n - 1]) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int scheme = data[0] & 1; // PKCS#7, or random bytes and a count
    const int blockSize = data[0] & 2 ? 16 : 8;
    const uint8_t *body = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    LogNull log;

    DataBuffer db;
    check(db.append(body, n));
    check(db.removePadding(scheme, blockSize, log));
    check(db.getSize() <= n && n - db.getSize() <= static_cast<uint32_t>(blockSize));
    if (db.getSize() < n) check(n - db.getSize() == body[n - 1]);

    DataBuffer tls;
    check(tls.append(body, n));
    check(tls.checkTlsCbcPadding(log) == tlsPaddingModel(body, n));

    DataBuffer padded;
    check(padded.append(body, n));
    const int32_t added = padded.appendPadding(scheme, blockSize);
    if (added >= 0) {
        check(padded.getSize() % static_cast<uint32_t>(blockSize) == 0);
        check(padded.removePadding(scheme, blockSize, log) && padded.getSize() == n);
    }
    return 0;
}
