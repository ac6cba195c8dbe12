#include "dispatcher/reservations.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "dispatcher/installation.h"
#include "dispatcher/journal.h"
#include "dispatcher/statustext.h"
#include "dispatcher/text.h"
#include "dispatcher/ticketmail.h"
#include "platform/dao/dao.h"
#include "platform/os/console.h"
#include "platform/os/timezone.h"
#include "platform/os/wallclock.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/databuffer.h"
#include "sdk/crypto/sha2.h"

namespace quorvel {

using platform::dao::DaoException;
using platform::dao::Database;
using platform::dao::Recordset;
using platform::dao::Transaction;
using platform::dao::Variant;
using platform::dao::VarType;

const char kReservationsSql[] =
    "SELECT extranalcreated,id,showid,firstname,lastname,date,howdoyouknow,location,payed,numberprice1,numberprice2,"
    "numberprice3,numberprice4,numberprice5,numberprice6,numberprice7,numberprice8,numberprice9,numberprice10,"
    "numberprice11,numberprice12,numberprice13,numberprice14,numberdisable,printed,nprinted,dontmove,printedlist,"
    "paydlist,prepaydlist FROM reserve WHERE extranalcreated<>\"\"";

const char kShowSql[] =
    "SELECT showid,title,capacity,price1,price2,price3,price4,price5,price6,price7,price8,price9,price10,price11,"
    "price12,price13,price14,date,rclosed,sn,dirty,deleted,dontmap,extrabitmapname,cna,cco,cad,ccp,cvi,cem,cte,cre,"
    "cot,cst,z,zx1,zx2,zy1,zy2,pname1,pname2,pname3,pname4,pname5,pname6,pname7,pname8,pname9,pname10,pname11,"
    "pname12,pname13,pname14 FROM show WHERE showid=%d";

namespace {

// A batch of the journal's reservations, by their numbers (%s, a list), while the reservations query
// still selects them: what their mails are built from.
const char kSettleSql[] =
    "SELECT extranalcreated,id,showid,numberprice1,numberprice2,numberprice3,numberprice4,numberprice5,numberprice6,"
    "numberprice7,numberprice8,numberprice9,numberprice10,numberprice11,numberprice12,numberprice13,numberprice14 "
    "FROM reserve WHERE extranalcreated<>\"\" AND id IN (%s)";
// The reservations one settling query reads: opening a query costs far more than reading a row.
constexpr size_t kSettleBatch = 256;

constexpr uint16_t kErrorColours = 20;  // red on blue
constexpr uint16_t kNormalColours = 15; // bright white on black
constexpr size_t kErrorMessageChars = 1024;

// The one highlighted line of a failed pass.
void reportSystemError(const std::exception &e) {
    char16_t message[kErrorMessageChars] = {};
    if (const auto *dao = dynamic_cast<const DaoException *>(&e))
        dao->GetErrorMessage(message, kErrorMessageChars);
    else
        DaoException(e.what()).GetErrorMessage(message, kErrorMessageChars);
    platform::consoleSetTextAttribute(kErrorColours);
    platform::consoleWriteWide((u"SYSTEM ERROR[" + std::u16string(message) + u"]\n").c_str());
    platform::consoleSetTextAttribute(kNormalColours);
}

// A value of a reservation or its show that the pass cannot take (a title stored as bytes, a ticket
// count that is no number, a number beyond 32 bits): that reservation is passed over, the others are
// not.
class OddValue : public DaoException {
public:
    using DaoException::DaoException;
};

Variant field(const Recordset &rs, const char *name) {
    Variant v;
    rs.GetFieldValue(name, v);
    return v;
}

// A text column; NULL reads as empty.
std::string textOf(const Recordset &rs, const char *name) {
    Variant v = field(rs, name);
    if (v.isNull()) return std::string();
    if (!v.changeType(platform::dao::VT_BSTR)) throw OddValue(std::string("The field is not text: ") + name);
    return v.text();
}

// A 32-bit integer column; NULL reads as 0.
int32_t longOf(const Recordset &rs, const char *name) {
    Variant v = field(rs, name);
    if (v.isNull()) return 0;
    if (!v.changeType(platform::dao::VT_I4)) throw OddValue(std::string("The field is not a number: ") + name);
    return v.longValue();
}

// What a reservation's mail is built from, as its row holds it: its status, its show and its
// tickets. The mail goes, and its mark is written, only while the row still holds exactly this.
struct Booking {
    std::string status;
    int32_t showId = 0;
    int32_t counts[kCategories] = {};

