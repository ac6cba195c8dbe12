// Rsa2: the blinded and checked private operation (also written modulus-wide), the representative
// bounds, decryption that tells nothing about its padding, strict PKCS#1 v1.5 verification against
// python-built malformed blocks and an e = 3 forgery, the SSH checks and fingerprint, keys built
// from primes.

#include "ctgrindrun.h"
#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"
#include "sdk/pubkey/rsaworkspace.h"

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

using namespace keytest;
using namespace sarvik;

namespace {

// A 1024-bit key of RSA Laboratories' vectors (pkcs-1v2-1d2-vec, example 1), typed in.
void labKey1024(rsa_key &key) {
    // Clearing first means the key holds just these values, even if the object was used before.
    // Each test builds its own copy here, so the tests may damage fields freely without one
    // affecting another.
    key.clear();
    setMpHex(key.n, "a8b3b284af8eb50b387034a860f146c4919f318763cd6c5598c8ae4811a1e0abc4c7e0b082d693a5e7fced675cf466"
                    "8512772c0cbc64a742c6c630f533c8cc72f62ae833c40bf25842e984bb78bdbf97c0107d55bdb662f5c4e0fab9845c"
                    "b5148ef7392dd3aaff93ae1e6b667bb3d4247616d4f5ba10d4cfd226de88d39f16fb");
    setMpHex(key.e, "010001");
    setMpHex(key.d, "53339cfdb79fc8466a655c7316aca85c55fd8f6dd898fdaf119517ef4f52e8fd8e258df93fee180fa0e4ab29693cd8"
                    "3b152a553d4ac4d1812b8b9fa5af0e7f55fe7304df41570926f3311f15c4d65a732c483116ee3d3d2d0af3549ad9bf"
                    "7cbfb78ad884f84d5beb04724dc7369b31def37d0cf539e9cfcdd3de653729ead5d1");
    setMpHex(key.p, "d32737e7267ffe1341b2d5c0d150a81b586fb3132bed2f8d5262864a9cb9f30af38be448598d413a172efb802c21acf"
                    "1c11c520c2f26a471dcad212eac7ca39d");
    setMpHex(key.q, "cc8853d1d54da630fac004f471f281c7b8982d8224a490edbeb33d3e3d5cc93c4765703d1dd791642f1f116a0dd852"
                    "be2419b2af72bfe9a030e860b0288b5d77");
    setMpHex(key.dP, "0e12bf1718e9cef5599ba1c3882fe8046a90874eefce8f2ccc20e4f2741fb0a33a3848aec9c9305fbecbd2d7681996"
                     "7d4671acc6431e4037968db37878e695c1");
    setMpHex(key.dQ, "95297b0f95a2fa67d00707d609dfd4fc05c89dafc2ef6d6ea55bec771ea333734d9251e79082ecda866efef13c459e"
                     "1a631386b7e354c899f5f112ca85d71583");
    setMpHex(key.qInv, "4f456c502493bdc0ed2ab756a3a6ed4d67352a697d4216e93212b127a63d5411ce6fa98d5dbefd73263e37281427"
                       "43818166ed7dd63687dd2a8ca1d2f4fbd8e1");
    // 1 marks the key as private. Tests that need a public key set this back to 0 and leave d, the
    // primes and the CRT values in place, so it is this field, not the absence of values, that
    // must make the private operation refuse.
    key.keyType = 1;
}

// Runs the private operation (key choice 1) and returns whatever was written to the output, also
// on failure, so that a caller can check both that the call failed and that nothing came out.
// Without ok the result of the call is dropped and the returned bytes alone must show it.
Bytes privateOp(const rsa_key &key, const Bytes &in, LogBase &log, bool *ok = nullptr) {
    DataBuffer out;
    const bool r = Rsa2::exptmod(in.data(), static_cast<uint32_t>(in.size()), 1, key, false, out, log);
    if (ok) *ok = r;
    return bytesOf(out);
}

// Computes x^d mod n in one step from d and n alone. It uses neither blinding nor p, q, dP, dQ or
// qInv, so it gives a reference that a mistake in the CRT path cannot share. The bytes come back
// without leading zeros.
Bytes textbook(const rsa_key &key, const Bytes &in) {
    mp_int x, y;
    setMp(x, in);
    EXPECT_EQ(mp_int::exptMod(&x, &key.d, &key.n, &y), mp_int::kOk);
    return mpBytes(y);
}

} // namespace

TEST(Rsa2, BlindedPrivateOperationMatchesTheTextbookOne) {
    rsa_key key;
    labKey1024(key);
    LogNull log;
    Bytes nMinus1 = mpBytes(key.n);
    // The modulus ends in 0xfb, so taking 1 from the last byte gives 0xfa and needs no borrow. As
    // an RSA modulus is odd, its last byte is not zero and this works for other keys too.
    nMinus1.back() -= 1;
    // Besides two tiny values, this takes one a byte shorter than the modulus and the largest one
    // permitted. For 1 and n - 1 the answer is known without computing: 1^d is 1, and since d is
    // odd, (n - 1)^d is again n - 1.
    for (const Bytes &in : {Bytes{0x01}, Bytes{0x02}, Bytes(127, 0xA5), nMinus1}) {
        bool ok = false;
        EXPECT_EQ(privateOp(key, in, log, &ok), textbook(key, in));
        EXPECT_TRUE(ok);
    }
}

