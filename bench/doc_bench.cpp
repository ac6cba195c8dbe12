// XML and JSON parsing and emitting beside the machine's libraries (pugixml's and libxml2's tree
// parsers and expat for XML, RapidJSON for JSON) on the same generated reservations document of about
// 50 MB, like for like: the same bytes in memory parsed into a tree, whitespace-only text dropped on
// every side of the XML rows, the JSON input handed over to the parser on both sides (ours keeps it,
// RapidJSON parses in place), and documents per second for the emitters, whose output differs in
// form. Ours is a lenient scanner, so its peer is pugixml, lenient too; libxml2 conforms (it refuses
// malformed documents that the other two read) and stands beside them as the conforming parser.
// Each row checks its result once first.
#include <benchmark/benchmark.h>

#include "benchcheck.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/jsondoc.h"
#include "sdk/doc/xmltree.h"

#ifdef SARVIK_BENCH_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif
#ifdef SARVIK_BENCH_EXPAT
#include <expat.h>
#endif
#ifdef SARVIK_BENCH_PUGIXML
#include <pugixml.hpp>
#endif
#ifdef SARVIK_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

using namespace sarvik;

namespace {

constexpr size_t kTargetBytes = 50u << 20;

// One reservation as the venue's database holds it: booking fields, customer, ticket counts.
template <typename Emit> void forEachReservation(Emit emit) {
    static const char *names[] = {"Dupont", "Lefèvre", "Nguyễn", "O'Brien", "Müller", "García"};
    char buf[64];
    for (int i = 0;; ++i) {
        std::snprintf(buf, sizeof buf, "%d", i);
        if (!emit(i, buf, names[i % 6])) return;
    }
}

const std::string &xmlText() {
    static const std::string text = [] {
        std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<reservations venue=\"Vantoria\">\n";
        forEachReservation([&s](int i, const char *id, const char *name) {
            s += "  <reservation id=\"";
            s += id;
            s += "\" showid=\"" + std::to_string(i % 97) + "\" paid=\"" + (i % 3 ? "yes" : "no") + "\">\n";
            s += "    <customer><name>" + std::string(name) + " &amp; fils</name><email>client" + id +
                 "@example.test</email><phone>+33 1 23 45 67 " + std::to_string(i % 100) + "</phone></customer>\n";
            s += "    <booked>2026-12-" + std::to_string(1 + i % 28) + "T20:30:00</booked>\n";
            s += "    <status>reserved [EMAILSENT:12/12/2026 10:00:00]</status>\n    <tickets>";
            for (int p = 1; p <= 14; ++p)
                s += "<n p=\"" + std::to_string(p) + "\">" + std::to_string((i + p) % 4) + "</n>";
            s += "</tickets>\n  </reservation>\n";
            return s.size() < kTargetBytes;
        });
        return s + "</reservations>\n";
    }();
    return text;
}

const std::string &jsonText() {
    static const std::string text = [] {
        std::string s = "{\"venue\":\"Vantoria\",\"reservations\":[\n";
        forEachReservation([&s](int i, const char *id, const char *name) {
            if (i) s += ",\n";
            s += "{\"id\":" + std::string(id) + ",\"showid\":" + std::to_string(i % 97) +
                 ",\"paid\":" + (i % 3 ? "true" : "false") + ",\"customer\":{\"name\":\"" + name +
                 " \\u0026 fils\",\"email\":\"client" + id + "@example.test\",\"phone\":\"+33 1 23 45 67 " +
                 std::to_string(i % 100) + "\"},\"booked\":\"2026-12-" + std::to_string(1 + i % 28) +
                 "T20:30:00\",\"status\":\"reserved [EMAILSENT:12/12/2026 10:00:00]\",\"tickets\":[";
            for (int p = 1; p <= 14; ++p)
                s += (p > 1 ? "," : "") + std::to_string((i + p) % 4);
            s += "],\"price\":" + std::to_string(12 + i % 30) + ".50}";
            return s.size() < kTargetBytes;
        });
        return s + "\n]}\n";
    }();
    return text;
}

// Each parse benchmark first runs once untimed, so that no library pays for the process heap's
// first growth (page faults and arena set-up) that the others then reuse. A run that checks more
// than it times also runs once as it is timed, so that the timed runs find the memory theirs use.
template <typename F> void warmUp(F once) {
    once();
}

void setBytes(benchmark::State &state, size_t n) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// ---- XML ----

// The elements in the generated document: the root, and per reservation itself, customer, name,
// email, phone, booked, status, tickets and 14 counts.
size_t xmlElementCount() {
    const std::string &text = xmlText();
    size_t n = 0;
    for (size_t at = text.find("<reservation "); at != std::string::npos; at = text.find("<reservation ", at + 1))
        ++n;
    return 1 + 22 * n;
}

size_t countElements(const TreeNode *node) {
    size_t n = 1;
    const int children = node->getNumChildren();
    for (int i = 0; i < children; ++i)
        n += countElements(node->getChild(i));
    return n;
}

void BM_XmlParse_Sarvik(benchmark::State &state) {
    StringBuffer text;
    if (!text.appendN(xmlText().data(), xmlText().size())) return state.SkipWithError("out of memory");
    LogNull log;
    warmUp([&] {
        TreeNode *root = TreeNode::parseXmlString(text, log, true, false, false);
        benchcheck::require(root && countElements(root) == xmlElementCount(), "our XML tree");
        delete root->getDocument();
    });
    for (auto _ : state) {
        TreeNode *root = TreeNode::parseXmlString(text, log, true, false, false);
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        delete root->getDocument();
        state.ResumeTiming();
    }
    setBytes(state, xmlText().size());
}
BENCHMARK(BM_XmlParse_Sarvik)->Unit(benchmark::kMillisecond);

#ifdef SARVIK_BENCH_LIBXML2
size_t countElements(const xmlNode *node) {
    size_t n = 0;
    for (; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE) n += 1 + countElements(node->children);
    return n;
}

// The conforming tree parser: blank text dropped, as ours trims it.
const int kLibxml2Options = XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOBLANKS;

void BM_XmlParse_Libxml2Tree(benchmark::State &state) {
    const std::string &text = xmlText();
    warmUp([&] {
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "w.xml", nullptr, kLibxml2Options);
        benchcheck::require(doc && countElements(xmlDocGetRootElement(doc)) == xmlElementCount(), "libxml2 tree");
        xmlFreeDoc(doc);
    });
    for (auto _ : state) {
        xmlDocPtr doc =
            xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml", nullptr, kLibxml2Options);
        benchmark::DoNotOptimize(doc);
        state.PauseTiming();
        xmlFreeDoc(doc);
        state.ResumeTiming();
    }
    setBytes(state, text.size());
}
BENCHMARK(BM_XmlParse_Libxml2Tree)->Unit(benchmark::kMillisecond);
#endif

