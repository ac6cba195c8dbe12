// PBKDF2 (RFC 8018) with HMAC as its PRF and the hash chosen by name.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;

// Replaces out with the derived key of derivedLen bytes (none for 0 or below); an iteration count of 0
// counts as 1; an unknown hash name means SHA-1, but a name of SHA-224 ("sha224", "hmacWithSHA224")
// gets SHA-224, which the registry has no id for. out is marked secure. False, with out empty, when
// the named hash cannot serve HMAC (the BLAKE2b names) or memory runs out.
bool Pbkdf2_bin(const DataBuffer &password, const char *hashName, const DataBuffer &salt, unsigned iterations,
                int derivedLen, DataBuffer &out, LogBase &log);

// The 32-byte key made from a password: MD5 of its bytes, then MD5 of their one-line Base64 text.
// out is replaced and marked secure; false only when memory runs out.
bool passwordKey32Db(const DataBuffer &password, DataBuffer &out);
bool passwordKey32(const char *password, DataBuffer &out);

} // namespace sarvik
