// Ticket codes, check values, QR packing and drawings, the text blocks and the ticket link, with a
// QR library stand-in that records the codes it is given and answers with a matrix of the size a
// test asks for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "dispatcher/ticketcodes.h"
#include "platform/dao/variant.h"
#include "platform/os/console.h"

using namespace quorvel;

namespace {

// The tests drive the ticket code from reservation to finished link without a real QR library.
// build() clears g_codes, passes fakeQr to buildTicketLink and captures the console; afterwards
// g_codes holds the codes of that build alone, in the order they were drawn, and blocksOf() takes
// the link apart again. An empty g_codes after a refusal therefore proves that no drawing was
// begun.
std::vector<std::string> g_codes;
// This is shared by all tests in the process, so a test that changes it sets 25 again before it
// ends.
int g_side = 25;

// A deterministic matrix of the asked size for every code.
int fakeQr(const char *code, unsigned char *matrix) {
    g_codes.push_back(code);
    // The bound on kQrBufferSize lets a test return a side that is too large without writing past
    // the caller's buffer. Light modules hold 2, not 0, so code that tests for non-zero instead of
    // bit 0 would draw them dark.
    for (int i = 0; i < g_side * g_side && i < kQrBufferSize; ++i)
        matrix[i] = static_cast<unsigned char>((i * 7 + i / 3) % 5 == 0 ? 1 : 2); // bit 1 is noise
    return g_side;
}

// No ticket count is set, so a test must set one before a link can be built. The id 1234 differs
// from the 555 in the status, which shows which of the two numbers ends up where.
Reservation reservation() {
    Reservation r;
    r.id = 1234;
    r.status = "555 [a@x.test]";
    r.title = "Le Misanthrope";
    platform::dao::DateParts when{2024, 3, 14, 20, 30, 0};
    r.showDateValid = platform::dao::oleDateFromParts(when, r.showDate);
    for (int i = 0; i < kCategories; ++i)
        r.categories[i] = "Cat" + std::to_string(i + 1);
    return r;
}

// The link and the drawings, with the console's output kept out of the test log.
int build(const Reservation &r, CheckWidth width, TicketLink &link, std::string *console = nullptr) {
    g_codes.clear();
    FILE *out = testsupport::tempFile();
    int rc;
    {
        // The inner block ends the redirection before the file is read and closed.
        platform::ScopedConsoleOutput scope(out, stderr);
        rc = buildTicketLink(r, width, fakeQr, "https://t.test/zp/xyz/etickets.php?r=", link);
    }
    if (console) {
        console->clear();
        // Going back to the start also makes the switch from writing to reading valid on the same
        // stream.
        rewind(out);
        for (int c; (c = fgetc(out)) != EOF;)
            *console += static_cast<char>(c);
    }
    fclose(out);
    return rc;
}

// Splitting at a bare '=' works because an '=' inside a block's text is escaped as %3D. The search
// starts after "?r=", whose own '=' would otherwise count as a separator.
std::vector<std::string> blocksOf(const TicketLink &link) {
    std::vector<std::string> blocks;
    std::string rest = link.url.substr(link.url.find("?r=") + 3);
    for (size_t at; (at = rest.find('=')) != std::string::npos; rest.erase(0, at + 1))
        blocks.push_back(rest.substr(0, at));
    blocks.push_back(rest);
    return blocks;
}

} // namespace

TEST(TicketCodes, TheDocumentedExampleInBothWidths) {
    // The body is PPRS, 14 digits of date and time, the id padded to 8 digits and the ticket
    // number padded to 3: 29 characters. The Pdf check value is the last two digits of the
    // three-digit Link one.
    const std::string body = ticketCodeBody("Orchestre RS", "20240314203000", 1234, 1);
    EXPECT_EQ(body, "PPRS2024031420300000001234001");
    EXPECT_EQ(checkValue(body, CheckWidth::Pdf), "BF");
    EXPECT_EQ(checkValue(body, CheckWidth::Link), "6BF");
    // Numbers beyond eight digits lengthen the code.
    EXPECT_EQ(ticketCodeBody("orchestre rs", "20240314203000", 4294967295u, 999), "PPSP202403142030004294967295999");
    // Only adjacent capitals "RS" give PPRS, wherever they stand: "CARSON" has them, while "R S"
    // and the lower-case name above do not.
    EXPECT_EQ(ticketCodeBody("R S", "20240314203000", 1, 1).substr(0, 4), "PPSP");
    EXPECT_EQ(ticketCodeBody("CARSON", "20240314203000", 1, 1).substr(0, 4), "PPRS");
}

TEST(TicketCodes, CategoriesAndSequenceNumbers) {
    Reservation r = reservation();
    r.counts[0] = 2;
    r.counts[1] = 1;
    r.counts[4] = -3; // no tickets
    r.categories[1] = "Balcon RS";
    TicketLink link;
    ASSERT_EQ(build(r, CheckWidth::Pdf, link), 0);
    EXPECT_EQ(link.tickets, 3);
    ASSERT_EQ(g_codes.size(), 3u);
    // Numbering runs on across categories: the first takes 001 and 002, the second 003. Cutting at
    // 29 leaves out the check value, whose two digits make the 31 checked below.
    EXPECT_EQ(g_codes[0].substr(0, 29), "PPSP2024031420300000001234001");
    EXPECT_EQ(g_codes[1].substr(0, 29), "PPSP2024031420300000001234002");
    EXPECT_EQ(g_codes[2].substr(0, 29), "PPRS2024031420300000001234003");
    for (const std::string &code : g_codes)
        EXPECT_EQ(code.size(), 31u);
    const std::vector<std::string> blocks = blocksOf(link);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_NE(blocks[2].find("%24Balcon%20RS%201234%20003%24555%20%5Ba%40x.test%5D"), std::string::npos);

    ASSERT_EQ(build(r, CheckWidth::Link, link), 0);
    EXPECT_EQ(g_codes[0].size(), 32u); // three digits in the link-only mail
}

