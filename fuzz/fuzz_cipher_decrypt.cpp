// The CBC and AEAD decrypt paths on arbitrary input. The first byte picks the cipher, the mode and
// the padding; then come a 32-byte key, a 16-byte IV (GCM and ChaCha20-Poly1305 take 12 of it, CBC
// one block), a 16-byte tag, an AAD length and the AAD, and the ciphertext. A forged tag is refused;
// a CBC plaintext that decrypts with valid padding encrypts back to the ciphertext; and whatever is
// encrypted decrypts back.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/crypt.h"

using namespace sarvik;

namespace {

struct Choice {
    int cipher, keyBits, mode;
};

const Choice kChoices[] = {
    {CRYPT_AES, 128, CIPHER_MODE_CBC},     {CRYPT_AES, 256, CIPHER_MODE_CBC},
    {CRYPT_3DES, 168, CIPHER_MODE_CBC},    {CRYPT_BLOWFISH, 128, CIPHER_MODE_CBC},
    {CRYPT_TWOFISH, 192, CIPHER_MODE_CBC}, {CRYPT_AES, 128, CIPHER_MODE_GCM},
    {CRYPT_AES, 256, CIPHER_MODE_GCM},     {CRYPT_CHACHA20_POLY1305, 256, CIPHER_MODE_CHACHA20_POLY1305},
};

class Input {
public:
    Input(const uint8_t *data, size_t size) : m_p(data), m_end(data + size) {}
    const uint8_t *take(size_t n) {
        if (static_cast<size_t>(m_end - m_p) < n) return nullptr;
        const uint8_t *p = m_p;
        m_p += n;
        return p;
    }
    const uint8_t *rest(size_t *n) {
        *n = static_cast<size_t>(m_end - m_p);
        return m_p;
    }

private:
    const uint8_t *m_p, *m_end;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t *pick = in.take(1), *key = in.take(32), *iv = in.take(16), *tag = in.take(16), *aadLen = in.take(1);
    if (!pick || !key || !iv || !tag || !aadLen) return 0;
    const uint8_t *aad = in.take(*aadLen % 64);
    if (!aad) return 0;
    size_t n = 0;
    const uint8_t *text = in.rest(&n);
    if (n > 1u << 16) return 0;

    const Choice &c = kChoices[*pick % (sizeof kChoices / sizeof kChoices[0])];
    const bool aead = c.mode != CIPHER_MODE_CBC;
    std::unique_ptr<_svCrypt> crypt(_svCrypt::createNewObject(c.cipher));
    if (!crypt) return 0;
    auto configure = [&](_svSymSettings &s) {
        s.cipherMode = c.mode;
        s.paddingScheme = (*pick >> 3) % 5;
        s.setKeyLength(c.keyBits, c.cipher);
        check(s.secretKey.append(key, static_cast<uint32_t>(c.keyBits / 8)));
        check(s.setIvBytes(iv, aead ? 12 : crypt->blockSize));
        check(s.aad.append(aad, *aadLen % 64));
    };
    LogNull log;
    DataBuffer cipherText;
    check(cipherText.append(text, static_cast<uint32_t>(n)));

    // Decrypting what a stranger sent, under a tag the stranger chose.
    _svSymSettings forged;
    configure(forged);
    check(forged.authTag.append(tag, 16));
    DataBuffer plain;
    const bool ok = crypt->decryptAll(forged, cipherText, plain, log);
    if (aead) check(!ok && plain.getSize() == 0);
    if (ok && c.mode == CIPHER_MODE_CBC && forged.paddingScheme == 0) {
        _svSymSettings again;
        configure(again);
        DataBuffer reencrypted;
        check(crypt->encryptAll(again, plain, reencrypted, log) && reencrypted.equals(cipherText));
    }

    // The round trip of the same bytes taken as plaintext.
    _svSymSettings s;
    configure(s);
    DataBuffer sealed, opened;
    if (crypt->encryptAll(s, cipherText, sealed, log)) {
        _svSymSettings back;
        configure(back);
        check(back.authTag.appendDb(s.authTag));
        DataBuffer body;
        check(body.append(sealed.getData(), sealed.getSize()));
        const bool opensAgain = crypt->decryptAll(back, body, opened, log);
        // Schemes 2 to 4 pad with bytes that decryption cannot tell from the text.
        if (aead || s.paddingScheme <= 1 || n % crypt->blockSize == 0) check(opensAgain && opened.equals(cipherText));
    }
    return 0;
}
