// Reading MIME text beside GMime, on three inputs: CPython's e-mail corpus (every message once per
// iteration), a message carrying a 20 MB PDF in Base64, and a multipart of 5,000 small text parts.
// Ours: the parse tree (MimeMessage2, bodies decoded and text converted to UTF-8) and the whole
// load into the e-mail model (createFromMimeText). GMime: the parser, and the parser plus the
// decoding of every leaf (text parts converted to UTF-8), which is the work our parse tree does.
// Throughput counts the bytes of MIME text read. BM_SarvikLoad20MbRss reports the peak resident
// memory of one load of the 20 MB message over its size, the message text itself included (run it
// alone with --benchmark_filter to read its figure).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "benchmail.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/core/log.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/mimemessage2.h"

#ifdef SARVIK_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

// The directory comes from SARVIK_EMAIL_CORPUS when that is set and not empty, otherwise from the
// fixed Python 3.11 path. A directory that cannot be opened gives an empty vector rather than an
// error, and the benchmarks turn that into a skipped row.
std::vector<std::string> loadCorpus() {
    const char *env = std::getenv("SARVIK_EMAIL_CORPUS");
    const std::string dir = env && *env ? env : "/usr/lib/python3.11/test/test_email/data";
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test; it also drops the "." and ".." entries.
            if (n.rfind("msg_", 0) == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::vector<std::string> messages;
    for (const std::string &n : names) {
        // Binary mode and the raw rdbuf copy keep line ends and 8-bit bytes exactly as stored,
        // which matters for a parser that is fed CRLF, bare LF and undeclared charsets alike.
        std::ifstream f(dir + "/" + n, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        messages.push_back(ss.str());
    }
    return messages;
}

// Read from disk once, on first use, and kept until the process ends, so the pointers inputs()
// takes to these strings stay valid.
const std::vector<std::string> &corpus() {
    static const std::vector<std::string> c = loadCorpus();
    return c;
}

// Built once by the lambda and then shared. The PDF bytes become 26,666,668 Base64 characters
// (6,666,667 groups of four) plus line breaks, so the message is a good third larger than the
// attachment.
const std::string &bigAttachmentMessage() {
    static const std::string m = [] {
        // A fixed seed makes the attachment the same on every run, so figures from different runs
        // compare.
        std::mt19937 rng(2718);
        std::string pdf = "%PDF-1.7\n";
        pdf.reserve(20000000);
        // The 9-byte header counts towards the total, so the loop stops at exactly 20,000,000
        // bytes. The cast in its body keeps the low 8 bits of each 32-bit draw.
        while (pdf.size() < 20000000)
            pdf.push_back(static_cast<char>(rng()));
        sarvik::StringBuffer b64;
        sarvik::ContentCoding cc;
        cc.encodeBase64Lines(pdf.data(), static_cast<uint32_t>(pdf.size()), b64);
        std::string s =
            "From: billetterie@example.org\r\nTo: client@example.com\r\nSubject: eTickets\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"OUTER\"\r\n\r\n"
            "--OUTER\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\nVos billets sont joints. Bonne soir=E9e.\r\n"
            "--OUTER\r\nContent-Type: application/pdf; name=\"eticket.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"eticket.pdf\""
            "\r\n\r\n";
        // A closing delimiter counts only at the start of a line, so "--OUTER--" can follow
        // directly only because the encoded text is expected to end with a line break.
        s.append(b64.getString(), b64.getSize());
        return s + "--OUTER--\r\n";
    }();
    return m;
}

const std::string &manyPartsMessage() {
    static const std::string m = benchmail::manyPartsMail(5000);
    return m;
}

// The inputs by benchmark argument: 0 corpus, 1 the 20 MB attachment, 2 the 5,000 parts.
std::vector<const std::string *> inputs(int which) {
    // Pointers to the cached strings, not copies: the large message exists once however many
    // benchmarks ask for it. Only the input asked for is built, and only the corpus can come back
    // empty.
    std::vector<const std::string *> v;
    if (which == 0)
        for (const std::string &m : corpus())
            v.push_back(&m);
    else
        v.push_back(which == 1 ? &bigAttachmentMessage() : &manyPartsMessage());
    return v;
}

// One iteration reads each message once, so this sum times the iteration count is the number of
// bytes processed.
uint64_t totalSize(const std::vector<const std::string *> &v) {
    uint64_t n = 0;
    for (const std::string *m : v)
        n += m->size();
    return n;
}

void label(benchmark::State &state) {
    // Indexed directly by the benchmark argument, so the order has to follow the numbering of
    // inputs() and a new input needs a new name here.
    static const char *const kNames[] = {"corpus", "20MB-base64", "5000-parts"};
    state.SetLabel(kNames[state.range(0)]);
}

// The messages are copied into DataBuffers before the timed loop, so the copying is not measured.
// The same buffers are parsed again on each iteration, which relies on loadMimeCompleteDb leaving
// its input as it was.
void BM_SarvikMimeParse(benchmark::State &state) {
    using namespace sarvik;
    const std::vector<const std::string *> in = inputs(static_cast<int>(state.range(0)));
    if (in.empty()) return state.SkipWithError("CPython's e-mail corpus not found");
    std::vector<DataBuffer *> bytes;
    for (const std::string *m : in) {
        DataBuffer *db = DataBuffer::createNewObject();
        // The buffer is stored before the append is checked, so the cleanup loop at the end frees
        // it even when the append fails.
        if (db) bytes.push_back(db);
        if (!db || !db->append(m->data(), m->size())) {
            // An error reported before the timed loop gives that loop zero iterations; control
            // then reaches the deletes below.
            state.SkipWithError("out of memory");
            break;
        }
    }
    for (auto _ : state) {
        for (DataBuffer *db : bytes) {
            LogNull log;
            // A new object per message, so building and destroying the parse tree both count in
            // the time.
            MimeMessage2 m;
            if (!m.loadMimeCompleteDb(*db, log)) state.SkipWithError("parse");
            benchmark::DoNotOptimize(m.getNumParts());
        }
    }
    for (DataBuffer *db : bytes)
        delete db;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(in)));
    label(state);
}
BENCHMARK(BM_SarvikMimeParse)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Each load gets its own text buffer and shared object, made while the clock is stopped. Deleting
// the e-mail, dropping the reference and freeing the text happen with the clock running, so
// teardown is part of the figure.
void BM_SarvikEmailLoad(benchmark::State &state) {
    using namespace sarvik;
    const std::vector<const std::string *> in = inputs(static_cast<int>(state.range(0)));
    if (in.empty()) return state.SkipWithError("CPython's e-mail corpus not found");
    for (auto _ : state) {
        for (const std::string *m : in) {
            state.PauseTiming();
            StringBuffer text;
            if (!text.appendN(m->data(), m->size())) state.SkipWithError("out of memory");
            _svEmailCommon *common = _svEmailCommon::createNewObject();
            // The benchmark holds its own reference during the load and gives it up only after the
            // e-mail is deleted, so the shared object outlives the model built on it.
            common->incRefCount();
            state.ResumeTiming();
            LogNull log;
            Email2 *e = Email2::createFromMimeText(common, text, true, true, nullptr, log, false);
            if (!e) state.SkipWithError("load");
            delete e;
            common->decRefCount();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(in)));
    label(state);
}
BENCHMARK(BM_SarvikEmailLoad)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Finds the line that starts with key and parses the number after it: "VmRSS:   51200 kB" gives
// 51200, as strtoull skips the blanks and stops at the unit. The key includes its colon. A missing
// line or an unreadable file gives 0.
uint64_t statusKb(const char *key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    return 0;
}

