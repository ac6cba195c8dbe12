/*
 * Exercises the behaviour that ClsBase gives its derived objects: reference counts, the last-error
 * log, the success flag, option text and conversion to a charset. TestObj supplies one method that
 * takes the lock, opens a log context and reports its result, and the tests then read the log back
 * line by line. Threading mode and verbose progress are asked of the class and not of an object,
 * so a setting made through one object outlasts it. CountedObj makes deletion visible through a
 * counter that lives outside the object.
 */
#include "sdk/core/clsbase.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "sdk/codecs/charsetnames.h"
#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"

using namespace sarvik;

namespace {

// A public object with one method that follows the full protocol.
class TestObj : public ClsBase {
public:
    // The flag is cleared before any work, so a way out that skipped the last steps would read as
    // a failure. It is set to the real result only after that result has been logged.
    bool DoWork(bool succeed, const char *note) {
        setLastCallSucceeded(false);
        CritSecExitor lock(this);
        // Declared after the lock and so destroyed before it: the context is closed while the
        // object is still locked.
        LogContextExitor ctx(this, "DoWork");
        getLog().logInfo(note);
        logSuccessFailure(succeed);
        setLastCallSucceeded(succeed);
        return succeed;
    }
};

std::string lastError(ClsBase &obj) {
    XString text;
    obj.get_LastErrorText(text);
    return text.getUtf8();
}

void setOptions(ClsBase &obj, const char *options) {
    XString x(options);
    obj.put_UncommonOptions(x);
}

void setLogFilePath(ClsBase &obj, const char *path) {
    XString x(path);
    obj.put_LogFilePath(x);
}

// Starts from text that is already filled, so a getter that appended to its argument, or left it
// alone for an empty path, would show up as "stale".
std::string logFilePath(ClsBase &obj) {
    XString x;
    x.appendUtf8("stale");
    obj.get_LogFilePath(x);
    return x.getUtf8();
}

// Expects each line, the last one included, to end in CRLF. The final CRLF adds no empty entry:
// "a\r\nb\r\n" gives two lines.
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
    // A new object already carries the one reference of its creator.
    EXPECT_EQ(obj->getRefCount(), 1);
    EXPECT_TRUE(obj->get_LastCallSucceeded());
    EXPECT_FALSE(obj->get_VerboseLogging());
    EXPECT_EQ(logFilePath(*obj), "");
    EXPECT_EQ(lastError(*obj), "");
    XString text;
    text.appendUtf8("stale");
    EXPECT_FALSE(obj->getAsString(text)); // the base has no text form
    EXPECT_TRUE(text.isEmpty());
    // Gives back the creator's reference. The count reaches 0 and the object is gone, so obj must
    // not be used after this.
    EXPECT_EQ(obj->releaseIfValid(), 0);
}

TEST(ClsBase, MethodLogHeaderAndResult) {
    TestObj obj;
    EXPECT_TRUE(obj.DoWork(true, "first call"));
    std::vector<std::string> l = lines(lastError(obj));
    // Two opening lines, five lines about the build and settings, the note, the result and two
    // closing lines make 11. The assertion stops the test before a shorter log could be indexed
    // out of range.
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
    // A new outermost call starts the log afresh, so nothing of the first call may remain.
    EXPECT_EQ(second.find("first call"), std::string::npos);
    // The pattern ends right after the closing name, without a line end, so whatever verbose mode
    // adds there does not matter.
    EXPECT_NE(second.find("    VerboseLogging: 1\r\n    second call\r\n    Failed.\r\n  --DoWork"), std::string::npos);
    EXPECT_FALSE(obj.get_LastCallSucceeded());

    obj.put_VerboseLogging(false); // no elapsed time in the context line
    obj.logMethodError("Other", "went wrong");
    std::vector<std::string> e = lines(lastError(obj));
    EXPECT_EQ(e[1], "  Other:");
    // Counted from the end: the message comes just before the closing lines of the method and of
    // the whole log.
    EXPECT_EQ(e[e.size() - 3], "    went wrong");
}

