// Helpers shared by every test area: published vector files, hex, temp folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The folder of published vectors (../shared/vectors beside the checkout, or $SARVIK_VECTORS_DIR);
// empty when this machine has none.
std::string vectorsDir();

// Skips the current test with a clear reason when the published vectors are absent.
#define SKIP_WITHOUT_VECTORS()                                                                                         \
    do {                                                                                                               \
        if (testsupport::vectorsDir().empty())                                                                         \
            GTEST_SKIP() << "published vectors not found (../shared/vectors or $SARVIK_VECTORS_DIR)";                  \
    } while (0)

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

// A fresh folder under $TMPDIR, removed with everything in it at the end of the scope.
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

// True when an executable is on the PATH (or is an absolute path that exists).
bool haveProgram(const std::string &name);

} // namespace testsupport
