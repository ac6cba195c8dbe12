// Rendering the dispatcher's ticket mail with a 20 MB PDF attachment: streamed to an output that
// discards the bytes (as the SMTP DATA is streamed into the connection) and built in memory, beside
// GMime writing the same message to its null stream and to a memory stream. Throughput counts the
// bytes of MIME text produced; peakRssMB is the process's peak resident size during the loop (its
// high-water mark is reset first): it includes the 20 MB of test data and the copy the e-mail
// holds, and memory the allocator kept from earlier benchmarks, so run one benchmark alone
// (--benchmark_filter) to read its figure.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/mime/clsemail.h"

#ifdef SARVIK_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

constexpr size_t kPdfSize = 20 * 1000 * 1000;

// Built on the first call and kept for the life of the process, so later calls cost nothing and
// the returned reference stays valid. The fixed seed gives the same bytes in each run, and both
// libraries encode this one buffer.
const std::string &pdf() {
    static const std::string data = [] {
        std::mt19937 rng(1704);
        std::string d = "%PDF-1.7\n";
        d.reserve(kPdfSize);
        // About one draw in five is divisible by 5 and appends a zero byte; otherwise a second
        // draw supplies the byte. The loop stops exactly at the reserved size, so the string does
        // not reallocate while it fills.
        while (d.size() < kPdfSize)
            d.push_back(static_cast<char>(rng() % 5 ? rng() : 0));
        return d;
    }();
    return data;
}

const char kSubject[] = "Vos eTickets pour le spectacle au Vantoria - Ref commande 4711";
// UTF-8 written as hex escapes. Such an escape swallows every hex digit after it, so a text edit
// that puts a letter from a to f right behind one must split the literal there.
const char kPlain[] =
    "Bonjour,\nSuite \xC3\xA0 votre achat, veuillez trouver ci-joint vos eTickets.\nVous pouvez "
    "pr\xC3\xA9senter le soir du spectacle une impression de ces tickets ou la version num\xC3\xA9rique "
    "sur votre t\xC3\xA9l\xC3\xA9phone\n\nMerci\n\nL'\xC3\xA9quipe du Vantoria\n";
const char kHtml[] = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html;charset=iso-8859-1\"></head>"
                     "<body><p>Bonjour,</p><p>Suite \xC3\xA0 votre achat, veuillez trouver ci-joint vos eTickets.</p>"
                     "<p>Merci</p><p>L'\xC3\xA9quipe du Vantoria</p></body></html>";

// Resets the process's peak resident size; false when the kernel does not offer it.
bool resetPeakRss() {
    std::FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    std::fclose(f);
    return ok;
}

// Reads the high-water mark in kB and divides by 1024: a line "VmHWM: 51200 kB" gives 50. The
// number starts after the six characters of the label, and stod skips the blanks before it and
// stops at the unit. Returns 0 if there is no such line.
double peakRssMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Reports success for each write so that rendering runs to its end. It keeps no count itself; the
// total read after a render comes from the base class.
class NullOutput : public sarvik::_svOutput {
public:
    bool writeBytes(const uint8_t *, uint32_t, sarvik::_svIoParams &, sarvik::LogBase &) override { return true; }
};

// Builds a new e-mail on each call; the caller gives it back with decRefCount.
sarvik::ClsEmail *sarvikMail() {
    using namespace sarvik;
    // Written once per process, on the first call. The temporary ofstream is destroyed at the end
    // of its statement, which flushes and closes the file before AddFileAttachment gets the path.
    static const std::string path = [] {
        const char *tmp = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp.
        std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/mime_bench_eticket.pdf";
        std::ofstream(p, std::ios::binary) << pdf();
        return p;
    }();
    ClsEmail *e = ClsEmail::createNewObject();
    XString subject(kSubject), plain(kPlain), html(kHtml),
        from("R\xC3\xA9servations Vantoria <billetterie@example.org>");
    XString file(path.c_str()), type, noName, to("client@example.com");
    e->put_Subject(subject);
    e->Body(plain);
    e->AddHtmlAlternativeBody(html);
    e->put_From(from);
    e->AddFileAttachment(file, type);
    e->AddTo(noName, to);
    return e;
}

// Takes the size of one message and multiplies it by the iterations: 27 MB rendered 10 times
// counts as 270 MB. Callers run it before releasing their mail. Without a successful reset the
// peak would include earlier work, so the counter is then left out.
void finish(benchmark::State &state, uint64_t bytes, bool rssKnown) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    if (rssKnown) state.counters["peakRssMB"] = peakRssMb();
}

void BM_SarvikMimeStreamed(benchmark::State &state) {
    using namespace sarvik;
    ClsEmail *e = sarvikMail();
    Email2 &email = *e->getInternalEmail();
    // Reset only after the mail is built, so that the peak of building it does not count.
    const bool rss = resetPeakRss();
    uint64_t bytes = 0;
    for (auto _ : state) {
        // A new output for each iteration, so its byte count is that of one message and not a
        // running total.
        NullOutput out;
        StringBuffer scratch;
        LogNull log;
        _svIoParams io(nullptr);
        if (!email.assembleMimeBody(scratch, &out, true, "SVX-", io, log, 0, false)) state.SkipWithError("render");
        bytes = out.getNumBytesWritten();
    }
    finish(state, bytes, rss);
    e->decRefCount();
}
BENCHMARK(BM_SarvikMimeStreamed)->Unit(benchmark::kMillisecond);

