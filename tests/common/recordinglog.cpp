/*
 * Flattens each log call into one tagged string and answers queries by scanning those strings
 * again. The tag written on the way in is what the readers match on, so both sides must keep the
 * same form. No result is cached, so emptying the lines resets every answer.
 */
#include "common/recordinglog.h"

namespace testsupport {

// A null text becomes "(null)", because building a std::string from a null pointer is undefined.
bool RecordingLog::add(const char *kind, const char *text) {
    lines.push_back(std::string(kind) + (text ? text : "(null)"));
    return true;
}

bool RecordingLog::logData(const char *name, const char *value) {
    lines.push_back(std::string("D:") + (name ? name : "(null)") + "=" + (value ? value : "(null)"));
    return true;
}

bool RecordingLog::hasPrefix(const std::string &prefix) const {
    for (const auto &l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

int RecordingLog::count(const std::string &line) const {
    int n = 0;
    for (const auto &l : lines)
        n += l == line;
    return n;
}

std::vector<std::string> RecordingLog::messages() const {
    std::vector<std::string> out;
    for (const auto &l : lines)
        if (l[0] != '{' && l[0] != '}') out.push_back(l);
    return out;
}

std::string RecordingLog::messageText() const {
    std::string out;
    for (const auto &m : messages())
        out += m + "\n";
    return out;
}

std::string RecordingLog::all() const {
    std::string out;
    for (const auto &l : lines)
        out += l + "\n";
    return out;
}

std::vector<std::string> RecordingLog::errors() const {
    std::vector<std::string> out;
    for (const auto &l : lines)
        if (l.compare(0, 2, "E:") == 0) out.push_back(l.substr(2));
    return out;
}

std::string RecordingLog::allErrors() const {
    std::string out;
    for (const auto &e : errors())
        out += "[" + e + "]";
    return out;
}

// A later line replaces the value found so far: after "D:n=1" and "D:n=2" the result is "2". The
// "=" in the prefix keeps "n" from matching "D:name=x".
std::string RecordingLog::data(const std::string &name) const {
    const std::string prefix = "D:" + name + "=";
    std::string value;
    for (const auto &l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) value = l.substr(prefix.size());
    return value;
}

} // namespace testsupport
