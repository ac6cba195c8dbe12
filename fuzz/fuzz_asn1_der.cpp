// ASN.1 on arbitrary input: the node tree (decode, encode, decode again gives the same octets; a
// shallow decode expanded later gives the full decode), the XML form (der_to_xml, then xml_to_der
// twice gives the same octets), and the AsnItem decoder with its DER writer. Besides the raw input,
// each run also patches a certificate of the OS trust bundle with the input's bytes, so the search
// starts deep inside real structures without a corpus on disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "sdk/api/svstartup.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/asnitem.h"
#include "sdk/pubkey/asnxml.h"

using namespace sarvik;

namespace {

std::vector<std::vector<uint8_t>> g_seeds;

void loadSeeds() {
    const char *bundle = std::getenv("SSL_CERT_FILE");
    std::ifstream in(bundle ? bundle : "/etc/ssl/certs/ca-certificates.crt");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str(), begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    for (size_t at = all.find(begin); at != std::string::npos; at = all.find(begin, at + 1)) {
        const size_t stop = all.find(end, at);
        if (stop == std::string::npos) break;
        DataBuffer der;
        const std::string b64 = all.substr(at + begin.size(), stop - at - begin.size());
        if (decodeBase64(b64.data(), static_cast<uint32_t>(b64.size()), der) && !der.isEmpty())
            g_seeds.emplace_back(der.getData(), der.getData() + der.getSize());
    }
}

struct Released {
    void operator()(Asn1 *node) const {
        if (node) node->decRefCount();
    }
};
using TreePtr = std::unique_ptr<Asn1, Released>;

bool encode(Asn1 *node, bool keepIndefinite, DataBuffer &out) {
    LogNull log;
    out.clear();
    return node->encodeDer(out, keepIndefinite, log);
}

void checkTree(const uint8_t *data, uint32_t size) {
    LogNull log;
    TreePtr tree(DecodeToAsn(data, size, nullptr, log));
    if (!tree) return;
    for (bool keep : {false, true}) {
        DataBuffer first, second;
        if (!encode(tree.get(), keep, first)) continue;
        TreePtr again(DecodeToAsn(first.getData(), first.getSize(), nullptr, log));
        check(again && encode(again.get(), keep, second) && second.equals(first));
    }
    TreePtr shallow(decodeToAsnShallow(data, size, log));
    check(shallow != nullptr);
    // An indefinite value has its children decoded (shallow) at once, so only a definite one compares.
    DataBuffer full, expanded;
    if (!shallow->isIndefinite() && shallow->expandContent(true, log) && encode(tree.get(), true, full) &&
        encode(shallow.get(), true, expanded))
        check(expanded.equals(full));
}

// DER of the XML form of the octets; false when either step fails. settled is false when the form
// holds what a second pass may still change: elements the reader drops (application, private,
// relativeOid), whose loss can turn their parent into another value, and T.61 text, which goes
// through the ANSI code page.
bool xmlPass(const DataBuffer &in, DataBuffer &out, bool &settled) {
    LogNull log;
    StringBuffer xml;
    if (!der_to_xml(in, false, true, xml, nullptr, log)) return false;
    settled = !xml.contains("<t61>") && !xml.contains("<application") && !xml.contains("<private") &&
              !xml.contains("<relativeOid>");
    ClsXml *doc = ClsXml::createNewObject();
    if (!doc) return false;
    const bool ok = doc->loadXml(xml, false, log) && xml_to_der(*doc, out, log);
    doc->decRefCount();
    return ok;
}

void checkXml(const uint8_t *data, uint32_t size) {
    DataBuffer in, once, twice;
    if (!in.append(data, size)) return;
    bool settled = false, settledAgain = false;
    if (!xmlPass(in, once, settled)) return;
    if (xmlPass(once, twice, settledAgain) && settled) check(twice.equals(once));
}

void checkItems(const uint8_t *data, uint32_t size) {
    LogNull log;
    uint32_t used = 0;
    std::unique_ptr<AsnItem> item(decodeAsn(data, size, &used, log));
    if (!item) return;
    check(used <= size);
    DataBuffer first, second;
    if (!encodeItemDer(*item, first, log)) return;
    std::unique_ptr<AsnItem> again(decodeAsn(first.getData(), first.getSize(), nullptr, log));
    check(again && encodeItemDer(*again, second, log) && second.equals(first));
}

void checkAll(const uint8_t *data, size_t size) {
    if (size > 1u << 20) return;
    checkTree(data, static_cast<uint32_t>(size));
    checkXml(data, static_cast<uint32_t>(size));
    checkItems(data, static_cast<uint32_t>(size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    svStartup();
    loadSeeds();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    checkAll(data, size);
    // The first two octets pick a certificate; every further three write one octet at an offset.
    if (g_seeds.empty() || size < 2) return 0;
    std::vector<uint8_t> patched = g_seeds[(data[0] | data[1] << 8) % g_seeds.size()];
    for (size_t i = 2; i + 3 <= size; i += 3)
        patched[(data[i] | data[i + 1] << 8) % patched.size()] = data[i + 2];
    checkAll(patched.data(), patched.size());
    return 0;
}
