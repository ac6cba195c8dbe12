// A filter expression evaluated over 100,000 header-only e-mails, as a POP3 header fetch filters
// them: a like pattern, a contains, a not-equal and parentheses, reading three header fields of
// each e-mail. Items are e-mails evaluated. The number kept is checked against the rule the
// headers were made by before anything is timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/expression.h"

namespace {

constexpr int kEmails = 100000;
const char kFilter[] = "subject like \"*ticket*\" and (from contains \"@venue\" or x-priority <> \"1\")";

struct HeaderEmails {
    sarvik::_svEmailCommon *common = nullptr;
    std::vector<std::unique_ptr<sarvik::Email2>> emails;
    int expected = 0;
};

const HeaderEmails &headerEmails() {
    static const HeaderEmails set = [] {
        using namespace sarvik;
        HeaderEmails s;
        s.common = _svEmailCommon::createNewObject();
        s.common->incRefCount(); // kept for the process
        LogNull log;
        for (int i = 0; i < kEmails; ++i) {
            const bool ticket = i % 3 == 0, venue = i % 5 == 0;
            const int priority = i % 4;
            const std::string mime =
                "Subject: " + std::string(ticket ? "Your TICKETS, order " : "Newsletter ") + std::to_string(i) +
                "\r\nFrom: " + (venue ? "Box Office <box@venue.test>" : "Someone <someone@example.test>") +
                "\r\nTo: client" + std::to_string(i) + "@example.test\r\nDate: Mon, 02 Jan 2023 10:00:00 +0000" +
                "\r\nX-Priority: " + std::to_string(priority) + "\r\nMessage-ID: <" + std::to_string(i) +
                "@example.test>\r\n\r\n";
            StringBuffer sb;
            benchcheck::require(sb.append(mime.c_str()), "header text");
            s.emails.emplace_back(Email2::createFromMimeText(s.common, sb, true, true, nullptr, log, false));
            benchcheck::require(s.emails.back() != nullptr, "header-only e-mail");
            if (ticket && (venue || priority != 1)) ++s.expected;
        }
        return s;
    }();
    return set;
}

int countKept(const HeaderEmails &set) {
    sarvik::_svExpression filter(kFilter);
    sarvik::LogNull log;
    int kept = 0;
    for (const auto &e : set.emails)
        kept += filter.evaluate(*e, log) ? 1 : 0;
    return kept;
}

void BM_FilterExpressionOverHeaderEmails(benchmark::State &state) {
    const HeaderEmails &set = headerEmails();
    benchcheck::require(countKept(set) == set.expected, "e-mails kept by the filter");
    for (auto _ : state)
        benchmark::DoNotOptimize(countKept(set));
    state.SetItemsProcessed(state.iterations() * kEmails);
}
BENCHMARK(BM_FilterExpressionOverHeaderEmails)->Unit(benchmark::kMillisecond);

} // namespace
