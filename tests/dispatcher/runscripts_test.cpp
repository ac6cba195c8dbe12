// The first commands of the README as a newcomer meets them: the demo of `scripts/run` (the real
// program, nginx, aiosmtpd and zbarimg on loopback, on a normal user's PATH), what it calls a
// problem, and scripts/setup's two package sets and its message to a user who may not install.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"

namespace {

const std::string kSetupScript = std::string(SARVIK_SOURCE_DIR) + "/scripts/setup";

// The lines of a text that begin with the prefix.
std::vector<std::string> linesStarting(const std::string &text, const std::string &prefix) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

// scripts/setup with some commands replaced by the test's own, first on PATH: dpkg-query reports
// the named packages missing (every other one installed), apt-get only notes that it ran, and id
// and sudo stand for a user who is not root and may not use sudo (when asked).
struct SetupRun {
    int status = -1;
    std::string output;
    bool aptRan = false;
};
SetupRun runSetup(const std::string &args, const std::vector<std::string> &missing, bool normalUser) {
    testsupport::TempDir bin;
    std::string query = "#!/bin/sh\ncase \"$3\" in\n";
    for (const std::string &p : missing)
        query += "    " + p + ") exit 1 ;;\n";
    query += "esac\nprintf 'install ok installed'\n";
    testsupport::writeFile(bin.file("dpkg-query"), query);
    testsupport::writeFile(bin.file("apt-get"), "#!/bin/sh\necho \"$@\" >>" + bin.file("apt-ran") + "\n");
    std::string chmod = "chmod +x " + bin.file("dpkg-query") + " " + bin.file("apt-get");
    if (normalUser) {
        testsupport::writeFile(bin.file("id"), "#!/bin/sh\n[ \"$1\" = -u ] && { echo 1000; exit 0; }\nexec /usr/bin/id "
                                               "\"$@\"\n");
        testsupport::writeFile(bin.file("sudo"), "#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n");
        chmod += " " + bin.file("id") + " " + bin.file("sudo");
    }
    testsupport::runCommand(chmod);
    SetupRun r;
    r.output =
        testsupport::runCommand("PATH=" + bin.path() + ":$PATH bash " + kSetupScript + " " + args + " 2>&1", &r.status);
    r.aptRan = std::filesystem::exists(bin.file("apt-ran"));
    return r;
}

// The demo's output without the QR codes it prints of each ticket: a failure's message stays short
// enough to show why.
std::string withoutQrCodes(const std::string &out) {
    std::string kept;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("\xe2\x96\x88") == std::string::npos) kept += line + "\n";
    return kept;
}

} // namespace

// The demo on a normal user's PATH (nginx is in /usr/sbin), with a private temporary folder of the
// test's as TMPDIR: two mails, each with the ticket PDF as served and the codes of its four tickets
// read back; the test CA, the web files and the program's lock removed, the mails and the console
// kept. The folder lets others through (root's nginx workers are nobody), so the demo goes in it for
// root too.
TEST(Demo, TwoMailsEachWithTheTicketPdfAndTheCodesReadBack) {
    for (const char *peer : {"nginx", "/usr/bin/python3", "openssl", "zbarimg"})
        SKIP_WITHOUT_PEER(peer);
    testsupport::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0711), 0);
    // Its servers' ports held as every test holds its peers' (the demo takes them in turn).
    std::string ports;
    for (int i = 0; i < 10; ++i)
        ports += (i ? " " : "") + std::to_string(testsupport::freeTcpPort());
    int status = -1;
    const std::string out =
        testsupport::runCommand("env TMPDIR=" + tmp.path() + " QUORVEL_DEMO_PORTS='" + ports +
                                    "' PATH=/usr/local/bin:/usr/bin:/bin /usr/bin/python3 " +
                                    testsupport::peerScript("quorvel_demo.py") + " " + QUORVEL_PROGRAM + " 2>&1",
                                &status);
    const std::string shown = withoutQrCodes(out);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_EQ(linesStarting(out, "attachment "),
              std::vector<std::string>(2, "attachment eticket.pdf application/pdf same"))
        << shown;
    const std::vector<std::string> codes = linesStarting(out, "code ");
    EXPECT_EQ(codes.size(), 4u) << shown;
    for (const std::string &code : codes)
        EXPECT_NE(code, "code unreadable");
    EXPECT_NE(
        out.find("\n2 mails, each with the ticket PDF attached and every ticket code read back from its QR code.\n"),
        std::string::npos)
        << shown;

    const std::vector<std::string> folder = linesStarting(out, "Demo folder: ");
    ASSERT_EQ(folder.size(), 1u) << shown;
    const std::string root = folder[0].substr(13);
    ASSERT_EQ(root.rfind(tmp.path() + "/quorvel-demo-", 0), 0u) << root;
    for (const char *kept : {"spool/0001.eml", "spool/0002.eml", "console.txt", "reservations.db", "nginx.log"})
        EXPECT_TRUE(std::filesystem::exists(root + "/" + kept)) << kept;
    for (const char *removed : {"pki", "www", "reservations.db.quorvel-lock"})
        EXPECT_FALSE(std::filesystem::exists(root + "/" + removed)) << removed;
}

