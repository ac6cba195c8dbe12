// The wrapper object model. Every public object is a small Sv… wrapper that the application creates
// and calls, holding one reference to the implementation object (a ClsBase) that does the work.
// A wrapper method returns at once (false, or nothing for a setter) unless its implementation
// object exists and is valid; it clears the object's last-call flag, converts its texts, takes the
// implementation of every wrapper argument (holding a reference during the call), calls, and
// stores the result in the flag. Text results live in a ring of ten result strings per wrapper:
// a returned pointer stays valid until ten more text results have been asked of the same wrapper.
//
// The multi-byte wrappers take and return 8-bit text, UTF-8 when their Utf8 flag is set and in the
// process's ANSI code page otherwise; nothing in this program sets the flag, so their text is ANSI.
// The wide wrappers take and return UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/api/svcallbacks.h"
#include "sdk/api/svstartup.h"

namespace sarvik {

class ClsBase;
class SvString;
class XString;
class _svWeakPtr;

// A wrapper's implementation object, made after the SDK's start-up (the object may open
// connections, which need the installed TLS engine).
template <class Impl> Impl *svCreate(Impl *(*factory)()) {
    svStartup();
    return factory();
}

// The Utf8 flag a new multi-byte wrapper or value object starts with.
bool svDefaultUtf8();

class SvObject {
public:
    SvObject() = default;
    virtual ~SvObject() = default;
    SvObject(const SvObject &) = delete;
    SvObject &operator=(const SvObject &) = delete;
};

// The ten result strings of one wrapper, created on first use.
class SvResultRing {
public:
    static constexpr int kSlots = 10;

    explicit SvResultRing(bool secure) : m_secure(secure) {}
    ~SvResultRing();
    SvResultRing(const SvResultRing &) = delete;
    SvResultRing &operator=(const SvResultRing &) = delete;

    // The next slot, emptied; null when it cannot be created.
    SvString *next();

private:
    SvString *m_slots[kSlots] = {};
    int m_index = 0;
    bool m_secure; // the slots' texts are wiped when freed
};

class SvMultiByteBase : public SvObject {
public:
    static constexpr uint32_t kValidity = 0x81f0ca3b;

    ~SvMultiByteBase() override;

    // The implementation's last-error text in the next result slot.
    const char *lastErrorText();
    void get_LastErrorText(SvString &out);

    // The implementation object of a wrapper passed as an argument; null when that wrapper is not
    // a live one or has none.
    static ClsBase *getImpl(const SvMultiByteBase *wrapper);

protected:
    explicit SvMultiByteBase(ClsBase *impl);

    bool isValidWrapper() const { return m_validity == kValidity; }
    // The implementation object when it exists and is valid, else null.
    ClsBase *validBase() const;
    // Drops the reference on the held object and takes over the caller's reference on another.
    void replaceImpl(ClsBase *impl);
    // An 8-bit argument as text (null: empty); false when it could not be converted.
    [[nodiscard]] bool toXString(const char *text, XString &out) const;
    // A text result in the 8-bit form of this wrapper.
    const char *resultText(SvString *slot) const;
    static bool storeResult(ClsBase *impl, bool ok);

    ClsBase *m_impl;
    bool m_utf8;
    SvResultRing m_ring;

private:
    uint32_t m_validity;
};

// A multi-byte wrapper with events: the application's callback object and its kind (see
// svcallbacks.h). Without one its implementation reports no events.
class SvClassWithCallbacks : public SvMultiByteBase {
public:
    ~SvClassWithCallbacks() override;

    // The object that receives this wrapper's events from now on: the base events (AbortCheck after
    // every heartbeat, PercentDone, ...), and with a class-3 object the HTTP events too. The object
    // must live while it is set; null removes it, waiting for a callback that is running.
    void put_EventCallbackObject(SvCallbacks::Base *object);
    void put_EventCallbackObject(SvCallbacks::Class3 *object);
    void put_EventCallbackObject(std::nullptr_t);

protected:
    explicit SvClassWithCallbacks(ClsBase *impl) : SvMultiByteBase(impl) {}

    _svWeakPtr *m_callbackHolder = nullptr;
    int m_callbackKind = 0;

private:
    // A router of an earlier call that still holds the old box finds it empty.
    void setCallbackTarget(void *target, int kind);
};

class SvWideCharBase : public SvObject {
public:
    ~SvWideCharBase() override;

protected:
    explicit SvWideCharBase(ClsBase *impl) : m_impl(impl), m_ring(false) {}
    void replaceImpl(ClsBase *impl);

    ClsBase *m_impl;
    SvResultRing m_ring;
};

class SvUtf16Base : public SvObject {
public:
    ~SvUtf16Base() override;

protected:
    explicit SvUtf16Base(ClsBase *impl) : m_impl(impl), m_ring(false) {}
    void replaceImpl(ClsBase *impl);

    ClsBase *m_impl;
    SvResultRing m_ring;
};

} // namespace sarvik
