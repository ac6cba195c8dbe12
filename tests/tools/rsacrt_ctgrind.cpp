// Run under valgrind's memcheck by the RSA tests: the input and the CRT exponents (all but their
// top digits, whose lengths are public) are marked undefined once the key's workspace is built, so
// any branch or memory address of the blinded CRT operation that depends on them, or on anything
// computed from them, is reported as a use of an uninitialised value. Every engine the CPU offers
// under valgrind runs, then the portable one, each twice (the second time with the squared
// blinding pair). Exits 0 when every result matches the known answer.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/rsaworkspace.h"

using namespace sarvik;

namespace {

// A 1024-bit key (e = 65537), an input below n and its private power.
const char *kN = "ba157f9fb12a253651a1ace91bed704f99f8c193fe41a147933c9cf471e7ab8de1944d055616514d5d8ae3bd29473963"
                 "703d835de5197166116bfe3b982d07407e6743a660823d96f05eada1d08d440bb349619e1e8e3e24b7a50d3f0ed88316b2"
                 "7f7256c29c71e743f4d27a438f6f6a249f4ff467c25dfc5fd085cb6b0f3e37";
const char *kP = "f7fbab22af51201b4aaeb46063f1107bf97a4413fa142807e67b3113331d161da98941e2ec071b32f5483603fa490926a6"
                 "47d2091c21ae9d63ee4bbf1bb8fb81";
const char *kQ = "c0198c14fdfe146e5ed7e7d46d16e7fc5e00518cde4785c93b42114855a8ffe72e91014af250a19e72e44a44100e69a68e"
                 "0367950c23b01627f79556e5a1f5b7";
const char *kDP = "60175a3a277b2518ce38a25693838ee2ab4a5064f94ba43363812b04089365c57ab3601f815c4392dc6eedd75ebdbc5908"
                  "a7dde07fd1216b85948a2f749b9a81";
const char *kDQ = "3ad297d685c01bb9804954aff387a419df1ef1d9d4e6c9ccc8dc7e364c24a7d7bea6a062b6b88204e6e188ec368e734391"
                  "10f1d2ee18af7ed95632e09d086f19";
const char *kQInv = "22a7400c5bdb08b4a544ce72a7ae34067c7433d6b99262c57cdff4a48c5cbcf03d77f9a92b068efc6846f91b884d4cf6"
                    "2c361fb434fa49f61a1b21e52bd13490";
const char *kX = "277e4117a3c3e789d9198d32aee3abb134472b6aed51614e4b7107524859a3e6a881d16486196074498a3df42f1cbf10f5"
                 "8be41c8f";
const char *kY = "9128cb908ff7555a781300c72f05510fc89f1fbf6bcb39294db7badf7d25be363b063e0dcb3b3f7ecafe3b219d7e917c91"
                 "c67165f0f83b45af397ebe50f6dc3c6feaa479c2d53aeef0a56f5c87a87fd63f8f662103a948f25f8b5a3a4a3c1a764a70"
                 "21e8b899637c2ca535e972dba37812bdfa01afd0b5339f7facb669fe1077";

bool fromHex(mp_int *a, const char *hex) {
    mp_int::setZero(a);
    for (; *hex; ++hex) {
        const char c = *hex;
        const uint32_t v = c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>(c - 'a' + 10);
        if (mp_int::mulDigit(a, 16, a) != mp_int::kOk || mp_int::addDigit(a, v, a) != mp_int::kOk) return false;
    }
    return true;
}

void markSecret(mp_int &a) {
    VALGRIND_MAKE_MEM_UNDEFINED(a.digits, sizeof(uint32_t) * static_cast<size_t>(a.used - 1));
}

// Two private operations on x with a fresh workspace; true when both give y.
bool runTwice(const mp_int &n, const mp_int &e, const mp_int &p, const mp_int &q, const mp_int &qInv, mp_int &dP,
              mp_int &dQ, const mp_int &x, const mp_int &y) {
    mp_int r;
    RsaWorkspace ws;
    if (!fromHex(&r, "5eed0123456789abcdef") || ws.initPublic(n, e) != mp_int::kOk ||
        ws.initPrivate(p, q, qInv) != mp_int::kOk || ws.setBlinding(r) != mp_int::kOk)
        return false;
    const int limbs = ws.limbs();
    uint64_t in[32], want[32], out[32];
    montgomery::toLimbs(&x, limbs, in);
    montgomery::toLimbs(&y, limbs, want);
    markSecret(dP);
    markSecret(dQ);
    VALGRIND_MAKE_MEM_UNDEFINED(in, sizeof(uint64_t) * static_cast<size_t>(limbs));
    int good = 0;
    for (int round = 0; round < 2; ++round) {
        const int rc = ws.blindedCrt(in, dP, dQ, out);
        VALGRIND_MAKE_MEM_DEFINED(out, sizeof(out));
        good += rc == mp_int::kOk && memcmp(out, want, sizeof(uint64_t) * static_cast<size_t>(limbs)) == 0;
    }
    VALGRIND_MAKE_MEM_DEFINED(dP.digits, sizeof(uint32_t) * static_cast<size_t>(dP.used));
    VALGRIND_MAKE_MEM_DEFINED(dQ.digits, sizeof(uint32_t) * static_cast<size_t>(dQ.used));
    return good == 2;
}

} // namespace

int main() {
    mp_int n, e, p, q, dP, dQ, qInv, x, y;
    if (!fromHex(&n, kN) || !fromHex(&p, kP) || !fromHex(&q, kQ) || !fromHex(&dP, kDP) || !fromHex(&dQ, kDQ) ||
        !fromHex(&qInv, kQInv) || !fromHex(&x, kX) || !fromHex(&y, kY) || mp_int::setUint32(&e, 65537) != mp_int::kOk)
        return 2;
    int matches = 0;
    for (const uint32_t mask : {CPU_ALL, 0u}) {
        ScopedCryptoFeatures features(mask);
        matches += runTwice(n, e, p, q, qInv, dP, dQ, x, y);
    }
    std::printf("features %x, results matching %d of 2\n", cpuFeatures(), matches);
    return matches == 2 ? 0 : 1;
}