    bool operator==(const Booking &o) const {
        return status == o.status && showId == o.showId && std::equal(counts, counts + kCategories, o.counts);
    }
};

// What the mail and its ticket codes take from the show's row: its title, its date and the names of
// its categories.
struct Show {
    std::string title;
    bool dateValid = false;
    double date = 0; // an OLE date
    std::string categories[kCategories];

    bool operator==(const Show &o) const {
        return title == o.title && dateValid == o.dateValid && date == o.date &&
               std::equal(categories, categories + kCategories, o.categories);
    }
};

// Everything one reservation's mail is built from.
struct MailSource {
    Booking booking;
    Show show;
};

Booking bookingOf(const Recordset &rs) {
    Booking b;
    b.status = textOf(rs, "extranalcreated");
    b.showId = longOf(rs, "showid");
    for (int i = 0; i < kCategories; ++i)
        b.counts[i] = longOf(rs, format("numberprice%u", static_cast<unsigned>(i + 1)).c_str());
    return b;
}

// The show of a reservation: its first row that is not deleted; false without one.
bool readShow(Database &db, int32_t showId, Show &out) {
    Recordset rows(&db);
    rows.Open(format(kShowSql, showId));
    for (; !rows.IsEOF(); rows.MoveNext()) {
        if (longOf(rows, "deleted") != 0) continue;
        out.title = textOf(rows, "title");
        Variant date = field(rows, "date");
        out.dateValid = date.changeType(platform::dao::VT_DATE);
        out.date = out.dateValid ? date.doubleValue() : 0;
        for (int i = 0; i < kCategories; ++i)
            out.categories[i] = textOf(rows, format("pname%u", static_cast<unsigned>(i + 1)).c_str());
        return true;
    }
    return false;
}

bool addText(sarvik::ByteWriter &w, const std::string &text) {
    return w.openLengthPrefix(4) && w.addBytes(text.data(), text.size()) && w.closeLengthPrefix();
}

// The digests the journal keeps: SHA-256 over the values `write` gives, each in a fixed form, in hex.
template <typename Write> std::string digestOfValues(Write write) {
    sarvik::DataBuffer values;
    sarvik::ByteWriter w(values);
    uint8_t digest[32];
    if (!write(w) || !w.finish() || !sarvik::_svSha2::calcSha256Bytes(values.getData(), values.getSize(), digest))
        throw DaoException("Cannot record what the mail was built from.");
    std::string hex;
    for (uint8_t byte : digest)
        hex += format("%02x", byte);
    return hex;
}

std::string digestOf(const Booking &b) {
    return digestOfValues([&b](sarvik::ByteWriter &w) {
        bool ok = addText(w, b.status) && w.addU32BE(static_cast<uint32_t>(b.showId));
        for (int i = 0; ok && i < kCategories; ++i)
            ok = w.addU32BE(static_cast<uint32_t>(b.counts[i]));
        return ok;
    });
}

std::string digestOf(const Show &s) {
    return digestOfValues([&s](sarvik::ByteWriter &w) {
        uint64_t dateBits = 0;
        std::memcpy(&dateBits, &s.date, sizeof dateBits);
        bool ok = addText(w, s.title) && w.addU8(s.dateValid ? 1 : 0) && w.addU64BE(dateBits);
        for (int i = 0; ok && i < kCategories; ++i)
            ok = addText(w, s.categories[i]);
        return ok;
    });
}

// Whether the current reservation is due for its mail: a status, not marked, and paid when it must
// be; its status in `status`.
enum class Due { No, Unpaid, Yes };

Due dueOf(const Recordset &rs, std::string &status) {
    Variant v = field(rs, "extranalcreated");
    if (v.isNull()) return Due::No;
    if (!v.changeType(platform::dao::VT_BSTR)) throw OddValue("The status is not text");
    status = v.text();
    if (isMarked(status)) return Due::No;
    if (!needsPayment(status)) return Due::Yes;
    Variant paid = field(rs, "paydlist");
    const bool present = !paid.isNull() && paid.changeType(platform::dao::VT_BSTR);
    return isPaid(present, present ? paid.text() : std::string()) ? Due::Yes : Due::Unpaid;
}

// Now, in local time, as the mark writes it.
std::string nowMarkDate() {
    struct tm local = {};
    const time_t now = static_cast<time_t>(platform::wallClockUnixMs() / 1000);
    if (!platform::localTimeAt(now, &local)) gmtime_r(&now, &local);
    return markDate(local);
}

// A journal's line as the console may show it: bytes other than printable ASCII and tabs escaped,
// and cut after a few hundred.
std::string printableLine(const std::string &line) {
    constexpr size_t kShown = 240;
    std::string out;
    for (size_t i = 0; i < line.size() && i < kShown; ++i) {
        const uint8_t c = static_cast<uint8_t>(line[i]);
        out += (c >= 0x20 && c < 0x7f) || c == '\t' ? std::string(1, static_cast<char>(c)) : format("\\x%02X", c);
    }
    return line.size() > kShown ? out + "..." : out;
}

// Names each damaged line of the journal and what to do about it; the line may stand for a mail
// that went out, so the reservation whose number begins it gets neither mail nor mark while it
// stays. Those reservations are returned.
std::set<int32_t> holdDamaged(const SentJournal &journal, const std::vector<SentJournal::Damaged> &damaged) {
    std::set<int32_t> held;
    for (const SentJournal::Damaged &bad : damaged) {
        std::string text = format("The journal '%s' holds a damaged line, passed over: %s\n", journal.path().c_str(),
                                  printableLine(bad.line).c_str());
        if (bad.named) {
            held.insert(bad.id);
            text += format("Reservation %d gets no mail and no mark while the line stays: mark it by hand if the mail "
                           "server's log shows its mail, then remove the line from the journal.\n",
                           bad.id);
        } else {
            text += "It names no reservation: look for the mail it stands for in the mail server's log, then remove "
                    "the line from the journal.\n";
        }
        print(text);
    }
    return held;
}

// Why the reservation, as it now stands, is not what the record's mail was built from; empty when
// it is, or when the record does not say (a record of an earlier version, or one cut short).
std::string changeSinceMail(Database &db, const Booking &booking, const SentJournal::Record &record) {
    if (!record.mailed.empty() && digestOf(booking) != record.mailed)
        return format("The mail of reservation %d went out, but the reservation has changed since: what it now holds "
                      "was not mailed and gets no mark.\n",
                      record.id);
    Show show;
    if (!record.show.empty() && !(readShow(db, booking.showId, show) && digestOf(show) == record.show))
        return format("The mail of reservation %d went out, but its show has changed since: what the reservation now "
                      "stands for was not mailed and gets no mark.\n",
                      record.id);
    return std::string();
}

// Names a reservation passed over for a value of its row, or of its show's row, it cannot take, and
// what the next pass does once the value is right.
std::string oddValueLine(const std::string &reservation, const OddValue &e, const char *then) {
    return format("%s gets no mail and no mark: a value of its row or of its show's row cannot be taken (%s). Once "
                  "the booking software has stored it right, %s.\n",
                  reservation.c_str(), e.what(), then);
}

// The line of a mark the database refused for the reservation's own row (a constraint, a trigger):
// its record stays, and the next pass settles it.
std::string refusedMarkLine(int32_t id, const DaoException &e) {
    return format("The mark of reservation %d was refused by the database (%s): its journal record stays, and the "
                  "next pass settles it.\n",
                  id, e.what());
}

// Writes the status, its sent mark appended, to the current reservation. A trigger may leave the row
// without the mark while the update reports no error (a RAISE(IGNORE), a write that undoes it): the
// mark is then refused for that row, as by a constraint, so that its journal record stays.
void writeMark(Recordset &rs, const std::string &status) {
    rs.Edit();
    rs.SetFieldValue("extranalcreated", Variant::fromText(status));
    rs.Update();
    Variant stored = field(rs, "extranalcreated");
    if (!stored.changeType(platform::dao::VT_BSTR) || !isMarked(stored.text()))
        throw DaoException("Cannot update the record: a trigger left it without its mark", true);
}

// Writes the mark of one journal record to its reservation's current row; false, the record staying,
// when the database refuses the mark for this row. A mark goes only to a reservation the scan's query
// still selects and that still holds what was mailed: one the booking software deleted or emptied
// after its mail went keeps that change, and a booking that replaced the mailed one (a new status,
// other tickets, its show moved or renamed) gets no mark from it, so it is mailed when due. A record
// of an earlier version that does not say what was mailed marks whatever the reservation holds.
// The show is compared and the mark written in one transaction, so that no program moves the show
// between the two.
bool settleRecord(Database &db, Recordset &rs, const SentJournal::Record &record) {
    const Booking booking = bookingOf(rs);
    if (isMarked(booking.status)) return true;
    Transaction transaction(db);
    const std::string changed = changeSinceMail(db, booking, record);
    if (!changed.empty()) {
        print(changed);
        return true;
    }
    try {
        writeMark(rs, booking.status + sentMark(record.date));
    } catch (const DaoException &e) {
        if (!e.rowRefused()) throw;
        print(refusedMarkLine(record.id, e));
        return false;
    }
    transaction.Commit();
    return true;
}

// The records of a batch of reservations, by number, in the journal's order.
using RecordBatch = std::map<int32_t, std::vector<const SentJournal::Record *>>;

// Settles a batch's records, in one query over their reservations; the reservations whose records
// stay go into `pending`. A failure that is not the row's own ends the pass, naming the reservation.
void settleBatch(Database &db, const RecordBatch &batch, std::set<int32_t> &pending) {
    std::string ids;
    for (const auto &entry : batch)
        ids += format(ids.empty() ? "%d" : ",%d", entry.first);
    Recordset rs(&db);
    rs.Open(format(kSettleSql, ids.c_str()));
    std::set<int32_t> met;
    for (; !rs.IsEOF(); rs.MoveNext()) {
        int32_t id = 0;
        try {
            id = longOf(rs, "id");
        } catch (const OddValue &) {
            continue; // no number of 32 bits: no record names it
        }
        const auto records = batch.find(id);
        if (records == batch.end()) continue;
        met.insert(id);
        for (const SentJournal::Record *record : records->second) {
            try {
                if (settleRecord(db, rs, *record)) continue;
            } catch (const OddValue &e) {
                print(oddValueLine(format("Reservation %d", id), e, "the next pass settles its mail's record"));
            } catch (const std::exception &e) {
                throw DaoException(format("Cannot settle the journal's record of reservation %d: %s", id, e.what()));
            }
            pending.insert(id);
        }
    }
    for (const auto &entry : batch)
        if (met.count(entry.first) == 0)
            print(format("The mail of reservation %d went out, but the reservation was since deleted or its status "
                         "emptied: it keeps that change and gets no mark.\n",
                         entry.first));
}

// Settles the journal's records, a batch of reservations at a time, then rewrites it once without
// those settled; the records it cannot settle stay, and their reservations are left alone this pass,
// as are those its damaged lines name. A failure that is not a row's own ends the pass, once the
// records settled before it are gone from the journal.
std::set<int32_t> settleJournal(ScanContext &ctx, Database &db, SentJournal &journal) {
    std::vector<SentJournal::Record> records;
    std::vector<SentJournal::Damaged> damaged;
    std::string error;
    if (!journal.load(records, damaged, error)) throw DaoException(error);
    std::set<int32_t> pending = holdDamaged(journal, damaged);
    // A reservation's records go in one batch: a failure then keeps them all, never one that a
    // batch before it left unread while its reservation counts as settled.
    RecordBatch byReservation;
    for (const SentJournal::Record &record : records)
        byReservation[record.id].push_back(&record);
    std::set<int32_t> settled;
    std::string failure;
    RecordBatch batch;
    for (auto next = byReservation.begin(); next != byReservation.end() && failure.empty();) {
        batch.insert(*next++);
        if (batch.size() < kSettleBatch && next != byReservation.end()) continue;
        try {
            settleBatch(db, batch, pending);
            for (const auto &entry : batch)
                settled.insert(entry.first);
        } catch (const std::exception &e) {
            failure = e.what();
        }
        batch.clear();
    }
    for (int32_t id : pending)
        settled.erase(id); // a record of the reservation stays
    for (int32_t id : settled)
        ctx.accepted.erase(id);
    if (!journal.forget(settled, error)) throw DaoException(error);
    if (!failure.empty()) throw DaoException(failure);
    return pending;
}

// The records of this run's accepted mails that the journal could not take when they were sent.
void journalAccepted(ScanContext &ctx, SentJournal &journal) {
    for (auto &[id, mail] : ctx.accepted) {
        if (mail.journaled) continue;
        std::string error;
        if (!journal.append({id, mail.date, mail.mailed, mail.show}, error)) throw DaoException(error);
        mail.journaled = true;
    }
}

// The columns of the reservations query, as it names them.
const std::vector<std::string> &reservationColumns() {
    static const std::vector<std::string> names = [] {
        const std::string sql = kReservationsSql;
        const size_t end = sql.find(" FROM ");
        std::vector<std::string> out;
        for (size_t at = sizeof "SELECT " - 1; at < end;) {
            const size_t comma = std::min(sql.find(',', at), end);
            out.push_back(sql.substr(at, comma - at));
            at = comma + 1;
        }
        return out;
    }();
    return names;
}

// Every value the reservations query reads of the current reservation.
std::vector<Variant> rowValues(const Recordset &rs) {
    std::vector<Variant> values;
    for (const std::string &name : reservationColumns())
        values.push_back(field(rs, name.c_str()));
    return values;
}

bool sameValues(const std::vector<Variant> &a, const std::vector<Variant> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Variant &x, const Variant &y) {
        return x.type() == y.type() && x.longValue() == y.longValue() && x.doubleValue() == y.doubleValue() &&
               x.text() == y.text();
    });
}

