// SSH key blobs (RFC 4253 section 6.6, RFC 5656 section 3.1, RFC 8709 section 4): the public-key blob
// SSH user authentication sends, the public and private blobs of PuTTY key files, and the private-key
// entry of "openssh-key-v1" files. Every reader replaces what the container held and leaves it empty
// when it fails.
//
// Key types are told by name: any name containing "rsa" (any case) is RSA, "ssh-dss" DSA,
// "ecdsa-sha2-nistp256/384/521" ECDSA on that curve, "ssh-ed25519" Ed25519. Everything else (security
// keys, certificates, other vendor names) is refused as "Unsupported SSH key type".
#pragma once

#include <cstdint>

#include "sdk/core/bytereader.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;
class _svPublicKey;
class mp_int;

// Longest SSH strings read as text and as bytes.
static const uint32_t kSshKeyMaxTextString = 65000;
static const uint32_t kSshKeyMaxBinaryString = 99000000;

// Why an SSH string cannot be read, numbered as the transport logs its binary-string errors.
enum SshStringCheck : int {
    kSshStringOk = 0,
    kSshStringNoLength = 2, // fewer than 4 bytes
    kSshStringOverLimit = 3,
    kSshStringShort = 4, // fewer bytes than the length says
};

// RFC 4251 section 5 data types over a ByteReader: the one reader of SSH strings for key blobs,
// messages and packets. Each get leaves the cursor where it was when it fails.
class SshKeyReader {
public:
    explicit SshKeyReader(const DataBuffer &blob);
    SshKeyReader(const uint8_t *data, uint32_t length) : m_in(data, length) {}

    [[nodiscard]] bool getUint32(uint32_t &out) { return m_in.getU32BE(out); }
    // A string as bytes (at most kSshKeyMaxBinaryString).
    [[nodiscard]] bool getString(ByteReader &out);
    // A string as text (at most kSshKeyMaxTextString), replacing out.
    [[nodiscard]] bool getText(StringBuffer &out);
    // An mpint as an unsigned magnitude (the empty string is zero).
    [[nodiscard]] bool getMpint(mp_int &out);
    // Whether the string at the cursor can be read within the limit; len is its length field when
    // there is one. Nothing moves.
    SshStringCheck checkString(uint32_t limit, uint32_t &len) const;
    const ByteReader &rest() const { return m_in; }

private:
    [[nodiscard]] bool getLimited(uint32_t limit, ByteReader &out);
    ByteReader m_in;
};

// The key-type code (kKeyRsa, kKeyDsa, kKeyEcc, kKeyEd25519) of an SSH key-type name, 0 when the name
// is not one this system reads.
int sshKeyTypeCode(const StringBuffer &name);

// Appends the public-key blob of the key the container holds (RSA, DSA, Ed25519, or ECDSA on a curve
// SSH names). False, with nothing appended, otherwise.
bool keyToPublicKeyBlob(const _svPublicKey &key, DataBuffer &out, LogBase &log);

// A PuTTY key: its public blob and private blob (ignored when publicOnly is set). The one-line and
// RFC 4716 public-key readers call it with publicOnly and no private blob.
bool puttyKeyBlobsToKey(const DataBuffer &pubBlob, const DataBuffer &privBlob, bool publicOnly, _svPublicKey &key,
                        LogBase &log);

// One private-key entry of an "openssh-key-v1" file, from its key type on (what follows the entry, the
// comment and padding, is not read).
bool openSShPrivKeyBlobToKey(const DataBuffer &entry, _svPublicKey &key, LogBase &log);

} // namespace sarvik
