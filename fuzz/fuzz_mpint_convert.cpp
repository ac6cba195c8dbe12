// Big-integer conversions on arbitrary input: radix text (the first byte picks the radix), big-endian
// bytes, Base64 and base64url. Whatever is accepted survives a round trip, byte and text forms agree,
// and nothing past the size limit is accepted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/mpint.h"

using namespace sarvik;

namespace {

bool sameValue(const mp_int *a, const mp_int *b) {
    return mp_int::compare(a, b) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int radix = 2 + data[0] % 63;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1); // NUL-terminated copy

    // Radix text: the value read is written back and read again unchanged.
    mp_int v, again;
    if (mp_int::loadRadix(&v, text.c_str(), radix)) {
        check(mp_int::bitCount(&v) <= mp_int::kMaxLoadBits);
        StringBuffer sb;
        check(mp_int::appendRadix(&v, sb, radix) == mp_int::kOk);
        check(mp_int::loadRadix(&again, sb.getString(), radix) && sameValue(&v, &again));
    } else {
        check(v.used == 0);
    }

    // Big-endian bytes: written back without leading zeros; the hexadecimal text says the same.
    const uint8_t *bytes = data + 1;
    const int64_t n = static_cast<int64_t>(size - 1);
    if (mp_int::loadBigEndian(&v, bytes, n)) {
        int64_t skip = 0;
        while (skip < n && bytes[skip] == 0)
            ++skip;
        DataBuffer db;
        check(mp_int::appendBigEndian(&v, db));
        check(db.getSize() == static_cast<uint64_t>(n - skip) &&
              (db.getSize() == 0 || !std::memcmp(db.getData(), bytes + skip, db.getSize())));
        check(mp_int::byteCount(&v) == static_cast<int>(db.getSize()));
        StringBuffer hex;
        check(mp_int::appendRadix(&v, hex, 16) == mp_int::kOk);
        check(mp_int::loadRadix(&again, hex.getString(), 16) && sameValue(&v, &again));
        DataBuffer ssh;
        check(mp_int::appendSshMpintBody(&v, ssh));
        check(ssh.getSize() == db.getSize() + (db.getSize() && db.getData()[0] >= 0x80 ? 1 : 0));
    } else {
        check(n > mp_int::kMaxLoadBits / 8);
    }

    // Base64 forms never crash and never exceed the limit.
    if (mp_int::loadBase64(&v, text.c_str())) check(mp_int::bitCount(&v) <= mp_int::kMaxLoadBits);
    if (mp_int::loadBase64Url(&v, text.c_str())) check(mp_int::bitCount(&v) <= mp_int::kMaxLoadBits);
    return 0;
}