// Whether the current reservation, read again, differs from the values read of it before (or the
// query no longer selects it); false when it cannot be read again.
bool changedSince(Recordset &rs, const std::vector<Variant> &read) {
    try {
        return !rs.RefreshCurrent() || !sameValues(rowValues(rs), read);
    } catch (const DaoException &) {
        return false;
    }
}

// Appends the sent mark to the current reservation's status. False when the update was refused
// because the booking software changed the reservation while its mail went out, or for the row alone
// (a constraint, a trigger): that reservation's handling ends there, and its journal record lets the
// next pass settle it, or mail what it now holds. Any other failure ends the pass.
bool storeMark(Recordset &rs, const Reservation &r, const std::string &date) {
    const std::vector<Variant> read = rowValues(rs);
    const int32_t id = static_cast<int32_t>(r.id);
    try {
        writeMark(rs, r.status + sentMark(date));
        return true;
    } catch (const DaoException &e) {
        if (changedSince(rs, read)) {
            print(format("The mark of reservation %d was refused, the reservation having changed while its mail "
                         "went out (%s): the next pass settles it.\n",
                         id, e.what()));
            return false;
        }
        if (!e.rowRefused()) throw;
        print(refusedMarkLine(id, e));
        return false;
    }
}

// Whether the show still holds what the mail took from it, now that the mail went out; when it
// changed (another date, title or category names), the reservation gets no mark and its journal
// record lets the next pass mail what it now stands for. Asked inside the mark's transaction.
bool showUnchanged(Database &db, int32_t id, const MailSource &mailed) {
    Show show;
    bool same = false;
    try {
        same = readShow(db, mailed.booking.showId, show) && show == mailed.show;
    } catch (const OddValue &) {}
    if (!same)
        print(format("The show of reservation %d changed while its mail went out: the reservation gets no mark, and "
                     "the next pass mails what it now stands for.\n",
                     id));
    return same;
}