TEST(ClsBase, DateTextShape) {
    std::string d = ClsBase::buildDate();
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    bool month = false;
    for (const char *m : months)
        month |= d.compare(0, 4, std::string(m) + " ") == 0;
    EXPECT_TRUE(month) << d;
    // The standard __DATE__ macro pads a one-digit day with a second space; this text must not
    // contain such a gap.
    EXPECT_EQ(d.find("  "), std::string::npos);
    // The difference counts the last space as well as the digits after it, hence 5 for a
    // four-digit year.
    EXPECT_EQ(d.size() - d.rfind(' '), 5u); // a four-digit year
}

TEST(ClsBase, UncommonOptionsSwitchTheThreadingMode) {
    TestObj obj;
    // The word is found in lower case and next to other text, so the match ignores case and does
    // not need the whole string.
    setOptions(obj, "x,singlethreaded");
    EXPECT_TRUE(SarvikCritSec::isSingleThreaded());
    EXPECT_TRUE(obj.getLog().hasUncommonOption("SingleThreaded"));
    setOptions(obj, "MultiThreaded");
    EXPECT_FALSE(SarvikCritSec::isSingleThreaded());
    EXPECT_FALSE(obj.getLog().hasUncommonOption("SingleThreaded")); // the text is replaced
    setOptions(obj, "MultiThreaded SingleThreaded");
    EXPECT_TRUE(SarvikCritSec::isSingleThreaded());
    // The mode is shared by the whole process, so it is put back to multi-threaded before the test
    // goes on.
    setOptions(obj, "MultiThreaded");
    EXPECT_FALSE(SarvikCritSec::isSingleThreaded());
    // Holds only while nothing earlier in the process has turned verbose progress on, as this flag
    // too belongs to the class.
    EXPECT_FALSE(ClsBase::isVerboseProgress());
    setOptions(obj, "verboseprogress");
    EXPECT_TRUE(ClsBase::isVerboseProgress());
}

TEST(ClsBase, LogFilePathMirrorsCalls) {
    TestObj obj;
    setLogFilePath(obj, "/nonexistent-dir/mirror.log"); // cannot be opened: skipped quietly
    EXPECT_EQ(logFilePath(obj), "/nonexistent-dir/mirror.log");
    EXPECT_TRUE(obj.DoWork(true, "still logged"));
    EXPECT_NE(lastError(obj).find("still logged"), std::string::npos);
    setLogFilePath(obj, "");
    EXPECT_EQ(logFilePath(obj), "");
}

TEST(ClsBase, CheckObjectArg) {
    TestObj obj;
    // The context gives the error line a place in the object's log. It is still open when
    // lastError runs below, so the text can be read before a method ends.
    LogContextExitor ctx(&obj, "Method");
    EXPECT_TRUE(ClsBase::checkObjectArg(&obj, obj.getLog()));
    EXPECT_FALSE(ClsBase::checkObjectArg(nullptr, obj.getLog()));
    EXPECT_NE(lastError(obj).find("Invalid Sarvik object arg."), std::string::npos);
}

namespace {
class CountedObj : public TestObj {
public:
    explicit CountedObj(int *deaths) : m_deaths(deaths) {}
    // Counts through a pointer to the caller's variable, which must outlive the object. After the
    // last release this counter can be read without touching the freed object.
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
        // setObject adds a reference of its own: the creator's 1 becomes 2.
        holder.setObject(a);
        EXPECT_EQ(a->getRefCount(), 2);
        holder.setObject(a); // already held: no second reference
        EXPECT_EQ(a->getRefCount(), 2);
        TestObj *b = new TestObj();          // count 1, handed over
        EXPECT_EQ(holder.adoptObject(b), 1); // a drops back to 1
        EXPECT_EQ(holder.getObject(), b);
        EXPECT_EQ(holder.adoptObject(nullptr), 0);
    } // b released with the holder
    {
        _clsOwner owner;
        owner.m_obj = a; // the last reference goes at the end of the block
    }
    _clsBaseHolder *h = _clsBaseHolder::createNewObject();
    ASSERT_NE(h, nullptr);
    delete h;
}

namespace {

struct CharsetCase {
    const char *charset; // as an application names it
    const char *utf8;
    bool wantBom;
    bool ok;
    // The expected output bytes as lower-case hex; empty when the conversion yields nothing.
    const char *hex;
};

} // namespace

