// The heap our code uses: bytes allocated per full TLS handshake (the rows beside libssl's are the
// handshake rows' counters) and, for two large mails loaded with createFromMimeText (80,000 small
// parts, about 12 MB, and one 60 MB Base64 attachment), the peak heap of the load and the heap the
// loaded e-mail holds, each as a multiple of the mail's size, from the counting wrappers of malloc
// (alloccount.cpp).
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "alloccount.h"
#include "benchmail.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/email2.h"

namespace {

std::string manySmallParts() {
    return benchmail::manyPartsMail(80000);
}

std::string oneBigAttachment() {
    std::mt19937 rng(60);
    std::string pdf = "%PDF-1.7\n";
    const size_t rawSize = 60000000ull / 4 * 3 * 76 / 78; // Base64 in 76-column lines: about 60 MB
    pdf.reserve(rawSize);
    while (pdf.size() < rawSize)
        pdf.push_back(static_cast<char>(rng()));
    sarvik::StringBuffer b64;
    sarvik::ContentCoding cc;
    cc.encodeBase64Lines(pdf.data(), static_cast<uint32_t>(pdf.size()), b64);
    std::string s = "From: billetterie@example.org\r\nTo: client@example.com\r\nSubject: eTickets\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"OUTER\"\r\n\r\n"
                    "--OUTER\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nVos billets sont joints.\r\n"
                    "--OUTER\r\nContent-Type: application/pdf; name=\"eticket.pdf\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n";
    s.append(b64.getString(), b64.getSize());
    return s + "--OUTER--\r\n";
}

// One load of the mail; the peak counts what the load allocates above the text it was given.
void Memory_LargeMailLoad(benchmark::State &state, std::string (*make)()) {
    using namespace sarvik;
    if (!alloccount::available()) return state.SkipWithError("heap counting needs the release build");
    const std::string mail = make();
    double peakOverSize = 0, heldOverSize = 0;
    for (auto _ : state) {
        state.PauseTiming();
        StringBuffer text;
        if (!text.appendN(mail.data(), mail.size())) state.SkipWithError("out of memory");
        _svEmailCommon *common = _svEmailCommon::createNewObject();
        common->incRefCount();
        LogNull log;
        alloccount::resetPeak();
        state.ResumeTiming();
        Email2 *e = Email2::createFromMimeText(common, text, true, true, nullptr, log, false);
        state.PauseTiming();
        peakOverSize = static_cast<double>(alloccount::peakAboveReset()) / static_cast<double>(mail.size());
        // What the e-mail holds once loaded (the text it was given is released by then).
        heldOverSize = static_cast<double>(alloccount::liveAboveReset() + static_cast<int64_t>(mail.size())) /
                       static_cast<double>(mail.size());
        if (!e) state.SkipWithError("load failed");
        delete e;
        common->decRefCount();
        state.ResumeTiming();
    }
    state.counters["mailMB"] = static_cast<double>(mail.size()) / 1e6;
    state.counters["peakHeapOverSize"] = peakOverSize;
    state.counters["heldHeapOverSize"] = heldOverSize;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail.size()));
}

} // namespace

BENCHMARK_CAPTURE(Memory_LargeMailLoad, 80000Parts, manySmallParts)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memory_LargeMailLoad, Attachment60MB, oneBigAttachment)->Iterations(2)->Unit(benchmark::kMillisecond);
