// The SHA-256 tree hash: SHA-256 over 1 MiB leaves, then pairs of digests up to one root.
#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/crypto/sha2.h"

#include <cstring>

namespace sarvik {

_svSha256Tree::_svSha256Tree(bool combine) : m_combine(combine), m_leaf(256), m_fill(0), m_nodes(0), m_depth(0) {}

_svSha256Tree::~_svSha256Tree() {
    secureWipe(m_partial, sizeof(m_partial));
    // A combiner's nodes are its input, which may be key material (an HMAC's padded key).
    secureWipe(m_stack, sizeof(m_stack));
}

// Two nodes of the same height become their parent at once; the stack then holds at most one node
// per height, in decreasing height from the bottom.
void _svSha256Tree::pushNode(const uint8_t *digest) {
    uint8_t node[32];
    std::memcpy(node, digest, 32);
    uint8_t height = 0;
    while (m_depth > 0 && m_height[m_depth - 1] == height) {
        uint8_t pair[64];
        std::memcpy(pair, m_stack[m_depth - 1], 32);
        std::memcpy(pair + 32, node, 32);
        _svSha2::calcSha256Bytes(pair, 64, node);
        --m_depth;
        ++height;
    }
    std::memcpy(m_stack[m_depth], node, 32);
    m_height[m_depth] = height;
    ++m_depth;
    ++m_nodes;
}

void _svSha256Tree::finishLeaf() {
    uint8_t digest[32];
    m_leaf.final(digest);
    pushNode(digest);
    m_fill = 0;
}

void _svSha256Tree::update(const void *data, uint32_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!p) return;
    const uint32_t unit = m_combine ? 32 : kLeafSize;
    while (len) {
        const uint32_t take = len < unit - m_fill ? len : unit - m_fill;
        if (m_combine)
            std::memcpy(m_partial + m_fill, p, take);
        else
            m_leaf.update(p, take);
        m_fill += take;
        p += take;
        len -= take;
        if (m_fill == unit) {
            if (m_combine) {
                pushNode(m_partial);
                m_fill = 0;
            } else {
                finishLeaf();
            }
        }
    }
}

bool _svSha256Tree::final(uint8_t *out) {
    if (!out) return false;
    if (m_combine && (m_fill != 0 || m_nodes == 0)) return false;
    // A tree hash always has a last leaf: the tail, or the empty message when nothing came.
    if (!m_combine && (m_fill != 0 || m_nodes == 0)) finishLeaf();
    // Whatever is left on the stack is combined from the right: an odd node is carried up unchanged.
    uint8_t root[32];
    std::memcpy(root, m_stack[m_depth - 1], 32);
    for (unsigned i = m_depth - 1; i-- > 0;) {
        uint8_t pair[64];
        std::memcpy(pair, m_stack[i], 32);
        std::memcpy(pair + 32, root, 32);
        _svSha2::calcSha256Bytes(pair, 64, root);
    }
    std::memcpy(out, root, 32);
    return true;
}

bool _svSha2::calcSha256TreeHash(const void *data, uint32_t len, uint8_t *out) {
    if (!out) return false;
    if (len <= _svSha256Tree::kLeafSize) return calcSha256Bytes(data, len, out);
    _svSha256Tree tree(false);
    tree.update(data, len);
    return tree.final(out);
}

bool _svSha2::calcSha256TreeCombine(const void *digests, uint32_t len, uint8_t *out) {
    if (!out || !digests || len == 0 || len % 32 != 0) return false;
    _svSha256Tree tree(true);
    tree.update(digests, len);
    return tree.final(out);
}

} // namespace sarvik
