/*
 * Hands a program and its input to an external interpreter through files in a temporary folder,
 * and converts between raw bytes and lines of hex so that binary records survive a line-based
 * exchange.
 */
#include "common/codectest.h"

#include <fstream>
#include <random>
#include <sstream>

namespace codectest {

std::string run(const std::string &interpreter, const std::string &program, const std::string &input) {
    testsupport::TempDir dir;
    // The unnamed stream dies at the end of the statement, which flushes and closes the file
    // before the command opens it.
    std::ofstream(dir.file("program"), std::ios::binary) << program;
    std::ofstream(dir.file("input"), std::ios::binary) << input;
    int rc = -1;
    std::string out =
        testsupport::runCommand(interpreter + " '" + dir.file("program") + "' < '" + dir.file("input") + "'", &rc);
    EXPECT_EQ(rc, 0) << interpreter << " failed on:\n" << program;
    return out;
}

std::vector<std::string> hexLines(const std::string &output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(str(testsupport::fromHex(line)));
    return lines;
}

std::string hexRecords(const std::vector<std::string> &records) {
    std::string all;
    for (const auto &r : records)
        all += hex(r) + "\n";
    return all;
}

std::vector<std::string> randomBlobs(uint32_t seed, int count, size_t maxLen) {
    std::mt19937 rng(seed);
    std::vector<std::string> blobs;
    for (int i = 0; i < count; ++i) {
        // Lengths run from 0 to maxLen inclusive: with maxLen 4, rng() % 5 gives 0 to 4, so empty
        // blobs occur too.
        std::string b(rng() % (maxLen + 1), '\0');
        const bool zeroHeavy = rng() % 3 == 0;
        for (char &c : b)
            c = static_cast<char>(zeroHeavy && rng() % 2 ? 0 : rng());
        blobs.push_back(b);
    }
    return blobs;
}

} // namespace codectest
