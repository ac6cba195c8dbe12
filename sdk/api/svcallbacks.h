// The application's side of the SDK's events: callback objects in three text families and two
// callback tables. A wrapper with events holds its application's object (through a weak-pointer box)
// and a kind naming the object's family and class:
//   kinds 1-7   the multi-byte family (UTF-8 texts), class = kind
//   kinds 11-17 the wide family (UTF-16 texts, an empty text for a missing one), class = kind - 10
//   kinds 21-27 the UTF-16 family, class = kind - 20
//   kind 8      SvCallbackTable (UTF-8 texts, with user data); kind 9 SvCallbackTableW (wide texts)
// Every class receives the base events; the classes 2-7 receive one group of events more each.
#pragma once

#include <cstdint>

namespace sarvik {

class SvTask;
class SvTaskW;
class SvTaskU;

// The events of every class (class 1). Handlers that answer set *abort; it is false on entry.
template <class Char, class Task> class SvBaseProgressT {
public:
    virtual ~SvBaseProgressT() = default;
    virtual void AbortCheck(bool *abort) { (void)abort; }
    virtual void PercentDone(int pctDone, bool *abort) { (void)pctDone, (void)abort; }
    virtual void ProgressInfo(const Char *name, const Char *value) { (void)name, (void)value; }
    virtual void TaskCompleted(Task &task) { (void)task; }
    virtual void TextData(const Char *text) { (void)text; }
    virtual void BinaryData(const unsigned char *data, unsigned int n) { (void)data, (void)n; }
};

// The transfer rates (classes 2, 3 and 7).
class SvRateEvents {
public:
    virtual ~SvRateEvents() = default;
    virtual void SendRate(uint64_t bytesSoFar, uint32_t bytesPerSec) { (void)bytesSoFar, (void)bytesPerSec; }
    virtual void ReceiveRate(uint64_t bytesSoFar, uint32_t bytesPerSec) { (void)bytesSoFar, (void)bytesPerSec; }
};

// Class 2: the events of the mail session's eight reserved slots, and the rates.
template <class Char> class SvMailEventsT {
public:
    virtual ~SvMailEventsT() = default;
    virtual void Event10(const Char *text, bool *answer) { (void)text, (void)answer; }
    virtual void Event11(uint32_t a, uint32_t b, uint32_t c) { (void)a, (void)b, (void)c; }
    virtual void Event12(const Char *text, bool *answer) { (void)text, (void)answer; }
    virtual void Event13(const Char *text, bool *answer) { (void)text, (void)answer; }
    virtual void Event14(uint32_t a, uint32_t b, uint32_t c) { (void)a, (void)b, (void)c; }
    virtual void Event15(const Char *text, bool *answer) { (void)text, (void)answer; }
    virtual void Event16(const Char *text, bool *answer) { (void)text, (void)answer; }
    virtual void Event17(const Char *text, bool *answer) { (void)text, (void)answer; }
};

// Class 3: the HTTP events, and the rates.
template <class Char> class SvHttpEventsT {
public:
    virtual ~SvHttpEventsT() = default;
    virtual void HttpRedirect(const Char *requestedUrl, const Char *redirectUrl, bool *abort) {
        (void)requestedUrl, (void)redirectUrl, (void)abort;
    }
    virtual void HttpChunked() {}
    virtual void HttpBeginReceive() {}
    virtual void HttpEndReceive(bool success) { (void)success; }
    virtual void HttpBeginSend() {}
    virtual void HttpEndSend(bool success) { (void)success; }
};

// Class 4: the fourteen events of the slots 26-39.
class SvTransferEvents {
public:
    virtual ~SvTransferEvents() = default;
    virtual void Event26(uint32_t a, uint32_t b, uint32_t c, bool *answer) { (void)a, (void)b, (void)c, (void)answer; }
    virtual void Event27(uint32_t a, bool *answer) { (void)a, (void)answer; }
    virtual void Event28(uint32_t a, uint32_t b, uint32_t c, bool *answer) { (void)a, (void)b, (void)c, (void)answer; }
    virtual void Event29(uint32_t a, uint32_t b, uint32_t c, bool *answer) { (void)a, (void)b, (void)c, (void)answer; }
    virtual void Event30(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, bool *answer) {
        (void)a, (void)b, (void)c, (void)d, (void)e, (void)answer;
    }
    virtual void Event31(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, bool *answer) {
        (void)a, (void)b, (void)c, (void)d, (void)e, (void)f, (void)answer;
    }
    virtual void Event32(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
        (void)a, (void)b, (void)c, (void)d, (void)e, (void)f;
    }
    virtual void Event33(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, bool *answer) {
        (void)a, (void)b, (void)c, (void)d, (void)e, (void)f, (void)answer;
    }
    virtual void Event34() {}
    virtual void Event35() {}
    virtual void Event36() {}
    virtual void Event37() {}
    virtual void Event38() {}
    virtual void Event39() {}
};

// Class 5: the event of slot 24.
class SvEvent24 {
public:
    virtual ~SvEvent24() = default;
    virtual void Event24(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
        (void)a, (void)b, (void)c, (void)d, (void)e;
    }
};

// Class 6: each e-mail a mailbox read fetches.
template <class Char> class SvEmailEventsT {
public:
    virtual ~SvEmailEventsT() = default;
    // The six header texts and the number, as the mailbox reader passes them.
    virtual void EmailReceived(const Char *t1, const Char *t2, const Char *t3, const Char *t4, const Char *t5,
                               const Char *t6, int n) {
        (void)t1, (void)t2, (void)t3, (void)t4, (void)t5, (void)t6, (void)n;
    }
};

// The seven classes of one family.
template <class Char, class Task> struct SvCallbackFamily {
    using Base = SvBaseProgressT<Char, Task>;
    class Class2 : public Base, public SvMailEventsT<Char>, public SvRateEvents {};
    class Class3 : public Base, public SvHttpEventsT<Char>, public SvRateEvents {};
    class Class4 : public Base, public SvTransferEvents {};
    class Class5 : public Base, public SvEvent24 {};
    class Class6 : public Base, public SvEmailEventsT<Char> {};
    class Class7 : public Base, public SvRateEvents {};
};

using SvCallbacks = SvCallbackFamily<char, SvTask>;       // kinds 1-7
using SvCallbacksW = SvCallbackFamily<char16_t, SvTaskW>; // kinds 11-17
using SvCallbacksU = SvCallbackFamily<char16_t, SvTaskU>; // kinds 21-27

// Kind 8. Each entry may be null. An application that sets userData gets the entries that take it
// where they are set, else the plain ones; non-zero answers abort.
struct SvCallbackTable {
    void *reserved; // not read
    int (*AbortCheck)();
    int (*PercentDone)(int pctDone);
    void (*ProgressInfo)(const char *name, const char *value);
    void (*TaskCompleted)(SvTask *task);
    void (*TextData)(const char *text);
    void (*BinaryData)(const unsigned char *data, unsigned int n);
    void *userData;
    int (*AbortCheckUd)(void *userData);
    int (*PercentDoneUd)(int pctDone, void *userData);
    void (*ProgressInfoUd)(const char *name, const char *value, void *userData);
    void (*TaskCompletedUd)(SvTask *task, void *userData);
};

// Kind 9: wide texts, no user data.
struct SvCallbackTableW {
    void *reserved; // not read
    int (*AbortCheck)();
    int (*PercentDone)(int pctDone);
    void (*ProgressInfo)(const char16_t *name, const char16_t *value);
    void (*TaskCompleted)(SvTask *task);
    void (*TextData)(const char16_t *text);
    void (*BinaryData)(const unsigned char *data, unsigned int n);
};

} // namespace sarvik
