/*
 * Implements the parts shared by the public wrappers: ownership of the implementation object, text
 * results and the callback target. A wrapper owns one reference, which release drops and replace
 * exchanges. Text results come from a ring of reused strings, and the callback object sits in a
 * box shared with the routers of running calls.
 */
#include "sdk/api/svbase.h"

#include <new>

#include "sdk/api/svstring.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

void release(ClsBase *&impl) {
    if (impl) impl->releaseIfValid();
    impl = nullptr;
}

// A null replacement leaves the held object in place. Passing the object already held needs a
// second reference, since one is dropped and the other kept.
void replace(ClsBase *&impl, ClsBase *with) {
    if (!with) return;
    release(impl);
    impl = with;
}

} // namespace

bool svDefaultUtf8() {
    // The host-language id and the process-wide default both stay 0 in this program: ANSI text.
    return false;
}

SvResultRing::~SvResultRing() {
    for (SvString *&slot : m_slots) {
        delete slot;
        slot = nullptr;
    }
}

SvString *SvResultRing::next() {
    // Advances before use, so the first result lands in slot 1 and the tenth in slot 0; the
    // eleventh reuses slot 1.
    m_index = (m_index + 1) % kSlots;
    SvString *&slot = m_slots[m_index];
    if (!slot) {
        slot = new (std::nothrow) SvString();
        if (slot && m_secure) slot->setSecure();
    }
    if (slot) slot->clear();
    return slot;
}

SvMultiByteBase::SvMultiByteBase(ClsBase *impl)
    : m_impl(impl), m_utf8(svDefaultUtf8()), m_ring(true), m_validity(kValidity) {}

SvMultiByteBase::~SvMultiByteBase() {
    release(m_impl);
    m_validity = 0;
}

ClsBase *SvMultiByteBase::validBase() const {
    return m_impl && m_impl->isValidObject() ? m_impl : nullptr;
}

void SvMultiByteBase::replaceImpl(ClsBase *impl) {
    replace(m_impl, impl);
}

// Unlike validBase, this does not ask the object whether it is valid.
ClsBase *SvMultiByteBase::getImpl(const SvMultiByteBase *wrapper) {
    return wrapper && wrapper->isValidWrapper() ? wrapper->m_impl : nullptr;
}

bool SvMultiByteBase::toXString(const char *text, XString &out) const {
    return out.setFromCharStr(text ? text : "", m_utf8);
}

const char *SvMultiByteBase::resultText(SvString *slot) const {
    if (!slot) return nullptr;
    return m_utf8 ? slot->getUtf8() : slot->getAnsi();
}

bool SvMultiByteBase::storeResult(ClsBase *impl, bool ok) {
    impl->setLastCallSucceeded(ok);
    return ok;
}

const char *SvMultiByteBase::lastErrorText() {
    if (!isValidWrapper()) return "Not a valid Sarvik object.";
    SvString *slot = m_ring.next();
    if (!slot) return nullptr;
    get_LastErrorText(*slot);
    return resultText(slot);
}

void SvMultiByteBase::get_LastErrorText(SvString &out) {
    XString *text = out.getXString();
    if (!isValidWrapper()) {
        (void)out.setStringUtf8("Not a valid Sarvik object."); // left empty when memory runs out
        return;
    }
    if (!text) return;
    if (!m_impl) {
        text->appendUtf8("m_base is NULL.");
        return;
    }
    m_impl->get_LastErrorText(*text);
}

SvClassWithCallbacks::~SvClassWithCallbacks() {
    setCallbackTarget(nullptr, 0);
}

// The overload fixes the kind: a Class3 object passed as a Base pointer gets only the base events.
void SvClassWithCallbacks::put_EventCallbackObject(SvCallbacks::Base *object) {
    setCallbackTarget(object, 1);
}

void SvClassWithCallbacks::put_EventCallbackObject(SvCallbacks::Class3 *object) {
    setCallbackTarget(object, 3);
}

// A plain nullptr would otherwise be ambiguous between the two pointer overloads.
void SvClassWithCallbacks::put_EventCallbackObject(std::nullptr_t) {
    setCallbackTarget(nullptr, 0);
}

void SvClassWithCallbacks::setCallbackTarget(void *target, int kind) {
    if (m_callbackHolder) {
        // Emptied before the reference is dropped, because a router may still hold this box.
        m_callbackHolder->setPointer(nullptr);
        m_callbackHolder->decRefCount();
        m_callbackHolder = nullptr;
    }
    m_callbackKind = 0;
    if (!target) return;
    m_callbackHolder = _svWeakPtr::createNewObject(target);
    // The kind is set only once a box exists, so a failed creation leaves no target and kind 0.
    if (m_callbackHolder) m_callbackKind = kind;
}

SvWideCharBase::~SvWideCharBase() {
    release(m_impl);
}

void SvWideCharBase::replaceImpl(ClsBase *impl) {
    replace(m_impl, impl);
}

SvUtf16Base::~SvUtf16Base() {
    release(m_impl);
}

void SvUtf16Base::replaceImpl(ClsBase *impl) {
    replace(m_impl, impl);
}

} // namespace sarvik
