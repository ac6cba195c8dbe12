// Address-list text from a peer: split as a list and read as one address, then written back as
// header text, which must never carry a raw control byte outside its folds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/emailaddress.h"

namespace {

// CR LF only as "CR LF space" folds; no other byte below 0x20 and no DEL.
void checkHeaderText(const sarvik::StringBuffer &out) {
    const char *s = out.getString();
    const uint32_t n = out.getSize();
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            check(i + 2 < n && s[i + 1] == '\n' && s[i + 2] == ' ');
            i += 2;
            continue;
        }
        check(c >= 0x20 && c != 0x7F);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sarvik;
    const std::string text(reinterpret_cast<const char *>(data), size);
    LogNull log;
    ExtPtrArray list;
    list.setOwnsObjects(true);
    _svEmailAddress::parseEmailAddressList(text.c_str(), list, 0, log);
    const int codePage = size ? (data[0] % 3 == 0 ? 65001 : data[0] % 3 == 1 ? 28591 : 932) : 65001;
    for (bool q : {true, false}) {
        StringBuffer out;
        _svEmailAddress::emitAsMimeField(list, codePage, true, true, q, out, log);
        checkHeaderText(out);
    }
    _svEmailAddress single;
    if (single.loadSingleEmailAddr(text.c_str(), 0, log)) {
        StringBuffer out;
        single.emitSingleAsMimeField(65001, true, true, false, out, log);
        checkHeaderText(out);
    }
    return 0;
}
