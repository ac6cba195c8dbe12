/*
 * Carries progress events from a running SDK call to the application's callback object or function
 * table. Each event method passes a lambda to toObject, and the six base events pass one to
 * toTable as well. Those helpers lock the target, choose its type from the kind and run the
 * lambda, or drop the event when the kind does not match. An event with an answer goes through
 * flagEvent first, which settles where the answer is written. Kinds 8 and 9 fail the class test in
 * toObject, so at most one of the two routes runs for an event.
 */
#include "sdk/api/pevcallbackrouter.h"

#include <type_traits>

#include "sdk/api/svcallbacks.h"
#include "sdk/api/svtask.h"
#include "sdk/core/clstask.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// The texts of one event in a family's form; each lives until the callback returns.
template <class Char> class Texts;

// The 8-bit form hands the caller's pointer straight on, so a null text reaches the application as
// null.
template <> class Texts<char> {
public:
    const char *operator()(const char *utf8) { return utf8; }
};

// The UTF-16 form converts into its own strings, because the events arrive as UTF-8. Each text of
// an event needs a separate slot, as all of them must stay readable until the handler returns.
template <> class Texts<char16_t> {
public:
    const char16_t *operator()(const char *utf8) {
        // Slots are handed out in turn: the first text gets slot 0, the sixth slot 5, and a
        // seventh would overwrite slot 0.
        XString &x = m_texts[m_used++ % kMaxTexts];
        // Appending needs an empty string, since a slot can be used again.
        x.clear();
        // A missing text becomes an empty one here, so handlers of the wide families get a
        // non-null pointer.
        x.appendUtf8(utf8 ? utf8 : "");
        return x.getUtf16NonNull();
    }

private:
    static constexpr int kMaxTexts = 6; // the most an event carries
    XString m_texts[kMaxTexts];
    int m_used = 0;
};

// What a handler call needs besides the object: the text converter and the task wrapper type of
// the family. toObject makes a fresh one on its stack for each event.
template <class Char, class Task> struct Family {
    using TaskWrapper = Task;
    Texts<Char> text;
};

// The interface of the application's object that receives a group of events, when the object's
// class receives them; null otherwise. The object was stored as a pointer to its own class.
struct BaseGroup {
    // The cast from void must name exactly the class the pointer was stored as; only then can the
    // compiler convert it to the base interface. Casting straight to Base would skip that
    // conversion.
    template <class F> static typename F::Base *pick(void *p, int cls) {
        switch (cls) {
        case 1:
            return static_cast<typename F::Base *>(p);
        case 2:
            return static_cast<typename F::Class2 *>(p);
        case 3:
            return static_cast<typename F::Class3 *>(p);
        case 4:
            return static_cast<typename F::Class4 *>(p);
        case 5:
            return static_cast<typename F::Class5 *>(p);
        case 6:
            return static_cast<typename F::Class6 *>(p);
        // Only class 7 gets here, because toObject has already rejected classes outside 1 to 7.
        default:
            return static_cast<typename F::Class7 *>(p);
        }
    }
};

// Classes 2, 3 and 7 each hold the rate interface as a later base, so the implicit conversion on
// return moves the pointer to that part of the object. The interface has no texts and is therefore
// one type for all families.
struct RateGroup {
    template <class F> static SvRateEvents *pick(void *p, int cls) {
        if (cls == 2) return static_cast<typename F::Class2 *>(p);
        if (cls == 3) return static_cast<typename F::Class3 *>(p);
        if (cls == 7) return static_cast<typename F::Class7 *>(p);
        return nullptr;
    }
};

// Returns the whole class rather than an interface, since the mail events take texts and so differ
// by family; the generic lambdas accept either type.
struct MailGroup {
    template <class F> static typename F::Class2 *pick(void *p, int cls) {
        return cls == 2 ? static_cast<typename F::Class2 *>(p) : nullptr;
    }
};

struct HttpGroup {
    template <class F> static typename F::Class3 *pick(void *p, int cls) {
        return cls == 3 ? static_cast<typename F::Class3 *>(p) : nullptr;
    }
};

