// Project Wycheproof's vector files (tests/vectors/wycheproof/): one reader for every area. A file
// holds testGroups[], each with the group's parameters and its tests[] (tcId, comment, flags, the
// inputs, and result: "valid", "invalid" or "acceptable").
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// The parsed file. One that is missing or not JSON fails the calling test and reads as a file
// without groups, so the loops over it do nothing and the tests' case counts catch it.
nlohmann::json readWycheproof(const std::string &name);

// The Wycheproof file names that start with prefix and end with suffix, sorted, without those that
// hold `except` (when given): the parameters of a test run once per file.
std::vector<std::string> wycheproofFiles(const std::string &prefix, const std::string &suffix = ".json",
                                         const std::string &except = "");

// A file name as a test-name suffix: every character but letters and digits becomes '_'.
std::string fileParamName(const ::testing::TestParamInfo<std::string> &info);

} // namespace testsupport
