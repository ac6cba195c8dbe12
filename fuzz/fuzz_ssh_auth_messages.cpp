// The readers of the messages a server sends during authentication, on payloads that hold
// anything: the first input byte picks the reader, the rest is the payload behind the type byte the
// reader expects. An info request never yields more than 100 prompts, its XML is empty or whole and
// carries no control byte XML cannot hold, and text escaped for the log holds no control byte.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/ssh/sshmsgparse.h"

using namespace sarvik;

namespace {

bool noControlBytes(const StringBuffer &s, bool allowWhitespace) {
    for (uint32_t i = 0; i < s.getSize(); ++i) {
        const auto c = static_cast<unsigned char>(s.getString()[i]);
        if (c >= 0x20 && c != 0x7f) continue;
        if (allowWhitespace && (c == '\t' || c == '\r' || c == '\n')) continue;
        return false;
    }
    return true;
}

void infoRequest(const DataBuffer &msg, LogBase &log) {
    ExtPtrArraySb prompts;
    prompts.setOwnsObjects(true);
    bool change = false;
    const bool ok = parseUserAuthInfoRequest(msg, prompts, change, log);
    check(prompts.getSize() <= static_cast<int>(kSshMaxInfoPrompts));
    StringBuffer xml;
    infoRequestToXml(msg, xml, log);
    check(xml.isEmpty() || xml.endsWith("</infoRequest>\r\n"));
    check(!ok || !xml.isEmpty());
    StringBuffer body(xml.getString());
    (void)body.replaceAllOccurrences("\x7f", "");
    check(noControlBytes(body, true));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const uint8_t kTypes[] = {60, 51, 53, 80, 1, 0};
    const unsigned pick = data[0] % sizeof(kTypes);
    DataBuffer msg;
    check(msg.appendByte(kTypes[pick]) && msg.append(data + 1, size - 1));
    LogNull log;
    switch (pick) {
    case 0:
        infoRequest(msg, log);
        break;
    case 1: {
        ExtPtrArraySb methods;
        methods.setOwnsObjects(true);
        bool partial = false;
        (void)parseUserAuthFailure(msg, methods, partial, log);
        for (int i = 0; i < methods.getSize(); ++i)
            check(!methods.sbAt(i)->isEmpty());
        break;
    }
    case 2: {
        XString banner, language;
        (void)parseUserAuthBanner(msg, banner, language, log);
        break;
    }
    case 3: {
        XString name;
        bool wantReply = false;
        (void)parseGlobalRequest(msg, name, wantReply, log);
        break;
    }
    case 4: {
        uint32_t code = 0;
        StringBuffer reason;
        (void)parseDisconnect(msg, code, reason, log);
        StringBuffer shown;
        sshEscapeServerText(reason.getString(), shown);
        check(noControlBytes(shown, false));
        break;
    }
    default: {
        StringBuffer text;
        check(text.appendN(data + 1, size - 1));
        StringBuffer shown;
        sshEscapeServerText(text.getString(), shown);
        check(noControlBytes(shown, false));
    }
    }
    return 0;
}
