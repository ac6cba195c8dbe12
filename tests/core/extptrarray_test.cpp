/*
 * Checks the growable pointer, integer, string and reference-counted arrays: how capacity grows,
 * what out-of-range indexes do, and who deletes the elements. Two local types count their live
 * instances, so the ownership tests read leaks and early deletions from a counter. The counters
 * are static and shared between tests, so a test that reads one sets it to zero first. Allocation
 * failures are switched on just before the call under test and off again after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/recordinglog.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

namespace {

// The base destructor is virtual, so the count also falls when an array deletes the object through
// a base pointer.
struct Counted : NonRefCountedObj {
    static inline int alive = 0;
    Counted() { ++alive; }
    ~Counted() override { --alive; }
};

struct LiveShared : RefCountedObject {
    static inline int alive = 0;
    LiveShared() { ++alive; }
    ~LiveShared() override { --alive; }
};

} // namespace

TEST(ExtPtrArray, CapacitySequence) {
    ExtPtrArray a;
    std::vector<std::pair<int, int>> seen; // capacity after each growth
    for (int i = 0; i < 200000; ++i) {
        int before = a.getCapacity();
        ASSERT_TRUE(a.appendObject(nullptr));
        if (a.getCapacity() != before) seen.push_back({a.getCapacity(), a.getGrowthStep()});
    }
    ASSERT_GE(seen.size(), 3u);
    // After each growth the step equals the new capacity, so the next growth doubles it: 5 + 5 =
    // 10, 10 + 10 = 20.
    EXPECT_EQ(seen[0], std::make_pair(5, 5));
    EXPECT_EQ(seen[1], std::make_pair(10, 10));
    EXPECT_EQ(seen[2], std::make_pair(20, 20));
    // Fifteen doublings of 5 give 163840; one step of 100,000 then makes 263840, which holds all
    // 200,000 entries.
    EXPECT_EQ(seen[seen.size() - 2].first, 163840);
    EXPECT_EQ(seen.back().first, 263840); // then 100,000 at a time
}

TEST(ExtIntArray, CapacitySequenceAndFallback) {
    ExtIntArray a;
    std::vector<int> caps;
    for (int i = 0; i < 1400000; ++i) {
        int before = a.getCapacity();
        ASSERT_TRUE(a.append(i));
        if (a.getCapacity() != before) caps.push_back(a.getCapacity());
    }
    EXPECT_EQ(caps[0], 50);
    EXPECT_EQ(caps[1], 100);
    EXPECT_EQ(caps[14], 819200);
    // 50 doubled fourteen times is 819200, and from there the step is 500,000.
    EXPECT_EQ(caps[15], 1319200);

    ExtIntArray b;
    b.initCapacity(10, 5000);
    for (int i = 0; i < 10; ++i)
        b.append(i);
    setAllocFailureForTests(1); // the +5000 step fails, +20 succeeds
    ASSERT_TRUE(b.append(10));
    setAllocFailureForTests(0);
    // 10 + 20 = 30 shows the fallback step was used; the configured step would have given 5010.
    EXPECT_EQ(b.getCapacity(), 30);
}

TEST(ExtPtrArray, SetInsertRemove) {
    ExtPtrArray a;
    a.setOwnsObjects(true);
    Counted *c = new Counted();
    a.setAt(7, c);
    EXPECT_EQ(a.getSize(), 8);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(a.elementAt(i), nullptr);
    EXPECT_EQ(a.elementAt(7), c);

    ExtPtrArray b;
    Counted x, y, z;
    b.appendObject(&x);
    b.appendObject(&y);
    // A negative index inserts at the front and one past the end appends, so b becomes z, x, y, w.
    b.insertAt(-3, &z);
    EXPECT_EQ(b.elementAt(0), &z);
    Counted w;
    b.insertAt(99, &w);
    EXPECT_EQ(b.elementAt(3), &w);
    EXPECT_EQ(b.removeAt(b.getSize()), nullptr);
    EXPECT_EQ(b.getSize(), 4);
    EXPECT_EQ(b.removeAt(0), &z);
    EXPECT_EQ(b.popLast(), &w);
    ExtPtrArray empty;
    EXPECT_EQ(empty.popLast(), nullptr);
    ExtIntArray ints;
    EXPECT_EQ(ints.popLast(), 0);
    EXPECT_EQ(ints.firstIndexOf(3), -1);
    ints.setAt(7, 9);
    EXPECT_EQ(ints.getSize(), 8);
    EXPECT_EQ(ints.elementAt(6), 0);
    EXPECT_EQ(ints.firstIndexOf(9), 7);
    // The remaining x and y are stack objects declared after b, so they are destroyed before it
    // and must not be deleted by it.
    b.removeAllNoDelete();
}

TEST(ExtPtrArray, OwnershipRules) {
    Counted::alive = 0;
    {
        ExtPtrArray owning;
        owning.setOwnsObjects(true);
        owning.appendObject(new Counted());
        owning.appendObject(new Counted());
        EXPECT_EQ(Counted::alive, 2);
    }
    EXPECT_EQ(Counted::alive, 0);

    Counted *kept = new Counted();
    {
        ExtPtrArray shared;
        shared.setOwnsObjects(true);
        shared.setNeverDelete(true);
        shared.appendObject(kept);
        shared.removeAllObjects();
        // Added again so that the destructor, like removeAllObjects, meets an entry it must leave
        // alive.
        shared.appendObject(kept);
    }
    EXPECT_EQ(Counted::alive, 1);
    delete kept;

    struct Dead : NonRefCountedObj {
        void kill() { m_objTag = 0; }
    } dead;
    dead.kill();
    ExtPtrArray a;
    EXPECT_FALSE(a.appendObject(&dead));
    EXPECT_EQ(a.getSize(), 0);
}

TEST(ExtPtrArray, TransferLeavesOneOwnerEvenWhenGrowthFails) {
    Counted::alive = 0;
    ExtPtrArray src, dst;
    src.setOwnsObjects(true);
    dst.setOwnsObjects(true);
    for (int i = 0; i < 12; ++i)
        src.appendObject(new Counted());
    for (int i = 0; i < 5; ++i)
        dst.appendObject(new Counted()); // full: the next append must grow
    setAllocFailureForTests(-1);
    EXPECT_FALSE(dst.transferAllFrom(src));
    setAllocFailureForTests(0);
    // Wherever the failed transfer stopped, 12 + 5 entries must remain, none lost and none listed
    // twice.
    EXPECT_EQ(src.getSize() + dst.getSize(), 17);
    EXPECT_TRUE(dst.transferAllFrom(src));
    EXPECT_EQ(src.getSize(), 0);
    EXPECT_EQ(dst.getSize(), 17);
}

TEST(ExtPtrArraySb, StringOperations) {
    ExtPtrArraySb a;
    a.setOwnsObjects(true);
    for (const char *s : {"pear", "Apple", "fig"})
        ASSERT_TRUE(a.appendString(s));
    EXPECT_TRUE(a.containsString("APPLE", true));
    EXPECT_FALSE(a.containsString("APPLE", false));
    EXPECT_TRUE(a.containsSubstring("PPL", true));
    EXPECT_TRUE(a.containsExact("fig"));
    a.sortSb(true);
    StringBuffer out("junk");
    ASSERT_TRUE(a.getStringAt(0, out));
    EXPECT_STREQ(out.getString(), "Apple");
    a.sortSb(false);
    EXPECT_STREQ(a.sbAt(0)->getString(), "pear");
    // Index 3 is one past the end: the call fails and also empties the output, so no earlier
    // string remains.
    EXPECT_FALSE(a.getStringAt(3, out));
    EXPECT_EQ(out.getSize(), 0u);

    testsupport::RecordingLog log;
    a.logAll(log, "item");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"D:item=pear", "D:item=fig", "D:item=Apple"}));
    a.removeAllSbs();
    EXPECT_EQ(a.getSize(), 0);
}

TEST(ExtPtrArrayRc, HoldsOneReferencePerEntry) {
    LiveShared::alive = 0;
    {
        ExtPtrArrayRc rc;
        LiveShared *a = new LiveShared();
        // This reference passes to the array. If appendRc added another, the array's destructor
        // would leave a alive.
        a->incRefCount();
        ASSERT_TRUE(rc.appendRc(a));
        LiveShared *b = new LiveShared();
        b->incRefCount();
        ASSERT_TRUE(rc.appendRc(b));
        EXPECT_FALSE(rc.appendRc(nullptr));
        EXPECT_EQ(rc.getRcAt(0), a);
        // The array's reference goes back to the caller, so b lives until the decRefCount below.
        RefCountedObject *taken = rc.removeRcAt(1);
        EXPECT_EQ(taken, b);
        EXPECT_EQ(LiveShared::alive, 2);
        taken->decRefCount();
        EXPECT_EQ(LiveShared::alive, 1);
    }
    EXPECT_EQ(LiveShared::alive, 0);
}
