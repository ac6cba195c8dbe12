// The event router with test callbacks: which kinds receive which events, the texts in each
// family's form, the callback tables, abort answers, a callback object that goes away, and the
// task wrapper handed to TaskCompleted.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sdk/api/pevcallbackrouter.h"
#include "sdk/api/svcallbacks.h"
#include "sdk/api/svtask.h"
#include "sdk/core/clstask.h"
#include "sdk/core/objectbase.h"

using namespace sarvik;

namespace {

// Null gives an empty string. Each UTF-16 unit from 0x80 up becomes one '?', so a surrogate pair
// would give two.
std::string narrow(const char16_t *s) {
    std::string out;
    for (; s && *s; ++s)
        out += *s < 0x80 ? static_cast<char>(*s) : '?';
    return out;
}

// A class-2 object of the multi-byte family and a class-3 one of the wide family record their events.
struct Mb2 : SvCallbacks::Class2 {
    // A multiset ignores the order of the events but still counts repeats, so an event delivered
    // twice fails the comparison.
    std::multiset<std::string> calls;
    void PercentDone(int pct, bool *abort) override {
        calls.insert("PercentDone" + std::to_string(pct));
        *abort = abortWanted;
    }
    void ProgressInfo(const char *name, const char *value) override {
        calls.insert(std::string("ProgressInfo ") + name + "=" + value);
    }
    void SendRate(uint64_t soFar, uint32_t bps) override {
        calls.insert("SendRate " + std::to_string(soFar) + " " + std::to_string(bps));
    }
    // The router's peReserved11 arrives here under the name Event10.
    void Event10(const char *text, bool *answer) override {
        calls.insert(std::string("Event10 ") + text);
        *answer = true;
    }
    bool abortWanted = false;
};

struct W3 : SvCallbacksW::Class3 {
    std::multiset<std::string> calls;
    void ProgressInfo(const char16_t *name, const char16_t *value) override {
        // The length is taken from the raw pointer, so a null value would crash here; the router
        // has to hand over an empty string instead.
        calls.insert("ProgressInfo " + narrow(name) + "=" + narrow(value) + " " +
                     std::to_string(std::char_traits<char16_t>::length(value)));
    }
    void HttpRedirect(const char16_t *from, const char16_t *to, bool *abort) override {
        calls.insert("HttpRedirect " + narrow(from) + ">" + narrow(to));
        *abort = true;
    }
    void ReceiveRate(uint64_t soFar, uint32_t) override { calls.insert("ReceiveRate " + std::to_string(soFar)); }
    void TaskCompleted(SvTaskW &) override { calls.insert("TaskCompleted"); }
};

// A holder box for one application object (its one reference dropped at the end of the scope).
class Holder {
public:
    // The target loses its type as a void pointer, which may only be cast back to the type it came
    // from. That is why the tests first cast an object to the callback class that matches the
    // router's kind.
    explicit Holder(void *target) : box_(_svWeakPtr::createNewObject(target)) {}
    ~Holder() { box_->decRefCount(); }
    _svWeakPtr *get() const { return box_; }

private:
    _svWeakPtr *box_;
};

// Fires one of each kind of event at a router.
void fireAll(PevCallbackRouter &r) {
    // One flag serves all the calls, and its value is not looked at here; tests that care about
    // the answer make their own call.
    bool abort = false;
    r.pePercentDone(40, &abort);
    r.peAbortCheck(&abort);
    r.peProgressInfo("name", "value");
    r.peTextData("text");
    r.peSendRate(1000, 10);
    r.peReceiveRate(2000, 20);
    r.peReserved11("ten", &abort);
    r.peHttpRedirect("http://a/", "http://b/", &abort);
    r.peHttpChunked();
    r.peReserved25(1, 2, 3, 4, 5);
    r.peEmailReceived("s", "f", "n", "r", "d", "u", 7);
    r.peReserved27(1, 2, 3, &abort);
    r.peReserved40();
}

} // namespace

TEST(Router, EachClassReceivesTheBaseEventsAndItsOwnGroup) {
    Mb2 mb2;
    {
        // The holder is declared before the router, so the router is destroyed first and the box
        // outlives it.
        Holder h(static_cast<SvCallbacks::Class2 *>(&mb2));
        PevCallbackRouter r(h.get(), 2);
        fireAll(r);
    }
    // Four entries for thirteen events: the others either have no override in Mb2 or, like the
    // redirect, are not for its class.
    const std::multiset<std::string> expected = {"PercentDone40", "ProgressInfo name=value", "SendRate 1000 10",
                                                 "Event10 ten"};
    EXPECT_EQ(mb2.calls, expected); // no redirect for class 2: it is not an HTTP callback

    W3 w3;
    {
        Holder h(static_cast<SvCallbacksW::Class3 *>(&w3));
        PevCallbackRouter r(h.get(), 13);
        fireAll(r);
        bool abort = false;
        // The UTF-8 pair C3 A9 must become the single unit U+00E9, which narrow() shows as one
        // '?'; two would mean the bytes had been widened one by one.
        r.peProgressInfo("caf\xC3\xA9", nullptr);
        r.peHttpRedirect("http://a/", "http://b/", &abort);
        EXPECT_TRUE(abort);
    }
    // The redirect is listed twice because fireAll sends one and the explicit call sends another.
    const std::multiset<std::string> expectedW = {"ProgressInfo name=value 5", "ProgressInfo caf?= 0",
                                                  "ReceiveRate 2000", "HttpRedirect http://a/>http://b/",
                                                  "HttpRedirect http://a/>http://b/"};
    EXPECT_EQ(w3.calls, expectedW);
}

