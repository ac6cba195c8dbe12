// The hash-algorithm registry: the one numbering of hash algorithms (the hash id) used by TLS, SSH, CMS,
// HMAC, the KDFs and the key formats; names, keywords, digest lengths and OIDs per id; and hashing
// of bytes under an id. SHA-1 is the registry's default: unknown names map to it, and ids without a
// hasher of their own are hashed with it.
#pragma once

#include <cstdint>
#include <variant>

#include "sdk/crypto/md2.h"
#include "sdk/crypto/md4.h"
#include "sdk/crypto/md5.h"
#include "sdk/crypto/ripemd.h"
#include "sdk/crypto/sha1.h"
#include "sdk/crypto/sha2.h"
#include "sdk/crypto/sha3.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class Oid;
class ProgressMonitor;
class _svBufferSet;
class _svDataSource;
class StringBuffer;

enum HashAlgId {
    kHashNone = 0,
    kHashSha1 = 1,
    kHashSha384 = 2,
    kHashSha512 = 3,
    kHashMd2 = 4,
    kHashMd5 = 5,
    kHashHaval = 6,
    kHashSha256 = 7,
    kHashMd4 = 8,
    kHashRipemd128 = 9,
    kHashRipemd160 = 10,
    kHashRipemd256 = 11,
    kHashRipemd320 = 12,
    kHashGost = 13,
    kHashSha1_96 = 15,
    // The 36-byte MD5 and SHA-1 concatenation of TLS 1.0/1.1, signed as one value.
    kHashSslShaMd5 = 16,
    kHashSha256TreeHash = 17,
    kHashSha256TreeCombine = 18,
    kHashSha3_224 = 19,
    kHashSha3_256 = 20,
    kHashSha3_384 = 21,
    kHashSha3_512 = 22,
};

// The id for a name: case, spaces, tabs, '-', '_' and the word "digest" are ignored. A name is SHA-3
// only when it says so ("sha3" followed by 224, 256, 384 or 512, or "sha3" alone), so that
// "sha384WithRSAEncryption" is SHA-384. Never fails: an unknown or empty name gives SHA-1 (1).
int hashAlgIdFromName(const char *name);

// Appends the display name ("SHA-256"; "None" for ids without one).
bool hashAlgIdToName(int id, StringBuffer &out);
// Appends the display name, then removes every '-' from the whole buffer.
bool hashAlgIdToNameNoDash(int id, StringBuffer &out);
// The keyword ("sha256"): appended for ids 1 to 13, 17 and 18; replaces the content for the SHA-3 ids;
// "sha1" is appended and the result is false for every other id.
bool hashAlgIdToKeyword(int id, StringBuffer &out);
// The digest length every appending operation reserves for the id.
int hashAlgIdToLen(int id);
// The digest OID of ids 1, 2, 3, 4, 5, 7 and 19 to 22; false, with the object unchanged, otherwise.
bool hashAlgIdToOid(int id, Oid &out);
// Clears out and writes the dotted digest OID (the ids above and GOST, 13); false for other ids.
bool hashAlgIdToOidText(int id, StringBuffer &out);
// Exact comparison with the ten dotted digest OIDs; 0 when none matches.
int hashAlgIdFromOid(const StringBuffer &oidText);
// Clears out and writes the dotted digest OID of the named algorithm.
bool hashNameToOidText(const char *name, StringBuffer &out);
// Writes the data line "hashAlg" with the display name.
void logHashAlg(int id, LogBase &log);

// The largest digest of any id.
static const unsigned kMaxHashLen = 64;

// A running digest under a hash id, computed as hashBytes computes it: the id's own algorithm, or SHA-1
// for ids without one. Copies are independent (HMAC keeps keyed states and copies them per message).
class _svHasher {
public:
    explicit _svHasher(int id);

    void update(const void *data, uint32_t len);
    // Writes outputLength() bytes. False when the input was refused: a tree combine given no digest or a
    // partial one.
    bool final(uint8_t *out);

    int id() const { return m_id; }
    // The bytes final writes: the algorithm's own digest (20 for ids hashed with SHA-1).
    unsigned outputLength() const;
    // The HMAC block: 128 bytes for SHA-384/512, the rate for SHA-3, 64 for everything else.
    unsigned blockLength() const;
    // The id under which the platform's hash service may be offered the work (SHA-1 for every id hashed
    // with SHA-1, the SHA-2 ids), 0 for the others.
    int platformHashId() const;

private:
    struct Sha3 {
        _svSha3 sponge;
        unsigned rateLanes, digestLen;
    };
    int m_id;
    std::variant<_svSha1, _svSha2, _svMd5, _svMd2, _svMd4, Ripemd128, Ripemd160, Ripemd256, Ripemd320, Sha3,
                 _svSha256Tree>
        m_state;
};

// The digest of ranges taken in order as one message, into out (room for the full digest of the
// algorithm used: 20 bytes for ids hashed with SHA-1). SHA-1 and SHA-2 are offered to the platform's
// hash service first. Returns the bytes written: 0 for a null out or when the hasher refused the input.
unsigned hashByteRanges(const uint8_t *const *data, const uint32_t *lengths, unsigned count, int id, uint8_t *out);

// One-shot digest of a byte range into out (as above). A null out does nothing; null data hashes the
// empty message.
void hashBytes(const void *data, uint32_t len, int id, uint8_t *out);

// Appends exactly hashAlgIdToLen(id) bytes of the digest. False, with out unchanged, when out cannot
// grow, when the hasher refused the input, or when the id names a digest longer than any hasher of
// the registry produces for it (the BLAKE2b ids 24 to 27): no byte that no hash produced is appended.
bool hashBytesToDb(const void *data, uint32_t len, int id, DataBuffer &out);

// The digest of the set's ranges taken in order as one message, into out (as hashBytes); equal to
// hashBytes of their concatenation. False for a null out or when the hasher refused the input.
bool hashBufferSet(const _svBufferSet &set, int id, uint8_t *out, LogBase &log);

// Reads the source to its end and appends hashAlgIdToLen(id) bytes of its digest to out; with copy,
// every byte read is appended to it too. Ids without a data-source hasher (0, 6, 13, 14, 16, 18 and
// 23 on) are refused without reading. False on a failed read or an abort (nothing appended).
bool hashDataSource(_svDataSource &source, int id, DataBuffer *copy, DataBuffer &out, ProgressMonitor *pm,
                    LogBase &log);

} // namespace sarvik