struct TransferGroup {
    template <class F> static SvTransferEvents *pick(void *p, int cls) {
        return cls == 4 ? static_cast<typename F::Class4 *>(p) : nullptr;
    }
};

struct Event24Group {
    template <class F> static SvEvent24 *pick(void *p, int cls) {
        return cls == 5 ? static_cast<typename F::Class5 *>(p) : nullptr;
    }
};

struct EmailGroup {
    template <class F> static typename F::Class6 *pick(void *p, int cls) {
        return cls == 6 ? static_cast<typename F::Class6 *>(p) : nullptr;
    }
};

// Keeps the holder's box locked while the application runs.
class LockedTarget {
public:
    // Takes no reference of its own on the holder; the router's reference keeps it alive for as
    // long as this lock exists.
    explicit LockedTarget(_svWeakPtr *holder) : m_holder(holder), m_target(holder ? holder->lockPointer() : nullptr) {}
    ~LockedTarget() {
        // A null result from lockPointer counts as no lock taken, so only a non-null one is paired
        // with an unlock.
        if (m_target) m_holder->unlockPointer();
    }
    LockedTarget(const LockedTarget &) = delete;
    LockedTarget &operator=(const LockedTarget &) = delete;
    void *get() const { return m_target; }

private:
    _svWeakPtr *m_holder;
    void *m_target;
};

} // namespace

PevCallbackRouter::PevCallbackRouter(_svWeakPtr *holder, int kind) : m_kind(kind), m_holder(holder) {
    // The wrapper can drop its own reference when the application sets another callback object
    // during a call; this one keeps the box alive for the router.
    if (m_holder) m_holder->incRefCount();
}

PevCallbackRouter::~PevCallbackRouter() {
    if (m_holder) m_holder->decRefCount();
    m_holder = nullptr;
    m_kind = 0;
}

// Splits the kind into family (tens) and class (units), then lets Group choose the interface. Kind
// 13 gives family 1 and class 3: a SvCallbacksW::Class3 object that gets UTF-16 texts.
template <class Group, class Call> void PevCallbackRouter::toObject(Call &&call) {
    const int family = m_kind / 10, cls = m_kind % 10;
    // Rejects the table kinds (8 gives class 8) and gaps such as 10 or 20 (class 0) before the box
    // is touched, so a pointer is never cast to a type it was not stored as.
    if (!m_holder || m_kind < 1 || family > 2 || cls < 1 || cls > 7) return;
    // Held until this function returns, which covers both the text conversion and the handler.
    LockedTarget target(m_holder);
    if (!target.get()) return;
    if (family == 0) {
        Family<char, SvTask> f;
        // A null pick means the object's class does not receive this group, and the event is
        // dropped.
        if (auto *obj = Group::template pick<SvCallbacks>(target.get(), cls)) call(*obj, f);
    } else if (family == 1) {
        Family<char16_t, SvTaskW> f;
        if (auto *obj = Group::template pick<SvCallbacksW>(target.get(), cls)) call(*obj, f);
    } else {
        Family<char16_t, SvTaskU> f;
        if (auto *obj = Group::template pick<SvCallbacksU>(target.get(), cls)) call(*obj, f);
    }
}

// The kind must match exactly, because it is the only evidence that the stored pointer is a Table;
// callers pair 8 with SvCallbackTable and 9 with SvCallbackTableW.
template <class Table, class Call> void PevCallbackRouter::toTable(int kind, Call &&call) {
    if (!m_holder || m_kind != kind) return;
    LockedTarget target(m_holder);
    if (target.get()) call(*static_cast<Table *>(target.get()));
}

// Events that answer through a flag: it is false before anything else happens.
template <class Call> void PevCallbackRouter::flagEvent(bool *abort, Call &&call) {
    bool spare = false;
    // With a null abort the handlers still get a flag they can write to, and the answer is then
    // discarded. If nothing receives the event, the flag stays false and the work goes on.
    bool *flag = abort ? abort : &spare;
    *flag = false;
    call(flag);
}

