// New identifiers for MIME text: multipart boundaries (RFC 2046 section 5.1.1) and random UUID text
// (RFC 4122 version 4), both drawn from the process-wide random generator.
#pragma once

namespace sarvik {

class StringBuffer;

// Replaces out by twelve hyphens and twelve pairs of '0' and a random decimal digit (36 characters);
// false when memory runs out or the generator gives no bytes.
[[nodiscard]] bool generateBoundary(StringBuffer &out);
// Appends 36 characters: 32 lower-case hexadecimal digits of a version 4 UUID in 8-4-4-4-12 groups;
// false when memory runs out or the generator gives no bytes.
[[nodiscard]] bool generateUuidV4Text(StringBuffer &out);

} // namespace sarvik
