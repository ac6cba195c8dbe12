// A filter expression evaluated against a fixed e-mail: evaluation ends (its stack is iterative
// and "like" never backtracks), the stored text comes out balanced, and evaluating the balanced
// text again gives the same verdict.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/expression.h"

namespace {

sarvik::Email2 *fixedEmail() {
    using namespace sarvik;
    static Email2 *email = [] {
        static const char kMime[] = "Subject: Tickets for Saturday (row F)\r\n"
                                    "From: Box Office <box@venue.test>\r\n"
                                    "To: a@x.test, b@y.test\r\n"
                                    "X-Priority: 3\r\n"
                                    "X-Zero: 0\r\n"
                                    "X-Star: a*b?c\r\n"
                                    "Content-Type: text/plain; charset=utf-8\r\n"
                                    "\r\n"
                                    "Row F, seats 11 to 14. \xc3\xa9t\xc3\xa9\r\n";
        _svEmailCommon *common = _svEmailCommon::createNewObject();
        common->incRefCount(); // kept for the process
        StringBuffer sb;
        LogNull log;
        check(sb.append(kMime));
        return Email2::createFromMimeText(common, sb, true, true, nullptr, log, false);
    }();
    return email;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sarvik;
    Email2 *email = fixedEmail();
    check(email != nullptr);
    // The expression is a C string: what follows a NUL byte is not part of it.
    const std::string text(reinterpret_cast<const char *>(data), size);
    LogNull log;
    _svExpression first(text.c_str());
    const bool verdict = first.evaluate(*email, log);
    const StringBuffer &stored = first.getText();
    check(stored.countCharOccurrences('(') == stored.countCharOccurrences(')'));
    _svExpression again(stored.getString());
    check(again.evaluate(*email, log) == verdict);
    check(again.getText().equalsSb(first.getText()));
    return 0;
}
