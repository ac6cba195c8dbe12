// Helpers shared by the XML and JSON tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/recordinglog.h"
#include "sdk/core/log.h"
#include "sdk/doc/jsondoc.h"
#include "sdk/doc/xmltree.h"

namespace doctest {

using testsupport::RecordingLog;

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
