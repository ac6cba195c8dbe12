// JSONTestSuite (test_parsing) through the tolerant scanner. Every file loads without a crash;
// each y_ file whose value is an object survives a round trip that Python's json module judges;
// every other file gives what the scanner's rules make of it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "common/testsupport.h"
#include "doctest.h"

using namespace sarvik;

namespace {

std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the scanner makes of the files that hold a '{' but are no y_ object, written compact.
// Text before the first '{' is skipped, only names in quotes followed by ':' make members, a
// member whose value never came is not written, and text after the top object is ignored.
const std::map<std::string, std::string> kExpected = {
    {"i_object_key_lone_2nd_surrogate.json", R"({"\uDFAA":0})"},
    {"i_structure_UTF-8_BOM_empty_object.json", "{}"},
    {"n_array_unclosed_with_object_inside.json", "{}"},
    {"n_object_bracket_key.json", "{}"}, // "x" is a name without ':'
    {"n_object_comma_instead_of_colon.json", "{}"},
    {"n_object_double_colon.json", R"({"x"::"b"})"}, // the bare value runs to '}'
    {"n_object_emoji.json", "{}"},
    {"n_object_garbage_at_end.json", R"({"a":"a"})"},
    {"n_object_key_with_single_quotes.json", "{}"},
    {"n_object_lone_continuation_byte_in_key_and_trailing_comma.json", "{\"\xB9\":\"0\"}"},
    {"n_object_missing_colon.json", "{}"},
    {"n_object_missing_key.json", "{}"}, // "b" becomes a name, no ':' follows
    {"n_object_missing_semicolon.json", "{}"},
    {"n_object_missing_value.json", "{}"},
    {"n_object_no-colon.json", "{}"},
    {"n_object_non_string_key.json", "{}"},
    {"n_object_non_string_key_but_huge_number_instead.json", "{}"},
    {"n_object_repeated_null_null.json", "{}"},
    {"n_object_several_trailing_commas.json", R"({"id":0})"},
    {"n_object_single_quote.json", "{}"},
    {"n_object_trailing_comma.json", R"({"id":0})"},
    {"n_object_trailing_comment.json", R"({"a":"b"})"},
    {"n_object_trailing_comment_open.json", R"({"a":"b"})"},
    {"n_object_trailing_comment_slash_open.json", R"({"a":"b"})"},
    {"n_object_trailing_comment_slash_open_incomplete.json", R"({"a":"b"})"},
    {"n_object_two_commas_in_a_row.json", R"({"a":"b","c":"d"})"},
    {"n_object_unquoted_key.json", "{}"},
    {"n_object_unterminated-value.json", "{}"},
    {"n_object_with_single_string.json", R"({"foo":"bar"})"},
    {"n_object_with_trailing_garbage.json", R"({"a":"b"})"},
    {"n_structure_comma_instead_of_closing_brace.json", R"({"x":true})"},
    {"n_structure_incomplete_UTF8_BOM.json", "{}"},
    {"n_structure_object_followed_by_closing_object.json", "{}"},
    {"n_structure_object_unclosed_no_value.json", "{}"},
    {"n_structure_object_with_comment.json", R"({"a":/*comment*/"b"})"},
    {"n_structure_object_with_trailing_garbage.json", R"({"a":true})"},
    {"n_structure_open_array_object.json", "<parse failed>"}, // nesting beyond the bound
    {"n_structure_open_array_open_object.json", "{}"},
    {"n_structure_open_object.json", "{}"},
    {"n_structure_open_object_close_array.json", "{}"},
    {"n_structure_open_object_comma.json", "{}"},
    {"n_structure_open_object_open_array.json", "{}"},
    {"n_structure_open_object_open_string.json", "{}"},
    {"n_structure_open_object_string_with_apostrophes.json", "{}"},
    {"n_structure_open_open.json", "{}"},
    {"n_structure_trailing_#.json", R"({"a":"b"})"},
    {"n_structure_unclosed_object.json", R"({"asd":"asd"})"},
    {"y_array_heterogeneous.json", "{}"},
};

} // namespace

TEST(JsonTestSuite, EveryFileGivesWhatTheRulesSay) {
    if (!testsupport::haveProgram("python3")) SKIP_OR_FAIL() << "python3 not found";
    const std::string dir = testsupport::vectorsDir() + "/jsontestsuite/test_parsing";
    std::vector<std::string> files = listDir(dir);
    ASSERT_GT(files.size(), 300u);

    testsupport::TempDir tmp;
    std::set<std::string> needPython;
    for (const std::string &name : files) {
        std::string text = testsupport::readFile(dir + "/" + name);
        auto doc = doctest::parseJson(text);
        std::string compact = doc ? doctest::emitJson(doc->top(), true) : "<parse failed>";
        if (text.find('{') == std::string::npos) {
            EXPECT_EQ(compact, "{}") << name;
        } else if (auto it = kExpected.find(name); it != kExpected.end()) {
            EXPECT_EQ(compact, it->second) << name;
        } else {
            ASSERT_NE(doc, nullptr) << name;
            needPython.insert(name);
            std::ofstream(tmp.file(name + ".c")) << compact;
            std::ofstream(tmp.file(name + ".i")) << doctest::emitJson(doc->top(), false);
        }
    }

    // Python names the y_ files holding an object and compares their values with both outputs.
    std::ofstream(tmp.file("check.py")) << R"PY(
import json, os, sys
src, out = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    if not name.startswith('y_'):
        continue
    with open(os.path.join(src, name), 'rb') as f:
        want = json.loads(f.read().decode('utf-8'))
    if not isinstance(want, dict):
        continue
    print('OBJ', name)
    for form in ('c', 'i'):
        p = os.path.join(out, name + '.' + form)
        if not os.path.exists(p):
            continue
        with open(p, 'rb') as f:
            got = json.loads(f.read().decode('utf-8'))
        if got != want:
            print('DIFF', name, form)
)PY";
    int rc = 0;
    std::string report = testsupport::runCommand("python3 " + tmp.file("check.py") + " " + dir + " " + tmp.path(), &rc);
    ASSERT_EQ(rc, 0) << report;
    std::set<std::string> objects;
    std::istringstream lines(report);
    for (std::string tag, name; lines >> tag >> name;) {
        if (tag == "OBJ")
            objects.insert(name);
        else
            ADD_FAILURE() << "round trip changed " << name << " " << (lines >> tag, tag);
    }
    EXPECT_EQ(objects, needPython);
    EXPECT_GE(objects.size(), 10u);
}
