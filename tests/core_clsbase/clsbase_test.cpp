/*
 * Checks the base class shared by public objects: reference counts, the log kept per call, the log
 * settings and the check of object arguments. TestObj supplies a method that follows the call
 * protocol; lastError reads back the log it leaves, and lines splits that text so that tests can
 * compare it by position. The threading mode and the progress flag are read through static calls,
 * so what a test sets there is not tied to its object.
 */
#include "sdk/core/clsbase.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "sdk/core/critsec.h"

using namespace sarvik;

namespace {

// A public object with one method that follows the full protocol.
class TestObj : public ClsBase {
public:
    // The success flag is cleared before anything else and set only at the end, so an early exit
    // would read as a failure. Locals are destroyed in reverse order: the log context closes
    // first, while the lock is still held.
    bool DoWork(bool succeed, const char *note) {
        setLastCallSucceeded(false);
        CritSecExitor lock(this);
        LogContextExitor ctx(this, "DoWork");
        getLog().logInfo(note);
        logSuccessFailure(succeed);
        setLastCallSucceeded(succeed);
        return succeed;
    }
};

std::string lastError(ClsBase &obj) {
    StringBuffer sb;
    obj.get_LastErrorTextSb(sb);
    return sb.getString();
}

// Expects every line, the last one included, to end in CRLF. For "a\r\nb\r\n", j is 1 and i moves
// to 3, then j is 4 and i becomes 6, the size, which ends the loop. Empty text gives no lines.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find("\r\n", i);
        out.push_back(text.substr(i, j - i));
        i = j + 2;
    }
    return out;
}

} // namespace

TEST(ClsBase, NewObjectDefaults) {
    TestObj *obj = new TestObj();
    EXPECT_EQ(obj->getRefCount(), 1);
    EXPECT_TRUE(obj->get_LastCallSucceeded());
    EXPECT_FALSE(obj->get_VerboseLogging());
    // Starts non-empty, so that an empty result proves the getter replaced the old text.
    StringBuffer path("x");
    obj->get_LogFilePathUtf8(path);
    EXPECT_TRUE(path.isEmpty());
    EXPECT_EQ(lastError(*obj), "");
    // Drops the only reference, which deletes the object; obj must not be used after this.
    EXPECT_EQ(obj->releaseIfValid(), 0);
}

TEST(ClsBase, MethodLogHeaderAndResult) {
    TestObj obj;
    EXPECT_TRUE(obj.DoWork(true, "first call"));
    std::vector<std::string> l = lines(lastError(obj));
    // Two opening lines, five header lines, the note, the result and two closing lines make 11.
    // The index checks below rely on this, hence the ASSERT.
    ASSERT_EQ(l.size(), 11u);
    EXPECT_EQ(l[0], "SarvikLog:");
    EXPECT_EQ(l[1], "  DoWork:");
    EXPECT_EQ(l[2], std::string("    DllDate: ") + ClsBase::buildDate());
    EXPECT_EQ(l[3], std::string("    SarvikVersion: ") + ClsBase::sdkVersion());
    EXPECT_EQ(l[4], "    Architecture: Little Endian; 64-bit");
    EXPECT_EQ(l[5], "    Language: Visual C++ 9.0 (32-bit)");
    EXPECT_EQ(l[6], "    VerboseLogging: 0");
    EXPECT_EQ(l[7], "    first call");
    EXPECT_EQ(l[8], "    Success.");
    EXPECT_EQ(l[9], "  --DoWork");
    EXPECT_EQ(l[10], "--SarvikLog");
    EXPECT_TRUE(obj.get_LastCallSucceeded());

    obj.put_VerboseLogging(true);
    EXPECT_FALSE(obj.DoWork(false, "second call"));
    std::string second = lastError(obj);
    // Each call starts a new log, so nothing of the first call may remain.
    EXPECT_EQ(second.find("first call"), std::string::npos);
    // The pattern ends at the context name without a line end, so whatever follows the name on
    // that line does not matter.
    EXPECT_NE(second.find("    VerboseLogging: 1\r\n    second call\r\n    Failed.\r\n  --DoWork"), std::string::npos);
    EXPECT_FALSE(obj.get_LastCallSucceeded());

    obj.put_VerboseLogging(false); // no elapsed time in the context line
    obj.logMethodError("Other", "went wrong");
    std::vector<std::string> e = lines(lastError(obj));
    EXPECT_EQ(e[1], "  Other:");
    // Counted from the end: the last two lines close the context and the log, so the message is
    // third from last.
    EXPECT_EQ(e[e.size() - 3], "    went wrong");
}