void BM_SarvikMimeInMemory(benchmark::State &state) {
    using namespace sarvik;
    ClsEmail *e = sarvikMail();
    Email2 &email = *e->getInternalEmail();
    const bool rss = resetPeakRss();
    uint64_t bytes = 0;
    for (auto _ : state) {
        StringBuffer mime;
        LogNull log;
        // Room for the estimated size is taken up front, to spare the buffer growing in steps,
        // whose copies would add to time and peak. The estimate and the allocation are inside the
        // timed loop.
        if (!mime.ensureRoom(static_cast<size_t>(email.getMimeSizeEstimate(log))))
            std::abort(); // a benchmark on a short buffer would measure nothing
        _svIoParams io(nullptr);
        if (!email.assembleMimeBody(mime, nullptr, false, "SVX-", io, log, 0, false)) state.SkipWithError("render");
        bytes = mime.getSize();
        benchmark::DoNotOptimize(mime.getString());
    }
    finish(state, bytes, rss);
    e->decRefCount();
}
BENCHMARK(BM_SarvikMimeInMemory)->Unit(benchmark::kMillisecond);

#ifdef SARVIK_BENCH_GMIME

GMimeMessage *gmimeMail() {
    // The static initialiser runs g_mime_init once, ahead of the first GMime object; both GMime
    // benchmarks come through here.
    static const bool initialised = [] {
        g_mime_init();
        return true;
    }();
    (void)initialised;
    GMimeMessage *msg = g_mime_message_new(TRUE);
    g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_FROM, "R\xC3\xA9servations Vantoria", "billetterie@example.org");
    g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_TO, nullptr, "client@example.com");
    g_mime_message_set_subject(msg, kSubject, "iso-8859-1");
    GMimeMultipart *mixed = g_mime_multipart_new_with_subtype("mixed");
    GMimeMultipart *alt = g_mime_multipart_new_with_subtype("alternative");
    for (const char *text : {kPlain, kHtml}) {
        // Compares addresses, not text: the loop variable holds the address of kPlain itself.
        // Plain goes first because multipart/alternative lists its parts in rising order of
        // preference.
        GMimeTextPart *part = g_mime_text_part_new_with_subtype(text == kPlain ? "plain" : "html");
        g_mime_text_part_set_text(part, text);
        g_mime_part_set_content_encoding(GMIME_PART(part), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
        g_mime_multipart_add(alt, GMIME_OBJECT(part));
        // The multipart took its own reference when the part was added, so this drops ours without
        // freeing the part. The same holds for the other unrefs below; only the message's
        // reference passes to the caller.
        g_object_unref(part);
    }
    g_mime_multipart_add(mixed, GMIME_OBJECT(alt));
    g_object_unref(alt);
    GMimePart *attachment = g_mime_part_new_with_type("application", "pdf");
    g_mime_part_set_filename(attachment, "eticket.pdf");
    GMimeStream *content = g_mime_stream_mem_new_with_buffer(pdf().data(), pdf().size());
    // DEFAULT marks the content as raw bytes; the Base64 encoding set on the part below is applied
    // when the message is written.
    GMimeDataWrapper *wrapper = g_mime_data_wrapper_new_with_stream(content, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(attachment, wrapper);
    g_mime_part_set_content_encoding(attachment, GMIME_CONTENT_ENCODING_BASE64);
    g_object_unref(wrapper);
    g_object_unref(content);
    g_mime_multipart_add(mixed, GMIME_OBJECT(attachment));
    g_object_unref(attachment);
    g_mime_message_set_mime_part(msg, GMIME_OBJECT(mixed));
    g_object_unref(mixed);
    return msg;
}

void BM_GMimeStreamed(benchmark::State &state) {
    GMimeMessage *msg = gmimeMail();
    const bool rss = resetPeakRss();
    uint64_t bytes = 0;
    for (auto _ : state) {
        GMimeStream *null = g_mime_stream_null_new();
        // Returns the number of bytes written, or -1 on failure, hence the signed type and the
        // check before the cast.
        const ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(msg), nullptr, null);
        if (n < 0) state.SkipWithError("write");
        bytes = static_cast<uint64_t>(n);
        g_object_unref(null);
    }
    finish(state, bytes, rss);
    g_object_unref(msg);
}
BENCHMARK(BM_GMimeStreamed)->Unit(benchmark::kMillisecond);

void BM_GMimeInMemory(benchmark::State &state) {
    GMimeMessage *msg = gmimeMail();
    const bool rss = resetPeakRss();
    uint64_t bytes = 0;
    for (auto _ : state) {
        // Starts empty and grows as the message is written, so that growth is part of the measured
        // time.
        GMimeStream *mem = g_mime_stream_mem_new();
        const ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(msg), nullptr, mem);
        if (n < 0) state.SkipWithError("write");
        bytes = static_cast<uint64_t>(n);
        // The byte array belongs to the stream, so it has to be read before the unref.
        benchmark::DoNotOptimize(g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem))->data);
        g_object_unref(mem);
    }
    finish(state, bytes, rss);
    g_object_unref(msg);
}
BENCHMARK(BM_GMimeInMemory)->Unit(benchmark::kMillisecond);

#endif

} // namespace
