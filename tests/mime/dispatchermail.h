// The ticket mail of the dispatcher, composed through the public e-mail object in the order the
// dispatcher uses: subject, plain body, HTML alternative, sender, the PDF attachment, the recipient.
#pragma once

#include <string>

#include "sdk/mime/clsemail.h"

namespace mimetest {

struct DispatcherTexts {
    std::string subject, plain, html, from, recipient;
};

// The French texts of the mail with the PDF (UTF-8), for order number 4711 and the given link.
DispatcherTexts dispatcherTexts(const std::string &link);

// A new e-mail object holding the mail; the PDF file must exist. The caller releases it.
sarvik::ClsEmail *composeDispatcherMail(const DispatcherTexts &t, const std::string &pdfPath);

} // namespace mimetest
