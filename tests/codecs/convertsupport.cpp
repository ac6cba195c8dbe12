/*
 * Runs the Python code-page generator once, on first use, and turns its text dump into maps that
 * later calls share.
 */
#include "convertsupport.h"

#include <sstream>

namespace converttest {

const PublishedPages &publishedPages() {
    static const PublishedPages dump = [] {
        PublishedPages d;
        int rc = -1;
        std::istringstream in(
            testsupport::runCommand("python3 '" SARVIK_SOURCE_DIR "/scripts/gen/codepages.py' dump 2>&1", &rc));
        EXPECT_EQ(rc, 0);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            int page = 0;
            std::string second, third;
            words >> page >> second;
            // A line is either a page, the word missing and a reason, or a page, a byte and a
            // UTF-16 unit, the last two in hex.
            if (second == "missing") {
                std::getline(words, d.missing[page]);
            } else {
                words >> third;
                d.pages[page][std::stoi(second, nullptr, 16)] = static_cast<uint16_t>(std::stoi(third, nullptr, 16));
            }
        }
        return d;
    }();
    return dump;
}

} // namespace converttest
