/*
 * Reads vector files into cases, converts hex, runs shell commands and keeps account of the
 * temporary folders a test process makes. Those folders lie under tempRoot(), chosen once per
 * process; each one made is entered in a locked set, removal takes it out again, and an exit
 * handler deletes what is left. Reading and parsing troubles are reported to the running test as
 * non-fatal failures, and the caller still gets an empty or partial result to go on with. Python
 * helpers run through runCommand(), and tabRows() splits what they print.
 */
#include "testsupport.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace fs = std::filesystem;

std::string vectorsDir() {
    const char *env = std::getenv("SARVIK_VECTORS_DIR");
    return env && *env ? std::string(env) : std::string(SARVIK_SOURCE_DIR) + "/tests/vectors";
}

bool oraclesRequired() {
    const char *required = std::getenv("SARVIK_REQUIRE_ORACLES");
    // An explicit setting wins over CI: "0" gives false even with CI=true. An empty value counts
    // as unset and leaves the answer to CI.
    if (required && *required) return std::string(required) != "0";
    const char *ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

::testing::TestPartResult::Type missingOracleResult() {
    return oraclesRequired() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

const std::string &VecCase::get(const std::string &key) const {
    // Static because the method returns a reference, which has to outlive the call when the key is
    // missing.
    static const std::string empty;
    auto it = fields.find(key);
    if (it == fields.end()) {
        ADD_FAILURE() << "vector case at line " << line << " has no field " << key;
        return empty;
    }
    return it->second;
}

std::vector<uint8_t> VecCase::bytes(const std::string &key) const {
    return fromHex(get(key));
}

static std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    // The cast matters: isspace() is undefined for a negative char, which a byte above 127 can be.
    // For an all-blank string b reaches e here, and the result is empty.
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::vector<VecCase> readVecFile(const std::string &path) {
    std::vector<VecCase> cases;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot open vector file " << path;
        return cases;
    }
    std::string section, line;
    VecCase cur;
    int lineNo = 0;
    // Ends the current case. A block without fields is dropped, so several blank lines in a row,
    // or a header after a blank line, add no empty case.
    auto flush = [&] {
        if (!cur.fields.empty()) {
            cur.section = section;
            cases.push_back(cur);
        }
        cur = VecCase();
    };
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = trim(line);
        // Tested before the blank-line rule, so a comment in the middle of a block does not split
        // the case.
        if (!t.empty() && t[0] == '#') continue;
        if (t.empty()) {
            flush();
            continue;
        }
        if (t.front() == '[' && t.back() == ']') {
            // Has to come before section changes: flush() stamps the finished case with the
            // section held at that moment.
            flush();
            section = t.substr(1, t.size() - 2);
            continue;
        }
        // Only the first '=' splits the line, so a value may hold more of them: "Key = YQ==" gives
        // "YQ==".
        size_t eq = t.find('=');
        if (eq == std::string::npos && t == "FAIL") { // NIST CAVP marks a case that must be refused
            cur.fields["FAIL"] = "";
            continue;
        }
        if (eq == std::string::npos) {
            ADD_FAILURE() << path << ":" << lineNo << ": no '=' in vector line";
            continue;
        }
        std::string key = trim(t.substr(0, eq));
        if (cur.fields.empty()) cur.line = lineNo;
        // Covers files without blank lines between cases: a second "Key" after "Key" and "Out"
        // closes the first case. flush() resets cur, so the line number is set again for the new
        // one.
        if (cur.fields.count(key)) // a repeated key starts the next case
            flush(), cur.line = lineNo;
        cur.fields[key] = trim(t.substr(eq + 1));
    }
    flush();
    return cases;
}

std::vector<uint8_t> fromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    // The high digit waiting for its partner, or -1 between bytes. As it survives skipped
    // whitespace, a byte's two digits may even stand on different lines.
    int hi = -1;
    for (char ch : hex) {
        if (std::isspace(static_cast<unsigned char>(ch))) continue;
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else {
            ADD_FAILURE() << "bad hex digit in " << hex;
            // The bytes decoded before the bad digit are still returned.
            return out;
        }
        if (hi < 0)
            hi = v;
        else {
            // For "4a", hi is 4 and v is 10, so 4 << 4 | 10 gives 74 (0x4a).
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) ADD_FAILURE() << "odd number of hex digits in " << hex;
    return out;
}