TEST(Router, KindsOutsideTheFamiliesReachNothing) {
    Mb2 mb2;
    Holder h(static_cast<SvCallbacks::Class2 *>(&mb2));
    // The object behind the box is live, so only the kind can keep the events away from it.
    for (int kind : {0, 10, 18, 20, 28, 30, 32, -2}) {
        PevCallbackRouter r(h.get(), kind);
        fireAll(r);
    }
    EXPECT_TRUE(mb2.calls.empty());
}

namespace {

// No test reports -1 as a percentage, so it marks a callback that was not called.
int g_plainPercent = -1, g_udPercent = -1;
void *g_userData = nullptr;
// The non-zero return is the table form's way to ask for an abort; udPercent returns 0 to go on.
int plainPercent(int pct) {
    g_plainPercent = pct;
    return 1;
}
int udPercent(int pct, void *ud) {
    g_udPercent = pct;
    g_userData = ud;
    return 0;
}
std::u16string g_wideText;
void wideText(const char16_t *t) {
    g_wideText = t;
}

} // namespace

TEST(Router, CallbackTables) {
    SvCallbackTable table = {};
    table.PercentDone = plainPercent;
    {
        Holder h(&table);
        PevCallbackRouter r(h.get(), 8);
        bool abort = false;
        r.pePercentDone(55, &abort);
        EXPECT_EQ(g_plainPercent, 55); // only the plain form is set: the percent alone
        EXPECT_TRUE(abort);
        int marker = 0;
        // The table is changed after the router was made, and the router must see it: it reads the
        // application's table at each event. With both forms set, only the one with user data is
        // called.
        table.userData = &marker;
        table.PercentDoneUd = udPercent;
        g_plainPercent = -1;
        r.pePercentDone(60, &abort);
        EXPECT_EQ(g_udPercent, 60);
        EXPECT_EQ(g_userData, &marker);
        EXPECT_EQ(g_plainPercent, -1);
        // The flag was still true from the first call, so the 0 from udPercent must have cleared
        // it.
        EXPECT_FALSE(abort);
        r.peSendRate(1, 1); // tables receive the base events only
    }
    SvCallbackTableW wide = {};
    wide.TextData = wideText;
    Holder h(&wide);
    PevCallbackRouter r(h.get(), 9);
    // The bytes E2 82 AC are the euro sign in UTF-8. The space also ends the hex escape, which
    // would otherwise take in the 5.
    r.peTextData("\xE2\x82\xAC 5");
    EXPECT_EQ(g_wideText, u"\u20ac 5");
}

TEST(Router, AbortStaysFalseWithoutACallbackObject) {
    Mb2 mb2;
    mb2.abortWanted = true;
    Holder h(static_cast<SvCallbacks::Class2 *>(&mb2));
    PevCallbackRouter r(h.get(), 2);
    bool abort = false;
    r.pePercentDone(10, &abort);
    EXPECT_TRUE(abort);
    // The application's object goes away during the call: later events find no object.
    h.get()->setPointer(nullptr);
    // Set to true beforehand, so that false afterwards proves the router itself cleared the flag
    // with no object to ask.
    abort = true;
    r.pePercentDone(20, &abort);
    EXPECT_FALSE(abort);
    EXPECT_EQ(mb2.calls.count("PercentDone20"), 0u);

    PevCallbackRouter none(nullptr, 2);
    abort = true;
    none.peAbortCheck(&abort);
    EXPECT_FALSE(abort);
    // A null flag pointer must be tolerated; the check is simply that the call returns.
    none.peAbortCheck(nullptr);
}

TEST(Router, TaskCompletedLeavesTheTaskCountAsItWas) {
    ClsTask *task = ClsTask::createNewObject();
    ASSERT_NE(task, nullptr);
    // The callback gets a wrapper around the task. Whatever references that wrapper takes must be
    // given back by the time peTaskCompleted returns, or the count would differ from this one.
    const int32_t before = task->getRefCount();
    W3 w3;
    {
        Holder h(static_cast<SvCallbacksW::Class3 *>(&w3));
        PevCallbackRouter r(h.get(), 13);
        r.peTaskCompleted(task);
    }
    EXPECT_EQ(w3.calls.count("TaskCompleted"), 1u);
    EXPECT_EQ(task->getRefCount(), before);

    struct Mb1 : SvCallbacks::Base {
        int calls = 0;
        void TaskCompleted(SvTask &) override { ++calls; }
    } mb1;
    {
        Holder h(static_cast<SvCallbacks::Base *>(&mb1));
        PevCallbackRouter r(h.get(), 1);
        r.peTaskCompleted(task);
    }
    EXPECT_EQ(mb1.calls, 1);
    EXPECT_EQ(task->getRefCount(), before);
    // Drops the reference from createNewObject, and comes last because the checks above still read
    // the task.
    task->decRefCount();
}
