// SSH key blobs (RFC 4253 section 6.6, RFC 5656 section 3.1, RFC 8709 section 4): the public-key blob
// SSH user authentication sends, the public and private blobs of PuTTY key files, and the private-key
// entry of "openssh-key-v1" files. Every reader replaces what the container held and leaves it empty
// when it fails.
//
// Key types are told by name: any name containing "rsa" (any case) is RSA, "ssh-dss" DSA,
// "ecdsa-sha2-nistp256/384/521" ECDSA on that curve, "ssh-ed25519" Ed25519. Everything else (security
// keys, certificates, other vendor names) is refused as "Unsupported SSH key type".
#pragma once

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;
class _svPublicKey;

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
