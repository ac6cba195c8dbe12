// SSH algorithm negotiation (RFC 4253 section 7.1): the client's name-lists with their
// server-specific variants, the client KEXINIT payload, the server's KEXINIT, and the choices, where
// the client's order decides. Also the markers of strict key exchange and of extension negotiation
// (RFC 8308) with the EXT_INFO parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;

// Key-exchange ids.
enum SshKexId : int {
    kSshKexNone = 0,
    kSshKexGroup1 = 1,
    kSshKexGroup14Sha1 = 14,
    kSshKexGexSha1 = 160,
    kSshKexGexSha256 = 256,
    kSshKexNistp256 = 1256,
    kSshKexNistp384 = 1384,
    kSshKexNistp521 = 1521,
    kSshKexGroup14Sha256 = 14256,
    kSshKexGroup16 = 16512,
    kSshKexGroup18 = 18512,
    kSshKexCurve25519 = 25519,
};

// Exchange-hash kinds.
enum SshHashKind : int { kSshHashSha1 = 1, kSshHashSha256 = 2, kSshHashSha384 = 3, kSshHashSha512 = 4 };

// Host-key algorithm ids.
enum SshHostKeyKind : int {
    kSshHostKeyNone = 0,
    kSshHostKeyRsa = 1,
    kSshHostKeyDss = 2,
    kSshHostKeyNistp256 = 3,
    kSshHostKeyEd25519 = 4,
    kSshHostKeyRsaSha256 = 5,
    kSshHostKeyRsaSha512 = 6,
    kSshHostKeyNistp384 = 7,
    kSshHostKeyNistp521 = 8,
};

// RSA signature kinds for public-key user authentication.
enum SshRsaSigKind : int { kSshRsaSha1 = 1, kSshRsaSha256 = 2, kSshRsaSha512 = 3 };

// Why a negotiation failed (0: it did not).
enum SshKexReason : int {
    kSshReasonNone = 0,
    kSshReasonCompression = 1,
    kSshReasonHostKey = 2,
    kSshReasonKex = 3,
    kSshReasonCipher = 4,
    kSshReasonMac = 5,
};

extern const char kSshStrictKexClient[]; // "kex-strict-c-v00@openssh.com"
extern const char kSshStrictKexServer[]; // "kex-strict-s-v00@openssh.com"
extern const char kSshExtInfoClient[];   // "ext-info-c"

// Key-exchange, host-key and hash ids of a name; 0 for a name not in the tables.
int sshKexId(const char *name);
int sshKexHashKind(int kexId);
int sshHostKeyKind(const char *name);
const char *sshHostKeyName(int kind);

// A name-list split at commas; quotes and backslashes protect a comma, empty names stay.
std::vector<std::string> sshSplitNameList(const char *text);

// What the client offers, and the knobs that pick the variants.
struct SshClientOffer {
    bool preferRsaHostKey = true;
    bool preferCtr = true;
    bool allowCompression = false;
    StringBuffer cipherPrefList; // replaces the built-in cipher lists when set
    // The same for the key-exchange (the markers are still added), host-key and MAC lists.
    StringBuffer kexPrefList, hostKeyPrefList, macPrefList;
    // The texts sent.
    StringBuffer kex, hostKey, cipher, mac, compression;

    // Builds the five lists for the server's identification and the log's options. May change
    // allowCompression for two server families (the change stays).
    [[nodiscard]] bool build(const StringBuffer &serverIdent, LogBase &log);
};

// The client KEXINIT payload (message 20) with the given 16-byte cookie.
[[nodiscard]] bool sshBuildKexInit(const SshClientOffer &offer, const DataBuffer &cookie, DataBuffer &out);

// The server's KEXINIT, parsed.
struct SshServerKexInit {
    enum List { kKex, kHostKey, kEncCS, kEncSC, kMacCS, kMacSC, kCompCS, kCompSC, kLangCS, kLangSC, kNumLists };
    std::vector<std::string> lists[kNumLists];
    std::string raw[kNumLists];
    bool firstKexFollows = false;

    // False with a logged reason for a payload that is not a whole KEXINIT; every name-list is at
    // most 65,000 bytes.
    [[nodiscard]] bool parse(const DataBuffer &payload, LogBase &log);
    bool has(List list, const char *name) const;
};

// The ids every choice gives.
struct SshNegotiated {
    int inCipher = 0, outCipher = 0, inMac = 0, outMac = 0, inCompression = 0, outCompression = 0;
    int kex = 0, hashKind = kSshHashSha1, hostKeyKind = 0;
    int userAuthRsaSigKind = kSshRsaSha1;
    bool delayedCompression = false;
    bool strictKex = false; // the server offered strict key exchange
    std::string kexName, hostKeyName, inCipherName, outCipherName, inMacName, outMacName;
};

// Makes the eight choices of a negotiation. Returns false with the reason of the last failed choice.
[[nodiscard]] bool sshNegotiate(const SshClientOffer &offer, const SshServerKexInit &server,
                                const StringBuffer &serverIdent, SshNegotiated &out, int &reason, LogBase &log);

// The RSA kind for user authentication once the server's "server-sig-algs" are known: the host-key
// choice when it is rsa-sha2-256 or -512 and listed, else rsa-sha2-256, else rsa-sha2-512, else
// ssh-rsa. forceSha1 keeps ssh-rsa.
int sshRsaKindFromSigAlgs(int hostKeyKind, const std::vector<std::string> &sigAlgs, bool forceSha1);

// EXT_INFO (message 7): the "server-sig-algs" value when present (found set); other extensions are
// skipped. At most 64 extensions, each value within the text-string limit.
[[nodiscard]] bool sshParseExtInfo(const DataBuffer &payload, std::vector<std::string> &serverSigAlgs, bool &found,
                                   LogBase &log);

} // namespace sarvik
