// Helpers shared by every test area: published vector files, hex, temp folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The folder of published vectors: tests/vectors of the checkout (tests/vectors/README.md says where
// each file comes from), or $SARVIK_VECTORS_DIR when set.
std::string vectorsDir();

// True where every tool, peer and data file the tests use must be present: under CI (CI=true) or
// with SARVIK_REQUIRE_ORACLES=1 (.ci/run sets it; =0 turns it off). scripts/setup installs them all.
bool oraclesRequired();
::testing::TestPartResult::Type missingOracleResult();

// For a test that cannot run because a program, peer, package or data file is missing: skips it
// with the reason, or fails it where oraclesRequired(). Streams like GTEST_SKIP(), and returns from
// the function it is used in:
//     if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
// A test that does not apply by design (another build, another CPU) keeps GTEST_SKIP().
#define SKIP_OR_FAIL() return GTEST_MESSAGE_("missing: ", testsupport::missingOracleResult())

// One block of a named-field vector file: the fields of one case and the [Section] it sits in.
struct VecCase {
    std::string section;
    std::map<std::string, std::string> fields;
    int line = 0; // line of the block's first field, for failure messages

    bool has(const std::string &key) const { return fields.count(key) != 0; }
    const std::string &get(const std::string &key) const;
    std::vector<uint8_t> bytes(const std::string &key) const; // hex-decoded
};

// Reads a Botan-style .vec file: '#' comments, "[Section]" headers, "Key = value" lines,
// blank lines between cases. Fails the calling test on a missing file. Also reads NIST CAVP
// .rsp files, whose bare "FAIL" line becomes the field FAIL.
std::vector<VecCase> readVecFile(const std::string &path);

std::vector<uint8_t> fromHex(const std::string &hex); // whitespace ignored; fails the test on bad digits
std::string toHex(const uint8_t *data, size_t n);     // lower case
inline std::string toHex(const std::vector<uint8_t> &v) {
    return toHex(v.data(), v.size());
}
std::vector<uint8_t> bytesOf(const std::string &s);

// Reads a whole file; fails the test when it cannot.
std::string readFile(const std::string &path);
// Creates or replaces a file with these bytes.
void writeFile(const std::string &path, const std::string &content);

// The folder every test writes in: $TMPDIR, else /tmp. Run as root, the tests start peers that run
// as other users (nginx's workers, Dovecot's mail processes, sshd reading a test account's keys, the
// program as nobody), which must pass through it to reach the folders the tests open to them. A
// private one (mode 0700, as mktemp -d makes it) is then opened to search only (x, never listing):
// when it is root's own and its parents let others through; otherwise, said on standard error, the
// tests write in /tmp instead.
const std::string &tempRoot();

// A fresh folder "<tempRoot()>/<prefix>-XXXXXX" (mode 0700); empty when it cannot be made. The
// process removes it at its exit unless removeTempFolder() did before.
std::string makeTempFolder(const std::string &prefix);
// Removes the folder with everything in it, read-only files included.
void removeTempFolder(const std::string &path);

// An unnamed file in tempRoot() (tmpfile() would take /tmp whatever TMPDIR says), open for reading and
// writing, gone when closed; a failure to make one ends the test program with the reason.
FILE *tempFile();

// A fresh folder of makeTempFolder(), removed with everything in it at the end of the scope (or at
// the process's exit, for one a shared fixture never destroys).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command and returns its standard output; exitCode receives its status.
std::string runCommand(const std::string &cmd, int *exitCode = nullptr);

// The lines of a helper's output as rows of tab-separated fields; lines of fewer than two fields are
// left out.
std::vector<std::vector<std::string>> tabRows(const std::string &out);

// Runs a python helper of the source tree (/usr/bin/python3 SOURCE/script args, standard error
// joined to the output) and splits what it prints into tabRows. A helper that fails gives no rows,
// and why says so with its output.
std::vector<std::vector<std::string>> runHelperRows(const std::string &script, const std::string &args,
                                                    std::string &why);

// True when an executable is on the PATH (or is an absolute path that exists).
bool haveProgram(const std::string &name);

// Adds the system's program folders (/usr/local/sbin, /usr/sbin, /sbin) that PATH lacks to its end:
// peers such as nginx, dropbear, danted and the Kerberos KDC live there, and a normal user's PATH
// leaves them out. Every test program calls it before its tests run.
void addSystemProgramFolders();

// A folder of this user's own under tempRoot(), named for the user's id so that a run as root and one
// as a normal user never share it: "<tmp>/<name>-<uid>", made when missing (mode 0700) and kept for
// the next run. Empty when it cannot be made or belongs to someone else.
std::string userTempFolder(const std::string &name);

// Polls done() every 10 ms until it holds or ms have passed; its last answer.
template <class Done> bool waitFor(Done done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

} // namespace testsupport