void BM_SarvikLoad20MbRss(benchmark::State &state) {
    using namespace sarvik;
    // Fetched before the first reading, so the cached message is already part of "before" and only
    // the copy in text counts towards the growth.
    const std::string &m = bigAttachmentMessage();
    double ratio = 0;
    for (auto _ : state) {
        const uint64_t before = statusKb("VmRSS:");
        {
            StringBuffer text;
            if (!text.appendN(m.data(), m.size())) state.SkipWithError("out of memory");
            // Writing 5 to clear_refs makes Linux set the peak resident size (VmHWM) back to the
            // current one. Without it the peak would still include building the message, when the
            // raw PDF, its Base64 form and the finished text were in memory together.
            std::FILE *f = std::fopen("/proc/self/clear_refs", "w");
            if (!f || std::fputs("5", f) < 0) state.SkipWithError("cannot reset the peak resident size");
            // fputs may leave the digit in the stdio buffer; closing the file sends it to the
            // kernel, so this has to come before the load being measured.
            if (f) std::fclose(f);
            _svEmailCommon *common = _svEmailCommon::createNewObject();
            common->incRefCount();
            LogNull log;
            Email2 *e = Email2::createFromMimeText(common, text, true, true, nullptr, log, false);
            const uint64_t peak = statusKb("VmHWM:");
            // The comparison keeps the unsigned subtraction from wrapping when the peak is below
            // the starting size. Kilobytes become bytes before dividing: a growth of 52,735 kB
            // over a 27,000,000-byte message gives about 2.0.
            ratio = static_cast<double>(peak > before ? peak - before : 0) * 1024.0 / static_cast<double>(m.size());
            delete e;
            common->decRefCount();
        }
    }
    state.counters["messageMB"] = static_cast<double>(m.size()) / 1e6;
    state.counters["peakRssOverSize"] = ratio;
}
// One iteration, because ratio keeps only the last pass and a later pass would start with whatever
// memory the allocator had kept from the one before.
BENCHMARK(BM_SarvikLoad20MbRss)->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef SARVIK_BENCH_GMIME

