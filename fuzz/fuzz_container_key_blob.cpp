// Card container key blobs on arbitrary input: a blob that converts gives whole DER of two INTEGERs
// (RSAPublicKey; the key loader judges the values), or an uncompressed point of one of the three
// curves; a refused blob leaves nothing behind.
#include <cstddef>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pki/keyhomes/scminidriver.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/publickey.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    LogNull log;
    DataBuffer out;
    int kind = -1;
    if (!ScMinidriver::containerKeyBlobToDer(data, static_cast<uint32_t>(size), out, kind, log)) {
        if (out.getSize() != 0 || kind != 0) __builtin_trap();
        return 0;
    }
    _svPublicKey key;
    if (kind == kScKeyRsaDer) {
        RcRef<Asn1> seq(decodeWholeDer(out.getData(), out.getSize(), log));
        if (!seq || !seq->isSequence() || seq->numSubItems() != 2) __builtin_trap();
        if (key.loadAnyDer(out, log) && !key.isRsa()) __builtin_trap();
    } else if (kind == kScKeyEccPoint) {
        const uint32_t n = out.getSize();
        if (n != 65 && n != 97 && n != 133) __builtin_trap();
        // A point off its curve is refused by the loader; one that loads has coordinates of its size.
        if (key.loadEccPublicRaw(out, log) && key.getBitLength() != static_cast<int>(8 * ((n - 1) / 2)))
            __builtin_trap();
    } else {
        __builtin_trap();
    }
    return 0;
}
