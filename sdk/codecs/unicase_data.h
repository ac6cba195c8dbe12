// The simple case mappings of the Basic Multilingual Plane (Unicode 5.0) that the range rules of
// the UTF-16 case functions do not cover.
#pragma once

#include <cstdint>

namespace sarvik {

// Bucket k holds the pairs whose key mod 100 is k, in ascending key order; a 0 key ends a bucket.
constexpr int kCaseBuckets = 100;
constexpr int kCaseBucketSlots = 50;

using CaseTable = uint16_t[kCaseBuckets][kCaseBucketSlots][2];

// Upper-case letters (Lu) to their simple lower-case mappings: 809 pairs, at most 16 in a bucket.
extern const CaseTable lowerCaseExceptions;
// Lower-case letters (Ll) to their simple upper-case mappings: 844 pairs, at most 15 in a bucket.
extern const CaseTable upperCaseExceptions;

// The value paired with u in the table, or u itself when the table has no pair for it (0 gives 0).
inline char16_t lookupCaseException(const CaseTable &table, char16_t u) {
    if (u == 0) return 0;
    const uint16_t(*slot)[2] = table[u % kCaseBuckets];
    for (int i = 0; i < kCaseBucketSlots && slot[i][0] != 0; ++i) {
        if (slot[i][0] == u) return static_cast<char16_t>(slot[i][1]);
    }
    return u;
}

} // namespace sarvik
