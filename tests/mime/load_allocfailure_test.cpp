// Every allocation of a MIME load failing in turn: the parse tree, the e-mail loaded from MIME text
// and its XML form are released whole on every failure path, and an e-mail object whose load
// fails keeps the e-mail it had.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "mimetest.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/mimemessage2.h"

using namespace sarvik;
using namespace mimetest;

namespace {

// The first, second, third ... allocation of op failing, until op runs to its end before the
// failure comes: every failure path runs under ASan, whose leak check sees any block a path keeps.
// (Block counts are not compared here: a failure can send a load down a path that builds a
// process-wide conversion table on first use.) Runs that report success are not compared with the
// undisturbed one either: the header parser below the loader may still drop a field when memory
// runs out.
void expectCleanFailurePaths(const std::function<bool()> &op) {
    EXPECT_TRUE(op()) << "the undisturbed run failed";
    int failures = 0;
    uint32_t k = 0;
    for (; k < 100000; ++k) {
        failAllocationAfterForTests(k);
        failures += op() ? 0 : 1;
        const bool reached = !allocFailurePendingForTests();
        setAllocFailureForTests(0);
        if (!reached) break;
    }
    EXPECT_LT(k, 100000u) << "the operation never ran to its end";
    EXPECT_GT(failures, 0) << "no failed allocation was reported";
}

// LF line ends (a repaired copy), windows-1252 quotes in iso-8859-1 text, an RFC 2231 file name,
// an embedded message, apple-double, and text bodies to group as alternatives.
const char kMixed[] =
    "From: =?utf-8?Q?Caf=C3=A9?= <a@example.com>\nTo: b@example.com\nTo: c@example.com\n"
    "Subject: =?iso-8859-1?Q?soir=E9e?=\nDate: Tue, 04 Mar 2025 10:00:00 +0000\n"
    "Content-Type: multipart/mixed; boundary=\"M\"\n\npreamble\n"
    "--M\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
    "=93Bonne soir=E9e=94 =\nfin\n"
    "--M\nContent-Type: text/html\n\n<meta charset=\"iso-8859-2\"><p>\xB1</p>\n"
    "--M\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n"
    "Content-Disposition: attachment; filename*0*=utf-8''na%C3%AFve; filename*1*=.pdf\n\nJVBERi0xLjQK\n"
    "--M\nContent-Type: message/rfc822\n\nSubject: inner\n\ninner body\n"
    "--M\nContent-Type: multipart/appledouble; boundary=\"A\"\n\n"
    "--A\nContent-Type: application/applefile\n\nresource\n"
    "--A\nContent-Type: image/png; name=\"C:\\\\dir\\\\p.png\"\nContent-Transfer-Encoding: base64\n\niVBORw0K\n"
    "--A--\n--M--\nepilogue\n";

// A lone attachment to wrap.
const char kLone[] = "From: a@example.com\r\nSubject: file\r\nContent-Type: text/csv; charset=iso-8859-1; "
                     "name=\"t.csv\"\r\nContent-Disposition: attachment; filename=\"t.csv\"\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9;1\r\n";

// A uuencoded file in a text body, an X-UUencode part, and a related part wrapping the
// alternative one (repaired after the load).
const char kUuRelated[] =
    "From: a@example.com\r\nSubject: uu\r\nContent-Type: multipart/related; boundary=\"R\"\r\n\r\n"
    "--R\r\nContent-Type: multipart/alternative; boundary=\"L\"\r\n\r\n"
    "--L\r\nContent-Type: text/plain\r\n\r\nsee:\r\nbegin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n"
    "--L\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:x\">\r\n--L--\r\n"
    "--R\r\nContent-Type: application/octet-stream\r\nContent-ID: <x>\r\n"
    "Content-Transfer-Encoding: X-UUencode\r\n\r\nbegin 644 b.bin\r\n#86)C\r\n`\r\nend\r\n"
    "--R--\r\n";

TEST(MimeLoadAllocationFailures, ParseTree) {
    for (const char *mime : {kMixed, kLone, kUuRelated}) {
        for (bool fromBytes : {false, true}) {
            SCOPED_TRACE(std::string(mime).substr(0, 60));
            expectCleanFailurePaths([&] {
                MimeMessage2 *m = MimeMessage2::createNewObject();
                if (!m) return false;
                LogNull log;
                bool ok = false;
                if (fromBytes) {
                    DataBuffer db;
                    ok = db.append(mime, std::strlen(mime)) && m->loadMimeCompleteDb(db, log);
                } else {
                    StringBuffer sb;
                    ok =
                        sb.append(mime) && m->loadMimeCompleteSb(sb, log, false) && loadFromMimeTextProcessing(*m, log);
                }
                delete m;
                return ok;
            });
        }
    }
}

TEST(MimeLoadAllocationFailures, EmailFromMimeTextAndItsXml) {
    for (const char *mime : {kMixed, kLone, kUuRelated}) {
        SCOPED_TRACE(std::string(mime).substr(0, 60));
        expectCleanFailurePaths([&] {
            ClsEmail *e = ClsEmail::createNewObject();
            if (!e) return false;
            LogNull log;
            StringBuffer sb, xml;
            Email2 *before = e->getInternalEmail();
            const bool loaded = sb.append(mime) && e->setFromMimeText(sb, true, nullptr, false, log);
            // A load that fails keeps the e-mail the object had.
            if (!loaded) {
                EXPECT_EQ(e->getInternalEmail(), before);
            }
            const bool ok = loaded && e->getEmailAsXml(true, xml, log);
            e->decRefCount();
            return ok;
        });
    }
}

} // namespace
