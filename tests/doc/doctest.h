// Helpers shared by the XML and JSON tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sdk/core/log.h"
#include "sdk/doc/jsondoc.h"
#include "sdk/doc/xmltree.h"

namespace doctest {

// Records every line as text: "{name", "}", "E:text", "I:text", "name=value".
struct RecordingLog : sarvik::LogBase {
    std::vector<std::string> lines;
    bool enterContext(const char *name, bool) override { return add(std::string("{") + name); }
    bool leaveContext() override { return add("}"); }
    bool logError(const char *t) override { return add(std::string("E:") + t); }
    bool logInfo(const char *t) override { return add(std::string("I:") + t); }
    bool logData(const char *n, const char *v) override { return add(std::string(n) + "=" + v); }
    bool add(const std::string &s) {
        lines.push_back(s);
        return true;
    }
    bool has(const std::string &line) const {
        for (const auto &l : lines)
            if (l == line) return true;
        return false;
    }
    std::string errors() const {
        std::string out;
        for (const auto &l : lines)
            if (l.rfind("E:", 0) == 0) out += l.substr(2) + "|";
        return out;
    }
};

struct JsonDocDeleter {
    void operator()(sarvik::_svJsonDoc *d) const { sarvik::SarvikObject::deleteObject(d); }
};
using JsonDocPtr = std::unique_ptr<sarvik::_svJsonDoc, JsonDocDeleter>;

// Parses text in document mode; null when the parser fails.
JsonDocPtr parseJson(const std::string &text, sarvik::LogBase *log = nullptr);
std::string emitJson(const sarvik::_svJsonObject *obj, bool compact, bool crlf = true);

struct XmlDocDeleter {
    void operator()(sarvik::TreeNode *root) const;
};
using XmlRootPtr = std::unique_ptr<sarvik::TreeNode, XmlDocDeleter>;

XmlRootPtr parseXml(const std::string &text, bool autoTrim = true);
std::string writeXml(sarvik::TreeNode *node, bool compact, bool suppressDecl = false);
std::string contentOf(const sarvik::TreeNode *n); // decoded

} // namespace doctest
