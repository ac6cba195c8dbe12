#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sdk/core/critsec.h"
#include "sdk/core/objectbase.h"

using namespace sarvik;

namespace {

// Restores multi-threaded mode whatever a test did.
struct ModeGuard {
    ~ModeGuard() { SarvikCritSec::updateThreadingMode("MultiThreaded"); }
};

// True when another thread can take the lock right now (it gives it back at once).
bool otherThreadCanEnter(SarvikCritSec &cs) {
    std::atomic<bool> entered{false};
    std::thread t([&] {
        if (cs.enterCriticalSection()) {
            entered = true;
            cs.leaveCriticalSection();
        }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!entered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    bool result = entered;
    if (!result) { // let the thread through so it can be joined
        cs.leaveCriticalSection();
        t.join();
        cs.enterCriticalSection();
        return false;
    }
    t.join();
    return result;
}

} // namespace

TEST(CritSec, RecursiveAndExclusive) {
    ModeGuard g;
    SarvikCritSec cs;
    ASSERT_TRUE(cs.enterCriticalSection());
    ASSERT_TRUE(cs.enterCriticalSection());
    cs.leaveCriticalSection();
    EXPECT_FALSE(otherThreadCanEnter(cs)); // still held once
    cs.leaveCriticalSection();
    EXPECT_TRUE(otherThreadCanEnter(cs));
}

TEST(CritSec, ExitorOnNullGuardsNothing) {
    CritSecExitor e(nullptr);
    SUCCEED();
}

TEST(CritSec, SingleThreadedModeMakesLocksNoOps) {
    ModeGuard g;
    SarvikCritSec cs;
    ASSERT_TRUE(cs.enterCriticalSection());
    SarvikCritSec::updateThreadingMode("x,singlethreaded,y");
    EXPECT_TRUE(SarvikCritSec::isSingleThreaded());
    std::thread t([&] { EXPECT_TRUE(cs.enterCriticalSection()); }); // held by us, yet no block
    t.join();
    SarvikCritSec::updateThreadingMode("Nothing relevant");
    EXPECT_TRUE(SarvikCritSec::isSingleThreaded());
    SarvikCritSec::updateThreadingMode("MultiThreaded");
    EXPECT_FALSE(SarvikCritSec::isSingleThreaded());
    cs.leaveCriticalSection();
    SarvikCritSec::updateThreadingMode("MultiThreaded SingleThreaded"); // both: single wins
    EXPECT_TRUE(SarvikCritSec::isSingleThreaded());
}

TEST(CritSec, ExitorLeavesExactlyWhatItEnteredAcrossModeSwitches) {
    ModeGuard g;
    SarvikCritSec cs;
    {
        CritSecExitor e(cs); // really locked
        SarvikCritSec::updateThreadingMode("SingleThreaded");
    } // must still unlock the mutex
    SarvikCritSec::updateThreadingMode("MultiThreaded");
    EXPECT_TRUE(otherThreadCanEnter(cs));
    {
        SarvikCritSec::updateThreadingMode("SingleThreaded");
        CritSecExitor e(cs); // nothing locked
        SarvikCritSec::updateThreadingMode("MultiThreaded");
    } // must not unlock a mutex it never took
    EXPECT_TRUE(otherThreadCanEnter(cs));
}

// A weak pointer's lock keeps the same books: what lockPointer really entered, unlockPointer leaves.
TEST(CritSec, WeakPointerLockLeavesExactlyWhatItEnteredAcrossModeSwitches) {
    ModeGuard g;
    int target = 0;
    _svWeakPtr *box = _svWeakPtr::createNewObject(&target);
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->lockPointer(), &target); // really locked
    SarvikCritSec::updateThreadingMode("SingleThreaded");
    box->unlockPointer(); // must still unlock the mutex
    SarvikCritSec::updateThreadingMode("MultiThreaded");
    EXPECT_TRUE(otherThreadCanEnter(*box));

    ASSERT_EQ(box->lockPointer(), &target); // really locked (outer)
    SarvikCritSec::updateThreadingMode("SingleThreaded");
    ASSERT_EQ(box->lockPointer(), &target); // nothing locked (inner)
    SarvikCritSec::updateThreadingMode("MultiThreaded");
    box->unlockPointer(); // the inner one must not give up the outer lock
    EXPECT_FALSE(otherThreadCanEnter(*box));
    box->unlockPointer();
    EXPECT_TRUE(otherThreadCanEnter(*box));

    box->setPointer(nullptr);
    EXPECT_EQ(box->lockPointer(), nullptr); // no target: nothing stays locked
    EXPECT_TRUE(otherThreadCanEnter(*box));
    box->decRefCount();
}