TEST(Rsa2, AFaultyPrivateKeyReleasesNoResult) {
    // A wrong CRT value gives a result that fails the public-key check: the classic fault that would
    // reveal a factor of n through gcd(y^e - x, n).
    for (mp_int rsa_key::*field : {&rsa_key::qInv, &rsa_key::dP}) {
        // The key is made afresh in each round, so each fault is tested alone: with the first one
        // still in place, the second round could pass because of the wrong qInv.
        rsa_key key;
        labKey1024(key);
        // Either change leaves the result right modulo q and wrong modulo p. With dP + 2 the half
        // modulo p gains a factor x^2; with qInv + 2 the recombination adds a wrong multiple of q.
        // That is why y^e - x would then share the factor q with n.
        mp_int::addDigit(&(key.*field), 2, &(key.*field));
        _svLogger log;
        // Starting from the value that would fail the test shows that the refusal really comes
        // from the call and is not left over from the initialization.
        bool ok = true;
        const Bytes out = privateOp(key, Bytes(100, 0x33), log, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(out.empty());
        EXPECT_NE(logText(log).find("does not match the public key"), std::string::npos);
    }
}

TEST(Rsa2, PrivateBlockIsAlwaysModulusWide) {
    // The result's leading zero bytes are written, never stripped: a result of one byte comes as k
    // bytes. What fails (a value not below n, a public key, a faulty key) leaves k zero bytes.
    rsa_key key;
    labKey1024(key);
    LogNull log;
    // The modulus length in bytes: 1024 / 8 = 128.
    const size_t k = 128;
    Bytes nMinus1 = mpBytes(key.n);
    nMinus1.back() -= 1;
    for (const Bytes &in : {Bytes{0x01}, Bytes(127, 0xA5), nMinus1}) {
        DataBuffer out;
        EXPECT_TRUE(Rsa2::privateBlock(in.data(), static_cast<uint32_t>(in.size()), key, out, log));
        Bytes want = textbook(key, in);
        // The reference has no leading zeros, so they are put back to reach k bytes. For the input
        // 0x01 the reference is the one byte 0x01, and 127 zeros go in front of it.
        want.insert(want.begin(), k - want.size(), 0);
        EXPECT_EQ(bytesOf(out), want);
    }
    rsa_key publicOnly;
    labKey1024(publicOnly);
    publicOnly.keyType = 0;
    rsa_key faulty;
    labKey1024(faulty);
    // The primes still multiply to n here, so this key differs from a good one just in dP and the
    // fault shows in the computed result, not in the modulus.
    mp_int::addDigit(&faulty.dP, 2, &faulty.dP);
    const Bytes n = mpBytes(key.n), input(100, 0x33);
    const struct {
        // The members are references, so the values in the table must be named objects that live
        // until the loop ends. A temporary key or byte string built inside a helper would not do.
        const Bytes &in;
        const rsa_key &key;
    } refused[] = {{n, key}, {input, publicOnly}, {input, faulty}};
    for (const auto &r : refused) {
        DataBuffer out;
        EXPECT_FALSE(Rsa2::privateBlock(r.in.data(), static_cast<uint32_t>(r.in.size()), r.key, out, log));
        // Where exptmod leaves its output empty on a faulty key, privateBlock leaves a full-length
        // block of zeros. The length therefore says nothing about success, and a caller has to
        // look at the return value.
        EXPECT_EQ(bytesOf(out), Bytes(k, 0));
    }
}

TEST(Rsa2, WorkspaceBlindingValues) {
    // The pair (r^e, r^-1) for blinding values at the edges of [2, n) and with chosen residues
    // modulo p and q: each gives the textbook result twice (the second time with the squared pair).
    // A value sharing a factor with n has no inverse: refused, and no private operation follows.
    rsa_key key;
    labKey1024(key);
    const Bytes in(100, 0x5c), want = textbook(key, in);
    // The values are chosen for their residues. n - 1 is -1 modulo both primes, so it is its own
    // inverse and, with e odd, the squared pair used in the second round is (1, 1). p + 1 and q +
    // 1 leave one of the two halves multiplied by 1, which must not upset the other half.
    mp_int nMinus1, pPlus1, qPlus1, twoP, x, y;
    ASSERT_EQ(mp_int::subDigit(&key.n, 1, &nMinus1), mp_int::kOk);
    ASSERT_EQ(mp_int::addDigit(&key.p, 1, &pPlus1), mp_int::kOk); // 1 modulo p
    ASSERT_EQ(mp_int::addDigit(&key.q, 1, &qPlus1), mp_int::kOk); // 1 modulo q
    ASSERT_EQ(mp_int::mulDigit(&key.p, 2, &twoP), mp_int::kOk);
    mp_int two, random;
    setMpHex(two, "02");
    // A fixed value of 143 bits, far below n, so that a failure can be repeated.
    setMpHex(random, "5eed0123456789abcdef0123456789abcdef");
    setMp(x, in);
    struct Case {
        const char *name;
        const mp_int *r;
        bool usable;
    } cases[] = {{"2", &two, true},        {"n - 1", &nMinus1, true}, {"p + 1", &pPlus1, true},
                 {"q + 1", &qPlus1, true}, {"random", &random, true}, {"p", &key.p, false},
                 {"q", &key.q, false},     {"2 p", &twoP, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A workspace per case keeps the blinding pair of one case out of the next. The calls
        // build on each other: the public values come first, then the primes, then the blinding
        // pair, and blindedCrt needs all three.
        RsaWorkspace ws;
        ASSERT_EQ(ws.initPublic(key.n, key.e), mp_int::kOk);
        ASSERT_EQ(ws.initPrivate(key.p, key.q, key.qInv), mp_int::kOk);
        // The number of 64-bit limbs is asked for after the modulus is set and sizes both buffers.
        // blindedCrt gets bare pointers, so buffers of another size would be read or written past
        // their end.
        const int limbs = ws.limbs();
        std::vector<uint64_t> xl(static_cast<size_t>(limbs)), yl(xl.size());
        montgomery::toLimbs(&x, limbs, xl.data());
        if (!c.usable) {
            EXPECT_EQ(ws.setBlinding(*c.r), mp_int::kErrVal);
            // After a refused blinding value the operation must report an error as well. If it ran
            // all the same, it would work on the secret exponents with no blinding in place.
            EXPECT_EQ(ws.blindedCrt(xl.data(), key.dP, key.dQ, yl.data()), mp_int::kErrVal);
            continue;
        }
        ASSERT_EQ(ws.setBlinding(*c.r), mp_int::kOk);
        // The input limbs are converted once and used in both rounds, so the second result also
        // depends on the first call leaving them unchanged.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(ws.blindedCrt(xl.data(), key.dP, key.dQ, yl.data()), mp_int::kOk);
            ASSERT_EQ(montgomery::fromLimbs(yl.data(), limbs, &y), mp_int::kOk);
            EXPECT_EQ(mpBytes(y), want) << "round " << round;
        }
    }
}

TEST(Rsa2, AKeyChangedInPlaceIsUsedAsItNowIs) {
    // The key keeps what its operations set up; values changed afterwards must be seen. p and q
    // exchanged (with their CRT values) are the same key in another form, a corrupted dP a fault
    // that the check must still catch after good operations, and then the repaired key works again.
    rsa_key key;
    labKey1024(key);
    LogNull log;
    const Bytes in(100, 0x5c), want = textbook(key, in);
    EXPECT_EQ(privateOp(key, in, log), want);
    mp_int::exchange(&key.p, &key.q);
    mp_int::exchange(&key.dP, &key.dQ);
    // After the exchange the old inverse no longer fits: qInv must be the inverse of the present q
    // modulo the present p. Leaving it out would make the next operation fail its check although
    // p, q, dP and dQ agree.
    ASSERT_EQ(mp_int::invMod(&key.q, &key.p, &key.qInv), mp_int::kOk);
    EXPECT_EQ(privateOp(key, in, log), want);
    // Because of the exchange above, this field now holds what was dQ at first. Adding 2 damages
    // the half that belongs to the present p.
    mp_int::addDigit(&key.dP, 2, &key.dP);
    bool ok = true;
    EXPECT_TRUE(privateOp(key, in, log, &ok).empty());
    EXPECT_FALSE(ok);
    // Taking the 2 away again restores the exact former value, so this also shows that a failed
    // operation does not leave the key unusable.
    mp_int::subDigit(&key.dP, 2, &key.dP);
    EXPECT_EQ(privateOp(key, in, log), want);
}

TEST(Rsa2, PrimesThatDoNotMakeTheModulusAreRefused) {
    rsa_key key;
    labKey1024(key);
    // The product becomes (p + 2) * q = n + 2q, which is not n. The key is refused with a message
    // of its own, different from the one for a result that does not match the public key.
    mp_int::addDigit(&key.p, 2, &key.p);
    _svLogger log;
    bool ok = true;
    EXPECT_TRUE(privateOp(key, Bytes(100, 0x33), log, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_NE(logText(log).find("The RSA primes do not match the modulus."), std::string::npos);
}

TEST(Rsa2, AnInputNotBelowTheModulusIsRefusedSilentlyEvenWithAFaultyKey) {
    // The bound is checked before the key's values are set up, so a key whose primes do not make n
    // adds no line to that refusal.
    rsa_key key;
    labKey1024(key);
    mp_int::addDigit(&key.p, 2, &key.p);
    // n itself is the smallest value out of range, so it tests the bound exactly. An input below n
    // would get past it and reach the primes, which are wrong here.
    const Bytes n = mpBytes(key.n);
    _svLogger log;
    DataBuffer out;
    EXPECT_FALSE(Rsa2::exptmod(n.data(), static_cast<uint32_t>(n.size()), 1, key, false, out, log));
    EXPECT_FALSE(Rsa2::privateBlock(n.data(), static_cast<uint32_t>(n.size()), key, out, log));
    EXPECT_EQ(logText(log).find("Modular exponentiation"), std::string::npos) << logText(log);
    EXPECT_EQ(logText(log).find("The RSA primes do not match the modulus."), std::string::npos) << logText(log);
}

// No operation has used the key before the threads start: the reference works on d and n directly.
// So the threads also compete in setting up what the key keeps for later operations, not just in
// using it.
TEST(Rsa2, OneKeySharedByThreadsGivesEachTheRightResult) {
    rsa_key key;
    labKey1024(key);
    const Bytes in(100, 0x5c), want = textbook(key, in);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread has its own log and output buffers. The key, the two expected values and
            // the atomic counter are all they share.
            LogNull log;
            for (int i = 0; i < 10; ++i) {
                DataBuffer back;
                good += privateOp(key, in, log) == want;
                // The public operation must turn the result back into the input. The comparison
                // with the 100 bytes of the input holds because exptmod, called this way, gives
                // the number without leading zeros and not padded to 128 bytes.
                good += Rsa2::exptmod(want.data(), static_cast<uint32_t>(want.size()), 0, key, false, back, log) &&
                        bytesOf(back) == in;
            }
        });
    // The threads hold references to locals of this function, so they must have ended before the
    // counter is read and before those locals go away.
    for (std::thread &t : threads)
        t.join();
    // 4 threads times 10 rounds times 2 checks makes 80. Each check adds 1 when it holds and 0
    // when it does not, so one wrong result anywhere lowers the sum.
    EXPECT_EQ(good.load(), 80);
}

TEST(Rsa2, NoBranchOrAddressOnTheCrtSecrets) {
#ifndef SARVIK_RSACRT_CTGRIND
    SKIP_OR_FAIL() << "the valgrind tool was not built";
#else
    // On the MULX/ADX engine where this CPU has it (valgrind runs it though its CPUID hides ADX), then
    // on the portable one.
    const uint32_t features = ctgrindrun::valgrindFeatures();
    // The expected text repeats the feature mask handed to the tool and demands all 4 results, so
    // a run that reports another mask or a wrong result does not pass as a clean one.
    ctgrindrun::expectClean(SARVIK_RSACRT_CTGRIND, "",
                            "features " + ctgrindrun::hexOf(features) + ", results matching 4 of 4",
                            ctgrindrun::featuresEnv(features));
#endif
}

TEST(Rsa2, RepresentativeBoundsAndKeyChoice) {
    rsa_key key;
    labKey1024(key);
    const Bytes n = mpBytes(key.n);
    Bytes nPlus1 = n;
    // The last byte goes from 0xfb to 0xfc without a carry, so the length stays at 128 bytes.
    nPlus1.back() += 1;
    Bytes withZero{0};
    // A zero byte followed by the first 127 bytes of n: as long as the modulus but, as a number, n
    // shifted right by 8 bits. It must be accepted, while the 129 zero bytes in the table are
    // refused for their length although their value is 0.
    withZero.insert(withZero.end(), n.begin(), n.end() - 1);
    struct {
        const char *name;
        Bytes input;
        int keyType;
        bool ok;
    } cases[] = {
        {"n itself", n, 0, false},         {"n + 1", nPlus1, 0, false},
        {"n, private", n, 1, false},       {"longer than the modulus", Bytes(129, 0), 0, false},
        {"bad key choice", {1}, 2, false}, {"k bytes below n", withZero, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogNull log;
        DataBuffer out;
        EXPECT_EQ(Rsa2::exptmod(c.input.data(), static_cast<uint32_t>(c.input.size()), c.keyType, key, false, out, log),
                  c.ok);
    }
    rsa_key pub;
    ASSERT_TRUE(pub.copyFrom(key));
    pub.keyType = 0;
    _svLogger log;
    DataBuffer out;
    // Just the first 10 bytes of n are passed, a number far below the modulus. The bound is thus
    // met, and the refusal must come from the key being public.
    EXPECT_FALSE(Rsa2::exptmod(n.data(), 10, 1, pub, false, out, log));
    EXPECT_NE(logText(log).find("Private key required, but not provided"), std::string::npos);
}

TEST(Rsa2, DecryptionLengthsFallbacksAndOneFailureLine) {
    rsa_key key;
    labKey1024(key);
    const Bytes msg{'s', 'e', 'c', 'r', 'e', 't'};
    LogNull quiet;

    // A ciphertext whose leading zero bytes were dropped (k - 1 or k - 2 bytes) still decrypts.
    for (int dropped : {1, 2}) {
        // The padding is random, so each try gives a new ciphertext. The modulus starts with
        // 0xa8b3, so about one ciphertext in 169 starts with a zero byte, and 2000 tries bring
        // about 12 of them.
        for (int tries = 0; tries < 2000; ++tries) {
            DataBuffer ct;
            ASSERT_TRUE(Rsa2::padAndEncrypt(msg.data(), 6, nullptr, 0, 0, 0, kRsaPkcs1v15, key, 0, ct, quiet));
            if (ct.getData()[0] != 0 || (dropped == 2 && ct.getData()[1] != 0)) continue;
            DataBuffer pt;
            // Moving the pointer and the length by the same amount drops exactly the zero bytes.
            // The number stays the same, which is why decryption has to take the shorter form.
            EXPECT_TRUE(Rsa2::decryptAndUnpad(ct.getData() + dropped, 128 - dropped, nullptr, 0, 0, 0, kRsaPkcs1v15,
                                              false, key, 1, pt, quiet));
            EXPECT_EQ(bytesOf(pt), msg);
            break;
        }
    }
    DataBuffer pt;
    // 125 bytes is k - 3, one byte less than the shortest length used in the loop above.
    const Bytes short3(125, 1);
    EXPECT_FALSE(Rsa2::decryptAndUnpad(short3.data(), 125, nullptr, 0, 0, 0, kRsaPkcs1v15, false, key, 1, pt, quiet));

    // OAEP made with SHA-1 for both hashes decrypts when SHA-256 is asked for.
    DataBuffer ct;
    ASSERT_TRUE(Rsa2::padAndEncrypt(msg.data(), 6, nullptr, 0, kHashSha1, kHashSha1, kRsaOaep, key, 0, ct, quiet));
    // The buffer may hold bytes from the calls above, and the comparison below must see the new
    // plaintext alone.
    pt.clear();
    EXPECT_TRUE(Rsa2::decryptAndUnpad(ct.getData(), ct.getSize(), nullptr, 0, kHashSha256, kHashSha256, kRsaOaep, false,
                                      key, 1, pt, quiet));
    EXPECT_EQ(bytesOf(pt), msg);

    // Blocks that are not valid padding: each decryption failure writes the one line, nothing else
    // about the block.
    for (int padding : {kRsaPkcs1v15, kRsaOaep}) {
        // Each block is filled with zeros on the left to 128 bytes. The second byte is then 0x00
        // or 0x5A, never the 0x02 that PKCS#1 v1.5 encryption needs, so even {0x00, 0x02, 0x00}
        // ends up as 125 zeros followed by these three bytes.
        for (const Bytes &block :
             {Bytes{0x00, 0x01, 0xFF, 0x00, 0x01}, Bytes(127, 0x5A), Bytes{0x00, 0x02, 0x00}, Bytes{0x02}}) {
            DataBuffer badCt;
            Bytes padded(128 - block.size(), 0);
            padded.insert(padded.end(), block.begin(), block.end());
            // The raw public operation makes a ciphertext that decrypts to exactly this block. The
            // leading zero byte keeps the value below n, so the bound does not refuse it first.
            ASSERT_TRUE(Rsa2::exptmod(padded.data(), 128, 0, key, true, badCt, quiet));
            _svLogger log;
            DataBuffer out;
            EXPECT_FALSE(Rsa2::decryptAndUnpad(badCt.getData(), badCt.getSize(), nullptr, 0, kHashSha256, kHashSha256,
                                               padding, false, key, 1, out, log));
            std::string text = logText(log);
            const size_t at = text.find(kRsaDecryptPaddingError);
            ASSERT_NE(at, std::string::npos) << text;
            // Searching again from one position further on finds a second copy of the line if
            // there is one. The words looked for next would tell which check failed, and such a
            // difference is enough to recover a plaintext by sending many altered ciphertexts.
            EXPECT_EQ(text.find(kRsaDecryptPaddingError, at + 1), std::string::npos) << text;
            EXPECT_EQ(text.find("Packet"), std::string::npos);
            EXPECT_EQ(text.find("PS length"), std::string::npos);
            EXPECT_EQ(text.find("0x01 byte"), std::string::npos);
        }
    }
}

TEST(Rsa2, SignaturesAlwaysHaveTheModulusLength) {
    rsa_key key;
    labKey1024(key);
    LogNull log;
    int leadingZero = 0;
    for (int i = 0; i < 4000 && leadingZero == 0; ++i) {
        // The counter goes into two bytes, low byte first, so 256 becomes {0, 1} and all 4000
        // messages differ. PKCS#1 v1.5 signing has no random part, so the same message brings the
        // leading zero byte in each run.
        const Bytes h = digest(kHashSha256, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
        DataBuffer sig;
        ASSERT_TRUE(Rsa2::padAndSignHash(h.data(), 32, kRsaPkcs1v15, kHashSha256, 0, key, 1, false, sig, log));
        ASSERT_EQ(sig.getSize(), 128u);
        if (sig.getData()[0] == 0) ++leadingZero;
        bool verified = false;
        EXPECT_TRUE(
            Rsa2::verifyHash(sig.getData(), 128, h.data(), 32, kHashSha256, kRsaPkcs1v15, 0, verified, key, 0, log));
        EXPECT_TRUE(verified);
        // The integer form of the signature without its leading zeros verifies too.
        if (sig.getData()[0] == 0) {
            EXPECT_TRUE(Rsa2::verifyHash(sig.getData() + 1, 127, h.data(), 32, kHashSha256, kRsaPkcs1v15, 0, verified,
                                         key, 0, log));
            EXPECT_TRUE(verified);
        }
    }
    EXPECT_EQ(leadingZero, 1) << "no signature with a leading zero byte came up";
}

TEST(Rsa2, ByteReversedSignaturesStillVerify) {
    rsa_key key;
    labKey1024(key);
    LogNull log;
    const Bytes h = digest(kHashSha1, {'x'});
    for (int padding : {kRsaPkcs1v15, kRsaPss}) {
        DataBuffer sig;
        ASSERT_TRUE(Rsa2::padAndSignHash(h.data(), 20, padding, kHashSha1, -1, key, 1, false, sig, log));
        // Reversal gives the signature in little-endian order. Read as big-endian it is another
        // number, so verifyHash has to recognize the other byte order by itself: no argument tells
        // it.
        sig.reverseBytes();
        bool verified = false;
        EXPECT_TRUE(Rsa2::verifyHash(sig.getData(), sig.getSize(), h.data(), 20, kHashSha1, padding, kHashSha1,
                                     verified, key, 0, log));
        EXPECT_TRUE(verified) << padding;
    }
}

TEST(Rsa2, TlsSignatureOverRawBytes) {
    rsa_key key;
    labKey1024(key);
    LogNull log;
    Bytes pair = digest(kHashMd5, {'t', 'l', 's'});
    const Bytes sha = digest(kHashSha1, {'t', 'l', 's'});
    // MD5 gives 16 bytes and SHA-1 20, together the 36 that TLS before 1.2 signs. They go into the
    // padding as they are, with no DigestInfo around them to name a hash.
    pair.insert(pair.end(), sha.begin(), sha.end());
    DataBuffer sig;
    ASSERT_TRUE(Rsa2::signSslSig(pair.data(), 36, key, sig, log));
    bool verified = false;
    EXPECT_TRUE(Rsa2::verifySslSig(sig.getData(), sig.getSize(), pair.data(), 36, verified, key, log));
    EXPECT_TRUE(verified);
    pair[35] ^= 1;
    // A signature that does not match is no failure of the call: it still returns true, and the
    // answer is in verified alone. Code that tests just the return value would accept the changed
    // digest.
    EXPECT_TRUE(Rsa2::verifySslSig(sig.getData(), sig.getSize(), pair.data(), 36, verified, key, log));
    EXPECT_FALSE(verified);
    DataBuffer content;
    // Recovering the content takes no expected value. It gives back the 36 bytes that were signed,
    // without the padding.
    EXPECT_TRUE(Rsa2::unsignSslSig(sig.getData(), sig.getSize(), nullptr, 0, key, kRsaPkcs1v15, 0, content, log));
    EXPECT_EQ(content.getSize(), 36u);
}

TEST(Rsa2, SshChecksPickTheHashByItsLength) {
    rsa_key key;
    labKey1024(key);
    LogNull log;
    // verifyHashSsh gets no hash id, so 20, 32 and 64 bytes must lead it to the right DigestInfo.
    // Even the longest fits this key: 19 + 64 bytes of DigestInfo and at least 11 of padding make
    // 94 of 128.
    for (int hashId : {kHashSha1, kHashSha256, kHashSha512}) {
        const Bytes h = digest(hashId, {'s', 's', 'h'});
        DataBuffer sig;
        ASSERT_TRUE(Rsa2::padAndSignHash(h.data(), static_cast<uint32_t>(h.size()), kRsaPkcs1v15, hashId, 0, key, 1,
                                         false, sig, log));
        bool verified = false;
        EXPECT_TRUE(Rsa2::verifyHashSsh(sig.getData(), sig.getSize(), h.data(), static_cast<uint32_t>(h.size()),
                                        verified, key, log));
        EXPECT_TRUE(verified) << hashId;
        Bytes other = h;
        // The length stays the same, so the same hash is picked and the refusal comes from the
        // digest's value.
        other[0] ^= 0x80;
        EXPECT_TRUE(Rsa2::verifyHashSsh(sig.getData(), sig.getSize(), other.data(), static_cast<uint32_t>(h.size()),
                                        verified, key, log));
        EXPECT_FALSE(verified);
    }
}

TEST(Rsa2, SimpleEncryptAndDecryptTakeDer) {
    rsa_key key;
    labKey1024(key);
    LogNull log;
    DataBuffer pubDer, privDer;
    ASSERT_TRUE(key.toRsaPkcs8PublicKeyDer(pubDer, log));
    ASSERT_TRUE(key.toRsaPkcs1PrivateKeyDer(privDer, log));
    const Buf msg(std::string("premaster"));
    for (bool pkcs15 : {true, false}) {
        DataBuffer ct, pt;
        ASSERT_TRUE(Rsa2::simpleEncrypt(pubDer, kHashSha256, kHashSha256, pkcs15, msg, ct, log));
        EXPECT_EQ(ct.getSize(), 128u);
        // The two calls take their flag in opposite senses: simpleEncrypt is told whether to use
        // PKCS#1 v1.5, simpleDecrypt whether to use OAEP, hence the negation.
        ASSERT_TRUE(Rsa2::simpleDecrypt(privDer, !pkcs15, kHashSha256, kHashSha256, nullptr, 0, ct, pt, log));
        EXPECT_TRUE(pt.equals(msg));
    }
    DataBuffer ct;
    // The message stands where the key's DER belongs, so the call must fail while decoding the
    // key.
    EXPECT_FALSE(Rsa2::simpleEncrypt(msg, kHashSha256, kHashSha256, true, msg, ct, log));
}

TEST(Rsa2, BuildFromPrimesChecksEachValue) {
    rsa_key ref;
    labKey1024(ref);
    _svLogger log;
    rsa_key key;
    ASSERT_TRUE(Rsa2::buildRsaKeyFromPrimes(ref.p, ref.q, 65537, ref.d, ref.qInv, key, log)) << logText(log);
    DataBuffer a, b;
    ASSERT_TRUE(key.toRsaPkcs1PrivateKeyDer(a, log));
    ASSERT_TRUE(ref.toRsaPkcs1PrivateKeyDer(b, log));
    // A PKCS#1 private key holds n, e, d, both primes and the three CRT values. Equal DER
    // therefore also proves n, dP and dQ, which were not passed in and had to be derived.
    EXPECT_TRUE(a.equals(b));

    mp_int one, wrong;
    mp_int::setDigit(&one, 1);
    // The single value d + 2 serves two rows, once as d and once as qInv. In the latter place it
    // is also far longer than p.
    mp_int::addDigit(&ref.d, 2, &wrong);
    struct {
        const char *name;
        const mp_int *p, *q, *d, *qInv;
        uint32_t e;
    } bad[] = {{"p = 1", &one, &ref.q, &ref.d, &ref.qInv, 65537},
               {"q = 1", &ref.p, &one, &ref.d, &ref.qInv, 65537},
               {"d off by 2", &ref.p, &ref.q, &wrong, &ref.qInv, 65537},
               {"e that does not go with d", &ref.p, &ref.q, &ref.d, &ref.qInv, 3},
               {"qInv off by 2", &ref.p, &ref.q, &ref.d, &wrong, 65537},
               {"p = q", &ref.p, &ref.p, &ref.d, &ref.qInv, 65537}};
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        LogNull quiet;
        // The same key object is used throughout and holds a complete private key from the
        // successful build above. The checks after the call show that a refused build leaves it
        // empty instead of keeping the old values.
        EXPECT_FALSE(Rsa2::buildRsaKeyFromPrimes(*c.p, *c.q, c.e, *c.d, *c.qInv, key, quiet));
        EXPECT_FALSE(key.isPrivate());
        EXPECT_TRUE(mp_int::isZero(&key.n));
    }
}

TEST(Rsa2, FingerprintMatchesSshKeygen) {
    if (!haveOpenssl() || !testsupport::haveProgram("ssh-keygen"))
        SKIP_OR_FAIL() << "openssl or ssh-keygen (openssh-client) is not installed";
    testsupport::TempDir dir;
    // The two sizes differ in how SSH encodes n. With 2048 bits the top bit of the first byte is
    // set and a zero byte goes in front; 1031 = 128 * 8 + 7 leaves that bit clear, so none is
    // added. The fingerprint hashes this encoding, so a wrong zero byte changes it.
    for (int bits : {2048, 1031}) {
        const std::string k = dir.file("k" + std::to_string(bits) + ".pem");
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " + k +
            " 2>/dev/null");
        // ssh-keygen refuses a private key file that other users can read.
        run("chmod 600 " + k);
        const std::string pub = dir.file("k.pub");
        run("ssh-keygen -y -f " + k + " > " + pub);
        // The line starts with the size and then the hash as MD5: and hex pairs. Reading two words
        // takes just these, and substr(4) below cuts off the four characters of the prefix.
        std::istringstream line(run("ssh-keygen -l -E md5 -f " + pub));
        std::string size, md5;
        line >> size >> md5;
        rsa_key key;
        LogNull log;
        ASSERT_TRUE(key.loadRsaDer(Buf(pemToDer(testsupport::readFile(k))), log));
        StringBuffer fp;
        ASSERT_TRUE(Rsa2::sshRsaFingerprint(key, fp, log));
        EXPECT_EQ(std::string(fp.getString()), "ssh-rsa " + size + " " + md5.substr(4));
    }
}

// Blocks signed with a real private key by python, each one a way a lax verifier goes wrong, and a
// signature forged for an e = 3 key without its private key: the DigestInfo's parameters hide the
// garbage the cube root leaves, so a verifier that checks only the OID's place and the digest takes it.
TEST(Rsa2, MustRejectMalformedBlocksAndAnExponent3Forgery) {
    if (!havePythonCryptography()) SKIP_OR_FAIL() << "python3-cryptography is not installed";
    // The script prints n, e and the digest, then one line per case (expected result, signature,
    // name), then the forgery's modulus and signature. In the forgery 31 bytes of head and 34 of
    // tail are fixed, which leaves 191 bytes between them. Setting the low 272 bits of the cube
    // root changes its cube by less than 2^1631, and this stays within the free bytes. The digest
    // must be odd because each odd number has a cube root modulo a power of two.
    static const char script[] = R"PY(
import hashlib
from cryptography.hazmat.primitives.asymmetric import rsa
k = 256
def der(tag, body):
    n = len(body)
    head = bytes([n]) if n < 128 else (bytes([0x81, n]) if n < 256 else bytes([0x82, n >> 8, n & 255]))
    return bytes([tag]) + head + body
OIDS = {'sha256': bytes.fromhex('608648016503040201'), 'sha384': bytes.fromhex('608648016503040202')}
def info(oid, digest, params=der(5, b'')):
    return der(0x30, der(0x30, der(6, OIDS[oid]) + params) + der(4, digest))
def pad(body, kind=1, ff=None):
    ps = k - 3 - len(body) if ff is None else ff
    return b'\x00' + bytes([kind]) + (b'\xff' * ps) + b'\x00' + body
# A message whose SHA-256 digest is odd: the forgery below needs a cube root modulo 2^bits of it.
h = next(d for d in (hashlib.sha256(b'quorvel %d' % i).digest() for i in range(100)) if d[-1] % 2)
key = rsa.generate_private_key(65537, 2048)
pn = key.private_numbers(); n = pn.public_numbers.n
def sign(block):
    assert len(block) == k, len(block)
    return pow(int.from_bytes(block, 'big'), pn.d, n).to_bytes(k, 'big').hex()
def filled(ff):
    # A DigestInfo whose parameters fill whatever room the padding leaves.
    room = k - 3 - ff - len(info('sha256', h, b''))
    for extra in range(room, 0, -1):
        body = info('sha256', h, der(4, b'\xab' * extra))
        if len(body) == k - 3 - ff:
            return body
cases = [
    ('valid', 1, pad(info('sha256', h))),
    ('valid without NULL parameters', 1, pad(info('sha256', h, b''))),
    ('DigestInfo naming SHA-384 around the SHA-256 digest', 0, pad(info('sha384', h))),
    ('block type 2', 0, pad(info('sha256', h), kind=2)),
    ('7 bytes of FF', 0, pad(filled(7), ff=7)),
    ('garbage in the parameters', 0, pad(filled(20), ff=20)),
    ('garbage after the DigestInfo', 0, pad(info('sha256', h) + b'\x00' * 16)),
    ('digest only, no DigestInfo', 0, pad(h)),
]
print(n.to_bytes(k, 'big').hex()); print('010001'); print(h.hex())
for name, ok, block in cases:
    print(f'{ok} {sign(block)} {name}')
# The forgery: top bytes from a real cube root, low bytes from a cube root modulo 2^bits.
e3 = rsa.generate_private_key(3, 2048).private_numbers().public_numbers.n
tail = der(4, h)
head_len = 2 + 8 + 1 + 3 + 3 + 11 + 3
garbage = k - head_len - len(tail)
params = b'\x04\x81' + bytes([garbage])
head = b'\x00\x01' + b'\xff' * 8 + b'\x00' + b'\x30\x81' + bytes([k - 14]) + b'\x30\x81' + \
       bytes([11 + 3 + garbage]) + b'\x06\x09' + OIDS['sha256'] + params
assert len(head) + garbage + len(tail) == k
tbits = 8 * len(tail)
t = int.from_bytes(tail, 'big')
low = 1
for i in range(1, tbits + 1):  # Hensel lifting of the cube root of t modulo 2^i
    if pow(low, 3, 1 << i) != t % (1 << i):
        low += 1 << (i - 1)
def icbrt(x):
    lo, hi = 0, 1 << ((x.bit_length() + 2) // 3 + 1)
    while lo < hi:
        mid = (lo + hi) // 2
        if mid ** 3 < x: lo = mid + 1
        else: hi = mid
    return lo
top = int.from_bytes(head, 'big') << (8 * (k - len(head)))
s = ((icbrt(top) >> tbits) + 1 << tbits) + low
block = (s ** 3).to_bytes(k, 'big')
assert block.startswith(head) and block.endswith(tail) and s < e3
print(e3.to_bytes(k, 'big').hex()); print(s.to_bytes(k, 'big').hex())
)PY";
    std::istringstream out(python(script));
    std::string nHex, eHex, hHex;
    out >> nHex >> eHex >> hHex;
    rsa_key key;
    setMpHex(key.n, nHex);
    setMpHex(key.e, eHex);
    const Bytes h = testsupport::fromHex(hHex);
    // The count must equal the number of cases in the script. With another number, the reads after
    // the loop would take a case line for the forgery's modulus, or the loop would use up the
    // forgery's lines.
    for (int i = 0; i < 8; ++i) {
        int expected = 0;
        std::string sigHex, name;
        out >> expected >> sigHex;
        // The names contain spaces, so the rest of the line is read whole. Reading it with >>
        // would leave words behind for the next round.
        std::getline(out, name);
        SCOPED_TRACE(name);
        const Bytes sig = testsupport::fromHex(sigHex);
        LogNull log;
        bool verified = true;
        // The return value is left aside on purpose of the comparison: a malformed block may be
        // reported as a failed call or as a mismatch, but in both cases verified must have been
        // set to false from its initial true.
        Rsa2::verifyHash(sig.data(), 256, h.data(), 32, kHashSha256, kRsaPkcs1v15, 0, verified, key, 0, log);
        EXPECT_EQ(verified, expected == 1);
        verified = true;
        Rsa2::verifyHashSsh(sig.data(), 256, h.data(), 32, verified, key, log);
        EXPECT_EQ(verified, expected == 1);
    }
    std::string e3Hex, forgedHex;
    out >> e3Hex >> forgedHex;
    rsa_key weak;
    setMpHex(weak.n, e3Hex);
    setMpHex(weak.e, "03");
    const Bytes forged = testsupport::fromHex(forgedHex);
    LogNull log;
    bool verified = true;
    Rsa2::verifyHash(forged.data(), 256, h.data(), 32, kHashSha256, kRsaPkcs1v15, 0, verified, weak, 0, log);
    EXPECT_FALSE(verified);
    // What a verifier that trusts the decoded DigestInfo would see: a well-formed block carrying the digest.
    DataBuffer content;
    // The cube of the forged value starts with 00 01 and is below the modulus, so the public
    // operation does not reduce it and yields the built block unchanged. That the block unpads
    // here shows that verifyHash refused it for its DigestInfo and not for broken padding.
    ASSERT_TRUE(Rsa2::unsignSslSig(forged.data(), 256, nullptr, 0, weak, kRsaPkcs1v15, 0, content, log));
    EXPECT_EQ(Bytes(content.getData() + content.getSize() - 32, content.getData() + content.getSize()), h);
}
