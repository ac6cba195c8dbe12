// JSON paths of arbitrary text against a document: reads never change it, and an update that fails
// leaves it as it was (nothing it auto-created stays).
// Input: a byte for the loop variable, then paths separated by '\n'.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsjsonobject.h"

using namespace sarvik;

namespace {

const char kDocument[] = R"({"a":{"b":[1,{"c":"x"},[true,null]],"d":""},"list":[{"n":"0"},{"n":"1"}],"s":"t"})";

std::string emit(ClsJsonObject *j) {
    StringBuffer out;
    LogNull log;
    check(j->emitSb(out, log));
    return std::string(out.getString(), out.getSize());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    ClsJsonObject *j = ClsJsonObject::createNewObject();
    if (!j) return 0;
    LogNull log;
    check(j->loadJson(kDocument, sizeof kDocument - 1, log));
    j->put_EmitCompact(true);
    j->put_I(data[0] % 4);
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string path = input.substr(start, end - start);
        start = end + 1;
        if (path.find('\0') != std::string::npos) continue;

        const std::string before = emit(j);
        StringBuffer value;
        (void)j->stringAtPath(path.c_str(), value, log);
        (void)j->pathExists(path.c_str(), log);
        (void)j->arraySizeAtPath(path.c_str(), log);
        (void)j->intAtPath(path.c_str(), log);
        check(emit(j) == before);

        if (!j->updateStringAtPath(path.c_str(), "v", log)) check(emit(j) == before);
    }
    j->decRefCount();
    return 0;
}