std::string toHex(const uint8_t *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

std::vector<uint8_t> bytesOf(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return std::string();
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

namespace {

// True when users other than the owner may pass through every folder from / down to this one.
bool othersMayPass(fs::path folder) {
    // Climbs until a folder is its own parent, which holds for "/". A folder that cannot be
    // examined counts as closed.
    for (;; folder = folder.parent_path()) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
        if (folder == folder.parent_path()) return true;
    }
}

std::string chooseTempRoot() {
    const char *env = std::getenv("TMPDIR");
    const std::string base = env && *env ? env : "/tmp";
    std::error_code ec;
    const fs::path real = fs::canonical(base, ec);
    if (geteuid() != 0 || ec || othersMayPass(real)) return base; // a missing one: mkdtemp says so
    struct stat st {};
    // Opening the folder helps only when its parents already let others through, and only a folder
    // owned by this user is changed. The mask 07777 keeps the sticky and set-id bits; mode 0700
    // becomes 0711, which adds search but no listing.
    if (othersMayPass(real.parent_path()) && ::stat(real.c_str(), &st) == 0 && st.st_uid == geteuid() &&
        ::chmod(real.c_str(), (st.st_mode & 07777) | S_IXGRP | S_IXOTH) == 0) {
        std::fprintf(stderr, "testsupport: %s opened to search (x) for the peers that run as other users\n",
                     base.c_str());
        return base;
    }
    std::fprintf(stderr, "testsupport: %s is closed to the peers that run as other users: the tests write in /tmp\n",
                 base.c_str());
    return "/tmp";
}

// The folders this process made and has not removed yet. A fixture that a suite shares may be made
// once and never destroyed: what is left goes when the process exits.
struct MadeFolders {
    // Guards paths; makeTempFolder(), removeTempFolder() and the exit handler hold it while they
    // touch the set.
    std::mutex lock;
    std::set<std::string> paths;
};

MadeFolders &madeFolders() {
    static MadeFolders *made = new MadeFolders; // still there when removeLeftFolders runs, after the statics go
    return *made;
}

void removeTree(const std::string &path) {
    // File system errors land in ec instead of being thrown, as this also runs from a destructor
    // and at exit. Each entry gets its owner's rights before the iterator steps on, so a closed
    // subfolder is open by the time the walk enters it.
    std::error_code ec;
    // A test may have made files read-only; give write access back before removing.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

// Taken during static initialisation, before main, so a child forked by a test sees a different
// getpid().
const pid_t folderOwner = getpid();

void removeLeftFolders() {
    if (getpid() != folderOwner) return; // a child forked from a test leaves its parent's folders alone
    MadeFolders &made = madeFolders();
    const std::lock_guard<std::mutex> hold(made.lock);
    for (const std::string &path : made.paths)
        removeTree(path);
    made.paths.clear();
}

// Registered before any test runs, so that it runs after the destructors of the tests' static objects.
[[maybe_unused]] const bool leftFoldersRemovedAtExit = std::atexit(removeLeftFolders) == 0;

} // namespace

const std::string &tempRoot() {
    // Chosen at the first call and kept: a later change of TMPDIR has no effect, and the notices
    // on standard error appear at most once per process.
    static const std::string root = chooseTempRoot();
    return root;
}

std::string makeTempFolder(const std::string &prefix) {
    std::string path = tempRoot() + "/" + prefix + "-XXXXXX";
    // mkdtemp() replaces the X's in place, so from here path holds the real name. On failure
    // nothing is recorded.
    if (mkdtemp(path.data()) == nullptr) return "";
    MadeFolders &made = madeFolders();
    const std::lock_guard<std::mutex> hold(made.lock);
    made.paths.insert(path);
    return path;
}

void removeTempFolder(const std::string &path) {
    // Deleted first and forgotten afterwards, so the exit handler still knows the folder if the
    // process exits in between. Erasing a path that was not recorded does nothing.
    removeTree(path);
    MadeFolders &made = madeFolders();
    const std::lock_guard<std::mutex> hold(made.lock);
    made.paths.erase(path);
}

FILE *tempFile() {
    // O_CLOEXEC keeps the descriptor out of the programs that runCommand() starts.
    int fd = open(tempRoot().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string path = tempRoot() + "/sarvik-file-XXXXXX";
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0) unlink(path.c_str());
    }
    FILE *f = fd >= 0 ? fdopen(fd, "w+") : nullptr;
    if (f) return f;
    // A successful fdopen() hands the descriptor to the FILE; after a failed one it is still ours
    // to close.
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "cannot make a temporary file in %s\n", tempRoot().c_str());
    std::abort();
}