// Marks the mailed reservation while its show still holds what the mail took from it: the show is
// compared and the mark written in one transaction, so that a show moved at any moment before the
// mark commits leaves the reservation unmarked, its journal record for the next pass.
bool markMailed(Database &db, Recordset &rs, const Reservation &r, const MailSource &source, const std::string &date) {
    Transaction transaction(db);
    if (!showUnchanged(db, static_cast<int32_t>(r.id), source) || !storeMark(rs, r, date)) return false;
    transaction.Commit();
    return true;
}

// The current reservation and its show, read again: whether they still hold what the mail is built
// from.
enum class Recheck { Same, ReservationChanged, ShowChanged };

// A value it can no longer take is a change too: the next pass names it.
Recheck recheck(Database &db, Recordset &rs, const MailSource &mailed) {
    std::string status;
    try {
        if (!rs.RefreshCurrent() || dueOf(rs, status) != Due::Yes || !(bookingOf(rs) == mailed.booking))
            return Recheck::ReservationChanged;
    } catch (const OddValue &) {
        return Recheck::ReservationChanged;
    }
    Show show;
    try {
        return readShow(db, mailed.booking.showId, show) && show == mailed.show ? Recheck::Same : Recheck::ShowChanged;
    } catch (const OddValue &) {
        return Recheck::ShowChanged;
    }
}

