// PRIVATEKEYBLOB to PKCS#1 on arbitrary input: a blob that converts gives one SEQUENCE of nine
// INTEGERs (version 0 first) that decodes and encodes back to the same octets, and no INTEGER is
// wider than the blob field it came from.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/api/svstartup.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pki/keyhomes/mscsp.h"
#include "sdk/pubkey/asn1.h"

using namespace sarvik;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    svStartup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 16) return 0;
    LogNull log;
    DataBuffer der;
    if (!privateKeyBlobToDer(data, static_cast<uint32_t>(size), der, log)) {
        check(der.isEmpty());
        return 0;
    }
    uint32_t bits = 0;
    check(size >= 20 && std::memcmp(data + 8, "RSA2", 4) == 0);
    std::memcpy(&bits, data + 12, 4);
    check(bits >= 1 && bits <= 16384 && size >= 20 + 2 * ((bits + 7) / 8) + 5 * ((bits + 15) / 16));
    Asn1 *root = DecodeToAsn(der.getData(), der.getSize(), nullptr, log);
    check(root && root->isSequence() && root->numSubItems() == 9);
    int32_t version = -1;
    check(root->getChildInteger(0, version) && version == 0);
    for (int i = 0; i < 9; ++i) {
        Asn1 *n = root->getSubItem(i);
        check(n && n->isInteger() && n->getContentLength() >= 1);
        // A minimal INTEGER: no 00 in front of an octet below 80.
        DataBuffer content;
        check(n->getContentDb(content));
        check(content.getSize() == 1 || content.byteAt(0) != 0 || content.byteAt(1) >= 0x80);
        const uint32_t field = i == 2 ? 4 : (i == 1 || i == 3) ? (bits + 7) / 8 : (bits + 15) / 16;
        check(i == 0 || content.getSize() <= field + 1);
    }
    DataBuffer again;
    check(root->encodeDer(again, false, log) && again.equals(der));
    root->decRefCount();
    return 0;
}