TempDir::TempDir() : path_(makeTempFolder("sarvik-test")) {
    if (path_.empty()) {
        ADD_FAILURE() << "cannot make a folder in " << tempRoot();
        // Keeps file() inside tempRoot() after the failure: with an empty path_, file("a") would
        // name "/a".
        path_ = tempRoot() + "/sarvik-test-not-made";
    }
}

TempDir::~TempDir() {
    removeTempFolder(path_);
}

std::string runCommand(const std::string &cmd, int *exitCode) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (exitCode) *exitCode = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Reads to the end before pclose() waits, so a command with much output does not block on a
    // full pipe. Appending by length keeps zero bytes.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    // pclose() gives a wait status, not the exit code: an exit with 3 has to be unpacked by
    // WEXITSTATUS. A shell ended by a signal gives -1, like one that could not be started.
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::vector<std::vector<std::string>> tabRows(const std::string &out) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        // "a\t\tb" gives three fields, the middle one empty. Nothing is read after a final tab, so
        // "a\t" has one field and its line is left out.
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');)
            fields.push_back(field);
        if (fields.size() >= 2) rows.push_back(std::move(fields));
    }
    return rows;
}

std::vector<std::vector<std::string>> runHelperRows(const std::string &script, const std::string &args,
                                                    std::string &why) {
    int rc = -1;
    // The script path is quoted as one shell word, while args goes in bare for the shell to split;
    // an argument with spaces needs quotes of its own.
    const std::string out =
        runCommand("/usr/bin/python3 '" + std::string(SARVIK_SOURCE_DIR) + "/" + script + "' " + args + " 2>&1", &rc);
    if (rc != 0) {
        why = fs::path(script).filename().string() + " failed: " + out;
        return {};
    }
    return tabRows(out);
}

bool haveProgram(const std::string &name) {
    if (!name.empty() && name[0] == '/') return access(name.c_str(), X_OK) == 0;
    int rc = 0;
    // Asks the shell itself, so the answer matches what runCommand() would find under the same
    // PATH.
    runCommand("command -v '" + name + "' >/dev/null 2>&1", &rc);
    return rc == 0;
}

void addSystemProgramFolders() {
    const char *old = std::getenv("PATH");
    std::string path = old && *old ? old : "/usr/local/bin:/usr/bin:/bin";
    for (const char *folder : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
        // The colons around both strings make whole entries match: a PATH of "/usr/sbin" does not
        // pass for one that holds "/sbin".
        if ((":" + path + ":").find(std::string(":") + folder + ":") == std::string::npos)
            path += std::string(":") + folder;
    }
    setenv("PATH", path.c_str(), 1);
}

std::string userTempFolder(const std::string &name) {
    const std::string dir = tempRoot() + "/" + name + "-" + std::to_string(static_cast<unsigned>(geteuid()));
    ::mkdir(dir.c_str(), 0700);
    // The result of mkdir() is not looked at, since the folder normally exists from the second run
    // on; the check below decides. lstat() does not follow a symbolic link, so a link under this
    // name fails the directory test.
    struct stat st {};
    // Made by someone else (a folder of that name can be made by any user of a shared /tmp): not ours to use.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return "";
    return dir;
}

} // namespace testsupport