Reservation reservationOf(int32_t id, const MailSource &source) {
    Reservation r;
    r.id = static_cast<uint32_t>(id);
    r.status = source.booking.status;
    r.title = source.show.title;
    r.showDate = source.show.date;
    r.showDateValid = source.show.dateValid;
    std::copy(source.booking.counts, source.booking.counts + kCategories, r.counts);
    std::copy(source.show.categories, source.show.categories + kCategories, r.categories);
    return r;
}

// Mails one due reservation and marks it; from the server's answer on, the journal and the
// process's memory hold it. When the journal cannot take it the pass stops after its mark; false
// when the server refused the login, which ends the pass too: each further reservation would log in
// again within the minute, and a server's guard against guessed passwords counts every try.
bool mailReservation(ScanContext &ctx, Database &db, Recordset &rs, const Reservation &r, const MailSource &source,
                     SentJournal &journal) {
    print(format("Envoi etickets pour [%s]...\n", r.status.c_str()));
    const int32_t id = static_cast<int32_t>(r.id);
    const std::string mailed = digestOf(source.booking), show = digestOf(source.show);
    std::string date;
    std::string journalError;
    Recheck found = Recheck::Same;
    MailContext mail{ctx.inst, ctx.http, ctx.qr,
                     [&] {
                         date = nowMarkDate();
                         AcceptedMail &accepted = ctx.accepted[id];
                         accepted = AcceptedMail{date, mailed, show, false};
                         accepted.journaled = journal.append({id, date, mailed, show}, journalError);
                         if (!accepted.journaled) print("\n" + journalError + "\n");
                     },
                     [&] { return (found = recheck(db, rs, source)) == Recheck::Same; }};
    const int rc = sendTicketsWithPdf(r, mail);
    if (rc == kNoLongerDue) {
        // After the ticket link, which ends no line.
        print(found == Recheck::ShowChanged
                  ? format("\nThe show of reservation %d changed while its mail was being prepared: nothing is sent, "
                           "and the next pass takes the reservation up again.\n",
                           id)
                  : format("\nReservation %d changed or was cancelled while its mail was being prepared: nothing is "
                           "sent.\n",
                           id));
        return true;
    }
    if (rc != 0) {
        printAnsi(format("Erreur %d\n", rc));
        if (!mail.loginRefused) return true;
        print("Authentification refusée par le serveur SMTP : plus aucun envoi avant le prochain passage\n");
        return false;
    }
    print("Succès\n");
    const bool marked = markMailed(db, rs, r, source, date);
    if (marked) ctx.accepted.erase(id);
    if (!journalError.empty())
        throw DaoException(
            format("The mail of reservation %d is not in the journal: no other mail goes out this pass.", id));
    std::string error;
    if (marked && !journal.forget({id}, error)) print(error + "\n");
    return true;
}

