// Helpers for the hash tests: every algorithm by a name, one-shot and fed in pieces, and the switch
// between the accelerated and the portable compression functions.
#pragma once

#include "common/testsupport.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace hashtest {

using Bytes = std::vector<uint8_t>;

// Names as in the published tables: "MD2", "MD4", "MD5", "SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512",
// "SHA3-224" ... "SHA3-512", "RIPEMD-128" ... "RIPEMD-320", "BLAKE2b-<bytes>".
bool knownAlgorithm(const std::string &name);

// The one-shot digest of the algorithm's class or function.
Bytes oneShot(const std::string &name, const Bytes &msg);

// The digest with the message fed through update() in pieces ending at the given cut offsets, with a
// null and an empty update after each piece.
Bytes streamed(const std::string &name, const Bytes &msg, const std::vector<size_t> &cuts);

// Cut offsets at random split points, drawn from rng: a mix of tiny and block-sized pieces.
std::vector<size_t> randomCuts(size_t len, std::mt19937 &rng);

// Runs a test once with the accelerated compression functions (SHA extensions, AVX-512) and once with the
// portable code.
class BothPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override;
    void TearDown() override;
    uint32_t m_previousMask = 0;
};

std::string pathName(const ::testing::TestParamInfo<bool> &info);

} // namespace hashtest
