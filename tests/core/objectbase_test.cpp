#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "sdk/core/objectbase.h"

using namespace sarvik;

namespace {

struct PlainObject : NonRefCountedObj {
    explicit PlainObject(int *deaths) : m_deaths(deaths) {}
    ~PlainObject() override { ++*m_deaths; }
    void corruptTag(uint32_t v) { m_objTag = v; }
    void restoreTag() { m_objTag = kTag; }
    int *m_deaths;
};

struct SharedObject : RefCountedObject {
    explicit SharedObject(int *deaths) : m_deaths(deaths) {}
    ~SharedObject() override { ++*m_deaths; }
    int *m_deaths;
};

} // namespace

TEST(ObjectBase, DeleteObjectOnlyDeletesLiveObjects) {
    int deaths = 0;
    SarvikObject::deleteObject(nullptr);
    PlainObject *p = new PlainObject(&deaths);
    for (uint32_t bad : {0u, 0x12345678u}) {
        p->corruptTag(bad);
        SarvikObject::deleteObject(p);
        EXPECT_EQ(deaths, 0);
    }
    p->restoreTag();
    SarvikObject::deleteObject(p);
    EXPECT_EQ(deaths, 1);
}

TEST(ObjectBase, ReferenceCounting) {
    int deaths = 0;
    SharedObject *s = new SharedObject(&deaths);
    EXPECT_EQ(s->decRefCount(), 0); // fresh object: nothing happens
    EXPECT_EQ(deaths, 0);
    s->incRefCount();
    s->incRefCount();
    EXPECT_EQ(s->getRefCount(), 2);
    EXPECT_EQ(s->decRefCount(), 1);
    EXPECT_EQ(s->decRefCount(), 0);
    EXPECT_EQ(deaths, 1);
}

TEST(ObjectBase, ConcurrentCountsStayExact) {
    int deaths = 0;
    SharedObject *s = new SharedObject(&deaths);
    s->incRefCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([s] {
            for (int i = 0; i < 10000; ++i) {
                s->incRefCount();
                s->decRefCount();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(s->getRefCount(), 1);
    EXPECT_EQ(s->decRefCount(), 0);
    EXPECT_EQ(deaths, 1);
}

TEST(ObjectBase, OwnerReleasesItsReference) {
    int deaths = 0;
    SharedObject *s = new SharedObject(&deaths);
    s->incRefCount();
    RefCountedObjectOwner *owner = RefCountedObjectOwner::createNewObject(s);
    ASSERT_NE(owner, nullptr);
    SarvikObject::deleteObject(owner);
    EXPECT_EQ(deaths, 1);
}

// The holder lets go of exactly the reference it holds: at its end, on reset, and never after it
// handed the reference on.
TEST(ObjectBase, RcRefReleasesOnlyWhatItHolds) {
    int deaths = 0;
    SharedObject *a = new SharedObject(&deaths);
    SharedObject *b = new SharedObject(&deaths);
    a->incRefCount();
    b->incRefCount();
    b->incRefCount();
    {
        RcRef<SharedObject> held(a);
        held.reset(b); // a goes, b keeps one reference of ours
        EXPECT_EQ(deaths, 1);
        EXPECT_EQ(held.release(), b);
        EXPECT_FALSE(held);
    }
    EXPECT_EQ(b->getRefCount(), 2);
    { RcRef<SharedObject> first(b), second(b); }
    EXPECT_EQ(deaths, 2);
}

TEST(ObjectBase, WeakBoxReturnsNullAfterTargetDies) {
    int target = 5;
    _svWeakPtr *box = _svWeakPtr::createNewObject(&target);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getRefCount(), 1);
    box->incRefCount(); // a second holder
    EXPECT_EQ(box->lockPointer(), &target);
    box->unlockPointer();
    box->setPointer(nullptr); // the target's destructor
    EXPECT_EQ(box->lockPointer(), nullptr);
    std::thread t([box] {
        EXPECT_TRUE(box->enterCriticalSection());
        box->leaveCriticalSection();
    });
    t.join(); // lockPointer left the lock free
    EXPECT_EQ(box->decRefCount(), 1);
    EXPECT_EQ(box->decRefCount(), 0);
}

TEST(ObjectBase, IdsUseCountsAndGuards) {
    SarvikObjectWithId a, b;
    EXPECT_GE(a.getObjectId(), 100u);
    EXPECT_EQ(b.getObjectId(), a.getObjectId() + 1);

    UseCountedObject u;
    u.decUseCount();
    EXPECT_EQ(u.getUseCount(), 0);
    u.incUseCount();
    EXPECT_EQ(u.getUseCount(), 1);

    bool busy = false;
    try {
        ResetToFalse r(&busy);
        EXPECT_TRUE(busy);
        throw std::runtime_error("leave the block");
    } catch (const std::exception &) {}
    EXPECT_FALSE(busy);

    int deaths = 0;
    {
        ObjectOwner owner;
        owner.m_obj = new PlainObject(&deaths);
    }
    EXPECT_EQ(deaths, 1);
    SarvikInt *i = SarvikInt::createNewObject(-7);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->m_value, -7);
    SarvikObject::deleteObject(i);
}
