// No customer's ticket touches the disk: a pass that mails the PDF leaves the program's temporary
// folder ($TMPDIR) as empty as it found it, and the mail still carries the whole PDF under its name,
// type and transfer encoding.
#include <gtest/gtest.h>

#include <string>

#include "dispatcher/tickettest.h"

using namespace tickettest;

namespace {

class TicketFiles : public ProgramTest {};

// The header of the PDF's part in a raw mail, up to its blank line; empty when there is none.
std::string pdfPartHeader(const std::string &eml) {
    const size_t at = eml.find("Content-Type: application/pdf");
    if (at == std::string::npos) return "";
    const size_t end = eml.find("\r\n\r\n", at);
    return end == std::string::npos ? "" : eml.substr(at, end - at);
}

TEST_F(TicketFiles, APassWritesNoTemporaryFileAndTheMailCarriesTheWholePdf) {
    startPeers();
    const std::string db = makeDatabase(dir_, "demo");
    testsupport::TempDir tmp;
    Program quorvel = program(db, Variant::Pdf, "TMPDIR=" + tmp.path());
    ASSERT_TRUE(quorvel.start()) << quorvel.console();
    quorvel.stop();
    EXPECT_EQ(testsupport::runCommand("ls -A " + tmp.path()), "");

    const std::vector<Mail> mails = readMails(mail_.spool(), service_.pdfFile());
    ASSERT_EQ(mails.size(), 2u) << consoleText(quorvel.console());
    for (const Mail &m : mails) {
        SCOPED_TRACE(m.one("mail"));
        EXPECT_EQ(m.all("attachment"), std::vector<std::string>{"eticket.pdf application/pdf same"});
        EXPECT_EQ(pdfPartHeader(testsupport::readFile(mail_.spool() + "/" + m.one("mail") + ".eml")),
                  "Content-Type: application/pdf; name=\"eticket.pdf\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n"
                  "Content-Disposition: attachment; filename=\"eticket.pdf\"");
    }
}

} // namespace
