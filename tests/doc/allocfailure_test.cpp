// Every allocation of the XML and JSON parsers and writers failing in turn: each run reports the
// failure (a parse gives no tree rather than part of one) or gives the undisturbed text, and
// leaks nothing.
#include <gtest/gtest.h>

#include <string>

#include "common/allocfailure.h"
#include "doctest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using testsupport::expectCleanAllocationFailures;

namespace {

// The sample mixes entities, CDATA, a processing instruction, a DOCTYPE, padded text and an empty
// element, so that failures can strike in different branches of the parser.
TEST(AllocationFailures, XmlParseAndWrite) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><?pi data?><!DOCTYPE t>"
                            "<tickets venue=\"Salle &amp; Sc&#232;ne\"><ticket id='1' seat=\"A12\">Caf\xC3\xA9"
                            "</ticket><ticket id='2'><![CDATA[<b>2</b>]]></ticket><note>  spaced  </note>"
                            "<empty/></tickets>";
    for (bool compact : {true, false}) {
        expectCleanAllocationFailures([&](std::string &out) {
            // All objects are created inside the callback, so every run starts afresh and has
            // released them by the time it returns.
            StringBuffer text, written;
            LogNull log;
            if (!text.appendN(xml.data(), xml.size())) return false;
            doctest::XmlRootPtr root(TreeNode::parseXmlString(text, log, false, false, false));
            if (!root || !root->serialize(compact, written, 0, 0, false)) return false;
            // Set after the last step has succeeded, so a failed run hands back no partial text.
            out = written.getString();
            return true;
        });
    }
}

TEST(AllocationFailures, JsonParseAndEmit) {
    const std::string json = R"({"venue":"Salle","seats":[1,2,{"row":"A","n":12}],"price":12.5,"ok":true,)"
                             R"("note":"caf\u00e9 \"quoted\"","none":null,"nested":{"a":{"b":[[],{}]}}})";
    for (bool compact : {true, false}) {
        expectCleanAllocationFailures([&](std::string &out) {
            DataBuffer text;
            StringBuffer written;
            LogNull log;
            doctest::JsonDocPtr doc(_svJsonDoc::createNewObject());
            JsonEmitOptions opts;
            opts.compact = compact;
            // The order matters: creating the document may itself have failed, so doc is tested
            // before it is used, and top() before emit() is called on it.
            if (!doc || !text.append(json.data(), json.size()) || !parseJsonDoc(doc.get(), text, true, nullptr, log) ||
                !doc->top() || !doc->top()->emit(written, opts))
                return false;
            out = written.getString();
            return true;
        });
    }
}

} // namespace
