#include "sdk/core/objectbase.h"

#include <new>

#include "sdk/core/bytearray.h"

namespace sarvik {

void SarvikObject::deleteObject(SarvikObject *obj) {
    if (obj && obj->m_objTag == kTag) delete obj;
}

SarvikInt *SarvikInt::createNewObject(int32_t value) {
    SarvikInt *obj = new (std::nothrow) SarvikInt();
    if (obj) obj->m_value = value;
    return obj;
}

namespace {

std::atomic<uint64_t> g_nextObjectId{100};

} // namespace

SarvikObjectWithId::SarvikObjectWithId() : m_objectId(g_nextObjectId.fetch_add(1)) {
    if (m_objectId == 0) m_objectId = 1;
}

SarvikObjectWithId::~SarvikObjectWithId() {
    m_objectId = 0;
    m_objTag = 0;
}

RefCountedObject::~RefCountedObject() {
    if (m_rcMagic == kMagic && m_refCount.load() == 0) m_rcMagic = 0;
}

void RefCountedObject::incRefCount() {
    if (m_rcMagic == kMagic) m_refCount.fetch_add(1);
}

int32_t RefCountedObject::decRefCount() {
    if (m_rcMagic != kMagic) return 0;
    // Never below 0: a count that is already 0 is left alone, as is the object.
    int32_t cur = m_refCount.load();
    do {
        if (cur <= 0) return 0;
    } while (!m_refCount.compare_exchange_weak(cur, cur - 1));
    if (cur - 1 == 0) {
        delete this;
        return 0;
    }
    return cur - 1;
}

int32_t RefCountedObject::getRefCount() const {
    return m_rcMagic == kMagic ? m_refCount.load() : 0;
}

RefCountedObjectOwner::~RefCountedObjectOwner() {
    if (m_obj) m_obj->decRefCount();
    m_obj = nullptr;
}

RefCountedObjectOwner *RefCountedObjectOwner::createNewObject(RefCountedObject *obj) {
    RefCountedObjectOwner *owner = new (std::nothrow) RefCountedObjectOwner();
    if (owner) owner->m_obj = obj;
    return owner;
}

_svWeakPtr *_svWeakPtr::createNewObject(void *target) {
    _svWeakPtr *box = new (std::nothrow) _svWeakPtr(target);
    if (box) box->incRefCount();
    return box;
}

_svWeakPtr::~_svWeakPtr() {
    setPointer(nullptr);
}

namespace {

// The boxes this thread holds through lockPointer, innermost last, with whether each enter really
// took the mutex: unlockPointer leaves exactly what its lockPointer entered, as CritSecExitor does,
// even when "SingleThreaded" or "MultiThreaded" was switched in between.
struct HeldBox {
    const _svWeakPtr *box;
    bool locked;
};
constexpr int kMaxHeldBoxes = 32;
thread_local HeldBox t_heldBoxes[kMaxHeldBoxes];
thread_local int t_heldBoxCount = 0;

} // namespace

void *_svWeakPtr::lockPointer() {
    const bool locked = enterIfLocking();
    if (m_target && t_heldBoxCount < kMaxHeldBoxes) {
        t_heldBoxes[t_heldBoxCount++] = {this, locked};
        return m_target;
    }
    if (locked) leaveLocked(); // no target, or nested too deeply to keep the books
    return nullptr;
}

void _svWeakPtr::unlockPointer() {
    for (int i = t_heldBoxCount - 1; i >= 0; --i) {
        if (t_heldBoxes[i].box != this) continue;
        const bool locked = t_heldBoxes[i].locked;
        for (int k = i; k + 1 < t_heldBoxCount; ++k)
            t_heldBoxes[k] = t_heldBoxes[k + 1];
        --t_heldBoxCount;
        if (locked) leaveLocked();
        return;
    }
}

void _svWeakPtr::setPointer(void *target) {
    CritSecExitor lock(this);
    m_target = target;
}

void UseCountedObject::incUseCount() {
    CritSecExitor lock(this);
    ++m_useCount;
}

void UseCountedObject::decUseCount() {
    CritSecExitor lock(this);
    if (m_useCount != 0) --m_useCount;
}

ObjectOwner::~ObjectOwner() {
    if (m_obj) SarvikObject::deleteObject(m_obj);
    m_obj = nullptr;
}

ByteArrayOwner::~ByteArrayOwner() {
    if (m_array) deleteArray(m_array);
    m_array = nullptr;
}

} // namespace sarvik
