// libqrdll.so: the QR-code library the dispatcher loads at run time. getcurcode renders a text as
// a QR code (the version as small as the text allows, error correction level M, bytes outside the
// numeric and alphanumeric sets encoded as 8-bit data) into the caller's buffer of 8,192 bytes: one
// byte per module, row after row, bit 0 set for a dark module. It returns the number of modules per
// side, or 0 when the text cannot be encoded or the matrix would not fit the buffer.
#include <qrencode.h>

#include <cstring>

namespace {

constexpr int kBufferSize = 8192;

} // namespace

extern "C" __attribute__((visibility("default"))) int getcurcode(const char *text, unsigned char *matrix) {
    if (!text || !matrix) return 0;
    QRcode *code = QRcode_encodeString(text, 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return 0;
    const int n = code->width;
    const long cells = static_cast<long>(n) * n;
    int result = 0;
    if (n > 0 && cells <= kBufferSize) {
        std::memcpy(matrix, code->data, static_cast<size_t>(cells));
        result = n;
    }
    QRcode_free(code);
    return result;
}
