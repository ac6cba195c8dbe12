// The Ed25519 key reader on arbitrary DER: a key that loads has a 32-byte public key, and a private
// key's public key is its seed's.
#include <cstddef>
#include <cstdint>

#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/ed25519.h"
#include "sdk/pubkey/ed25519key.h"
#include "sdk/pubkey/keyder.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    LogNull log;
    RcRef<Asn1> tree(DecodeToAsn(data, static_cast<uint32_t>(size), nullptr, log));
    if (!tree) return 0;
    _svEd25519 key;
    StringBuffer comment;
    if (!key.loadEd25519Asn(tree.get(), comment, log)) return 0;
    if (key.publicKey.getSize() != 32) __builtin_trap();
    if (key.isPrivate()) {
        uint8_t pub[32], seed[32];
        if (!ed25519PublicFromSeed(key.privateKey.getData(), pub, seed) || !key.publicKey.equalsBytes(pub, 32))
            __builtin_trap();
    }
    return 0;
}
