// Conversions, canonical form and inversion of the four-limb field modulo 2^255 - 19.
#include "sdk/pubkey/field25519_mulx.h"

#if defined(__x86_64__)

#include "sdk/core/byteorder.h"
#include "sdk/pubkey/field25519.h"

namespace sarvik {
namespace field25519x4 {

namespace {

typedef unsigned __int128 uint128;

// h + 19 k, carried through the four limbs; k is small enough that nothing leaves limb 3.
void addTimes19(FieldElem25519x4 &h, uint64_t k) {
    uint128 c = static_cast<uint128>(h.v[0]) + 19 * k;
    h.v[0] = static_cast<uint64_t>(c);
    for (int i = 1; i < 4; ++i) {
        c = (c >> 64) + h.v[i];
        h.v[i] = static_cast<uint64_t>(c);
    }
}

} // namespace

void toCanonical(FieldElem25519x4 &h) {
    const uint64_t top = h.v[3] >> 63;
    h.v[3] &= ~uint64_t(0) >> 1;
    addTimes19(h, top); // now below 2^255 + 19, so at most one p too many
    FieldElem25519x4 t = h;
    addTimes19(t, 1);
    const uint64_t reached = t.v[3] >> 63; // h + 19 >= 2^255, that is h >= p
    t.v[3] &= ~uint64_t(0) >> 1;
    const uint64_t mask = 0 - reached;
    for (int i = 0; i < 4; ++i)
        h.v[i] ^= (h.v[i] ^ t.v[i]) & mask;
}

void fromBytes(FieldElem25519x4 &h, const uint8_t s[32]) {
    for (int i = 0; i < 4; ++i)
        h.v[i] = byteorder::load64le(s + 8 * i);
    h.v[3] &= ~uint64_t(0) >> 1;
}

void toBytes(uint8_t s[32], const FieldElem25519x4 &h) {
    FieldElem25519x4 t = h;
    toCanonical(t);
    for (int i = 0; i < 4; ++i)
        byteorder::store64le(s + 8 * i, t.v[i]);
}

void invert(FieldElem25519x4 &out, const FieldElem25519x4 &z) {
    out = z;
    toCanonical(out);
    field25519::invertCanonical(out.v);
}

} // namespace field25519x4
} // namespace sarvik

#endif
