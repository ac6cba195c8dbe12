// The SSH data-type readers on a message that holds anything: the first input byte picks the
// order of readers, the rest is the message. Every read stays inside the message, moves the offset
// only forward and by what it read (a failed string read by 0, or by the 4 bytes of its length
// field), and a name-list never holds an empty name.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/sarvikbignum.h"
#include "sdk/ssh/sshwire.h"

using namespace sarvik;

namespace {

// One read at the offset by reader k; false when it failed.
bool readOne(unsigned k, const DataBuffer &msg, uint32_t &offset, LogBase &log) {
    const uint32_t before = offset;
    bool ok = false;
    switch (k % 8) {
    case 0: {
        uint8_t b;
        ok = sshParseByte(msg, offset, b);
        break;
    }
    case 1: {
        uint32_t v;
        ok = sshParseUint32(msg, offset, v);
        check(ok || v == 0);
        break;
    }
    case 2: {
        StringBuffer sb;
        ok = sshParseString(msg, offset, sb);
        check(sb.getSize() <= kSshMaxTextString);
        break;
    }
    case 3: {
        DataBuffer db;
        ok = sshParseBinaryString(msg, offset, db, log);
        check(db.getSize() <= msg.getSize());
        break;
    }
    case 4: {
        ExtPtrArraySb names;
        names.setOwnsObjects(true);
        ok = sshParseNameList(msg, offset, names);
        for (int i = 0; i < names.getSize(); ++i)
            check(names.sbAt(i)->getSize() > 0);
        break;
    }
    case 5: {
        XString x;
        ok = sshParseStringXs(msg, offset, x);
        break;
    }
    case 6: {
        SarvikBignum b;
        ok = sshParseBignum(msg, offset, b, log);
        DataBuffer out;
        // What was read writes back as an mpint of at most one byte more than it took.
        if (ok) (void)sshPackBignumMpint(b, out);
        check(!ok || out.getSize() <= offset - before + 1);
        break;
    }
    default: {
        DataBuffer db;
        ok = sshParseBytes(msg, offset, 3, db);
        break;
    }
    }
    check(offset >= before && offset <= msg.getSize());
    check(ok || offset == before || offset == before + 4);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    DataBuffer msg;
    check(msg.append(data + 1, size - 1));
    LogNull log;
    uint32_t offset = 0;
    for (unsigned step = 0; step < 64; ++step) {
        if (!readOne(data[0] + step, msg, offset, log)) break;
    }
    XString escaped;
    sshEscapeForLog(msg, escaped, 76);
    return 0;
}
