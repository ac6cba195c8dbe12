// The server's host key during a key exchange (RFC 4253 section 8, RFC 5656, RFC 8332, RFC 8709):
// the key blob K_S read into a public key of the negotiated kind, the signature over the exchange
// hash H checked, and the key's fingerprints. The signature's algorithm must be the negotiated one,
// and the blob's key type must fit it. No trust decision is made here beyond an optional expected
// fingerprint, which the caller compares.
#pragma once

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;

struct SshHostKeyFingerprints {
    StringBuffer md5Line; // "ssh-rsa 2048 aa:bb:...", "ssh-ed25519 256 aa:bb:..."
    StringBuffer md5Hex;  // "aa:bb:..." (as "ssh-keygen -l -E md5" shows after "MD5:")
    StringBuffer sha256;  // "SHA256:" and the unpadded Base64 digest (as "ssh-keygen -l" shows)
};

// Parses K_S for the host-key kind (SshHostKeyKind) and checks the signature blob over H. The
// fingerprints are filled once the blob parses. False, with a logged reason, when the blob or the
// signature does not fit the kind or the signature does not verify.
[[nodiscard]] bool sshVerifyHostKey(int hostKeyKind, const DataBuffer &keyBlob, const DataBuffer &sigBlob,
                                    const DataBuffer &exchangeHash, SshHostKeyFingerprints &fp, LogBase &log);

// The transcript's line for a verified signature of the kind ("ED25519 host key signature verified").
const char *sshHostKeyVerifiedText(int hostKeyKind);

// The three fingerprint texts of a key blob; md5Line needs a blob that parses.
[[nodiscard]] bool sshHostKeyFingerprints(const DataBuffer &keyBlob, SshHostKeyFingerprints &fp, LogBase &log);

// Whether an expected fingerprint names the key: "SHA256:..." compared exactly, else an MD5 text
// ("MD5:aa:bb:..", "aa:bb:..", or the one-line form ending in the hex pairs) compared ignoring case.
bool sshFingerprintMatches(const char *expected, const SshHostKeyFingerprints &fp);

} // namespace sarvik