// What the demo reports of the mails it read: a mail without the PDF as served, or a code that
// does not read back, is a problem that names the mail; a broken download never passes for success.
TEST(Demo, AMailWithoutItsPdfOrItsCodesIsAProblem) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    struct Row {
        const char *mails;   // Python literal of read_ticket_mail.report()'s result
        const char *problem; // a piece of the one line expected, or "" for none
    };
    const Row rows[] = {
        {"[{'mail': '0001', 'attachments': ['same'], 'codes': ['A1', 'B2']}]", ""},
        {"[]", "no mail arrived"},
        {"[{'mail': '0001', 'attachments': [], 'codes': ['A1']}]",
         "mail 0001 carries no ticket PDF but only the ticket link"},
        {"[{'mail': '0002', 'attachments': ['different'], 'codes': ['A1']}]",
         "mail 0002 carries no ticket PDF but a PDF that differs from the served ticket"},
        {"[{'mail': '0001', 'attachments': ['same'], 'codes': ['A1', 'unreadable']}]",
         "mail 0001: a ticket code did not read back"},
        {"[{'mail': '0001', 'attachments': ['same'], 'codes': []}]", "mail 0001: a ticket code did not read back"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mails);
        const std::string out = testsupport::runCommand(
            "/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" + testsupport::peerScript("") +
            "'); import quorvel_demo; print('\\n'.join(quorvel_demo.problems_of(" + row.mails + ", '/demo')))\" 2>&1");
        if (*row.problem == '\0') {
            EXPECT_EQ(out, "\n");
        } else {
            EXPECT_EQ(linesStarting(out, "").size(), 1u) << out;
            EXPECT_NE(out.find(row.problem), std::string::npos) << out;
        }
    }
}

// A user who may not install gets the missing packages named and the one command to give as root,
// not an apt error; --check says the same to anyone and installs nothing.
TEST(SetupScript, MissingPackagesAreNamedWithTheCommandThatInstallsThem) {
    const std::string command = "apt-get update && apt-get install -y --no-install-recommends nginx zbar-tools";
    for (const bool normalUser : {true, false}) {
        SCOPED_TRACE(normalUser ? "a normal user installing" : "a check");
        const SetupRun r = runSetup(normalUser ? "run" : "--check run", {"nginx", "zbar-tools"}, normalUser);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("missing packages of the run set: nginx zbar-tools"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Install them as root with:\n    " + command + "\n"), std::string::npos) << r.output;
        EXPECT_FALSE(r.aptRan);
    }
    const SetupRun complete = runSetup("run", {}, true);
    EXPECT_EQ(complete.status, 0);
    EXPECT_EQ(complete.output, "");
    EXPECT_FALSE(complete.aptRan);
}

// The run set is part of the test set: scripts/test installs all that scripts/run needs. A package
// of the test set alone is not checked by scripts/run.
TEST(SetupScript, TheRunSetIsPartOfTheTestSet) {
    const std::string setup = "bash " + kSetupScript;
    const std::vector<std::string> run = linesStarting(testsupport::runCommand(setup + " --list run"), "");
    const std::string test = "\n" + testsupport::runCommand(setup + " --list test");
    ASSERT_FALSE(run.empty());
    for (const std::string &p : run)
        EXPECT_NE(test.find("\n" + p + "\n"), std::string::npos) << p;
    EXPECT_EQ(runSetup("run", {"dovecot-core"}, true).status, 0);
    EXPECT_EQ(runSetup("test", {"dovecot-core"}, true).status, 1);
}
