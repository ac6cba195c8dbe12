/*
 * Turns ASN.1 trees into hex for comparison and gathers real certificates from the machine the
 * tests run on. The corpus is built once, on first use: PEM texts are split into DER bodies, and
 * the vectors folder, found by asking Python, adds its files in sorted order. Shards then hand out
 * pointers into that one list. A missing bundle or package makes the corpus smaller, down to
 * empty, so a test that relies on certificates has to allow for that.
 */
#include "asn1test.h"

#include "sdk/codecs/base64.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace asn1test {

namespace fs = std::filesystem;

std::string derHex(sarvik::Asn1 *node, bool keepIndefinite) {
    sarvik::DataBuffer out;
    sarvik::LogNull log;
    if (!node || !node->encodeDer(out, keepIndefinite, log)) return "";
    return hexOf(out);
}

std::string cryptographyVectorsDir() {
    static const std::string dir = [] {
        if (!testsupport::haveProgram("/usr/bin/python3")) return std::string();
        int status = -1;
        std::string out = testsupport::runCommand("/usr/bin/python3 -c 'import os, cryptography_vectors as v; "
                                                  "print(os.path.dirname(v.__file__))' 2>/dev/null",
                                                  &status);
        // print ends the path with a line break, which would spoil the names built from it, such
        // as dir + "/x509".
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return status == 0 ? out : std::string();
    }();
    return dir;
}

std::vector<std::vector<uint8_t>> pemCertificates(const std::string &text) {
    static const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    std::vector<std::vector<uint8_t>> certs;
    for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
        const size_t body = at + begin.size();
        const size_t stop = text.find(end, body);
        if (stop == std::string::npos) break;
        sarvik::DataBuffer der;
        const std::string b64 = text.substr(body, stop - body);
        sarvik::decodeBase64(b64.data(), static_cast<uint32_t>(b64.size()), der);
        certs.emplace_back(der.getData(), der.getData() + der.getSize());
        // The next search starts at the END line, so a text with several blocks gives one entry
        // each; a BEGIN without an END stops the loop and keeps what came before.
        at = stop;
    }
    return certs;
}

namespace {

std::vector<uint8_t> corpusFileBytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void addPem(const fs::path &p, const std::string &name, std::vector<CorpusItem> &items) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    int i = 0;
    for (auto &der : pemCertificates(text.str()))
        items.push_back({name + "#" + std::to_string(i++), std::move(der)});
}

} // namespace

const std::vector<CorpusItem> &certificateCorpus() {
    static const std::vector<CorpusItem> items = [] {
        std::vector<CorpusItem> all;
        const char *bundle = std::getenv("SSL_CERT_FILE");
        const fs::path os = bundle ? bundle : "/etc/ssl/certs/ca-certificates.crt";
        if (fs::exists(os)) addPem(os, "os-bundle", all);
        const std::string vectors = cryptographyVectorsDir();
        if (!vectors.empty() && fs::is_directory(vectors + "/x509")) {
            std::vector<fs::path> files;
            for (const auto &e : fs::recursive_directory_iterator(vectors + "/x509"))
                if (e.is_regular_file()) files.push_back(e.path());
            // Directory iteration has no specified order, and corpusShard picks by index, so
            // without the sort an item could move to another shard between runs.
            std::sort(files.begin(), files.end());
            for (const auto &f : files) {
                const std::string name = fs::relative(f, vectors).string();
                const std::string ext = f.extension().string();
                if (ext == ".pem")
                    addPem(f, name, all);
                else if (ext == ".der" || (ext == ".crt" && name.find("PKITS") != std::string::npos))
                    all.push_back({name, corpusFileBytes(f)});
            }
        }
        return all;
    }();
    return items;
}

std::vector<const CorpusItem *> corpusShard(int shard, int shardCount) {
    std::vector<const CorpusItem *> out;
    const auto &all = certificateCorpus();
    // Shard 1 of 4 takes items 1, 5, 9 and so on. shardCount must be above 0, or the index would
    // not advance, and shard must lie in 0 to shardCount - 1 for the shards to cover the list
    // without overlap. The pointers stay valid because the corpus is static and const.
    for (size_t i = static_cast<size_t>(shard); i < all.size(); i += static_cast<size_t>(shardCount))
        out.push_back(&all[i]);
    return out;
}

} // namespace asn1test
