// The table of e-mails composed through the public e-mail object that the MIME tests render and
// read back: national characters in every header, long subjects, each transfer encoding, dot
// lines, attachments with awkward names, HTML only, Bcc only, many recipients.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/testsupport.h"
#include "sdk/mime/clsemail.h"

namespace mimetest {

using Address = std::pair<std::string, std::string>;

struct ComposedCase {
    std::string name;
    std::function<void(sarvik::ClsEmail &, const testsupport::TempDir &)> compose;
    std::string subject;
    Address from;
    std::vector<Address> to;
    const char *options = "";
    bool longLines = false; // an unbreakable header or a 7bit body line may pass 998 bytes
    const char *absentField = nullptr;
};

std::vector<ComposedCase> composedCases();

// A new e-mail object holding the case (subject, sender, its composition, its recipients); the
// caller releases it.
sarvik::ClsEmail *composeCase(const ComposedCase &c, const testsupport::TempDir &dir);

// The same bytes for the same length: every value 0-255, in an order that is not sorted.
std::string binaryBytes(size_t n);

} // namespace mimetest
