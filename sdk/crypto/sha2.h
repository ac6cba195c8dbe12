// SHA-2 (FIPS 180-4): SHA-224, SHA-256, SHA-384 and SHA-512 as a streaming hasher and one-shot forms,
// and the SHA-256 tree hash over 1 MiB leaves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/objectbase.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _svBufferSet;
class _svDataSource;

class _svSha2 : public SarvikObject {
public:
    // bits: 224, 256, 384 or 512; null for any other value or when memory runs out.
    static _svSha2 *createNewObject(int bits);
    static _svSha2 *createSha256() { return createNewObject(256); }
    static _svSha2 *createSha384() { return createNewObject(384); }
    static _svSha2 *createSha512() { return createNewObject(512); }

    // An unsupported size is taken as 256.
    explicit _svSha2(int bits);
    ~_svSha2() override;

    int digestLength() const { return m_variant / 8; }

    // Starts a new message; a pending partial block is abandoned.
    void initialize();
    // A null pointer or a zero length changes nothing.
    void update(const void *data, uint32_t len);
    // Writes the digest (28, 32, 48 or 64 bytes), then starts a new message.
    void final(uint8_t *out);

    // One-shot digests of a byte range, offered to the platform's hash service first; false for a null out.
    static bool calcSha256Bytes(const void *data, uint32_t len, uint8_t *out);
    static bool calcSha384Bytes(const void *data, uint32_t len, uint8_t *out);
    static bool calcSha512Bytes(const void *data, uint32_t len, uint8_t *out);
    // The same over a buffer's bytes.
    static bool calcSha256Db(const DataBuffer &db, uint8_t *out);
    static bool calcSha384Db(const DataBuffer &db, uint8_t *out);
    static bool calcSha512Db(const DataBuffer &db, uint8_t *out);
    // The same over the ranges of a set taken in order as one message.
    static bool calcSha256BufferSet(const _svBufferSet &set, uint8_t *out, LogBase &log);
    static bool calcSha384BufferSet(const _svBufferSet &set, uint8_t *out, LogBase &log);
    static bool calcSha512BufferSet(const _svBufferSet &set, uint8_t *out, LogBase &log);
    // Everything the source yields, read in 20,000-byte chunks and reported to the monitor. False,
    // with nothing written, on a failed read or an abort ("SHA-256 aborted by application" and its
    // kin). With copy, every byte read is appended to it.
    static bool calcSha256Source(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log,
                                 DataBuffer *copy);
    static bool calcSha384Source(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log,
                                 DataBuffer *copy);
    static bool calcSha512Source(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log,
                                 DataBuffer *copy);

    // The SHA-256 tree hash of a byte range (1 MiB leaves); false for a null out.
    static bool calcSha256TreeHash(const void *data, uint32_t len, uint8_t *out);
    // Combines a level of 32-byte digests into the root; false for null pointers or a length that is
    // zero or not a multiple of 32.
    static bool calcSha256TreeCombine(const void *digests, uint32_t len, uint8_t *out);
    // The tree hash of everything the source yields, cut into 1 MiB leaves however the source
    // delivers its bytes. False, with nothing written, for a source that yields nothing, a failed
    // read or an abort ("SHA256 tree hash aborted by application").
    static bool calcSha256TreeHashSource(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log,
                                         DataBuffer *copy);

    // The initial state of SHA-224 (bits 224) or SHA-256 (any other), for code that drives the
    // compression function itself.
    static const uint32_t *initialState256(int bits);
    // The compression functions over whole blocks (64 bytes for SHA-224/256, 128 for SHA-384/512).
    static void compress256Blocks(uint32_t *state, const uint8_t *blocks, size_t count);
    static void compress256Portable(uint32_t *state, const uint8_t *blocks, size_t count);
    static void compress256ShaNi(uint32_t *state, const uint8_t *blocks, size_t count);
    static void compress512Blocks(uint64_t *state, const uint8_t *blocks, size_t count);
    static void compress512Portable(uint64_t *state, const uint8_t *blocks, size_t count);
    static void compress512Vector(uint64_t *state, const uint8_t *blocks, size_t count);

private:
    size_t blockSize() const { return m_variant > 256 ? 128 : 64; }

    int m_variant; // digest size in bits
    uint32_t m_state32[8];
    uint64_t m_state64[8];
    uint64_t m_byteCount;
    uint8_t m_block[128];
};

// The SHA-256 tree hash fed in pieces. As a tree hash, the message is cut into 1 MiB leaves; as a
// combiner, the input is a run of 32-byte digests. Nodes are merged as soon as two of the same height
// exist, so memory stays bounded however long the message: the root equals pairing each level from the
// left and carrying an odd last node up unchanged.
class _svSha256Tree {
public:
    static const uint32_t kLeafSize = 1048576;

    explicit _svSha256Tree(bool combine);
    ~_svSha256Tree();

    void update(const void *data, uint32_t len);
    // Writes the 32-byte root. A combiner fails when it was given no digest or a partial one.
    bool final(uint8_t *out);

private:
    void pushNode(const uint8_t *digest);
    void finishLeaf();

    bool m_combine;
    _svSha2 m_leaf;
    uint32_t m_fill; // bytes in the current leaf, or in the partial digest of a combiner
    uint64_t m_nodes;
    uint8_t m_partial[32];
    unsigned m_depth;
    uint8_t m_height[64];
    uint8_t m_stack[64][32];
};

} // namespace sarvik
