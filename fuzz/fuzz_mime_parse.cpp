// MIME text from a peer parsed (from a text buffer or from bytes, the first input byte choosing),
// normalised and converted into an e-mail, which is then rendered and written as XML. The parsed
// tree never passes the nesting cap, rendering succeeds, and the rendering reads back.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/mimemessage2.h"

namespace {

int depthOf(const sarvik::MimeMessage2 &m) {
    int deepest = 0;
    for (int i = 0; i < m.getNumParts(); ++i) {
        const int d = depthOf(*m.getPart(i));
        if (d > deepest) deepest = d;
    }
    return deepest + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sarvik;
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    LogNull log;
    MimeMessage2 *m = MimeMessage2::createNewObject();
    bool loaded = false;
    if (mode & 1) {
        DataBuffer bytes;
        loaded = bytes.append(data, size) && m->loadMimeCompleteDb(bytes, log);
    } else {
        StringBuffer text;
        loaded = text.appendN(data, size) && m->loadMimeCompleteSb(text, log, (mode & 2) != 0);
        loaded = loaded && loadFromMimeTextProcessing(*m, log);
    }
    if (loaded) check(depthOf(*m) <= MimeMessage2::kMaxNesting);
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    common->incRefCount();
    Email2 *e = loaded ? Email2::createFromMimeObject(common, *m, true, true, log, nullptr) : nullptr;
    delete m;
    if (e) {
        StringBuffer mime;
        _svIoParams io(nullptr);
        check(e->assembleMimeBody(mime, nullptr, false, "SVX-", io, log, 0, false));
        Email2 *again = Email2::createFromMimeText(common, mime, true, true, nullptr, log, false);
        check(again != nullptr);
        delete again;
        StringBuffer xml;
        check(e->getEmailXmlText(true, xml, log));
        delete e;
    }
    common->decRefCount();
    return 0;
}
