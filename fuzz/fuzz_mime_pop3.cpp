// A POP3 RETR reply from a server loaded as an e-mail, then rendered: the final dot line and the
// dot-stuffing are undone in place, nesting stays capped, rendering succeeds.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/email2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sarvik;
    if (size > (1u << 20)) return 0;
    DataBuffer reply;
    if (!reply.append(data, size)) return 0;
    LogNull log;
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    common->incRefCount();
    Email2 *e = Email2::createFromPop3(common, reply, true, nullptr, log);
    check(reply.getSize() <= size);
    if (e) {
        StringBuffer mime;
        _svIoParams io(nullptr);
        check(e->assembleMimeBody(mime, nullptr, false, "SVX-", io, log, 0, false));
        delete e;
    }
    common->decRefCount();
    return 0;
}
