// AES-NI kernels behind AesCore; callable only when cpuHas(CPU_AESNI).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {
namespace aesni {

uint32_t subWord(uint32_t w);
// dec receives the equivalent inverse cipher's round keys made from enc.
void invertKeys(const uint8_t *enc, uint8_t *dec, unsigned rounds);
void encryptBlocks(const uint8_t *rk, unsigned rounds, const uint8_t *in, uint8_t *out, size_t blocks);
void decryptBlocks(const uint8_t *dk, unsigned rounds, const uint8_t *in, uint8_t *out, size_t blocks);
void cbcEncrypt(const uint8_t *rk, unsigned rounds, uint8_t *chain, const uint8_t *in, uint8_t *out, size_t blocks);
void cbcDecrypt(const uint8_t *dk, unsigned rounds, uint8_t *chain, const uint8_t *in, uint8_t *out, size_t blocks);
void ctrXor(const uint8_t *rk, unsigned rounds, uint8_t *counter, bool inc32, const uint8_t *in, uint8_t *out,
            size_t blocks);

// VAES (two blocks per 256-bit register); callable only when cpuHas(CPU_VAES). Whole groups
// of 16 blocks (CTR may stop earlier, before the low half of a 128-bit counter wraps); each
// returns the blocks it did.
size_t encryptBlocksVaes(const uint8_t *rk, unsigned rounds, const uint8_t *in, uint8_t *out, size_t blocks);
size_t decryptBlocksVaes(const uint8_t *dk, unsigned rounds, const uint8_t *in, uint8_t *out, size_t blocks);
size_t cbcDecryptVaes(const uint8_t *dk, unsigned rounds, uint8_t *chain, const uint8_t *in, uint8_t *out,
                      size_t blocks);
size_t ctrXorVaes(const uint8_t *rk, unsigned rounds, uint8_t *counter, bool inc32, const uint8_t *in, uint8_t *out,
                  size_t blocks);

} // namespace aesni
} // namespace sarvik