void gmimeInit() {
    // A function-local static runs its initialiser once, so each GMime benchmark can call
    // gmimeInit() without initialising the library again.
    static const bool initialised = [] {
        g_mime_init();
        return true;
    }();
    (void)initialised;
}

// Callback for g_mime_message_foreach. A text part is also a GMimePart, so the text test has to
// come first or text would never be converted to UTF-8. Multiparts and embedded messages match
// neither test and are passed over.
void decodeLeaf(GMimeObject *, GMimeObject *part, gpointer nullStream) {
    if (GMIME_IS_TEXT_PART(part)) {
        char *text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
        benchmark::DoNotOptimize(text);
        g_free(text);
    } else if (GMIME_IS_PART(part)) {
        // The content object still belongs to the part, so it is not released here. Writing it to
        // a stream undoes the transfer encoding, and the null stream discards the output, leaving
        // only the decoding to be timed.
        GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
        if (content) g_mime_data_wrapper_write_to_stream(content, static_cast<GMimeStream *>(nullStream));
    }
}

// Shared body of both GMime rows; decode is the only difference, so the gap between the rows is
// the cost of decoding the leaves.
void gmimeBench(benchmark::State &state, bool decode) {
    gmimeInit();
    const std::vector<const std::string *> in = inputs(static_cast<int>(state.range(0)));
    if (in.empty()) return state.SkipWithError("CPython's e-mail corpus not found");
    std::vector<GByteArray *> arrays;
    for (const std::string *m : in) {
        GByteArray *a = g_byte_array_sized_new(static_cast<guint>(m->size()));
        g_byte_array_append(a, reinterpret_cast<const guint8 *>(m->data()), static_cast<guint>(m->size()));
        arrays.push_back(a);
    }
    GMimeStream *null = g_mime_stream_null_new();
    for (auto _ : state) {
        for (GByteArray *a : arrays) {
            GMimeStream *stream = g_mime_stream_mem_new_with_byte_array(a);
            // The byte arrays are read again on each iteration, so a stream must not free its
            // array when it is released; they are freed once, after the loop.
            g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
            GMimeParser *parser = g_mime_parser_new_with_stream(stream);
            // A text without any header field is no message for GMime (msg_19 of the corpus).
            if (GMimeMessage *msg = g_mime_parser_construct_message(parser, nullptr)) {
                if (decode) g_mime_message_foreach(msg, decodeLeaf, null);
                g_object_unref(msg);
            }
            g_object_unref(parser);
            g_object_unref(stream);
        }
    }
    g_object_unref(null);
    for (GByteArray *a : arrays)
        g_byte_array_unref(a);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(in)));
    label(state);
}

void BM_GMimeParseAndDecode(benchmark::State &state) {
    gmimeBench(state, true);
}
BENCHMARK(BM_GMimeParseAndDecode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_GMimeParseOnly(benchmark::State &state) {
    gmimeBench(state, false);
}
BENCHMARK(BM_GMimeParseOnly)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

#endif

} // namespace
