// Helpers shared by the big-integer tests: values from and to signed hexadecimal.
#pragma once

#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/pubkey/mpint.h"

#include <string>

namespace mpinttest {

using sarvik::mp_int;

// Signed hexadecimal ("-1f", "0") into a, through the big-endian byte loader.
inline void setHex(mp_int *a, const std::string &hex) {
    const bool negative = !hex.empty() && hex[0] == '-';
    std::string digits = hex.substr(negative ? 1 : 0);
    if (digits.size() % 2) digits = "0" + digits;
    const std::vector<uint8_t> bytes = testsupport::fromHex(digits);
    ASSERT_TRUE(mp_int::loadBigEndian(a, bytes.data(), static_cast<int64_t>(bytes.size())));
    a->sign = negative && a->used ? 1 : 0;
}

// a as signed lower-case hexadecimal without leading zeros, through the big-endian writer.
inline std::string hexOf(const mp_int *a) {
    sarvik::DataBuffer db;
    EXPECT_TRUE(mp_int::appendBigEndian(a, db));
    std::string hex = testsupport::toHex(db.getData(), db.getSize());
    const size_t first = hex.find_first_not_of('0');
    hex = first == std::string::npos ? "0" : hex.substr(first);
    return (a->sign ? "-" : "") + hex;
}

// A value built from signed hexadecimal, destroyed with the scope.
struct Num {
    mp_int v;
    Num() = default;
    explicit Num(const std::string &hex) { setHex(&v, hex); }
    mp_int *p() { return &v; }
    std::string hex() const { return hexOf(&v); }
};

} // namespace mpinttest
