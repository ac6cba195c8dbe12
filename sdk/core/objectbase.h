// The bases every internal object stands on: tagged objects that are deleted only while alive,
// singly owned and reference-counted objects, the holder of one reference (RcRef), a weak-pointer
// box, and small scope guards.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/core/critsec.h"

namespace sarvik {

class SarvikObject {
public:
    static constexpr uint32_t kTag = 0x62cb09e3;

    SarvikObject() : m_objTag(kTag) {}
    virtual ~SarvikObject() { m_objTag = 0; }
    SarvikObject(const SarvikObject &) : m_objTag(kTag) {}
    SarvikObject &operator=(const SarvikObject &) { return *this; }

    // Heap bytes the object holds (0 unless a class reports its storage).
    virtual uint32_t heapSize() const { return 0; }

    bool isAlive() const { return m_objTag == kTag; }

    // The one way owners delete singly owned objects: nothing for null or a dead/foreign tag.
    static void deleteObject(SarvikObject *obj);

protected:
    uint32_t m_objTag;
};

class NonRefCountedObj : public SarvikObject {};

class SarvikInt : public NonRefCountedObj {
public:
    static SarvikInt *createNewObject(int32_t value);
    int32_t m_value = 0;
};

// An object with a process-unique 64-bit id (never 0), handed out from a counter starting at 100.
class SarvikObjectWithId : public NonRefCountedObj {
public:
    SarvikObjectWithId();
    ~SarvikObjectWithId() override;
    uint64_t getObjectId() const { return m_objectId; }

private:
    uint64_t m_objectId;
};

// A shared object: its own recursive lock, an intrusive count and a validity value. A new object
// starts at 0; the creator that keeps it calls incRefCount, and the matching decRefCount deletes it.
class RefCountedObject : public SarvikCritSec {
public:
    static constexpr uint32_t kMagic = 0xc64d29ea;

    RefCountedObject() : m_refCount(0), m_rcMagic(kMagic) {}
    ~RefCountedObject() override;

    void incRefCount();
    int32_t decRefCount(); // count after the decrement; 0 and nothing done when already 0
    int32_t getRefCount() const;
    bool isValidRefCounted() const { return m_rcMagic == kMagic; }

private:
    std::atomic<int32_t> m_refCount;
    uint32_t m_rcMagic;
};

// How RcRef lets go of its reference by default: the plain decrement.
struct DecRefRelease {
    static void release(RefCountedObject *obj) { obj->decRefCount(); }
};

// Holds one reference of a shared object for the length of a block or of its owner; Release says
// how the reference is let go.
template <class T, class Release = DecRefRelease> class RcRef {
public:
    // Takes over a reference the caller already holds.
    explicit RcRef(T *obj = nullptr) : m_obj(obj) {}
    ~RcRef() { reset(); }
    RcRef(const RcRef &) = delete;
    RcRef &operator=(const RcRef &) = delete;
    T *get() const { return m_obj; }
    T *operator->() const { return m_obj; }
    T &operator*() const { return *m_obj; }
    explicit operator bool() const { return m_obj != nullptr; }
    // Lets go of the reference held and takes over the given one.
    void reset(T *obj = nullptr) {
        T *old = m_obj;
        m_obj = obj;
        if (old) Release::release(old);
    }
    // Hands the reference to the caller; the holder is then empty.
    [[nodiscard]] T *release() {
        T *obj = m_obj;
        m_obj = nullptr;
        return obj;
    }

private:
    T *m_obj;
};

// Holds exactly one reference of a shared object; the element type of ExtPtrArrayRc.
class RefCountedObjectOwner : public NonRefCountedObj {
public:
    RefCountedObjectOwner() : m_obj(nullptr) {}
    ~RefCountedObjectOwner() override;
    // Takes over a reference the caller already holds; null when memory is exhausted (the caller
    // then still holds its reference).
    static RefCountedObjectOwner *createNewObject(RefCountedObject *obj);
    RefCountedObject *m_obj;
};

// A box holding one untyped target. Holders share it by reference count; the target clears it
// from its destructor, so a holder that looks later finds null instead of a dangling object.
class _svWeakPtr : public RefCountedObject {
public:
    static _svWeakPtr *createNewObject(void *target);
    ~_svWeakPtr() override;

    // Non-null results keep the box locked until unlockPointer, so the target cannot go meanwhile.
    void *lockPointer();
    void unlockPointer();
    void setPointer(void *target);

private:
    explicit _svWeakPtr(void *target) : m_target(target) {}
    void *m_target;
};

// A use counter that marks an object as in use and never deletes anything.
class UseCountedObject : public SarvikCritSec {
public:
    UseCountedObject() : m_useCount(0) {}
    ~UseCountedObject() override { m_useCount = 0; }
    void incUseCount();
    void decUseCount();
    int32_t getUseCount() const { return m_useCount; }

private:
    int32_t m_useCount;
};

// Deletes (through SarvikObject::deleteObject) the object stored into it, at the end of the block.
class ObjectOwner {
public:
    ObjectOwner() : m_obj(nullptr) {}
    explicit ObjectOwner(SarvikObject *obj) : m_obj(obj) {}
    virtual ~ObjectOwner();
    ObjectOwner(const ObjectOwner &) = delete;
    ObjectOwner &operator=(const ObjectOwner &) = delete;
    SarvikObject *m_obj;
};

// Sets a flag for the length of a block (marks that an operation is under way).
class ResetToFalse {
public:
    explicit ResetToFalse(bool *flag) : m_flag(flag) {
        if (m_flag) *m_flag = true;
    }
    virtual ~ResetToFalse() {
        if (m_flag) *m_flag = false;
    }
    ResetToFalse(const ResetToFalse &) = delete;
    ResetToFalse &operator=(const ResetToFalse &) = delete;

private:
    bool *m_flag;
};

// Frees a block of the byte-array allocator at the end of the block.
class ByteArrayOwner : public SarvikObject {
public:
    ByteArrayOwner() : m_array(nullptr) {}
    explicit ByteArrayOwner(uint8_t *array) : m_array(array) {}
    ~ByteArrayOwner() override;
    ByteArrayOwner(const ByteArrayOwner &) = delete;
    ByteArrayOwner &operator=(const ByteArrayOwner &) = delete;
    uint8_t *m_array;
};

} // namespace sarvik