#ifdef SARVIK_BENCH_PUGIXML
size_t countElements(const pugi::xml_node &node) {
    size_t n = 1;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) n += countElements(c);
    return n;
}

// The lenient tree parser beside ours: what ours keeps (CDATA, the declaration, DOCTYPE and
// instructions, attribute values decoded; comments and whitespace-only text dropped), nothing it
// does not do (no line-end or attribute-whitespace normalisation), from UTF-8 bytes in memory that
// load_buffer copies, as ours reads the caller's buffer and copies what it keeps.
const unsigned kPugiOptions =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_declaration | pugi::parse_doctype | pugi::parse_pi;

void BM_XmlParse_PugixmlTree(benchmark::State &state) {
    const std::string &text = xmlText();
    warmUp([&] {
        pugi::xml_document doc;
        pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), kPugiOptions, pugi::encoding_utf8);
        benchcheck::require(r && countElements(doc.document_element()) == xmlElementCount(), "pugixml tree");
    });
    for (auto _ : state) {
        auto *doc = new pugi::xml_document();
        pugi::xml_parse_result r = doc->load_buffer(text.data(), text.size(), kPugiOptions, pugi::encoding_utf8);
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        delete doc;
        state.ResumeTiming();
    }
    setBytes(state, text.size());
}
BENCHMARK(BM_XmlParse_PugixmlTree)->Unit(benchmark::kMillisecond);
#endif

#ifdef SARVIK_BENCH_EXPAT
// Expat builds no tree: this is the floor of a streaming parse that only counts elements.
void BM_XmlParse_ExpatNoTree(benchmark::State &state) {
    const std::string &text = xmlText();
    for (auto _ : state) {
        long elements = 0;
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetUserData(p, &elements);
        XML_SetStartElementHandler(p,
                                   [](void *ud, const XML_Char *, const XML_Char **) { ++*static_cast<long *>(ud); });
        XML_Parse(p, text.data(), static_cast<int>(text.size()), 1);
        XML_ParserFree(p);
        benchmark::DoNotOptimize(elements);
    }
    setBytes(state, text.size());
}
BENCHMARK(BM_XmlParse_ExpatNoTree)->Unit(benchmark::kMillisecond);
#endif

void BM_XmlWrite_Sarvik(benchmark::State &state) {
    StringBuffer text;
    if (!text.appendN(xmlText().data(), xmlText().size())) return state.SkipWithError("out of memory");
    LogNull log;
    TreeNode *root = TreeNode::parseXmlString(text, log, true, false, false);
    benchcheck::require(root != nullptr, "our XML parse");
    {
        StringBuffer out;
        root->serialize(false, out, 0, 0, false);
        TreeNode *again = TreeNode::parseXmlString(out, log, true, false, false);
        benchcheck::require(again && countElements(again) == xmlElementCount(), "our XML written and read back");
        delete again->getDocument();
    }
    size_t written = 0;
    for (auto _ : state) {
        StringBuffer out;
        root->serialize(false, out, 0, 0, false);
        written = out.getSize();
    }
    delete root->getDocument();
    setBytes(state, written);
}
BENCHMARK(BM_XmlWrite_Sarvik)->Unit(benchmark::kMillisecond);

