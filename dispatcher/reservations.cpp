#include "dispatcher/reservations.h"

#include <algorithm>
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
    "pname12,pname13,pname14 FROM show WHERE showid=%u";

namespace {

// A journal's reservation, by its number (%u), while the reservations query still selects it: what
// its mail is built from.
const char kSettleSql[] =
    "SELECT extranalcreated,id,showid,numberprice1,numberprice2,numberprice3,numberprice4,numberprice5,numberprice6,"
    "numberprice7,numberprice8,numberprice9,numberprice10,numberprice11,numberprice12,numberprice13,numberprice14 "
    "FROM reserve WHERE extranalcreated<>\"\" AND id=%u";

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

Variant field(const Recordset &rs, const char *name) {
    Variant v;
    rs.GetFieldValue(name, v);
    return v;
}

// A text column; NULL reads as empty.
std::string textOf(const Recordset &rs, const char *name) {
    Variant v = field(rs, name);
    if (v.isNull()) return std::string();
    if (!v.changeType(platform::dao::VT_BSTR)) throw DaoException(std::string("The field is not text: ") + name);
    return v.text();
}

// A 32-bit integer column; NULL reads as 0.
int32_t longOf(const Recordset &rs, const char *name) {
    Variant v = field(rs, name);
    if (v.isNull()) return 0;
    if (!v.changeType(platform::dao::VT_I4)) throw DaoException(std::string("The field is not a number: ") + name);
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

Booking bookingOf(const Recordset &rs) {
    Booking b;
    b.status = textOf(rs, "extranalcreated");
    b.showId = longOf(rs, "showid");
    for (int i = 0; i < kCategories; ++i)
        b.counts[i] = longOf(rs, format("numberprice%u", static_cast<unsigned>(i + 1)).c_str());
    return b;
}

// The digest the journal keeps of a booking: SHA-256 over its values, each in a fixed form, in hex.
std::string digestOf(const Booking &b) {
    sarvik::DataBuffer values;
    sarvik::ByteWriter w(values);
    bool ok = w.openLengthPrefix(4) && w.addBytes(b.status.data(), b.status.size()) && w.closeLengthPrefix() &&
              w.addU32BE(static_cast<uint32_t>(b.showId));
    for (int i = 0; ok && i < kCategories; ++i)
        ok = w.addU32BE(static_cast<uint32_t>(b.counts[i]));
    uint8_t digest[32];
    if (!ok || !w.finish() || !sarvik::_svSha2::calcSha256Bytes(values.getData(), values.getSize(), digest))
        throw DaoException("Cannot record what the mail was built from.");
    std::string hex;
    for (uint8_t byte : digest)
        hex += format("%02x", byte);
    return hex;
}

// Whether the current reservation is due for its mail: a status, not marked, and paid when it must
// be; its status in `status`.
enum class Due { No, Unpaid, Yes };

Due dueOf(const Recordset &rs, std::string &status) {
    Variant v = field(rs, "extranalcreated");
    if (v.isNull()) return Due::No;
    if (!v.changeType(platform::dao::VT_BSTR)) throw DaoException("The status is not text.");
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

// Writes the marks of the journal's records; the records it cannot settle stay, and their
// reservations are left alone this pass. A mark goes only to a reservation the scan's query still
// selects and that still holds what was mailed: one the booking software deleted or emptied after
// its mail went keeps that change, and a booking that replaced the mailed one (a new status, other
// tickets) gets no mark from it, so it is mailed when due. A record written before the journal kept
// what was mailed marks whatever the reservation holds.
std::set<uint32_t> settleJournal(ScanContext &ctx, Database &db, SentJournal &journal) {
    std::vector<SentJournal::Record> records;
    std::string error;
    if (!journal.load(records, error)) throw DaoException(error);
    std::set<uint32_t> pending;
    for (const SentJournal::Record &record : records) {
        try {
            Recordset rs(&db);
            rs.Open(format(kSettleSql, record.id));
            if (rs.IsEOF())
                print(format("The mail of reservation %u went out, but the reservation was since deleted or its "
                             "status emptied: it keeps that change and gets no mark.\n",
                             record.id));
            for (; !rs.IsEOF(); rs.MoveNext()) {
                const Booking booking = bookingOf(rs);
                if (isMarked(booking.status)) continue;
                if (!record.mailed.empty() && digestOf(booking) != record.mailed) {
                    print(format("The mail of reservation %u went out, but the reservation has changed since: what "
                                 "it now holds was not mailed and gets no mark.\n",
                                 record.id));
                    continue;
                }
                rs.Edit();
                rs.SetFieldValue("extranalcreated", Variant::fromText(booking.status + sentMark(record.date)));
                rs.Update();
            }
            ctx.accepted.erase(record.id);
            if (!journal.forget(record.id, error)) throw DaoException(error);
        } catch (const std::exception &e) {
            reportSystemError(e);
            pending.insert(record.id);
        }
    }
    return pending;
}

// The records of this run's accepted mails that the journal could not take when they were sent.
void journalAccepted(ScanContext &ctx, SentJournal &journal) {
    for (auto &[id, mail] : ctx.accepted) {
        if (mail.journaled) continue;
        std::string error;
        if (!journal.append({id, mail.date, mail.mailed}, error)) throw DaoException(error);
        mail.journaled = true;
    }
}

// The show of a reservation: its first row that is not deleted; false without one.
bool readShow(Database &db, uint32_t showId, Reservation &r) {
    Recordset show(&db);
    show.Open(format(kShowSql, showId));
    for (; !show.IsEOF(); show.MoveNext()) {
        if (longOf(show, "deleted") != 0) continue;
        r.title = textOf(show, "title");
        Variant date = field(show, "date");
        r.showDateValid = date.changeType(platform::dao::VT_DATE);
        r.showDate = r.showDateValid ? date.doubleValue() : 0;
        for (int i = 0; i < kCategories; ++i)
            r.categories[i] = textOf(show, format("pname%u", static_cast<unsigned>(i + 1)).c_str());
        return true;
    }
    return false;
}

void storeMark(Recordset &rs, const Reservation &r, const std::string &date) {
    rs.Edit();
    rs.SetFieldValue("extranalcreated", Variant::fromText(r.status + sentMark(date)));
    rs.Update();
}

// Whether the current reservation, read again, is still due and holds what its mail is built from.
bool stillDue(Recordset &rs, const Booking &mailed) {
    std::string status;
    return rs.RefreshCurrent() && dueOf(rs, status) == Due::Yes && bookingOf(rs) == mailed;
}

// Mails one due reservation and marks it; from the server's answer on, the journal and the
// process's memory hold it. When the journal cannot take it the pass stops after its mark; false
// when the server refused the login, which ends the pass too: each further reservation would log in
// again within the minute, and a server's guard against guessed passwords counts every try.
bool mailReservation(ScanContext &ctx, Recordset &rs, Reservation &r, const Booking &booking, SentJournal &journal) {
    print(format("Envoi etickets pour [%s]...\n", r.status.c_str()));
    const std::string mailed = digestOf(booking);
    std::string date;
    std::string journalError;
    MailContext mail{ctx.inst, ctx.http, ctx.qr,
                     [&] {
                         date = nowMarkDate();
                         AcceptedMail &accepted = ctx.accepted[r.id];
                         accepted.date = date;
                         accepted.mailed = mailed;
                         accepted.journaled = journal.append({r.id, date, mailed}, journalError);
                         if (!accepted.journaled) print("\n" + journalError + "\n");
                     },
                     [&] { return stillDue(rs, booking); }};
    const int rc = sendTicketsWithPdf(r, mail);
    if (rc == kNoLongerDue) {
        // After the ticket link, which ends no line.
        print(format("\nReservation %u changed or was cancelled while its mail was being prepared: nothing is sent.\n",
                     r.id));
        return true;
    }
    if (rc != 0) {
        printAnsi(format("Erreur %d\n", rc));
        if (!mail.loginRefused) return true;
        print("Authentification refusée par le serveur SMTP : plus aucun envoi avant le prochain passage\n");
        return false;
    }
    print("Succès\n");
    storeMark(rs, r, date);
    ctx.accepted.erase(r.id);
    if (!journalError.empty())
        throw DaoException(
            format("The mail of reservation %u is not in the journal: no other mail goes out this pass.", r.id));
    std::string error;
    if (!journal.forget(r.id, error)) print(error + "\n");
    return true;
}

void scan(ScanContext &ctx, Database &db, const std::set<uint32_t> &pending, SentJournal &journal) {
    Recordset rs(&db);
    rs.Open(kReservationsSql);
    // A mail whose mark cannot be written would wait in the journal for ever.
    if (!rs.CanUpdate())
        throw DaoException("Nothing is mailed while the reservations cannot take their marks: " + rs.readOnlyReason() +
                           ".");
    for (; !rs.IsEOF(); rs.MoveNext()) {
        std::string status;
        const Due due = dueOf(rs, status);
        if (due == Due::Unpaid) print(format("eTicket non payé [%s]...\n", status.c_str()));
        if (due != Due::Yes) continue;
        Reservation r;
        r.id = static_cast<uint32_t>(longOf(rs, "id"));
        if (pending.count(r.id)) continue; // mailed already; its mark is still to be written
        const Booking booking = bookingOf(rs);
        if (!readShow(db, static_cast<uint32_t>(booking.showId), r)) continue;
        r.status = booking.status;
        std::copy(booking.counts, booking.counts + kCategories, r.counts);
        if (!mailReservation(ctx, rs, r, booking, journal)) return;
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
        std::set<uint32_t> pending = settleJournal(ctx, db, journal);
        for (const auto &accepted : ctx.accepted)
            pending.insert(accepted.first);
        scan(ctx, db, pending, journal);
    } catch (const std::exception &e) {
        reportSystemError(e);
    }
}

} // namespace quorvel
