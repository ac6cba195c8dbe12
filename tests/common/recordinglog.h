// The one log double of the tests: it keeps every line an operation reports, so a test can check
// what was said as well as the verdict.
#pragma once

#include <string>
#include <vector>

#include "sdk/core/log.h"

namespace testsupport {

class RecordingLog : public sarvik::LogBase {
public:
    // Every line in order: "E:text", "I:text", "D:name=value", "{name" when a context opens and
    // "}" when it closes.
    std::vector<std::string> lines;

    bool logError(const char *text) override { return add("E:", text); }
    bool logInfo(const char *text) override { return add("I:", text); }
    bool logData(const char *name, const char *value) override;
    bool enterContext(const char *name, bool) override { return add("{", name); }
    bool leaveContext() override { return add("}", ""); }

    bool has(const std::string &line) const { return count(line) > 0; }
    bool hasPrefix(const std::string &prefix) const;
    int count(const std::string &line) const;
    // The lines without the context marks: what a test compares when only the messages matter.
    std::vector<std::string> messages() const;
    // The messages, each ended by a line feed.
    std::string messageText() const;
    // Every line, each ended by a line feed: for failure messages.
    std::string all() const;

    std::vector<std::string> errors() const; // the texts of the error lines
    bool hasError(const std::string &text) const { return has("E:" + text); }
    int countError(const std::string &text) const { return count("E:" + text); }
    std::string allErrors() const; // "[text][text]..."
    // The value of the last data line with this name; empty when there is none.
    std::string data(const std::string &name) const;

    void clear() { lines.clear(); }

private:
    bool add(const char *kind, const char *text);
};

} // namespace testsupport