void PevCallbackRouter::pePercentDone(unsigned percent, bool *abort) {
    flagEvent(abort, [&](bool *flag) {
        const int pct = static_cast<int>(percent);
        // An object answers by writing through the flag pointer, while a table entry returns an
        // int, of which any non-zero value, such as 2 or -1, means abort.
        toObject<BaseGroup>([&](auto &obj, auto &) { obj.PercentDone(pct, flag); });
        toTable<SvCallbackTable>(8, [&](SvCallbackTable &t) {
            // The entry with user data wins whenever it is set, even if userData itself is null;
            // the plain entry is used only without it.
            if (t.PercentDoneUd)
                *flag = t.PercentDoneUd(pct, t.userData) != 0;
            else if (t.PercentDone)
                *flag = t.PercentDone(pct) != 0;
        });
        toTable<SvCallbackTableW>(9, [&](SvCallbackTableW &t) {
            if (t.PercentDone) *flag = t.PercentDone(pct) != 0;
        });
    });
}

void PevCallbackRouter::peAbortCheck(bool *abort) {
    flagEvent(abort, [&](bool *flag) {
        toObject<BaseGroup>([&](auto &obj, auto &) { obj.AbortCheck(flag); });
        toTable<SvCallbackTable>(8, [&](SvCallbackTable &t) {
            if (t.AbortCheckUd)
                *flag = t.AbortCheckUd(t.userData) != 0;
            else if (t.AbortCheck)
                *flag = t.AbortCheck() != 0;
        });
        toTable<SvCallbackTableW>(9, [&](SvCallbackTableW &t) {
            if (t.AbortCheck) *flag = t.AbortCheck() != 0;
        });
    });
}

void PevCallbackRouter::peProgressInfo(const char *name, const char *value) {
    toObject<BaseGroup>([&](auto &obj, auto &f) { obj.ProgressInfo(f.text(name), f.text(value)); });
    toTable<SvCallbackTable>(8, [&](SvCallbackTable &t) {
        if (t.ProgressInfoUd)
            t.ProgressInfoUd(name, value, t.userData);
        else if (t.ProgressInfo)
            t.ProgressInfo(name, value);
    });
    toTable<SvCallbackTableW>(9, [&](SvCallbackTableW &t) {
        // toTable supplies no Family, so the wide table needs its own converter, which must
        // outlive the call below.
        Texts<char16_t> text;
        if (t.ProgressInfo) t.ProgressInfo(text(name), text(value));
    });
}

namespace {

// The task in a wrapper of the family for one callback: the wrapper takes over a reference of
// its own, which its destructor drops, so the task's count is what it was once the callback ends.
template <class Wrapper, class Call> void withTaskWrapper(ClsTask *task, Call &&call) {
    Wrapper wrapper;
    // Balances the reference the wrapper drops: a count of 1 rises to 2 here and is 1 again
    // afterwards. The wrapper is a local, so its address is good only during the callback.
    task->incRefCount();
    wrapper.setImpl(task);
    call(wrapper);
}

} // namespace

void PevCallbackRouter::peTaskCompleted(ClsTask *task) {
    // withTaskWrapper uses the task without a check, so a null one ends here.
    if (!task) return;
    // The generic lambda sees the family as a reference type, which must be stripped before its
    // TaskWrapper can be named.
    toObject<BaseGroup>([&](auto &obj, auto &f) {
        using Wrapper = typename std::remove_reference<decltype(f)>::type::TaskWrapper;
        withTaskWrapper<Wrapper>(task, [&](Wrapper &w) { obj.TaskCompleted(w); });
    });
    toTable<SvCallbackTable>(8, [&](SvCallbackTable &t) {
        // Avoids building a wrapper nobody would get, and also guards the else branch below, which
        // calls TaskCompleted without testing it.
        if (!t.TaskCompletedUd && !t.TaskCompleted) return;
        withTaskWrapper<SvTask>(task, [&](SvTask &w) {
            if (t.TaskCompletedUd)
                t.TaskCompletedUd(&w, t.userData);
            else
                t.TaskCompleted(&w);
        });
    });
    toTable<SvCallbackTableW>(9, [&](SvCallbackTableW &t) {
        // The wide table receives the multi-byte SvTask too; only its texts are wide.
        if (t.TaskCompleted) withTaskWrapper<SvTask>(task, [&](SvTask &w) { t.TaskCompleted(&w); });
    });
}

