// Quoted-printable, RFC 2047 words, RFC 2231 values and uuencode on arbitrary text, and the
// quoted-printable and Q-text round trips on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzcheck.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/codecs/mimewords.h"
#include "sdk/codecs/uu.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

namespace {

bool same(const DataBuffer &db, const uint8_t *p, size_t n) {
    return db.getSize() == n && (n == 0 || !std::memcmp(db.getData(), p, n));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t n = static_cast<uint32_t>(size);
    const char *text = reinterpret_cast<const char *>(data);
    const std::string textz(text, size);
    LogNull log;

    // Decoders on arbitrary text: they read nothing past it and keep what they cannot read.
    ContentCoding cc;
    cc.setQpEntityForm(size && data[0] & 1);
    DataBuffer qp;
    cc.decodeQuotedPrintable(text, n, qp);
    uint32_t qLen = 0;
    deleteArray(decodeQText(textz.c_str(), n, &qLen)); // a count of 0 reads to the NUL
    check(qLen <= n);
    StringBuffer header;
    check(header.appendN(text, size));
    check(QB_DecodeToUtf8(header, log));
    StringBuffer value, utf8, charset;
    check(value.appendN(text, size));
    decodeStarEncoded(value, "iso-8859-1", utf8, charset, log);
    Uu uu;
    DataBuffer uuOut;
    StringBuffer mode, name;
    uu.decodeFile(textz.c_str(), uuOut, mode, name, log);
    uu.decodeLines(textz.c_str(), false, uuOut, log);

    // Round trips: quoted-printable of any bytes decodes to them (when they hold no NUL, which
    // ends the encoded text's reading), and so does Q text.
    cc.setLineLength(size ? 10 + data[0] % 90 : 76);
    StringBuffer encoded;
    check(cc.encodeQuotedPrintable(data, n, encoded));
    if (size && !std::memchr(data, 0, size)) {
        DataBuffer back;
        ContentCoding plain;
        check(plain.decodeQuotedPrintable(encoded.getString(), encoded.getSize(), back));
        check(same(back, data, size));
    }
    char *q = encodeQText(data, n, &qLen);
    if (q) {
        uint32_t backLen = 0;
        char *back = decodeQText(q, qLen, &backLen);
        check(back && backLen == n && !std::memcmp(back, data, size));
        deleteArray(back);
    }
    deleteArray(q);
    return 0;
}
