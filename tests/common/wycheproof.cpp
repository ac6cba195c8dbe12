/*
 * Loads Wycheproof JSON files from the vectors folder and lists their names for parameterised
 * tests, one test instance per file.
 */
#include "common/wycheproof.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "common/testsupport.h"

namespace testsupport {

nlohmann::json readWycheproof(const std::string &name) {
    const std::string path = vectorsDir() + "/wycheproof/" + name;
    std::ifstream in(path);
    // With exceptions off, bad JSON gives a discarded value, so one check covers a missing, broken
    // or wrongly shaped file.
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!in.is_open() || doc.is_discarded() || !doc.is_object() || !doc.contains("testGroups")) {
        ADD_FAILURE() << "cannot read the Wycheproof file " << path;
        return {{"testGroups", nlohmann::json::array()}};
    }
    return doc;
}

std::vector<std::string> wycheproofFiles(const std::string &prefix, const std::string &suffix,
                                         const std::string &except) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets ec and yields an empty list.
    for (const auto &e : std::filesystem::directory_iterator(vectorsDir() + "/wycheproof", ec)) {
        const std::string name = e.path().filename().string();
        // The length test comes first: it stops prefix and suffix from overlapping and keeps the
        // subtraction below from wrapping on a short name.
        if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            (except.empty() || name.find(except) == std::string::npos))
            names.push_back(name);
    }
    // Directory order is unspecified; sorting keeps the test order stable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string fileParamName(const ::testing::TestParamInfo<std::string> &info) {
    std::string name = info.param;
    // GoogleTest accepts no dots or dashes in parameter names: "a-b.json" becomes "a_b_json".
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

} // namespace testsupport