void PevCallbackRouter::peTextData(const char *text) {
    toObject<BaseGroup>([&](auto &obj, auto &f) { obj.TextData(f.text(text)); });
    // The tables have no user-data form for text and binary data, so userData is not passed for
    // these two events.
    toTable<SvCallbackTable>(8, [&](SvCallbackTable &t) {
        if (t.TextData) t.TextData(text);
    });
    toTable<SvCallbackTableW>(9, [&](SvCallbackTableW &t) {
        Texts<char16_t> wide;
        if (t.TextData) t.TextData(wide(text));
    });
}

// Bytes are the same in all families, so pointer and length go on unconverted.
void PevCallbackRouter::peBinaryData(const void *data, uint32_t length) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    toObject<BaseGroup>([&](auto &obj, auto &) { obj.BinaryData(bytes, length); });
    toTable<SvCallbackTable>(8, [&](SvCallbackTable &t) {
        if (t.BinaryData) t.BinaryData(bytes, length);
    });
    toTable<SvCallbackTableW>(9, [&](SvCallbackTableW &t) {
        if (t.BinaryData) t.BinaryData(bytes, length);
    });
}

// Rates go to objects only; neither table has an entry for them.
void PevCallbackRouter::peSendRate(uint64_t bytesSoFar, uint32_t bytesPerSec) {
    toObject<RateGroup>([&](SvRateEvents &obj, auto &) { obj.SendRate(bytesSoFar, bytesPerSec); });
}

void PevCallbackRouter::peReceiveRate(uint64_t bytesSoFar, uint32_t bytesPerSec) {
    toObject<RateGroup>([&](SvRateEvents &obj, auto &) { obj.ReceiveRate(bytesSoFar, bytesPerSec); });
}

// The reserved slots are numbered one higher than the handlers they call: slot 11 calls Event10
// and slot 40 calls Event39. Keep that offset when adding one.
void PevCallbackRouter::peReserved11(const char *text, bool *abort) {
    flagEvent(abort,
              [&](bool *flag) { toObject<MailGroup>([&](auto &obj, auto &f) { obj.Event10(f.text(text), flag); }); });
}

void PevCallbackRouter::peReserved12(uint32_t a, uint32_t b, uint32_t c) {
    toObject<MailGroup>([&](auto &obj, auto &) { obj.Event11(a, b, c); });
}

void PevCallbackRouter::peReserved13(const char *text, bool *abort) {
    flagEvent(abort,
              [&](bool *flag) { toObject<MailGroup>([&](auto &obj, auto &f) { obj.Event12(f.text(text), flag); }); });
}

void PevCallbackRouter::peReserved14(const char *text, bool *abort) {
    flagEvent(abort,
              [&](bool *flag) { toObject<MailGroup>([&](auto &obj, auto &f) { obj.Event13(f.text(text), flag); }); });
}

void PevCallbackRouter::peReserved15(uint32_t a, uint32_t b, uint32_t c) {
    toObject<MailGroup>([&](auto &obj, auto &) { obj.Event14(a, b, c); });
}

void PevCallbackRouter::peReserved16(const char *text, bool *abort) {
    flagEvent(abort,
              [&](bool *flag) { toObject<MailGroup>([&](auto &obj, auto &f) { obj.Event15(f.text(text), flag); }); });
}

void PevCallbackRouter::peReserved17(const char *text, bool *abort) {
    flagEvent(abort,
              [&](bool *flag) { toObject<MailGroup>([&](auto &obj, auto &f) { obj.Event16(f.text(text), flag); }); });
}

void PevCallbackRouter::peReserved18(const char *text, bool *abort) {
    flagEvent(abort,
              [&](bool *flag) { toObject<MailGroup>([&](auto &obj, auto &f) { obj.Event17(f.text(text), flag); }); });
}

void PevCallbackRouter::peHttpChunked() {
    toObject<HttpGroup>([&](auto &obj, auto &) { obj.HttpChunked(); });
}

