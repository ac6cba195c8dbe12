// XML and JSON parsing and emitting beside the machine's libraries (libxml2's tree parser and
// expat for XML, RapidJSON for JSON) on the same generated reservations document of about 50 MB.
#include <benchmark/benchmark.h>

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
// first growth (page faults and arena set-up) that the others then reuse.
template <typename F> void warmUp(F once) {
    once();
}

void setBytes(benchmark::State &state, size_t n) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// ---- XML ----

void BM_XmlParse_Sarvik(benchmark::State &state) {
    StringBuffer text;
    if (!text.appendN(xmlText().data(), xmlText().size())) return state.SkipWithError("out of memory");
    LogNull log;
    warmUp([&] { delete TreeNode::parseXmlString(text, log, true, false, false)->getDocument(); });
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
void BM_XmlParse_Libxml2Tree(benchmark::State &state) {
    const std::string &text = xmlText();
    warmUp([&] {
        xmlFreeDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "w.xml", nullptr, XML_PARSE_HUGE));
    });
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_HUGE);
        benchmark::DoNotOptimize(doc);
        state.PauseTiming();
        xmlFreeDoc(doc);
        state.ResumeTiming();
    }
    setBytes(state, text.size());
}
BENCHMARK(BM_XmlParse_Libxml2Tree)->Unit(benchmark::kMillisecond);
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

void BM_JsonParse_Sarvik(benchmark::State &state) {
    DataBuffer text;
    if (!text.append(jsonText().data(), jsonText().size())) return state.SkipWithError("out of memory");
    LogNull log;
    warmUp([&] {
        _svJsonDoc *doc = _svJsonDoc::createNewObject();
        parseJsonDoc(doc, text, false, nullptr, log);
        SarvikObject::deleteObject(doc);
    });
    for (auto _ : state) {
        _svJsonDoc *doc = _svJsonDoc::createNewObject();
        parseJsonDoc(doc, text, false, nullptr, log);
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
    parseJsonDoc(doc, text, false, nullptr, log);
    size_t written = 0;
    for (auto _ : state) {
        StringBuffer out;
        JsonEmitOptions opts;
        doc->top()->emit(out, opts);
        written = out.getSize();
    }
    SarvikObject::deleteObject(doc);
    setBytes(state, written);
}
BENCHMARK(BM_JsonEmit_Sarvik)->Unit(benchmark::kMillisecond);

#ifdef SARVIK_BENCH_RAPIDJSON
void BM_JsonParse_RapidJson(benchmark::State &state) {
    const std::string &text = jsonText();
    warmUp([&] { rapidjson::Document().Parse(text.data(), text.size()); });
    for (auto _ : state) {
        auto *doc = new rapidjson::Document();
        doc->Parse(text.data(), text.size());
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
    size_t written = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        doc.Accept(writer);
        written = out.GetSize();
    }
    setBytes(state, written);
}
BENCHMARK(BM_JsonEmit_RapidJson)->Unit(benchmark::kMillisecond);
#endif

} // namespace