// The euro sign reaches ISO-8859-1 as its Windows-1252 byte; the byte-order mark follows the
// charset's preference over the caller's wish.
TEST(ClsBase, TextInCharset) {
    // Plain utf-8 follows wantBom, while bom-utf-8 writes the mark although it is false and
    // no-bom-utf-8 omits it although it is true. The mark is efbbbf in UTF-8 and fffe in
    // little-endian UTF-16, where A becomes 4100.
    const CharsetCase cases[] = {
        {"iso-8859-1", "\xE2\x82\xAC\xC3\xA9", false, true, "80e9"},
        {"iso-8859-1", "\xE2\x82\xAC", true, true, "80"}, // no mark for a single-byte page
        {"utf-8", "A", true, true, "efbbbf41"},
        {"utf-8", "A", false, true, "41"},
        {"bom-utf-8", "A", false, true, "efbbbf41"},
        {"no-bom-utf-8", "A", true, true, "41"},
        {"utf-16", "A", true, true, "fffe4100"},
        {"windows-1252", "\xE2\x82\xAC", false, true, "80"},
        {"iso-8859-1", "\xE4\xB8\xAD", false, false, ""}, // no such character in the page
    };
    for (const CharsetCase &c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + c.utf8);
        _svCharset cs;
        ASSERT_TRUE(cs.setByName(c.charset));
        XString text(c.utf8);
        DataBuffer out;
        _svLogger log;
        EXPECT_EQ(ClsBase::getTextInCharset(cs, text, out, c.wantBom, false, false, log), c.ok);
        std::string hex;
        static const char kHex[] = "0123456789abcdef";
        for (uint32_t i = 0; i < out.getSize(); ++i) {
            // High half first, then the low half: byte 0xe9 becomes "e9".
            hex += kHex[out.getData()[i] >> 4];
            hex += kHex[out.getData()[i] & 15];
        }
        EXPECT_EQ(hex, c.hex);
        // Neither the output nor the source text was marked secure here, so the conversion must
        // have marked both, even in the row where it fails.
        EXPECT_TRUE(out.isSecure());
        EXPECT_TRUE(text.isSecure());
    }
}

TEST(ClsBase, TextInCharsetFailureIsExplained) {
    TestObj obj;
    _svCharset cs;
    ASSERT_TRUE(cs.setByName("iso-8859-1"));
    // The letter converts to one byte and the character after it has no place in ISO-8859-1, so
    // the failure comes after partial output.
    XString text("a\xE4\xB8\xAD");
    DataBuffer out;
    {
        CritSecExitor lock(&obj);
        LogContextExitor ctx(&obj, "SaveText");
        // With both flags before the log set to true, the call explains the failure, writes
        // "Failed." and closes the SaveText context itself.
        EXPECT_FALSE(ClsBase::getTextInCharset(cs, text, out, false, true, true, obj.getLog()));
        // ctx is still in scope here, yet the line must appear with the outer indent of two
        // spaces, not four.
        obj.getLog().logInfo("after the context closed");
    }
    const std::vector<std::string> l = lines(lastError(obj));
    // Finds the index of a line that matches in full, indent included, or -1. The check on failed
    // below keeps -1 from being used as a base for the lines that follow.
    auto at = [&](const std::string &s) {
        for (size_t i = 0; i < l.size(); ++i)
            if (l[i] == s) return static_cast<int>(i);
        return -1;
    };
    const int failed = at("    Character encoding conversion failed.");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(l[failed + 1], "    Charset: iso-8859-1");
    EXPECT_EQ(l[failed + 2], "    ConvertedToNumBytes: 1"); // what was converted before the failure
    // rfind with position 0 can match only at the very start, so this tests the beginning of the
    // line and leaves its ending open.
    EXPECT_EQ(l[failed + 3].rfind("    Set the Charset property equal to an appropriate charset", 0), 0u);
    EXPECT_EQ(l[failed + 4], "    Failed.");
    EXPECT_EQ(l[failed + 5], "  --SaveText");
    EXPECT_EQ(l[failed + 6], "  after the context closed"); // the method's context was left
}