// How the console names the current reservation: by its number, or by its status when it has no
// number of 32 bits.
std::string nameOf(const Recordset &rs) {
    Variant id = field(rs, "id");
    if (id.changeType(platform::dao::VT_I4)) return format("Reservation %d", id.longValue());
    Variant status = field(rs, "extranalcreated");
    return status.changeType(platform::dao::VT_BSTR) ? "The reservation [" + status.text() + "]" : "A reservation";
}

void scan(ScanContext &ctx, Database &db, const std::set<int32_t> &pending, SentJournal &journal) {
    Recordset rs(&db);
    rs.Open(kReservationsSql);
    // A mail whose mark cannot be written would wait in the journal for ever.
    if (!rs.CanUpdate())
        throw DaoException("Nothing is mailed while the reservations cannot take their marks: " + rs.readOnlyReason() +
                           ".");
    for (; !rs.IsEOF(); rs.MoveNext()) {
        int32_t id = 0;
        MailSource source;
        try {
            std::string status;
            const Due due = dueOf(rs, status);
            if (due == Due::Unpaid) print(format("eTicket non payé [%s]...\n", status.c_str()));
            if (due != Due::Yes) continue;
            id = longOf(rs, "id");
            if (pending.count(id)) continue; // mailed already; its mark is still to be written
            source.booking = bookingOf(rs);
            if (!readShow(db, source.booking.showId, source.show)) continue;
        } catch (const OddValue &e) {
            print(oddValueLine(nameOf(rs), e, "the next pass mails it"));
            continue;
        }
        if (!mailReservation(ctx, db, rs, reservationOf(id, source), source, journal)) return;
    }
}

} // namespace

void processReservations(ScanContext &ctx) {
    try {
        Database db;
        db.Open(ctx.database, connectString(ctx.inst));
        SentJournal journal(SentJournal::pathFor(ctx.database));
        std::string error;
        if (!journal.checkWritable(error)) throw DaoException(error);
        journalAccepted(ctx, journal);
        std::set<int32_t> pending = settleJournal(ctx, db, journal);
        for (const auto &accepted : ctx.accepted)
            pending.insert(accepted.first);
        scan(ctx, db, pending, journal);
    } catch (const std::exception &e) {
        reportSystemError(e);
    }
}

} // namespace quorvel
