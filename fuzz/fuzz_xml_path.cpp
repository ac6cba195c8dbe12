// The XML path language on arbitrary paths and documents: the input's first line is a path, the
// rest a document. The path is walked with and without creation, as a sarvikPath with its return
// command, and as the place of a new child; the object then writes its document, which reads back
// as one that writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sarvik;
    const char *text = reinterpret_cast<const char *>(data);
    const char *nl = static_cast<const char *>(std::memchr(text, '\n', size));
    if (!nl) return 0;
    StringBuffer path, doc;
    if (!path.appendN(text, static_cast<size_t>(nl - text)) ||
        !doc.appendN(nl + 1, size - static_cast<size_t>(nl + 1 - text)))
        return 0;
    ClsXml *xml = ClsXml::createNewObject();
    if (!xml) return 0;
    LogNull log;
    log.setVerbose(true);
    xml->put_I(1);
    if (xml->loadXml(doc, true, log)) {
        StringBuffer command;
        xml->navigatePath(path.getString(), false, false, command, log);
        xml->navigatePath(path.getString(), true, true, command, log);
        XString out;
        xml->sarvikPath(path.getString(), out, log);
        xml->numChildrenHavingTag(path.getString());
        ClsXml *child = xml->getChildWithAttr(path.getString(), "id", "*");
        if (child) child->decRefCount();
        xml->appendNewChild2(path.getString(), "c");
        xml->GetRoot2();
        StringBuffer written, again;
        xml->getXmlSb(false, written, log);
        check(xml->loadXml(written, true, log));
        xml->getXmlSb(false, again, log);
        check(again.equalsSb(written));
    }
    xml->decRefCount();
    return 0;
}
