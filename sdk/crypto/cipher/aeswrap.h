// AES key wrap (RFC 3394) and one-call AES-CBC encryption of secrets.
#pragma once

namespace sarvik {

class DataBuffer;
class LogBase;

// Wraps key data (a multiple of 8 bytes, at least 8) under a key-encryption key; the output is
// 8 bytes longer. A single 64-bit block is wrapped as one AES block of the integrity value and
// the data (RFC 5649 section 4.1), the iterated form needing at least two blocks.
bool aesKeyWrap(const DataBuffer &kek, const DataBuffer &keyData, DataBuffer &out, LogBase &log);
// The inverse; fails, leaving the output empty, when the integrity value does not check out.
bool aesKeyUnwrap(const DataBuffer &kek, const DataBuffer &wrapped, DataBuffer &out, LogBase &log);

// AES-CBC with PKCS#7 padding and a zero IV, keyed by the key bytes (key length 128, 192 or
// 256 bits) or, when a password text is given, by the password key made from it. The output is
// replaced; 0 input bytes give an empty output.
bool aesEncryptWithKey(int keyBits, const char *password, const DataBuffer &key, const void *bytes, unsigned n,
                       DataBuffer &out, LogBase &log);
bool aesDecryptWithKey(int keyBits, const char *password, const DataBuffer &key, const void *bytes, unsigned n,
                       DataBuffer &out, LogBase &log);

} // namespace sarvik
