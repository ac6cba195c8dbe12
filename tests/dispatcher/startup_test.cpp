// The program's start-up, run as built: the usage text, each installation value missing or wrong,
// a Jet file, the QR-code library or its export missing, and a database path that names nothing
// (reported by the pass, never created, and the loop goes on).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"

namespace {

// Each test launches the built program as a separate process and judges it only by its exit
// status, its output and the files it leaves. These eight values are the smallest complete
// environment: a test either passes them whole, blanks one, or appends an optional one. run()
// serves the cases where the program ends by itself, while the last test uses a Peer because there
// the program keeps looping. A value must not contain a single quote, since both ways of launching
// wrap it in single quotes for the shell.
const std::vector<std::string> kValues = {
    "QUORVEL_SMTP_HOST=127.0.0.1",         "QUORVEL_SMTP_USER=ticket@example.test", "QUORVEL_SMTP_PASSWORD=s3cret-P@ss",
    "QUORVEL_TICKET_HOST=127.0.0.1:1",     "QUORVEL_VENUE_STREET=1 rue du Port",    "QUORVEL_VENUE_TOWN=44000 Nantes",
    "QUORVEL_VENUE_PHONE1=02 40 00 00 01", "QUORVEL_VENUE_PHONE2=06 00 00 00 02",
};

// The status stays -1 until run() has parsed one, a number no shell reports as an exit status.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs a program with only the given environment; standard input is empty, not a terminal.
Outcome run(const std::string &program, const std::vector<std::string> &env, const std::string &args,
            const testsupport::TempDir &dir) {
    // The program starts inside the temporary folder, so a bare name such as r.db is looked up
    // there, and QUORVEL_PROGRAM has to be an absolute path. env -i drops whatever QUORVEL_ values
    // the caller's shell may hold; PATH is given back so that timeout can be found.
    std::string cmd = "cd " + dir.path() + " && env -i PATH=/usr/bin:/bin";
    for (const std::string &v : env)
        cmd += " '" + v + "'";
    // Both streams go to files, which leaves the echoed status as the only text for stoi to read.
    // A program that hangs is ended after 20 seconds and shows up as status 124.
    cmd += " timeout 20 " + program + " " + args + " </dev/null >out 2>err; echo $?";
    Outcome r;
    r.status = std::stoi(testsupport::runCommand(cmd));
    r.out = testsupport::readFile(dir.file("out"));
    r.err = testsupport::readFile(dir.file("err"));
    return r;
}

} // namespace

TEST(Startup, UsageWithoutADatabase) {
    testsupport::TempDir dir;
    const Outcome r = run(QUORVEL_PROGRAM, kValues, "", dir);
    // An exit status keeps only its low eight bits, so an exit code of -1 arrives here as 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Usage:\nquorvel <chemin d'acc\xC3\xA8s au fichier mdb>\n");
}

TEST(Startup, InstallationValuesThatStopIt) {
    testsupport::TempDir dir;
    std::ofstream(dir.file("r.db")) << "";
    // One value is blanked per round and the other seven stay good, so the message has to name
    // exactly that one. The version line is already out by then.
    for (size_t drop = 0; drop < kValues.size(); ++drop) {
        std::vector<std::string> env = kValues;
        const std::string name = env[drop].substr(0, env[drop].find('='));
        env[drop] = name + "="; // an empty value is no value
        const Outcome r = run(QUORVEL_PROGRAM, env, "r.db", dir);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "Quorvel 1.003\n");
        EXPECT_EQ(r.err, "Quorvel: The installation value " + name + " is not set.\n");
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    }
    // The cases sit at or just past the limits (0 and 70000 around 1-65535, 1023 just under 1024)
    // or carry a trailing letter, which must not be read as the number before it.
    const std::pair<std::string, std::string> wrong[] = {
        {"QUORVEL_SMTP_PORT=0", "QUORVEL_SMTP_PORT is not a port number (1-65535)."},
        {"QUORVEL_SMTP_PORT=465x", "QUORVEL_SMTP_PORT is not a port number (1-65535)."},
        {"QUORVEL_SMTP_PORT=70000", "QUORVEL_SMTP_PORT is not a port number (1-65535)."},
        {"QUORVEL_DB_PASSWORD=secret", "QUORVEL_DB_PASSWORD is not a number."},
        {"QUORVEL_TICKET_MAX_BYTES=1023", "QUORVEL_TICKET_MAX_BYTES is not a size in bytes (1024-1073741824)."},
        {"QUORVEL_TICKET_MAX_BYTES=8M", "QUORVEL_TICKET_MAX_BYTES is not a size in bytes (1024-1073741824)."},
        {"QUORVEL_TICKET_DEADLINE=0", "QUORVEL_TICKET_DEADLINE is not a number of seconds (1-3600)."},
    };
    for (const auto &w : wrong) {
        std::vector<std::string> env = kValues;
        // The optional value joins a complete set, so the check of the required values cannot be
        // what stops the program.
        env.push_back(w.first);
        const Outcome r = run(QUORVEL_PROGRAM, env, "r.db", dir);
        EXPECT_EQ(r.status, 1) << w.first;
        EXPECT_EQ(r.err, "Quorvel: " + w.second + "\n");
    }
}

