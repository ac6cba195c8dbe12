// Poly1305 one-time authenticator (RFC 8439 section 2.5).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class _svPoly1305 {
public:
    _svPoly1305() = default;
    virtual ~_svPoly1305();
    _svPoly1305(const _svPoly1305 &) = delete;
    _svPoly1305 &operator=(const _svPoly1305 &) = delete;

    // Keys the authenticator with 32 bytes (r, then the pad s); a null key does nothing.
    void init(const uint8_t *key);
    // Null data or length 0 succeed at once.
    bool update(const uint8_t *data, size_t length);
    // Writes the 16-byte tag and wipes the key; false only for a null output.
    bool finalize(uint8_t *tag);

private:
    void blocks(const uint8_t *m, size_t bytes, uint64_t hibit);

    // 44/44/42-bit limbs with 128-bit products.
    uint64_t m_r[3] = {};
    uint64_t m_h[3] = {};
    uint64_t m_pad[2] = {};
    uint8_t m_buffer[16] = {};
    size_t m_fill = 0;
};

} // namespace sarvik
