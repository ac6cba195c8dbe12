#include "sdk/pubkey/p384field.h"

#include "sdk/pubkey/modinv.h"

namespace sarvik {

namespace {

constexpr ModInv<6> kInvP = makeModInv<6>(p384detail::kP.m);
// R^3 mod p: the inverse of a R is a^-1 R^-1, which one product with R^3 brings to a^-1 R.
const P384Field::Elem kR3 = {{0xfffffffc00000002, 0x0000000300000002, 0xfffffffcfffffffe, 0x0000000300000005,
                              0xfffffffdfffffffd, 0x0000000300000002}};

} // namespace

void P384Field::inverse(Elem &r, const Elem &a) {
    modInverse(r.v, a.v, kInvP);
    mul(r, r, kR3);
}

void P384Field::inverseVartime(Elem &r, const Elem &a) {
    modInverseVartime(r.v, a.v, kInvP);
    mul(r, r, kR3);
}

void P384Field::fromBytes(Elem &r, const uint8_t *be) {
    eccfield::limbsFromBytes<kLimbs>(r.v, be);
    p384detail::kP.toMont(r.v, r.v);
}

void P384Field::toBytes(uint8_t *be, const Elem &a) {
    Elem t;
    p384detail::kP.fromMont(t.v, a.v);
    eccfield::limbsToBytes<kLimbs>(t.v, be);
}

} // namespace sarvik