void PevCallbackRouter::peHttpBeginReceive() {
    toObject<HttpGroup>([&](auto &obj, auto &) { obj.HttpBeginReceive(); });
}

void PevCallbackRouter::peHttpEndReceive(bool success) {
    toObject<HttpGroup>([&](auto &obj, auto &) { obj.HttpEndReceive(success); });
}

void PevCallbackRouter::peHttpBeginSend() {
    toObject<HttpGroup>([&](auto &obj, auto &) { obj.HttpBeginSend(); });
}

void PevCallbackRouter::peHttpEndSend(bool success) {
    toObject<HttpGroup>([&](auto &obj, auto &) { obj.HttpEndSend(success); });
}

// Both addresses are converted by one converter and land in different slots, so the handler can
// compare them.
void PevCallbackRouter::peHttpRedirect(const char *requestedUrl, const char *redirectUrl, bool *abort) {
    flagEvent(abort, [&](bool *flag) {
        toObject<HttpGroup>(
            [&](auto &obj, auto &f) { obj.HttpRedirect(f.text(requestedUrl), f.text(redirectUrl), flag); });
    });
}

void PevCallbackRouter::peReserved25(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    toObject<Event24Group>([&](SvEvent24 &obj, auto &) { obj.Event24(a, b, c, d, e); });
}

// The event that sets the size of the converter: its six texts fill slots 0 to 5 exactly. Another
// text here needs a larger kMaxTexts.
void PevCallbackRouter::peEmailReceived(const char *t1, const char *t2, const char *t3, const char *t4, const char *t5,
                                        const char *t6, int n) {
    toObject<EmailGroup>([&](auto &obj, auto &f) {
        obj.EmailReceived(f.text(t1), f.text(t2), f.text(t3), f.text(t4), f.text(t5), f.text(t6), n);
    });
}

// Transfer events carry only numbers, so one interface serves all three families and the family
// argument goes unused.
void PevCallbackRouter::peReserved27(uint32_t a, uint32_t b, uint32_t c, bool *abort) {
    flagEvent(abort, [&](bool *flag) {
        toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event26(a, b, c, flag); });
    });
}

void PevCallbackRouter::peReserved28(uint32_t a, bool *abort) {
    flagEvent(abort, [&](bool *flag) {
        toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event27(a, flag); });
    });
}

void PevCallbackRouter::peReserved29(uint32_t a, uint32_t b, uint32_t c, bool *abort) {
    flagEvent(abort, [&](bool *flag) {
        toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event28(a, b, c, flag); });
    });
}

void PevCallbackRouter::peReserved30(uint32_t a, uint32_t b, uint32_t c, bool *abort) {
    flagEvent(abort, [&](bool *flag) {
        toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event29(a, b, c, flag); });
    });
}

void PevCallbackRouter::peReserved31(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, bool *abort) {
    flagEvent(abort, [&](bool *flag) {
        toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event30(a, b, c, d, e, flag); });
    });
}

void PevCallbackRouter::peReserved32(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                     bool *abort) {
    flagEvent(abort, [&](bool *flag) {
        toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event31(a, b, c, d, e, f, flag); });
    });
}

// Has no answer to give, so it skips flagEvent; the same holds for slots 35 to 40.
void PevCallbackRouter::peReserved33(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
    toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event32(a, b, c, d, e, f); });
}

void PevCallbackRouter::peReserved34(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                     bool *abort) {
    flagEvent(abort, [&](bool *flag) {
        toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event33(a, b, c, d, e, f, flag); });
    });
}

void PevCallbackRouter::peReserved35() {
    toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event34(); });
}

void PevCallbackRouter::peReserved36() {
    toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event35(); });
}

void PevCallbackRouter::peReserved37() {
    toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event36(); });
}

void PevCallbackRouter::peReserved38() {
    toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event37(); });
}

void PevCallbackRouter::peReserved39() {
    toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event38(); });
}

void PevCallbackRouter::peReserved40() {
    toObject<TransferGroup>([&](SvTransferEvents &obj, auto &) { obj.Event39(); });
}

} // namespace sarvik