TEST(Startup, AJetFileIsRefusedWithItsConversion) {
    testsupport::TempDir dir;
    std::string jet(4096, '\0');
    // The length 19 (4 bytes and the 15 characters of the text) must be given: the first byte is
    // NUL, and without a length the string would be empty. Replacing 19 bytes by 19 keeps the file
    // at 4096.
    jet.replace(0, 19, std::string("\x00\x01\x00\x00Standard ACE DB", 19));
    std::ofstream(dir.file("resa.mdb"), std::ios::binary) << jet;
    const Outcome r = run(QUORVEL_PROGRAM, kValues, "resa.mdb", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Jet (.mdb) database"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("mdb-schema, mdb-export"), std::string::npos) << r.err;
}

TEST(Startup, TheQrLibraryAndItsExport) {
    testsupport::TempDir dir;
    // The program alone in a folder: no library beside it, none on the library path.
    testsupport::runCommand(std::string("cp ") + QUORVEL_PROGRAM + " " + dir.file("quorvel"));
    // No r.db exists in this folder, yet only the library is reported: its absence ends the
    // program before the database matters, and with status 0.
    Outcome r = run(dir.file("quorvel"), kValues, "r.db", dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Quorvel 1.003\n");
    EXPECT_EQ(r.err, "Quorvel: Can't find QR code dll (qrdll.dll)\n");
    // A library of that name without the export.
    const std::string other = testsupport::runCommand("ldconfig -p | awk '/libz.so.1 /{print $NF; exit}'");
    ASSERT_FALSE(other.empty());
    // The last character dropped is the newline that awk prints after the path; the assertion
    // above keeps size() - 1 from wrapping round on an empty result.
    testsupport::runCommand("cp " + other.substr(0, other.size() - 1) + " " + dir.file("libqrdll.so"));
    r = run(dir.file("quorvel"), kValues, "r.db", dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Quorvel: Can't find entry point in dll QR code dll (qrdll.dll)\n");
}

TEST(Startup, AMissingDatabaseIsReportedNotCreated) {
    testsupport::TempDir dir;
    testsupport::Peer quorvel;
    std::string cmd = "env -C " + dir.path();
    for (const std::string &v : kValues)
        cmd += " '" + v + "'";
    // The words after the database name show that further arguments do not stop the program.
    ASSERT_TRUE(quorvel.start(cmd + " " + QUORVEL_PROGRAM + " nowhere.db extra arguments </dev/null", 0, 30000,
                              "Done, waiting..."))
        << quorvel.output();
    quorvel.stop();
    EXPECT_EQ(quorvel.output(),
              "Quorvel 1.003\nProcessing...SYSTEM ERROR[Cannot open database 'nowhere.db': no such file]\nDone, "
              "waiting...");
    struct stat st;
    // A plain SQLite open creates a missing file, so the error text alone would not prove that the
    // folder was left as it was.
    EXPECT_NE(stat(dir.file("nowhere.db").c_str(), &st), 0);
}
