// Helpers shared by the ASN.1 tests: hex in and out of the SDK's buffers, owned trees, log text, and
// the certificate corpus (the OS trust bundle and the x509 certificates of python3-cryptography-vectors).
#pragma once

#include "common/codectest.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/asn1.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace asn1test {

// Fixtures are built before any assertion can run: a buffer that cannot be filled stops the run.
inline void mustSucceed(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "test fixture: %s failed\n", what);
    std::abort();
}

inline std::vector<uint8_t> hexBytes(const std::string &hex) {
    return testsupport::fromHex(hex);
}

// Hex as the tests write it (any case, spaces allowed) in the form toHex gives.
inline std::string canonicalHex(const std::string &hex) {
    return testsupport::toHex(hexBytes(hex));
}
using codectest::hexOf;

inline sarvik::DataBuffer *fill(sarvik::DataBuffer &db, const std::vector<uint8_t> &bytes) {
    db.clear();
    mustSucceed(db.append(bytes.data(), bytes.size()), "filling a buffer");
    return &db;
}

// One reference of an Asn1 tree, released with the scope.
class Tree {
public:
    explicit Tree(sarvik::Asn1 *node = nullptr) : m_node(node) {}
    ~Tree() { reset(nullptr); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    void reset(sarvik::Asn1 *node) {
        if (m_node) m_node->decRefCount();
        m_node = node;
    }
    sarvik::Asn1 *get() const { return m_node; }
    sarvik::Asn1 *operator->() const { return m_node; }
    explicit operator bool() const { return m_node != nullptr; }

private:
    sarvik::Asn1 *m_node;
};

// DER of a tree as lower-case hex ("" when encoding fails).
std::string derHex(sarvik::Asn1 *node, bool keepIndefinite = false);

using codectest::logText;

// The folder of python3-cryptography-vectors' data (found through Python); empty when not installed.
std::string cryptographyVectorsDir();

struct CorpusItem {
    std::string name; // file, and the index of the certificate inside it
    std::vector<uint8_t> der;
};

// Every certificate of the OS bundle and of the vectors' x509 folder (PEM blocks labelled
// CERTIFICATE, .der files and the PKITS .crt files), in a fixed order.
const std::vector<CorpusItem> &certificateCorpus();

// The items of one of shardCount interleaved shards.
std::vector<const CorpusItem *> corpusShard(int shard, int shardCount);

// The DER bodies of the CERTIFICATE blocks of a PEM text.
std::vector<std::vector<uint8_t>> pemCertificates(const std::string &text);

} // namespace asn1test
