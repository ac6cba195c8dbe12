/*
 * Translates hash algorithm ids to and from names, keywords, digest lengths and OIDs, and computes
 * digests by id. The id lookups read one constant table, while a name is normalised and put
 * through substring tests that fall back to SHA-1. A hasher picks its algorithm once, from the id,
 * and keeps it in a variant that update and final visit. The one-shot functions go through
 * hashByteRanges, which offers supported algorithms to the platform code first and streams the
 * data through the hasher when that declines.
 */
#include "sdk/crypto/hashalg.h"

#include "sdk/codecs/oid.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/platformhash.h"

#include <cstring>

namespace sarvik {

namespace {

// The registry's table. Ids without a keyword of their own have none here; ids without an OID have
// no arcs.
struct HashAlgInfo {
    int id;
    const char *name;
    const char *keyword;
    int length;
    const char *oidText;
    // The same OID as oidText, in numbers, so a change to one needs the other. Nine entries fit
    // the longest OID in the table.
    uint32_t arcs[9];
    uint32_t numArcs;
};

// Rows are found by id, not by position: 14 has no row, and the lookups treat it like an unknown
// id.
const HashAlgInfo kTable[] = {
    {1, "SHA-1", "sha1", 20, "1.3.14.3.2.26", {1, 3, 14, 3, 2, 26}, 6},
    {2, "SHA-384", "sha384", 48, "2.16.840.1.101.3.4.2.2", {2, 16, 840, 1, 101, 3, 4, 2, 2}, 9},
    {3, "SHA-512", "sha512", 64, "2.16.840.1.101.3.4.2.3", {2, 16, 840, 1, 101, 3, 4, 2, 3}, 9},
    {4, "MD2", "md2", 16, "1.2.840.113549.2.2", {1, 2, 840, 113549, 2, 2}, 6},
    {5, "MD5", "md5", 16, "1.2.840.113549.2.5", {1, 2, 840, 113549, 2, 5}, 6},
    {6, "HAVAL", "haval", 16, nullptr, {}, 0},
    {7, "SHA-256", "sha256", 32, "2.16.840.1.101.3.4.2.1", {2, 16, 840, 1, 101, 3, 4, 2, 1}, 9},
    {8, "MD4", "md4", 16, nullptr, {}, 0},
    {9, "RIPEMD128", "ripemd128", 16, nullptr, {}, 0},
    {10, "RIPEMD160", "ripemd160", 20, nullptr, {}, 0},
    {11, "RIPEMD256", "ripemd256", 32, nullptr, {}, 0},
    {12, "RIPEMD320", "ripemd320", 40, nullptr, {}, 0},
    {13, "GOST", "GOST R 34.11-94", 16, nullptr, {}, 0},
    {15, "SHA1_96", nullptr, 12, nullptr, {}, 0},
    {16, "ssl_shamd5", nullptr, 16, nullptr, {}, 0},
    {17, "SHA256-TREE-HASH", "sha256-tree-hash", 32, nullptr, {}, 0},
    {18, "SHA256-TREE-COMBINE", "sha256-tree-combine", 32, nullptr, {}, 0},
    {19, "SHA3-224", "sha3-224", 28, "2.16.840.1.101.3.4.2.7", {2, 16, 840, 1, 101, 3, 4, 2, 7}, 9},
    {20, "SHA3-256", "sha3-256", 32, "2.16.840.1.101.3.4.2.8", {2, 16, 840, 1, 101, 3, 4, 2, 8}, 9},
    {21, "SHA3-384", "sha3-384", 48, "2.16.840.1.101.3.4.2.9", {2, 16, 840, 1, 101, 3, 4, 2, 9}, 9},
    {22, "SHA3-512", "sha3-512", 64, "2.16.840.1.101.3.4.2.10", {2, 16, 840, 1, 101, 3, 4, 2, 10}, 9},
    {23, "Blake2b-128", nullptr, 16, nullptr, {}, 0},
    {24, "Blake2b-224", nullptr, 28, nullptr, {}, 0},
    {25, "Blake2b-256", nullptr, 32, nullptr, {}, 0},
    {26, "Blake2b-384", nullptr, 48, nullptr, {}, 0},
    {27, "Blake2b-512", nullptr, 64, nullptr, {}, 0},
};

const HashAlgInfo *findAlg(int id) {
    for (const HashAlgInfo &info : kTable)
        if (info.id == id) return &info;
    return nullptr;
}

// The name as the tests below read it: trimmed, without spaces, tabs, '-' and '_', lower case, and
// without the word "digest".
bool normaliseName(const char *name, StringBuffer &out) {
    if (!name) return true;
    const char *begin = name;
    const char *end = name + std::strlen(name);
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (begin < end && isSpace(*begin))
        ++begin;
    while (end > begin && isSpace(end[-1]))
        --end;
    for (const char *p = begin; p < end; ++p) {
        // A line break inside the name is kept, unlike one at either end. "SHA-256 Digest" leaves
        // this loop as "sha256digest" and ends as "sha256".
        if (*p == ' ' || *p == '\t' || *p == '-' || *p == '_') continue;
        if (!out.appendChar(asciiToLower(*p))) return false;
    }
    out.replaceAllOccurrences("digest", "");
    return true;
}

// The SHA-3 variant a name states ("sha3" then 224/256/384/512, or "sha3" alone); 0 when it states none.
int sha3FromName(const StringBuffer &name) {
    static const struct {
        const char *text;
        int id;
    } kVariants[] = {{"sha3224", 19}, {"sha3256", 20}, {"sha3384", 21}, {"sha3512", 22}};
    for (const auto &v : kVariants)
        if (name.contains(v.text)) return v.id;
    // Compared whole, because "sha384" also contains "sha3"; the bare name means SHA3-256.
    return name.equals("sha3") ? 20 : 0;
}

// The order of the list decides, not the place of the match in the name; 0 means that no test
// matched.
int firstContained(const StringBuffer &name, std::initializer_list<std::pair<const char *, int>> tests) {
    for (const auto &t : tests)
        if (name.contains(t.first)) return t.second;
    return 0;
}

} // namespace

int hashAlgIdFromName(const char *name) {
    StringBuffer n;
    if (!normaliseName(name, n)) return kHashSha1;
    // Goes before the SHA-1 test, since "sha196" contains "sha1".
    if (n.contains("sha196")) return kHashSha1_96;
    if (n.contains("sha1")) return kHashSha1;
    if (int id = sha3FromName(n)) return id;
    if (n.contains("sha256")) {
        // "SHA256-TREE-COMBINE" arrives as "sha256treecombine", so the extra words must be looked
        // for before settling on plain SHA-256.
        if (!n.contains("tree")) return kHashSha256;
        return n.contains("combine") ? kHashSha256TreeCombine : kHashSha256TreeHash;
    }
    if (int id = firstContained(n, {{"sha384", 2},
                                    {"sha512", 3},
                                    {"md5", 5},
                                    {"md2", 4},
                                    {"ripemd128", 9},
                                    {"ripemd160", 10},
                                    {"ripemd256", 11},
                                    {"ripemd320", 12},
                                    {"md4", 8},
                                    {"gost", 13}}))
        return id;
    if (n.contains("blake2b")) {
        const int id = firstContained(n, {{"256", 25}, {"384", 26}, {"512", 27}, {"224", 24}, {"128", 23}});
        return id ? id : 25;
    }
    // An unrecognised name gives SHA-1 rather than an error, so the caller cannot tell a
    // misspelling from a request for SHA-1.
    return n.equals("none") ? kHashNone : kHashSha1;
}

bool hashAlgIdToName(int id, StringBuffer &out) {
    const HashAlgInfo *info = findAlg(id);
    return out.append(info ? info->name : "None");
}

bool hashAlgIdToNameNoDash(int id, StringBuffer &out) {
    const bool ok = hashAlgIdToName(id, out);
    // Works on the whole buffer, so dashes in text that out held before the call go as well.
    out.removeCharOccurrences('-');
    return ok;
}

bool hashAlgIdToKeyword(int id, StringBuffer &out) {
    const HashAlgInfo *info = findAlg(id);
    if (!info || !info->keyword) {
        (void)out.append("sha1"); // the fallback name; the result is false either way
        return false;
    }
    // SHA-3 keywords replace the contents of out and the others are appended; the effect is the
    // same only when out starts empty.
    if (id >= kHashSha3_224 && id <= kHashSha3_512) return out.setString(info->keyword);
    return out.append(info->keyword);
}

int hashAlgIdToLen(int id) {
    const HashAlgInfo *info = findAlg(id);
    // Unknown ids report 16 bytes, so the result is no test of whether an id exists.
    return info ? info->length : 16;
}

bool hashAlgIdToOid(int id, Oid &out) {
    const HashAlgInfo *info = findAlg(id);
    if (!info || info->numArcs == 0) return false;
    out.setArcs(info->arcs, info->numArcs);
    return true;
}

bool hashAlgIdToOidText(int id, StringBuffer &out) {
    out.clear();
    // GOST has its OID only here, as text: the table row has none, so hashAlgIdToOid returns false
    // for it.
    if (id == kHashGost) return out.append("1.2.643.2.2.9");
    const HashAlgInfo *info = findAlg(id);
    return info && info->oidText && out.append(info->oidText);
}

int hashAlgIdFromOid(const StringBuffer &oidText) {
    for (const HashAlgInfo &info : kTable)
        if (info.oidText && oidText.equals(info.oidText)) return info.id;
    return 0;
}

bool hashNameToOidText(const char *name, StringBuffer &out) {
    // name must not point into out, which is cleared before the name is read. An unrecognised name
    // ends as the OID of SHA-1.
    out.clear();
    return hashAlgIdToOidText(hashAlgIdFromName(name), out);
}

void logHashAlg(int id, LogBase &log) {
    StringBuffer name;
    hashAlgIdToName(id, name);
    log.logDataSb("hashAlg", name);
}

_svHasher::_svHasher(int id) : m_id(id) {
    switch (id) {
    case kHashSha384:
        m_state.emplace<_svSha2>(384);
        break;
    case kHashSha512:
        m_state.emplace<_svSha2>(512);
        break;
    case kHashSha256:
        m_state.emplace<_svSha2>(256);
        break;
    case kHashMd2:
        m_state.emplace<_svMd2>();
        break;
    case kHashMd5:
        m_state.emplace<_svMd5>();
        break;
    case kHashMd4:
        m_state.emplace<_svMd4>();
        break;
    case kHashRipemd128:
        m_state.emplace<Ripemd128>();
        break;
    case kHashRipemd160:
        m_state.emplace<Ripemd160>();
        break;
    case kHashRipemd256:
        m_state.emplace<Ripemd256>();
        break;
    case kHashRipemd320:
        m_state.emplace<Ripemd320>();
        break;
    case kHashSha3_224:
    case kHashSha3_256:
    case kHashSha3_384:
    case kHashSha3_512: {
        const unsigned digest = unsigned(hashAlgIdToLen(id));
        // The Keccak state has 25 lanes of 8 bytes, and the capacity takes twice the digest, or
        // digest / 4 lanes. For SHA3-256 that leaves 25 - 8 = 17 lanes, a rate of 136 bytes.
        m_state.emplace<Sha3>(Sha3{_svSha3(), 25 - digest / 4, digest});
        break;
    }
    case kHashSha256TreeHash:
        m_state.emplace<_svSha256Tree>(false);
        break;
    case kHashSha256TreeCombine:
        m_state.emplace<_svSha256Tree>(true);
        break;
    default: // SHA-1 and every id without a hasher of its own
        break;
    }
}

void _svHasher::update(const void *data, uint32_t len) {
    std::visit(
        [&](auto &h) {
            using T = std::decay_t<decltype(h)>;
            // The sponge is handed its rate on each call, and finalize must get the same one,
            // hence its place beside the sponge in the state.
            if constexpr (std::is_same_v<T, Sha3>)
                h.sponge.absorb(data, len, h.rateLanes);
            else
                h.update(data, len);
        },
        m_state);
}

bool _svHasher::final(uint8_t *out) {
    return std::visit(
        [&](auto &h) {
            using T = std::decay_t<decltype(h)>;
            if constexpr (std::is_same_v<T, Sha3>) {
                h.sponge.finalize(out, h.rateLanes, h.digestLen);
                return true;
            } else if constexpr (std::is_same_v<T, _svSha256Tree>) {
                // The one hasher here whose final reports failure; hashByteRanges turns that into
                // a length of 0.
                return h.final(out);
            } else {
                h.final(out);
                return true;
            }
        },
        m_state);
}

// The number of bytes final writes, which can differ from the table's length: 20 against 12 for
// SHA1_96. Output buffers must be sized by this one.
unsigned _svHasher::outputLength() const {
    if (const _svSha2 *s = std::get_if<_svSha2>(&m_state)) return unsigned(s->digestLength());
    if (const Sha3 *s = std::get_if<Sha3>(&m_state)) return s->digestLen;
    if (std::holds_alternative<_svSha1>(m_state)) return 20;
    return unsigned(hashAlgIdToLen(m_id));
}

unsigned _svHasher::blockLength() const {
    if (m_id == kHashSha384 || m_id == kHashSha512) return 128;
    if (const Sha3 *s = std::get_if<Sha3>(&m_state)) return 8 * s->rateLanes;
    return 64;
}

int _svHasher::platformHashId() const {
    // Goes by the state, not the id, so SHA1_96, which is hashed as SHA-1, can use the platform
    // too. A result of 0 means that the platform is not asked.
    if (std::holds_alternative<_svSha1>(m_state)) return kHashSha1;
    return std::holds_alternative<_svSha2>(m_state) ? m_id : 0;
}

// Returns the digest length, or 0 for a null out or a failed final. Both arrays need count
// entries, and out needs room for the full digest.
unsigned hashByteRanges(const uint8_t *const *data, const uint32_t *lengths, unsigned count, int id, uint8_t *out) {
    if (!out) return 0;
    _svHasher hasher(id);
    const int platformId = hasher.platformHashId();
    // The hasher has absorbed nothing yet, so when the platform code declines, the loop can start
    // at the first range.
    if (platformId && platformHashChunks(platformId, data, lengths, count, out)) return hasher.outputLength();
    for (unsigned i = 0; i < count; ++i)
        hasher.update(data[i], lengths[i]);
    return hasher.final(out) ? hasher.outputLength() : 0;
}

void hashBytes(const void *data, uint32_t len, int id, uint8_t *out) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    hashByteRanges(&p, &len, 1, id, out);
}

bool hashBytesToDb(const void *data, uint32_t len, int id, DataBuffer &out) {
    uint8_t digest[kMaxHashLen];
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const unsigned produced = hashByteRanges(&p, &len, 1, id, digest);
    const unsigned wanted = unsigned(hashAlgIdToLen(id));
    // Keeps the first wanted bytes, such as 12 of 20 for SHA1_96. An id listed with more bytes
    // than its hasher makes fails: Blake2b-256 wants 32, but the SHA-1 default gives 20.
    return produced >= wanted && out.append(digest, wanted);
}

} // namespace sarvik
