// What the dispatcher reads from a reservations database and its journal: a status text (recipient,
// order number, marks), a date as ISO text and as an OLE number, a query in the Jet dialect and a
// journal record. The first byte picks the reader; every reader must stay inside its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dispatcher/journal.h"
#include "dispatcher/statustext.h"
#include "platform/dao/dao.h"
#include "platform/dao/variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0: {
        std::string recipient;
        if (quorvel::findRecipient(text, recipient) && recipient.size() >= text.size()) __builtin_trap();
        (void)quorvel::orderNumber(text);
        (void)quorvel::isMarked(text);
        (void)quorvel::needsPayment(text);
        break;
    }
    case 1: {
        double d = 0;
        platform::dao::DateParts p{};
        if (platform::dao::oleDateFromIsoText(text, d) && !platform::dao::oleDateToParts(d, p)) __builtin_trap();
        break;
    }
    case 2: {
        double d = 0;
        if (text.size() >= sizeof d) std::memcpy(&d, text.data(), sizeof d);
        platform::dao::DateParts p{};
        double back = 0;
        if (platform::dao::oleDateToParts(d, p) && !platform::dao::oleDateFromParts(p, back)) __builtin_trap();
        platform::dao::Variant v = platform::dao::Variant::fromText(text);
        (void)v.changeType(platform::dao::VT_I4);
        break;
    }
    case 3: {
        // Translating twice changes nothing more: the output has no double-quoted literal left.
        const std::string once = platform::dao::translateJetSql(text);
        if (once.find('"') == std::string::npos && platform::dao::translateJetSql(once) != once) __builtin_trap();
        break;
    }
    default: {
        quorvel::SentJournal::Record r, again;
        if (!quorvel::SentJournal::parseRecord(text, r)) break;
        std::string line = quorvel::SentJournal::formatRecord(r);
        line.pop_back();
        if (!quorvel::SentJournal::parseRecord(line, again) || again.id != r.id || again.date != r.date)
            __builtin_trap();
        break;
    }
    }
    return 0;
}