TEST(TicketCodes, OneTicketGivesOneBlockOfTheDocumentedShape) {
    Reservation r = reservation();
    r.counts[2] = 1;
    r.title = "Prix $5 = 5 euros";
    TicketLink link;
    ASSERT_EQ(build(r, CheckWidth::Pdf, link), 0);
    const std::vector<std::string> blocks = blocksOf(link);
    ASSERT_EQ(blocks.size(), 1u);
    // 25 rows of 4 bytes: 200 hex digits after "25*25*".
    ASSERT_EQ(blocks[0].substr(0, 10), "25%2A25%2A");
    const std::string hex = blocks[0].substr(10, 200);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(blocks[0].substr(210),
              "%24Prix%20%245%20%3D%205%20euros%2414%20Mars%2420%3A30%24Cat3%201234%20001%24555%20"
              "%5Ba%40x.test%5D");
    EXPECT_EQ(link.url.substr(0, 38), "https://t.test/zp/xyz/etickets.php?r=2");
}

TEST(TicketCodes, FrenchMonths) {
    const char *expected[] = {"",       "Janvier", "Février",   "Mars",    "Avril",    "Mai",      "Juin",
                              "Juille", "Août",    "Septembre", "Octobre", "Novembre", "Décembre", ""};
    // Month numbers 0 and 13, just outside the year, must give an empty text.
    for (int m = 0; m <= 13; ++m)
        EXPECT_STREQ(frenchMonth(m), expected[m]) << m;
}

TEST(TicketCodes, LinksThatCannotBeBuilt) {
    Reservation r = reservation();
    TicketLink link;
    EXPECT_EQ(build(r, CheckWidth::Pdf, link), kNoTicket);
    EXPECT_TRUE(g_codes.empty());
    r.counts[13] = 1;
    // With 90 accepted below, 91 is the first side too large. A side of -1 still makes fakeQr
    // write one module, as its square is 1, so the refusal rests on the returned side.
    for (int side : {0, -1, 91}) {
        g_side = side;
        EXPECT_EQ(build(r, CheckWidth::Pdf, link), kBadQrSize) << side;
    }
    g_side = 90;
    EXPECT_EQ(build(r, CheckWidth::Pdf, link), 0);
    g_side = 25;
    Reservation undated = r;
    undated.showDateValid = false;
    EXPECT_EQ(build(undated, CheckWidth::Pdf, link), kBadShowDate);
    EXPECT_TRUE(g_codes.empty());
    // With counts[13] still 1 this asks for 2001 tickets, and they are refused before the first
    // code is drawn.
    r.counts[0] = 2000;
    EXPECT_EQ(build(r, CheckWidth::Pdf, link), kTooManyTickets);
    EXPECT_TRUE(g_codes.empty());
}

TEST(TicketCodes, PackingAndBothDrawingsAgree) {
    // The sides 7, 8 and 9 surround a full byte: a row of 9 modules needs 2 bytes, so that matrix
    // packs into 9 * 2 * 2 = 36 hex digits.
    for (int n : {1, 7, 8, 9, 21, 25, 90}) {
        std::vector<unsigned char> m(static_cast<size_t>(n) * n);
        for (size_t i = 0; i < m.size(); ++i)
            m[i] = static_cast<unsigned char>(((i * 2654435761u) >> 7) & 3); // bit 0 dark, bit 1 ignored
        const std::string hex = packedHex(m.data(), n);
        const int rowBytes = (n + 7) / 8;
        ASSERT_EQ(hex.size(), static_cast<size_t>(n * rowBytes * 2)) << n;
        // The bits of a row's last byte beyond the last column are 0.
        if (n % 8) {
            for (int row = 0; row < n; ++row) {
                const unsigned last = std::stoul(hex.substr((row * rowBytes + rowBytes - 1) * 2, 2), nullptr, 16);
                EXPECT_EQ(last >> (n % 8), 0u) << n;
            }
        }
        const std::string modules = drawModules(m.data(), n);
        // One drawing is made from the packed digits and the other from the matrix itself, so
        // their agreement checks that packing lost or moved no module.
        EXPECT_EQ(drawHex(hex, n), modules + "\n") << n;
        // Column c of a row is bit c mod 8 of byte c / 8.
        const unsigned first = std::stoul(hex.substr(0, 2), nullptr, 16);
        EXPECT_EQ(first & 1u, m[0] & 1u);
        if (n > 1) {
            EXPECT_EQ((first >> 1) & 1u, m[1] & 1u);
        }
    }
}

TEST(TicketCodes, TheConsoleShowsBothDrawingsOfEachTicket) {
    Reservation r = reservation();
    r.counts[0] = 1;
    g_side = 3;
    TicketLink link;
    std::string console;
    ASSERT_EQ(build(r, CheckWidth::Pdf, link, &console), 0);
    g_side = 25;
    unsigned char m[9];
    // This repeats fakeQr's formula and must change with it. At side 3 only module 0 is dark, so
    // each drawing is one full block in the top left corner.
    for (int i = 0; i < 9; ++i)
        m[i] = static_cast<unsigned char>((i * 7 + i / 3) % 5 == 0 ? 1 : 2);
    std::string expected;
    for (int i = 0; i < 9; ++i) {
        expected += (m[i] & 1) ? "\xE2\x96\x88" : " ";
        if (i % 3 == 2) expected += "\n";
    }
    EXPECT_EQ(console, expected + "\n\n" + expected + "\n");
}
