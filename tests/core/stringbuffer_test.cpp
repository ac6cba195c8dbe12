/*
 * Pins down StringBuffer's storage: when text moves from the inline buffer to the heap, how large
 * the blocks are, when they shrink, and what secure buffers wipe before memory is released.
 * Capacity tests compute the expected block size from text length, growth step and terminator, so
 * a change of growth policy must be matched here. Several tests install process-wide hooks, for
 * failing allocations or for watching freed blocks, and take them out again before they end. The
 * last test runs thousands of random edits on a buffer and a std::string side by side and compares
 * them after every step.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <random>
#include <string>

#include "common/codectest.h"
#include "common/scaling.h"
#include "coretest.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using codectest::text;
using coretest::WipeWatch;

namespace {

// Repeats a six-byte marker and cuts it to length: for 100 the loop reaches 102 bytes and resize
// drops two, leaving 16 whole markers. Wipe tests look for that marker in released memory.
std::string secretOfLength(size_t n) {
    std::string s;
    while (s.size() < n)
        s += "S3CR3T";
    s.resize(n);
    return s;
}

} // namespace

TEST(StringBuffer, InlineThenHeapStorageNumbers) {
    StringBuffer sb;
    EXPECT_EQ(sb.heapSize(), 0u);
    std::string s12(12, 'x');
    ASSERT_TRUE(sb.append(s12.c_str()));
    EXPECT_EQ(sb.heapSize(), 0u); // 12 bytes still fit inline
    ASSERT_TRUE(sb.appendChar('y'));
    // 13 bytes of text, 13 / 4 = 3 bytes of slack and the terminator make 17.
    EXPECT_EQ(sb.heapSize(), 13u + 3 + 1); // the first block adds a quarter of the text, not the whole step
    EXPECT_EQ(sb.getGrowBy(), 202u);       // the first move does not adapt the step

    // First reallocation of the heap block: capacity = length + n + 203, step = half of it.
    uint32_t len = sb.getSize();
    std::string more(300, 'z');
    ASSERT_TRUE(sb.append(more.c_str()));
    // With 13 bytes present this is 13 + 300 + 203 = 516, where 203 is the step of 202 plus the
    // terminator. The step then becomes 258.
    uint32_t cap = len + 300 + 203;
    EXPECT_EQ(sb.heapSize(), cap);
    EXPECT_EQ(sb.getGrowBy(), cap / 2);
    EXPECT_EQ(text(sb), s12 + "y" + more);

    // A long first text gets the step, not a quarter of its length.
    StringBuffer big;
    ASSERT_TRUE(big.appendCharN('b', 1000));
    // A quarter of 1000 would be 250, more than the step of 202, so the step is used and the block
    // has 1203 bytes.
    EXPECT_EQ(big.heapSize(), 1000u + 202 + 1);
}

TEST(StringBuffer, GrowthStepIsCappedAt500000) {
    StringBuffer sb;
    std::string chunk(100000, 'a');
    // The text reaches 3,000,000 bytes, so half of the capacity would be well beyond the cap if
    // nothing held the step back.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(sb.append(chunk.c_str()));
    EXPECT_EQ(sb.getGrowBy(), 500000u);
    // Slack is bounded by one full step, one chunk and the terminator.
    EXPECT_LE(sb.heapSize(), sb.getSize() + 500000u + 100000u + 1);
}

TEST(StringBuffer, ShrinkToFitThresholds) {
    struct Case {
        // A step given at creation is added in full: 100 + 199 + 1 = 300 stays under the limit of
        // 356, while 100 + 299 + 1 = 400 exceeds it and is cut to 101.
        uint32_t growBy, length, expectCapacity;
    } cases[] = {
        {199, 100, 300}, // 300 is not above 100 + 256: kept
        {299, 100, 101}, // 400 is: exactly length + 1
        {10, 8, 0},      // a short heap text goes back inline
    };
    for (const auto &c : cases) {
        StringBuffer *sb = StringBuffer::createNewObjectGrowBy(c.growBy);
        // Asking for at least 13 bytes forces the text onto the heap, so that the 8-byte row
        // really has a block to give up.
        ASSERT_TRUE(sb->ensureRoom(c.length > 12 ? c.length : 13));
        EXPECT_TRUE(sb->appendCharN('q', c.length));
        sb->shrinkToFit();
        EXPECT_EQ(sb->heapSize(), c.expectCapacity) << c.growBy << "/" << c.length;
        EXPECT_EQ(text(*sb), std::string(c.length, 'q'));
        StringBuffer::deleteSb(sb);
    }
}

TEST(StringBuffer, ClearRestoresDefaultStep) {
    StringBuffer *sb = StringBuffer::createNewObjectGrowBy(5000);
    EXPECT_EQ(sb->getGrowBy(), 5000u);
    EXPECT_TRUE(sb->appendCharN('a', 100));
    EXPECT_EQ(sb->heapSize(), 100u + 5000 + 1);
    // Clearing gives back the block and also the caller's step of 5000, so later growth uses the
    // default again.
    sb->clear();
    EXPECT_EQ(sb->getGrowBy(), 202u);
    EXPECT_EQ(sb->heapSize(), 0u);
    StringBuffer::deleteSb(sb);
}

TEST(StringBuffer, AppendVariants) {
    StringBuffer sb;
    // NULs at the end of the source are dropped, so four bytes add two. In the next append the NUL
    // lies between other bytes and counts, which brings the size to 5.
    EXPECT_TRUE(sb.appendN("ab\0\0", 4));
    EXPECT_EQ(sb.getSize(), 2u);
    EXPECT_TRUE(sb.appendN("c\0d", 3)); // inner NULs stay
    EXPECT_EQ(sb.getSize(), 5u);
    EXPECT_TRUE(sb.append(nullptr));
    EXPECT_TRUE(sb.appendN(nullptr, 5));
    EXPECT_EQ(sb.getSize(), 5u);
    // For a count this large the call returns true but adds nothing, so only the size shows that
    // the text did not grow.
    EXPECT_TRUE(sb.appendCharN('x', 12582913));
    EXPECT_EQ(sb.getSize(), 5u);

    StringBuffer n;
    // The smallest int is written as a subtraction because the literal 2147483648 does not fit in
    // an int.
    EXPECT_TRUE(n.appendInt(-2147483647 - 1));
    EXPECT_TRUE(n.appendChar(' '));
    EXPECT_TRUE(n.appendUint(4294967295u));
    EXPECT_TRUE(n.appendChar(' '));
    EXPECT_TRUE(n.appendInt64(INT64_MIN));
    EXPECT_TRUE(n.appendChar(' '));
    EXPECT_TRUE(n.appendHex(0xAB, true, 4));
    EXPECT_TRUE(n.appendChar(' '));
    // The same value comes out as uppercase AB without padding, where true and a width of 4 gave
    // 00ab.
    EXPECT_TRUE(n.appendHex(0xAB, false, 3));
    EXPECT_TRUE(n.appendChar(' '));
    EXPECT_TRUE(n.appendNameEqualsInt("n", -3));
    EXPECT_TRUE(n.appendChar2('[', ']'));
    EXPECT_TRUE(n.appendChar3('<', '-', '>'));
    EXPECT_TRUE(n.append3("a", "b", "c"));
    EXPECT_EQ(text(n), "-2147483648 4294967295 -9223372036854775808 00ab AB n=-3[]<->abc");

    StringBuffer p("123");
    EXPECT_TRUE(p.prependZeroIfOddLength());
    EXPECT_EQ(text(p), "0123");
    EXPECT_TRUE(p.prepend("x:"));
    EXPECT_EQ(text(p), "x:0123");
    StringBuffer e;
    EXPECT_TRUE(e.prepend("only"));
    EXPECT_EQ(text(e), "only");
}

TEST(StringBuffer, SelfReferencingSources) {
    StringBuffer sb("hello world");
    // The source lies inside the buffer, two bytes in, so the copy has to cope with overlapping
    // ranges.
    EXPECT_TRUE(sb.setString(sb.getString() + 2));
    EXPECT_EQ(text(sb), "llo world");
    // Appending our own text while it must move to the heap.
    StringBuffer big(std::string(60, 'a').c_str());
    EXPECT_TRUE(big.append(big.getString()));
    EXPECT_EQ(text(big), std::string(120, 'a'));
    EXPECT_TRUE(big.appendSb(big) == false); // a buffer never appends itself
    // Offset 110 of 120 leaves ten bytes to prepend, again taken from the buffer being changed.
    EXPECT_TRUE(big.prepend(big.getString() + 110));
    EXPECT_EQ(big.getSize(), 130u);
    EXPECT_TRUE(sb.setSb(sb));
    EXPECT_EQ(text(sb), "llo world");
}

TEST(StringBuffer, HandOvers) {
    StringBuffer a, b;
    EXPECT_TRUE(b.appendCharN('b', 300));
    EXPECT_TRUE(a.append("old"));
    // The old text of the receiver is replaced, and the giver ends up empty and without a heap
    // block.
    a.takeSb(b);
    EXPECT_EQ(text(a), std::string(300, 'b'));
    EXPECT_EQ(b.getSize(), 0u);
    EXPECT_EQ(b.heapSize(), 0u);

    uint32_t len = 0, cap = 0;
    // Ownership of the block passes to the caller, who frees it with deleteArray; the buffer is
    // empty afterwards. The capacity includes the terminator, hence at least 301.
    char *block = a.detachStringWithCapacity(&len, &cap);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(len, 300u);
    EXPECT_GE(cap, 301u);
    EXPECT_EQ(std::string(block, len), std::string(300, 'b'));
    deleteArray(block);
    EXPECT_EQ(a.getSize(), 0u);

    StringBuffer s("short");
    // These five bytes fit inline, and the object's own storage cannot be handed over, so the
    // caller still gets a separate block to free.
    block = s.detachString(&len);
    EXPECT_STREQ(block, "short");
    deleteArray(block);

    StringBuffer src("copy me");
    StringBuffer *c = StringBuffer::createNewObjectFromSb(src);
    EXPECT_EQ(text(*c), "copy me");
    StringBuffer::deleteSb(c);
    std::string longText(200, 'L');
    EXPECT_TRUE(src.setString(longText.c_str()));
    c = StringBuffer::createNewObjectFromSb(src);
    // The copy takes 200 bytes and a terminator, with none of the slack that appending would add.
    EXPECT_EQ(c->heapSize(), 201u); // exact copy
    EXPECT_EQ(c->getGrowBy(), 202u);
    StringBuffer::deleteSb(c);
    c = StringBuffer::createNewObjectFromBytes("a\0b", 3);
    EXPECT_EQ(c->getSize(), 3u);
    StringBuffer::deleteSb(c);
}

TEST(StringBuffer, OutOfMemoryLeavesTextUnchanged) {
    StringBuffer sb("keep");
    setAllocFailureForTests(1);
    // "keep" sits inline, so 500 more bytes need a heap block, and that allocation fails. The
    // append must report it without touching the text.
    EXPECT_FALSE(sb.appendCharN('x', 500));
    EXPECT_EQ(text(sb), "keep");
    setAllocFailureForTests(-1, 1);
    // A text of 100 bytes cannot stay inline. When its memory cannot be had, the caller gets null,
    // not an object with missing text.
    EXPECT_EQ(StringBuffer::createNewObjectFromStr(std::string(100, 'x').c_str()), nullptr);
    setAllocFailureForTests(0);
}

TEST(StringBuffer, SizesBeyond32BitsFail) {
    StringBuffer sb("abc");
    // The room asked for is already the largest 32-bit value, which leaves no place for the
    // terminator.
    EXPECT_FALSE(sb.ensureRoom(0xFFFFFFFFull));
    // This length is 2^32, which would become 0 if it were narrowed to 32 bits before the check.
    EXPECT_FALSE(sb.appendN("x", 0x100000000ull)); // never reads: the size is refused first
    EXPECT_EQ(text(sb), "abc");
}

TEST(StringBuffer, SecureBuffersWipeWhatTheyRelease) {
    WipeWatch watch("S3CR3T");
    {
        StringBuffer sb;
        // The flag is set before any text goes in, so the first heap block already falls under the
        // wiping rule.
        sb.setSecure(true);
        EXPECT_TRUE(sb.append(secretOfLength(100).c_str()));
        EXPECT_TRUE(sb.append(secretOfLength(600).c_str())); // growth releases the first block
        sb.shrinkToFit();
        sb.clear();
        EXPECT_TRUE(sb.append(secretOfLength(200).c_str()));
    } // destruction
    // Proves that the watch really saw blocks being released; without it the next check could pass
    // with nothing inspected.
    EXPECT_GT(WipeWatch::freed, 2);
    EXPECT_FALSE(WipeWatch::sawSecret);

    StringBuffer r;
    r.setSecure(true);
    EXPECT_TRUE(r.append(secretOfLength(300).c_str()));
    // Search and replacement are both two bytes long, so the text keeps its length while each
    // marker is broken up.
    r.replaceAllOccurrences("S3", "xx");
    r.secureClear();
    EXPECT_FALSE(WipeWatch::sawSecret);
}

// A secure buffer cannot grow in place (the old block is wiped and freed), so it grows by half
// its size at least: the blocks it leaves behind add up to a few times its final size, not a copy
// and a wipe at every fixed step.
TEST(StringBuffer, SecureGrowthCopiesLinearBytes) {
    const std::string piece(4096, 's');
    const size_t bytes = 8u << 20;
    // Declared outside the measured function, so that its final block is not counted among the
    // released bytes.
    StringBuffer sb;
    sb.setSecure(true);
    const size_t released = testsupport::bytesReleasedDuring([&] {
        for (size_t n = 0; n < bytes; n += piece.size())
            ASSERT_TRUE(sb.appendN(piece.data(), piece.size()));
    });
    EXPECT_EQ(sb.getSize(), bytes);
    // If each block is at least 1.5 times the one before, the blocks left behind add up to about
    // three times the largest of them, which stays below this limit. A fixed step would make the
    // sum grow with the square of the size.
    EXPECT_LT(released, 4 * bytes);
}

// Whatever a secure buffer cuts off is wiped by the time its memory is released, inline or on the heap.
TEST(StringBuffer, SecureBytesCutOffAreWipedBeforeRelease) {
    // Static because the observer is a plain function pointer: a lambda that captures a local
    // variable could not be passed.
    static bool sawSecret;
    const struct {
        const char *what;
        void (*cut)(StringBuffer &);
    } cuts[] = {
        {"clear", [](StringBuffer &sb) { sb.clear(); }},
        {"clearKeepMemory", [](StringBuffer &sb) { sb.clearKeepMemory(); }},
        {"shorten", [](StringBuffer &sb) { sb.shorten(sb.getSize() - 2); }},
        {"truncateToLength", [](StringBuffer &sb) { sb.truncateToLength(2); }},
        {"removeChunk", [](StringBuffer &sb) { sb.removeChunk(1, sb.getSize() - 2); }},
    };
    // Six bytes stay inline, while 30 and 600 go to the heap, so both kinds of storage are
    // covered.
    for (int length : {6, 30, 600}) {
        for (const auto &c : cuts) {
            sawSecret = false;
            setFreeObserverForTests([](const void *block) {
                // The search covers the usable size of the block, not just the text, so bytes left
                // behind the shortened end are found too.
                if (memmem(block, malloc_usable_size(const_cast<void *>(block)), "CUT0FF", 6)) sawSecret = true;
            });
            // Built in storage of our own, so that what the inline buffer keeps can be read afterwards.
            alignas(StringBuffer) unsigned char raw[sizeof(StringBuffer)];
            StringBuffer *sb = new (raw) StringBuffer();
            sb->setSecure(true);
            bool built = true;                   // checked once the observer is gone
            for (int i = 0; i < length / 6; ++i) // the marker exists only inside the buffer
                built = built && sb->append("CUT") && sb->append("0FF");
            c.cut(*sb);
            // Reusing the buffer hides very little: after a plain clear of 600 bytes, "xy"
            // overwrites only two bytes, and the other 99 markers would still show if they had not
            // been wiped.
            built = built && sb->append("xy");
            // The object was built with placement new, so its destructor is called by hand; the
            // bytes in raw remain readable for the last check.
            sb->~StringBuffer();
            setFreeObserverForTests(nullptr);
            ASSERT_TRUE(built) << c.what << " of " << length;
            EXPECT_FALSE(sawSecret) << c.what << " of " << length;
            EXPECT_FALSE(memmem(raw, sizeof raw, "CUT0FF", 6)) << c.what << " of " << length;
        }
    }
}

TEST(StringBuffer, EnvVar) {
    StringBuffer sb("x");
    // An absent variable is no error: the call returns true and adds nothing. A present one is
    // appended to the existing text.
    EXPECT_TRUE(getEnvVar("SARVIK_SURELY_ABSENT_VARIABLE", sb));
    EXPECT_EQ(text(sb), "x");
    setenv("SARVIK_TEST_VAR", "val", 1);
    EXPECT_TRUE(getEnvVar("SARVIK_TEST_VAR", sb));
    EXPECT_EQ(text(sb), "xval");
}

// Drives StringBuffer and std::string through the same random operations.
TEST(StringBuffer, RandomisedModel) {
    // The fixed seed gives the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 rng(12345);
    StringBuffer sb;
    std::string model;
    auto randomText = [&](size_t maxLen) {
        // The length runs from 0 to maxLen - 1, so empty strings occur; the replace cases below
        // skip an empty search text.
        std::string s(rng() % maxLen, ' ');
        for (auto &c : s)
            c = "abcXYZ;\xE9"[rng() % 8];
        return s;
    };
    for (int step = 0; step < 20000; ++step) {
        switch (rng() % 10) {
        case 0: {
            // About a third of the appends draw lengths up to 699, which drives the buffer through
            // heap growth, while the rest stay below 20 bytes.
            std::string s = randomText(rng() % 3 ? 20 : 700);
            EXPECT_TRUE(sb.append(s.c_str()));
            model += s;
            break;
        }
        case 1: {
            std::string s = randomText(10);
            EXPECT_TRUE(sb.prepend(s.c_str()));
            model = s + model;
            break;
        }
        case 2: {
            uint32_t n = rng() % 30;
            sb.shorten(n);
            // Mirrors shorten: cutting as much as there is, or more, empties the text.
            model.resize(n >= model.size() ? 0 : model.size() - n);
            break;
        }
        case 3: {
            uint32_t idx = model.empty() ? 0 : rng() % model.size(), n = rng() % 8;
            sb.removeChunk(idx, n);
            // A range that runs past the end must change nothing. std::string::erase would clip it
            // and delete the tail, so the model erases only when the whole range fits.
            if (idx < model.size() && idx + n <= model.size()) model.erase(idx, n);
            break;
        }
        case 4: {
            std::string f = randomText(3), r = randomText(4);
            if (f.empty()) break;
            sb.replaceAllOccurrences(f.c_str(), r.c_str());
            // The search resumes after the inserted text, as the buffer's does; otherwise
            // replacing "a" by "ab" would go on forever.
            for (size_t pos = model.find(f); pos != std::string::npos; pos = model.find(f, pos + r.size()))
                model.replace(pos, f.size(), r);
            break;
        }
        case 5: {
            std::string f = randomText(3), r = randomText(4);
            if (f.empty()) break;
            sb.replaceFirstOccurrence(f.c_str(), r.c_str(), false);
            size_t pos = model.find(f);
            if (pos != std::string::npos) model.replace(pos, f.size(), r);
            break;
        }
        case 6:
            // Only the storage may change here, so the model has no matching step and the
            // comparison below must still hold.
            sb.shrinkToFit();
            break;
        case 7: {
            uint32_t n = sb.removeCharOccurrences(';');
            size_t before = model.size();
            model.erase(std::remove(model.begin(), model.end(), ';'), model.end());
            ASSERT_EQ(n, before - model.size());
            break;
        }
        case 8:
            // Clears about one time in twenty, and whenever this case meets a text above 20000
            // bytes, which keeps the comparison after each step affordable.
            if (rng() % 20 == 0 || model.size() > 20000) {
                sb.clear();
                model.clear();
            }
            break;
        case 9: {
            bool chopped = sb.chopAtLastChar('X');
            size_t pos = model.rfind('X');
            // Must hold before the resize below, which would otherwise be given npos as the new
            // length.
            ASSERT_EQ(chopped, pos != std::string::npos);
            if (chopped) model.resize(pos);
            break;
        }
        }
        ASSERT_EQ(text(sb), model) << "step " << step;
        // Checked apart from the text because edits that shorten in place must also move the
        // terminator.
        ASSERT_EQ(sb.getString()[sb.getSize()], 0);
    }
}
