// Allocation failures in turn over Content-Type values and over making and copying e-mails: each
// run reports the failure or gives the undisturbed result, and leaks nothing.
#include <gtest/gtest.h>

#include <string>

#include "common/allocfailure.h"
#include "mimetest.h"
#include "sdk/core/log.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/contenttype.h"
#include "sdk/mime/email2.h"

using namespace sarvik;
using mimetest::str;
using testsupport::expectCleanAllocationFailures;

namespace {

bool render(Email2 &e, std::string &out) {
    StringBuffer sb;
    LogNull log;
    _svIoParams io(nullptr);
    if (!e.assembleMimeBody(sb, nullptr, false, "SVX-", io, log, 0, false)) return false;
    out = str(sb);
    return true;
}

TEST(AllocationFailures, ContentTypeReadAndWritten) {
    const int runs = expectCleanAllocationFailures([](std::string &out) {
        LogNull log;
        _svCharset charset;
        _svContentType ct;
        StringBuffer type;
        if (!ct.loadFromHeaderValue("text/plain; charset=iso-8859-1; format=flowed; x-a=\"q\\\"d\"; "
                                    "name*0*=utf-8''Bil; name*1*=let.txt; boundary=\"b;1\"",
                                    charset, log) ||
            !ct.writeHeaderValue(type, charset, true, true, log))
            return false;
        out = str(type);
        return true;
    });
    EXPECT_GT(runs, 5);
}

// A failed e-mail or copy releases the shared record exactly once (the sanitizer sees any second
// release), and a whole copy renders as the original.
TEST(AllocationFailures, NewEmailsAndCopies) {
    const int runs = expectCleanAllocationFailures([](std::string &out) {
        LogNull log;
        ClsEmail *obj = ClsEmail::createNewObject();
        Email2 *e = obj ? obj->getInternalEmail() : nullptr;
        if (!e) {
            if (obj) obj->decRefCount();
            return false;
        }
        Email2 *copy = e->setHeaderField("Message-ID", "<fixed@example.com>", log) ? e->clone_v3(false, log) : nullptr;
        std::string original, copied;
        const bool ok = copy && render(*e, original) && render(*copy, copied) && original == copied;
        out = ok ? "same" : "";
        delete copy;
        obj->decRefCount();
        return ok;
    });
    EXPECT_GT(runs, 10);
}

} // namespace
