#include "ciphertest.h"

#include "common/testsupport.h"

namespace ciphertest {

std::string hex(const Bytes &b) {
    return testsupport::toHex(b);
}

Outcome oneShot(bool encrypt, sarvik::_svCrypt &c, sarvik::_svSymSettings &s, const Bytes &in) {
    RecordingLog log;
    sarvik::DataBuffer input, output;
    assign(input, in);
    Outcome r;
    r.ok = encrypt ? c.encryptAll(s, input, output, log) : c.decryptAll(s, input, output, log);
    EXPECT_EQ(toBytes(input), in) << "the input buffer changed";
    r.out = toBytes(output);
    r.tag = testsupport::toHex(toBytes(s.authTag));
    return r;
}

Outcome segments(bool encrypt, sarvik::_svCrypt &c, sarvik::_svSymSettings &s, const Bytes &in,
                 const std::vector<size_t> &pieces) {
    RecordingLog log;
    sarvik::_svCryptContext ctx;
    sarvik::DataBuffer output;
    Outcome r;
    const int mode = s.cipherMode;
    EXPECT_TRUE(ctx.loadIv(c.blockSize, s));
    if (!c.initCrypt(encrypt, s, &ctx, log)) return r;
    if (mode == sarvik::CIPHER_MODE_GCM &&
        !(encrypt ? c.gcm_encrypt_setup(&ctx, s, log) : c.gcm_decrypt_setup(&ctx, s, log)))
        return r;
    if (mode == sarvik::CIPHER_MODE_CHACHA20_POLY1305 &&
        !(encrypt ? c.aead_encrypt_setup(&ctx, s, log) : c.aead_decrypt_setup(&ctx, s, log)))
        return r;
    size_t pos = 0;
    bool ok = true;
    auto step = [&](size_t n) {
        ok = ok && (encrypt ? c.encryptSegment(&ctx, s, in.data() + pos, static_cast<uint32_t>(n), output, log)
                            : c.decryptSegment(&ctx, s, in.data() + pos, static_cast<uint32_t>(n), output, log));
        pos += n;
    };
    for (size_t p : pieces)
        if (pos + p <= in.size()) step(p);
    step(in.size() - pos);
    if (ok && mode == sarvik::CIPHER_MODE_GCM)
        ok = encrypt ? c.gcm_encrypt_finalize(&ctx, s, log) : c.gcm_decrypt_finalize(&ctx, s, log);
    if (ok && mode == sarvik::CIPHER_MODE_CHACHA20_POLY1305)
        ok = encrypt ? c.aead_encrypt_finalize(&ctx, s, log) : c.aead_decrypt_finalize(&ctx, s, log);
    r.ok = ok;
    r.out = toBytes(output);
    r.tag = testsupport::toHex(toBytes(s.authTag));
    return r;
}

} // namespace ciphertest
