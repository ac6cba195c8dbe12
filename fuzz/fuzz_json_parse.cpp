// The tolerant JSON scanner on arbitrary bytes, in document and copy mode; whatever it builds is
// emitted in both forms and walked by a path built from the input's first names.
#include <cstddef>
#include <cstdint>

#include "sdk/core/log.h"
#include "sdk/doc/jsondoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sarvik;
    LogNull log;
    _svJsonDoc *doc = _svJsonDoc::createNewObject();
    if (!doc) return 0;
    DataBuffer text;
    if (!text.append(data, size)) return 0;
    if (parseJsonDoc(doc, text, false, nullptr, log) && doc->top()) {
        parseJsonDoc(doc, text, false, doc->top(), log); // copy mode, appended to the same object
        for (bool compact : {true, false}) {
            StringBuffer out;
            JsonEmitOptions opts;
            opts.compact = compact;
            doc->top()->emit(out, opts);
        }
        StringBuffer path;
        for (int i = 0; i < doc->top()->numMembers() && i < 3; ++i) {
            if (i && !path.appendChar('.')) return 0;
            doc->top()->memberAt(i)->name.appendRaw(doc, path);
        }
        jsonWalkObject(doc->top(), path.getString(), '.', false, 1, 0, 0, log);
        jsonWalkObject(doc->top(), "a[i].b[0][1]", '.', true, 1, 0, 0, log);
    }
    SarvikObject::deleteObject(doc);
    return 0;
}
