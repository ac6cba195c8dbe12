// ctstat: a statistical constant-time check of the secret paths that valgrind cannot run (those in
// AVX-512 IFMA), does not choose (P-256's MULX/ADX blocks, which its CPUID hides, and its AVX-512
// selects) or cannot take apart (P-521's point code, whose entries take and give mp_int, and
// whose field alone runs under valgrind): fixed against random secret inputs, the two classes
// interleaved at random, each call timed with the time-stamp counter between fences, and Welch's t
// over the times, whole and cropped at a range of upper percentiles, as in Reparaz, Balasch and
// Verbauwhede, "Dude, is my code constant time?" (2017).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ctstat {

// xoshiro256**: the inputs need spread and a seed that repeats a run, not secrecy, and a million
// 2048-bit inputs must not cost more than the calls they feed.
class FastRandom {
public:
    explicit FastRandom(uint64_t seed);
    uint64_t next();
    void fill(uint8_t *out, size_t n);
    // A value below bound, as n little-endian 64-bit limbs (bound's top limb not zero).
    void below(const uint64_t *bound, int n, uint64_t *out);

private:
    uint64_t m_s[4];
};

// One operation under test. For each batch, prepare() makes input i of class classes[i] (0 the
// fixed secret, 1 a fresh random one) away from the clock, run(i) is the timed call, and check()
// tells afterwards that every result was right, so no figure comes from code that computed wrongly.
class Target {
public:
    virtual ~Target() = default;
    // What differs between the classes, and what stays the same.
    virtual const char *secret() const = 0;
    // Keys and fixed values; false (why said) when the calls would not take the path under test
    // (IFMA, MULX/ADX) or the set-up fails; note names the path taken.
    virtual bool setUp(FastRandom &rng, std::string &note) = 0;
    virtual bool prepare(const uint8_t *classes, size_t count, FastRandom &rng) = 0;
    virtual void run(size_t i) = 0;
    virtual bool check(size_t count) = 0;
};

// Which secret the classes differ in: the operation's own input (RSA's representative, ECDSA's
// nonces) or the private key.
enum class Secret { Input, Key };

// RSA CRT signing with 2048-bit keys.
std::unique_ptr<Target> newRsaTarget(Secret secret);
// Where P-256 signing computes its nonces' k G.
enum class P256Path {
    Lanes,   // side by side in the IFMA lanes
    Windows, // one after the other by windows on the MULX/ADX blocks (the lanes masked off)
};

// P-256 signing of two digests.
std::unique_ptr<Target> newP256Target(Secret secret, P256Path path);
// A P-256 key pair's d G in the IFMA lanes (the private key is the secret).
std::unique_ptr<Target> newP256KeyPairTarget(Secret secret);
// P-256 ECDH, d Q on the MULX/ADX blocks (the private key is the secret).
std::unique_ptr<Target> newP256EcdhTarget(Secret secret);
// P-521 signing of one digest (Secret::Input, the nonce) and ECDH (Secret::Key), on the fixed-size
// code.
std::unique_ptr<Target> newP521Target(Secret secret);

} // namespace ctstat
