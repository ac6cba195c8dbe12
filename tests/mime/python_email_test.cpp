// A table of e-mails rendered for SMTP and read back by Python's email package (BytesParser with
// the default policy): no defects, and agreement on the decoded headers, the addresses, the tree
// of content types, the decoded payloads and the attachment file names.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/testsupport.h"
#include "composedmails.h"
#include "dispatchermail.h"
#include "mimetest.h"
#include "sdk/core/log.h"
#include "sdk/mime/clsemail.h"

using namespace sarvik;
using namespace mimetest;

namespace {

// After the first entry s holds at least a \x01, so the \x02 separator comes even after an empty
// name and address.
std::string addressList(const std::vector<Address> &list) {
    std::string s;
    for (const Address &a : list)
        s += (s.empty() ? "" : "\x02") + a.first + "\x01" + a.second;
    return s;
}

} // namespace

// Each round composes a message, renders it and writes NAME.eml with its NAME.expect. Python runs
// once at the end over the whole folder.
TEST(PythonEmail, ReadsEveryMessageOfTheTable) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 is not installed";
    testsupport::TempDir dir;
    std::vector<ComposedCase> table = composedCases();
    const std::string pdfPath = dir.file("eticket.pdf");
    std::ofstream(pdfPath, std::ios::binary) << binaryBytes(20000);
    // Runs one round past the table: n == table.size() stands for the dispatcher's mail, whose
    // expected values are filled in by hand.
    for (size_t n = 0; n <= table.size(); ++n) {
        ClsEmail *e = nullptr;
        ComposedCase c;
        if (n == table.size()) {
            const DispatcherTexts t = dispatcherTexts("https://tickets.example/zp/xyz/etickets.php?r=QR%20CODES");
            e = composeDispatcherMail(t, pdfPath);
            c.name = "dispatcher";
            c.subject = t.subject;
            c.from = {"R\xC3\xA9servations Vantoria", "billetterie@example.org"};
            c.to = {{"", t.recipient}};
        } else {
            c = table[n];
            e = composeCase(c, dir);
        }
        SCOPED_TRACE(c.name);
        Email2 &email = *e->getInternalEmail();
        LogNull log;
        ASSERT_TRUE(log.uncommonOptions().setString(c.options));
        StringBuffer memory;
        _svIoParams io(nullptr);
        ASSERT_TRUE(email.assembleMimeBody(memory, nullptr, false, "SVX-", io, log, 0, false));
        const std::string mime = str(memory);
        EXPECT_EQ(unstuff(renderStreamed(email, true)), renderStreamed(email, false));
        // The options are set only on this round's log, while renderStreamed uses a log of its
        // own. With options the two renderings may therefore differ, and only the streamed ones
        // are compared with each other.
        if (c.options[0] == 0) {
            EXPECT_EQ(unstuff(renderStreamed(email, true)), mime);
        }
        size_t longest = 0;
        for (const std::string &line : crlfLines(mime))
            longest = std::max(longest, line.size());
        // Checked both ways: a case marked longLines must have a line over 998 bytes, and the
        // others must not.
        EXPECT_EQ(longest > 998, c.longLines) << longest;

        std::string expect = "subject=" + hex(c.subject) + "\nfrom=" + hex(addressList({c.from})) +
                             "\nto=" + hex(addressList(c.to)) + "\ntree=" + hex(shape(&email)) + "\n";
        if (c.absentField) expect += "nofield=" + hex(c.absentField) + "\n";
        std::vector<Email2 *> leaves;
        collectLeaves(&email, leaves);
        // Numbers are positions in the depth-first list of leaves. A file name line is written
        // only where the leaf has one, so they can skip numbers.
        for (size_t i = 0; i < leaves.size(); ++i) {
            expect += "payload" + std::to_string(i) + "=" + hex(str(leaves[i]->body())) + "\n";
            if (!leaves[i]->getDispositionFilename().isEmpty())
                expect += "filename" + std::to_string(i) + "=" + hex(str(leaves[i]->getDispositionFilename())) + "\n";
        }
        // 100 + n keeps the numbers three digits wide, so the files sort in table order.
        const std::string base = dir.file(std::to_string(100 + n) + "_" + c.name);
        // The temporary stream is closed at the end of its statement, so the files are complete
        // before Python reads them.
        std::ofstream(base + ".eml", std::ios::binary) << mime;
        std::ofstream(base + ".expect", std::ios::binary) << expect;
        e->decRefCount();
    }
    int status = 0;
    const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/mime/email_oracle.py";
    const std::string out = testsupport::runCommand("/usr/bin/python3 " + script + " " + dir.path(), &status);
    EXPECT_EQ(status, 0);
    // The extra one is the dispatcher's mail. Comparing the whole output makes any reported
    // difference fail the test and show its text.
    EXPECT_EQ(out, "checked " + std::to_string(table.size() + 1) + "\n");
}
