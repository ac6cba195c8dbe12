// The CBC comparison drives libcrypto's low-level HMAC, the way record code of its generation does.
#define OPENSSL_SUPPRESS_DEPRECATED
// TLS 1.2 records of 16 KiB protected and unprotected by the record layer (AES-128-GCM,
// AES-256-GCM, ChaCha20-Poly1305, AES-128-CBC with HMAC-SHA-256), beside libcrypto's EVP doing
// the same work per record: the AEAD with the record's nonce and additional data, or HMAC,
// padding and CBC with an explicit IV (libcrypto's check of the MAC is not constant-time here,
// ours is).
#include "sdk/core/log.h"
#include "sdk/tls/tlsrecord.h"
#include "sdk/tls/tlsversions.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#endif

using namespace sarvik;

namespace {

// The largest plaintext a TLS 1.2 record may carry, 2^14 bytes. One benchmark iteration handles
// one such record.
const uint32_t kRecord = 16384;
// Long enough for a 256-bit key; 25 values are listed and the last seven bytes are zero. libcrypto
// reads as many bytes as the cipher's key length, so AES-128 takes the first 16.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
const uint8_t kMacKey[48] = {3, 1, 4, 1, 5, 9, 2, 6};
// The EVP code takes 4 of these bytes as the fixed part of the GCM nonce, 12 as the ChaCha20 base
// nonce, and all 16 as the CBC chaining start.
const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The step of 31 is odd, so the pattern runs through all 256 byte values before it repeats: m[0]
// is 7, m[1] is 38, m[8] is 255 and m[9] wraps to 30.
std::vector<uint8_t> plaintext() {
    std::vector<uint8_t> m(kRecord);
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = uint8_t(i * 31 + 7);
    return m;
}

// Both directions get the same keys and IV, so a record built by a writing side can be opened by a
// reading side. Gives false for an id the suite table lacks or when the keys are refused.
bool keyed(TlsSecurityParams &p, uint16_t id, bool write) {
    const TlsCipherSuite *s = findCipherSuiteById(id);
    LogNull quiet;
    return s && p.installKeys(*s, write, kKey, kMacKey, kIv, static_cast<uint32_t>(s->fixedIvLen), quiet);
}

// Keys and message are set up before the loop, so the time covers building the record and moving
// the sequence number.
void protect(benchmark::State &state, uint16_t id) {
    TlsSecurityParams w;
    if (!keyed(w, id, true)) {
        state.SkipWithError("no keys");
        return;
    }
    const std::vector<uint8_t> msg = plaintext();
    LogNull quiet;
    DataBuffer out;
    for (auto _ : state) {
        if (!w.buildRecord(msg.data(), kRecord, kTlsApplicationData, 3, kTls12, out, quiet)) {
            state.SkipWithError("record not built");
            break;
        }
        // Each record gets its own number, as on a connection; evpAeadBench and evpCbcBench do the
        // same with seq++.
        w.advanceSequenceNumber();
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
}

// w seals a single record before the loop and r opens that record again in every iteration.
void unprotect(benchmark::State &state, uint16_t id) {
    TlsSecurityParams w, r;
    if (!keyed(w, id, true) || !keyed(r, id, false)) {
        state.SkipWithError("no keys");
        return;
    }
    const std::vector<uint8_t> msg = plaintext();
    LogNull quiet;
    TlsRawRecord rec;
    DataBuffer out;
    if (!w.buildRecord(msg.data(), kRecord, kTlsApplicationData, 3, kTls12, out, quiet) ||
        !rec.content.ensureCapacity(out.getSize())) {
        state.SkipWithError("record not built");
        return;
    }
    const std::vector<uint8_t> record(out.getData(), out.getData() + out.getSize());
    int reason = 0;
    for (auto _ : state) {
        rec.contentType = kTlsApplicationData;
        rec.major = 3;
        rec.minor = kTls12;
        // removeProtection works on rec itself, so rec is refilled from the saved copy and each
        // pass starts from the same ciphertext. The copying is part of the measured time.
        rec.content.clear();
        // The number enters the authenticated data, and the record was the first one w built. If
        // r's number moved on, the second pass would be refused.
        r.setSequenceNumber(0);
        // Skips the 5-byte record header (type, two version bytes, two length bytes), whose type
        // and version are set as fields of rec above.
        if (!rec.content.append(record.data() + 5, record.size() - 5) ||
            r.removeProtection(rec, false, reason, quiet) != 0) {
            state.SkipWithError("record refused");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
}

#ifdef SARVIK_BENCH_OPENSSL

// The 13 bytes of TLS 1.2's additional data (and MAC header).
void header(uint8_t out[13], uint64_t seq, uint32_t len) {
    // Big-endian, most significant byte first: seq 258 ends in out[6] = 1 and out[7] = 2, and a
    // len of 16384 gives 0x40, 0x00 at the end.
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(seq >> (56 - 8 * i));
    out[8] = kTlsApplicationData;
    out[9] = 3;
    out[10] = kTls12;
    out[11] = uint8_t(len >> 8);
    out[12] = uint8_t(len);
}

const EVP_CIPHER *aeadCipher(uint16_t id) {
    // Every id other than the two GCM ones yields ChaCha20-Poly1305, so a new suite needs its own
    // case here and in evpAead's choice of nonce.
    return id == 0xc02f ? EVP_aes_128_gcm() : id == 0xc030 ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

// Seals (or opens) one AEAD record as TLS 1.2 does: nonce, additional data, text, tag.
bool evpAead(EVP_CIPHER_CTX *ctx, bool seal, uint16_t id, uint64_t seq, const uint8_t *in, uint32_t len, uint8_t *out,
             uint8_t tag[16]) {
    uint8_t nonce[12], aad[13];
    std::memcpy(nonce, kIv, 12);
    // ChaCha20 XORs the sequence number into the last eight bytes of the IV, while GCM keeps four
    // IV bytes and writes the number after them. For seq 1 the last nonce byte is 2 ^ 1 = 3 with
    // ChaCha20 and plainly 1 with GCM.
    if (id == 0xcca8)
        for (int i = 0; i < 8; ++i)
            nonce[4 + i] ^= uint8_t(seq >> (56 - 8 * i));
    else
        for (int i = 0; i < 8; ++i)
            nonce[4 + i] = uint8_t(seq >> (56 - 8 * i));
    header(aad, seq, len);
    int n = 0;
    // Null cipher and key keep those set by evpAeadBench, so only the nonce changes per record and
    // the key schedule is not repeated.
    if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, seal ? 1 : 0)) return false;
    // The expected tag has to be in place before the final call, which does the comparison.
    if (!seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    // A null output marks these bytes as additional data: authenticated but not encrypted. They
    // must go in before the text.
    EVP_CipherUpdate(ctx, nullptr, &n, aad, 13);
    EVP_CipherUpdate(ctx, out, &n, in, int(len));
    // When opening, a tag that does not match shows up here, after the text has already been
    // written to out.
    if (EVP_CipherFinal_ex(ctx, out + n, &n) != 1) return false;
    return !seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

void evpAeadBench(benchmark::State &state, uint16_t id, bool seal) {
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(enc, aeadCipher(id), nullptr, kKey, nullptr, 1);
    EVP_CipherInit_ex(dec, aeadCipher(id), nullptr, kKey, nullptr, 0);
    const std::vector<uint8_t> msg = plaintext();
    std::vector<uint8_t> sealed(kRecord + 32), opened(kRecord + 32);
    uint8_t tag[16];
    // The opening loop reads this record and tag each time, always under sequence number 0. The
    // sealing loop overwrites them.
    evpAead(enc, true, id, 0, msg.data(), kRecord, sealed.data(), tag);
    uint64_t seq = 0;
    for (auto _ : state) {
        if (seal) {
            evpAead(enc, true, id, seq++, msg.data(), kRecord, sealed.data(), tag);
        } else if (!evpAead(dec, false, id, 0, sealed.data(), kRecord, opened.data(), tag)) {
            state.SkipWithError("tag refused");
            break;
        }
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
}

// AES-128-CBC with HMAC-SHA-256, TLS 1.2: explicit IV, content, MAC, padding.
void evpCbcBench(benchmark::State &state, bool seal) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const std::vector<uint8_t> msg = plaintext();
    // 16448 bytes, or 1028 AES blocks. Content and MAC already fill whole blocks, but TLS needs at
    // least the padding length byte, so a full block is added.
    const uint32_t total = 16 + kRecord + 32 + 16; // IV, content, MAC, 16 bytes of padding
    std::vector<uint8_t> plain(total), cipher(total + 16), back(total + 16);
    uint8_t hdr[13], mac[32];
    unsigned macLen = 0;
    auto sealOne = [&](uint64_t seq) {
        // The random explicit IV is encrypted as the first block. The blocks after it chain from
        // its ciphertext, so kIv can stay the same for every record and the receiver drops the
        // first 16 bytes.
        RAND_bytes(plain.data(), 16);
        std::memcpy(plain.data() + 16, msg.data(), kRecord);
        // The MAC covers the header and the content, not the IV, and is computed before
        // encryption.
        header(hdr, seq, kRecord);
        HMAC_CTX *h = HMAC_CTX_new();
        HMAC_Init_ex(h, kMacKey, 32, EVP_sha256(), nullptr);
        HMAC_Update(h, hdr, 13);
        HMAC_Update(h, msg.data(), kRecord);
        HMAC_Final(h, plain.data() + 16 + kRecord, &macLen);
        HMAC_CTX_free(h);
        // The last byte is the padding length, 15, and the fifteen bytes before it must hold the
        // same value.
        std::memset(plain.data() + 16 + kRecord + 32, 15, 16);
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);
        // The TLS padding is already in place and libcrypto's own would add a block. With whole
        // blocks and padding off, the update call writes everything and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), int(total));
    };
    sealOne(0);
    uint64_t seq = 0;
    for (auto _ : state) {
        if (seal) {
            sealOne(seq++);
        } else {
            int n = 0;
            EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_DecryptUpdate(ctx, back.data(), &n, cipher.data(), int(total));
            const uint32_t pad = back[total - 1];
            // With pad 15 this is 16448 - 16 - 32 - 15 - 1 = 16384. pad is a single byte, so len
            // cannot fall below 16144 and the unsigned subtraction cannot wrap.
            const uint32_t len = total - 16 - 32 - pad - 1;
            // The MAC header carries the content length, which is known only once the padding
            // length has been decrypted.
            header(hdr, 0, len);
            HMAC_CTX *h = HMAC_CTX_new();
            HMAC_Init_ex(h, kMacKey, 32, EVP_sha256(), nullptr);
            HMAC_Update(h, hdr, 13);
            HMAC_Update(h, back.data() + 16, len);
            HMAC_Final(h, mac, &macLen);
            HMAC_CTX_free(h);
            if (CRYPTO_memcmp(mac, back.data() + 16 + len, 32) != 0) {
                state.SkipWithError("MAC refused");
                break;
            }
        }
        benchmark::DoNotOptimize(cipher.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
    EVP_CIPHER_CTX_free(ctx);
}

#endif

// These wrappers only fix the suite id. Each has a BM_Evp counterpart of the same suffix further
// down, and the two must keep using the same cipher for the results to be comparable.
void BM_TlsProtect_Aes128Gcm(benchmark::State &s) {
    protect(s, 0xc02f);
}
void BM_TlsProtect_Aes256Gcm(benchmark::State &s) {
    protect(s, 0xc030);
}
void BM_TlsProtect_ChaCha20Poly1305(benchmark::State &s) {
    protect(s, 0xcca8);
}
void BM_TlsProtect_Aes128CbcSha256(benchmark::State &s) {
    protect(s, 0x003c);
}
void BM_TlsUnprotect_Aes128Gcm(benchmark::State &s) {
    unprotect(s, 0xc02f);
}
void BM_TlsUnprotect_Aes256Gcm(benchmark::State &s) {
    unprotect(s, 0xc030);
}
void BM_TlsUnprotect_ChaCha20Poly1305(benchmark::State &s) {
    unprotect(s, 0xcca8);
}
void BM_TlsUnprotect_Aes128CbcSha256(benchmark::State &s) {
    unprotect(s, 0x003c);
}
BENCHMARK(BM_TlsProtect_Aes128Gcm);
BENCHMARK(BM_TlsProtect_Aes256Gcm);
BENCHMARK(BM_TlsProtect_ChaCha20Poly1305);
BENCHMARK(BM_TlsProtect_Aes128CbcSha256);
BENCHMARK(BM_TlsUnprotect_Aes128Gcm);
BENCHMARK(BM_TlsUnprotect_Aes256Gcm);
BENCHMARK(BM_TlsUnprotect_ChaCha20Poly1305);
BENCHMARK(BM_TlsUnprotect_Aes128CbcSha256);

#ifdef SARVIK_BENCH_OPENSSL
void BM_EvpProtect_Aes128Gcm(benchmark::State &s) {
    evpAeadBench(s, 0xc02f, true);
}
void BM_EvpProtect_Aes256Gcm(benchmark::State &s) {
    evpAeadBench(s, 0xc030, true);
}
void BM_EvpProtect_ChaCha20Poly1305(benchmark::State &s) {
    evpAeadBench(s, 0xcca8, true);
}
// CBC has its own function because MAC and padding are separate steps there, and aeadCipher has no
// case for it.
void BM_EvpProtect_Aes128CbcSha256(benchmark::State &s) {
    evpCbcBench(s, true);
}
void BM_EvpUnprotect_Aes128Gcm(benchmark::State &s) {
    evpAeadBench(s, 0xc02f, false);
}
void BM_EvpUnprotect_Aes256Gcm(benchmark::State &s) {
    evpAeadBench(s, 0xc030, false);
}
void BM_EvpUnprotect_ChaCha20Poly1305(benchmark::State &s) {
    evpAeadBench(s, 0xcca8, false);
}
void BM_EvpUnprotect_Aes128CbcSha256(benchmark::State &s) {
    evpCbcBench(s, false);
}
BENCHMARK(BM_EvpProtect_Aes128Gcm);
BENCHMARK(BM_EvpProtect_Aes256Gcm);
BENCHMARK(BM_EvpProtect_ChaCha20Poly1305);
BENCHMARK(BM_EvpProtect_Aes128CbcSha256);
BENCHMARK(BM_EvpUnprotect_Aes128Gcm);
BENCHMARK(BM_EvpUnprotect_Aes256Gcm);
BENCHMARK(BM_EvpUnprotect_ChaCha20Poly1305);
BENCHMARK(BM_EvpUnprotect_Aes128CbcSha256);
#endif

} // namespace