// ---- JSON ----

// The input without its line feeds (all between values): what our compact form gives back.
const std::string &jsonCompact() {
    static const std::string text = [] {
        std::string s = jsonText();
        s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
        return s;
    }();
    return text;
}

void requireCompactForm(_svJsonDoc *doc, const char *what) {
    StringBuffer out;
    JsonEmitOptions opts;
    benchcheck::require(doc && doc->top() && doc->top()->emit(out, opts), what);
    benchcheck::requireSame(out.getString(), out.getSize(), jsonCompact().data(), jsonCompact().size(), what);
}

// A fresh copy of the input for each parse, made while the clock is stopped: the parser takes it over.
void BM_JsonParse_Sarvik(benchmark::State &state) {
    LogNull log;
    auto parse = [&](DataBuffer &text) {
        _svJsonDoc *doc = _svJsonDoc::createNewObject();
        benchcheck::require(doc && parseJsonDoc(doc, text, true, nullptr, log), "our JSON parse");
        return doc;
    };
    DataBuffer text;
    auto freshCopy = [&] { benchcheck::require(text.append(jsonText().data(), jsonText().size()), "out of memory"); };
    // The emitted form checked takes memory of its own: a parse as the timed ones follows, or the
    // first timed parse in a heap not yet grown that far would pay for fresh pages (some 2,000 page
    // faults) that RapidJSON's does not.
    warmUp([&] {
        freshCopy();
        _svJsonDoc *doc = parse(text);
        requireCompactForm(doc, "our parsed JSON");
        SarvikObject::deleteObject(doc);
        freshCopy();
        SarvikObject::deleteObject(parse(text));
    });
    for (auto _ : state) {
        state.PauseTiming();
        freshCopy();
        state.ResumeTiming();
        _svJsonDoc *doc = parse(text);
        benchmark::DoNotOptimize(doc);
        state.PauseTiming();
        SarvikObject::deleteObject(doc);
        state.ResumeTiming();
    }
    setBytes(state, jsonText().size());
}
BENCHMARK(BM_JsonParse_Sarvik)->Unit(benchmark::kMillisecond);

void BM_JsonEmit_Sarvik(benchmark::State &state) {
    DataBuffer text;
    if (!text.append(jsonText().data(), jsonText().size())) return state.SkipWithError("out of memory");
    LogNull log;
    _svJsonDoc *doc = _svJsonDoc::createNewObject();
    benchcheck::require(doc && parseJsonDoc(doc, text, true, nullptr, log), "our JSON parse");
    requireCompactForm(doc, "our JSON emit");
    for (auto _ : state) {
        StringBuffer out;
        JsonEmitOptions opts;
        doc->top()->emit(out, opts);
        benchmark::DoNotOptimize(out.getString());
    }
    SarvikObject::deleteObject(doc);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_JsonEmit_Sarvik)->Unit(benchmark::kMillisecond);

#ifdef SARVIK_BENCH_RAPIDJSON
// In place, on its own copy of the input: RapidJSON's way of taking the text over.
void BM_JsonParse_RapidJson(benchmark::State &state) {
    const std::string &text = jsonText();
    std::string copy;
    auto parse = [&] {
        auto *doc = new rapidjson::Document();
        doc->ParseInsitu(&copy[0]);
        return doc;
    };
    warmUp([&] {
        copy = text;
        rapidjson::Document *doc = parse();
        rapidjson::Document compact;
        compact.Parse(jsonCompact().data(), jsonCompact().size());
        benchcheck::require(!doc->HasParseError() && !compact.HasParseError() && *doc == compact, "RapidJSON parse");
        delete doc;
        // The same on this side: the document compared with takes memory of its own.
        copy = text;
        delete parse();
    });
    for (auto _ : state) {
        state.PauseTiming();
        copy = text;
        state.ResumeTiming();
        rapidjson::Document *doc = parse();
        benchmark::DoNotOptimize(doc);
        state.PauseTiming();
        delete doc;
        state.ResumeTiming();
    }
    setBytes(state, text.size());
}
BENCHMARK(BM_JsonParse_RapidJson)->Unit(benchmark::kMillisecond);

void BM_JsonEmit_RapidJson(benchmark::State &state) {
    rapidjson::Document doc;
    doc.Parse(jsonText().data(), jsonText().size());
    {
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        rapidjson::Document back;
        benchcheck::require(doc.Accept(writer), "RapidJSON emit");
        back.Parse(out.GetString(), out.GetSize());
        benchcheck::require(!back.HasParseError() && back == doc, "RapidJSON round trip");
    }
    for (auto _ : state) {
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        doc.Accept(writer);
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_JsonEmit_RapidJson)->Unit(benchmark::kMillisecond);
#endif

} // namespace