TEST(ClsBase, DateTextShape) {
    std::string d = ClsBase::buildDate();
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    bool month = false;
    for (const char *m : months)
        month |= d.compare(0, 4, std::string(m) + " ") == 0;
    EXPECT_TRUE(month) << d;
    EXPECT_EQ(d.find("  "), std::string::npos);
    // The distance counts the space itself plus four digits: in the form "Mmm d yyyy" the size is
    // 10 and the last space is at 5.
    EXPECT_EQ(d.size() - d.rfind(' '), 5u); // a four-digit year
}

TEST(ClsBase, UncommonOptionsSwitchTheThreadingMode) {
    TestObj obj;
    obj.put_UncommonOptionsUtf8("x,singlethreaded");
    EXPECT_TRUE(SarvikCritSec::isSingleThreaded());
    EXPECT_TRUE(obj.getLog().hasUncommonOption("SingleThreaded"));
    obj.put_UncommonOptionsUtf8("MultiThreaded");
    EXPECT_FALSE(SarvikCritSec::isSingleThreaded());
    EXPECT_FALSE(obj.getLog().hasUncommonOption("SingleThreaded")); // the text is replaced
    // With both names present, single-threaded wins although it comes second.
    obj.put_UncommonOptionsUtf8("MultiThreaded SingleThreaded");
    EXPECT_TRUE(SarvikCritSec::isSingleThreaded());
    // Also puts the mode back for the tests that run after this one.
    obj.put_UncommonOptionsUtf8("MultiThreaded");
    EXPECT_FALSE(SarvikCritSec::isSingleThreaded());
    // Holds only if nothing earlier in the process has turned the flag on.
    EXPECT_FALSE(ClsBase::isVerboseProgress());
    obj.put_UncommonOptionsUtf8("verboseprogress");
    EXPECT_TRUE(ClsBase::isVerboseProgress());
}

TEST(ClsBase, LogFilePathMirrorsCalls) {
    TestObj obj;
    obj.put_LogFilePathUtf8("/nonexistent-dir/mirror.log"); // cannot be opened: skipped quietly
    StringBuffer path;
    obj.get_LogFilePathUtf8(path);
    EXPECT_STREQ(path.getString(), "/nonexistent-dir/mirror.log");
    EXPECT_TRUE(obj.DoWork(true, "still logged"));
    EXPECT_NE(lastError(obj).find("still logged"), std::string::npos);
    // An empty path turns the setting off; path still holds the old name, so the check below shows
    // that the getter overwrites it.
    obj.put_LogFilePathUtf8("");
    obj.get_LogFilePathUtf8(path);
    EXPECT_TRUE(path.isEmpty());
}

TEST(ClsBase, CheckObjectArg) {
    TestObj obj;
    LogContextExitor ctx(&obj, "Method");
    EXPECT_TRUE(ClsBase::checkObjectArg(&obj, obj.getLog()));
    EXPECT_FALSE(ClsBase::checkObjectArg(nullptr, obj.getLog()));
    // The log is read while ctx is still open, so the error text is available before the method
    // context closes.
    EXPECT_NE(lastError(obj).find("Invalid Sarvik object arg."), std::string::npos);
}

namespace {
// Counts its own deletion in an integer owned by the test, which can still be read once the object
// is gone.
class CountedObj : public TestObj {
public:
    explicit CountedObj(int *deaths) : m_deaths(deaths) {}
    ~CountedObj() override { ++*m_deaths; }
    int *m_deaths;
};
} // namespace

// A second release through a stale pointer would read freed memory, so the checks here stop at
// what a live object shows: the count, and the deletion the last release causes.
TEST(ClsBase, ReleaseAndHolders) {
    int deaths = 0;
    ClsBase *obj = new CountedObj(&deaths);
    obj->incRefCount();
    EXPECT_EQ(obj->releaseIfValid(), 1);
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(obj->releaseIfValid(), 0);
    EXPECT_EQ(deaths, 1);

    TestObj *a = new TestObj();
    {
        _clsBaseHolder holder;
        holder.setObject(a);
        EXPECT_EQ(a->getRefCount(), 2);
        holder.setObject(a); // already held: no second reference
        EXPECT_EQ(a->getRefCount(), 2);
        TestObj *b = new TestObj(); // count 1, handed over
        // Adopting takes over the creation reference without adding one, so b stays at 1.
        EXPECT_EQ(holder.adoptObject(b), 1); // a drops back to 1
        EXPECT_EQ(holder.getObject(), b);
        EXPECT_EQ(holder.adoptObject(nullptr), 0);
    } // b released with the holder
    {
        _clsOwner owner;
        // Assigned directly, so no reference is added: a is at 1 here and the owner's release
        // deletes it.
        owner.m_obj = a; // the last reference goes at the end of the block
    }
    _clsBaseHolder *h = _clsBaseHolder::createNewObject();
    ASSERT_NE(h, nullptr);
    delete h;
}
