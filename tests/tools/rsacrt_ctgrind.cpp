// Run under valgrind's memcheck by the RSA tests: the input and the CRT exponents (all but their
// top digits, whose lengths are public) are marked undefined once the key's workspace is built, so
// any branch or memory address of the blinded CRT operation that depends on them, or on anything
// computed from them, is reported as a use of an uninitialised value. Each key runs on the features
// the test names (SARVIK_CT_FEATURES, see ctgrindfeatures.cpp: the MULX/ADX engine's sweeps where
// the CPU has them, for halves of 8 and 16 limbs and moduli of 16 and 32), then on the portable
// engine, each twice (the second time with the squared blinding pair). Exits 0 when every result
// matches the known answer.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/rsaworkspace.h"

using namespace sarvik;

namespace {

// Keys with e = 65537, in hex: n, p, q, dP, dQ, qInv, an input x below n and its private power y.
struct Key {
    const char *n, *p, *q, *dP, *dQ, *qInv, *x, *y;
};

const Key kKeys[] = {
    // 1024 bits: halves of 8 limbs
    {"ba157f9fb12a253651a1ace91bed704f99f8c193fe41a147933c9cf471e7ab8de1944d055616514d5d8ae3bd29473963703d"
     "835de5197166116bfe3b982d07407e6743a660823d96f05eada1d08d440bb349619e1e8e3e24b7a50d3f0ed88316b27f7256"
     "c29c71e743f4d27a438f6f6a249f4ff467c25dfc5fd085cb6b0f3e37",
     "f7fbab22af51201b4aaeb46063f1107bf97a4413fa142807e67b3113331d161da98941e2ec071b32f5483603fa490926a647"
     "d2091c21ae9d63ee4bbf1bb8fb81",
     "c0198c14fdfe146e5ed7e7d46d16e7fc5e00518cde4785c93b42114855a8ffe72e91014af250a19e72e44a44100e69a68e03"
     "67950c23b01627f79556e5a1f5b7",
     "60175a3a277b2518ce38a25693838ee2ab4a5064f94ba43363812b04089365c57ab3601f815c4392dc6eedd75ebdbc5908a7"
     "dde07fd1216b85948a2f749b9a81",
     "3ad297d685c01bb9804954aff387a419df1ef1d9d4e6c9ccc8dc7e364c24a7d7bea6a062b6b88204e6e188ec368e73439110"
     "f1d2ee18af7ed95632e09d086f19",
     "22a7400c5bdb08b4a544ce72a7ae34067c7433d6b99262c57cdff4a48c5cbcf03d77f9a92b068efc6846f91b884d4cf62c36"
     "1fb434fa49f61a1b21e52bd13490",
     "277e4117a3c3e789d9198d32aee3abb134472b6aed51614e4b7107524859a3e6a881d16486196074498a3df42f1cbf10f58b"
     "e41c8f",
     "9128cb908ff7555a781300c72f05510fc89f1fbf6bcb39294db7badf7d25be363b063e0dcb3b3f7ecafe3b219d7e917c91c6"
     "7165f0f83b45af397ebe50f6dc3c6feaa479c2d53aeef0a56f5c87a87fd63f8f662103a948f25f8b5a3a4a3c1a764a7021e8"
     "b899637c2ca535e972dba37812bdfa01afd0b5339f7facb669fe1077"},
    // 2048 bits: halves of 16 limbs
    {"c2086d27d79da142b3d257aad8a2d877d689f8778f0ec227e9cfd8089d07f9e8a3e54326f68a4581cb87c1964c0a10b9185b"
     "cd5e7688d61010c594f632390ae9191f6f6fcbb83244e3bf54580e8dd592674d066e0ad968a387f5d0ae11d7e2ca0e494345"
     "424cabf58940ac3c16927ef0f57d73305072562ffa0a35b596697042c995a1228a8030175658c14c29af6af7babe25013dab"
     "ba903b13a7eab1abc78c5fab7d15a8bac6e76c90880a87dd708741d7902723945d0199a786e9c827e79e898f5a4e8b706a15"
     "fa0ab465fa9eaea42cc2389ec2ac04aafd699359a1513486eac46a3661ae8be18b468f9eeb5180f71f08a0076b5df2a81c0f"
     "30e2363ec6e1",
     "f53bded4c80333778fd234d3a779e0292c37a77f42fe632bee9794a6c135a826e434c5a4d3b3feb2d4b747dc1b2ad5dec1c2"
     "bf9c187b6133aee84bd198cc96c42b7c040cf879e57a8359b116f3a4716595203466b8b1248437f18640d633e4be608dd4e7"
     "fc02a91ff954cc23c6e6832666ee11eeed13ba6c01e8ce3673ed43b9",
     "ca8d1ea4193071f0a35b5c1248a730ac4c8eb4c21842d7ebea8adce05fc7a4aa9fdc6fdb5aa3366491d2cea51b9ec5fc0759"
     "271df43ad5795cc37ca6170c35953aea12f66ca38c8ab2c544f6db95334adb1deccf52bbd91c4f01ebaa258f19c6b87ea99f"
     "d4b9adbbd7d2696bc769946928dc01bad64c60087d68fb1a2c5e0069",
     "b88b3366e0953817d34d169fe83a18ec22f046c5c7fe7356ce1797afdd59a98e8ad103a2c40581b7c5c79ef60e23b00a0fb9"
     "a443ad50bb970f1a9463c81ebd9e26330f414b833fa3705100a90af446b970fd69319bef0251d55f95ee18c3b871636b983a"
     "7334f55cb05e95b89ea73d2e9aeab0e821d464c77eb058ee3552e951",
     "b6f5adddd09afff0bbbe44768785ede354ebfabef02740deeae73008c4bb9334445e5bf3a9f58fa65c4a2d3adaae1a6c433e"
     "f6a489fdb2e28336599bb569e3e4be68bd643651ad1b83cbc935aab724b3d3253ec92f145b52c4d3194a81ceb71bd77f223d"
     "2b6be550adec742954e13b9b99bad11d31819fa54b92ce6e9ff0f131",
     "ce71f8de6a1ec1c80377da55c1fb9e046779edc204a22bf5b9e44d55e35a2db076eb1209e30d56a8584141f65662191f5835"
     "7dfeb8c4c20190e9231acbf1f0c4d78daee6e88ee9a88480925632aa67be5a461224740e557f6b82d7e46983e1aa56f7ab5b"
     "fd9c389de08a4986921f0ecc35d3475a3e3aeb3337ba92ff20ff539f",
     "3c372a1d100b7e71645f5245b8b3a6998c87faede0dbcec1342f2215080376695c574abdb0ab9e9184fff2e5d8d3c6392c27"
     "1a0d007b6e61544f42b5a8a39689fcf7eaddd0cb3e31241f1205787366594c47baada09b8e81f4efe2d5c8c336291c170a7d"
     "706b5e5144bfb2a5989386f9ece7dacdc03b2e21140f027568635649bcb7aa9d908bfef1e4dfd2c5383326190c077a6d605b"
     "4e41b4afa2958883f6e9dcd7ca3d302b1e11047f7265585346b9aca79a8d80fbeee1d4cfc235282316097c776a5d504bbeb1",
     "c0052df6c577d4a64dcd247cf69b4e97c9cb257af3bc5b1d04aa4fcd6ee87b6515155cb4f27b1fe5cb943ab798ee08a59b0e"
     "0dd890e4f2e33b404681f932a16e04abb85a3cf01d317872e8d170e0174d6374897e8268d97cb6b9a8f5c1f60c5be2f83dcc"
     "b7df05a1b570ceed1e9d0d2eb79ca518e2708d4fd222535f90c3dada0888a16921265996c9ce16bf360a14b3f61a4525c786"
     "dfdf8309381b741df3ba567e818bcdde3473c2d7a2d1ddf62af6e6519959495367c02cc39f0121662d1961524fdea730593a"
     "d5b209fadc8199e187e47b64913160273c954a7928004fb91cea63abc7ef603fae01e1ea4db9d1766a38da4b35f8fc3e90b6"
     "35cf57a301b3"},
};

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
    if (limbs > 32) return false;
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
    int matches = 0, runs = 0;
    for (const Key &key : kKeys) {
        mp_int n, e, p, q, dP, dQ, qInv, x, y;
        if (!fromHex(&n, key.n) || !fromHex(&p, key.p) || !fromHex(&q, key.q) || !fromHex(&dP, key.dP) ||
            !fromHex(&dQ, key.dQ) || !fromHex(&qInv, key.qInv) || !fromHex(&x, key.x) || !fromHex(&y, key.y) ||
            mp_int::setUint32(&e, 65537) != mp_int::kOk)
            return 2;
        for (const uint32_t mask : {CPU_ALL, 0u}) {
            ScopedCryptoFeatures features(mask);
            matches += runTwice(n, e, p, q, qInv, dP, dQ, x, y);
            ++runs;
        }
    }
    std::printf("features %x, results matching %d of %d\n", cpuFeatures(), matches, runs);
    return matches == runs ? 0 : 1;
}
