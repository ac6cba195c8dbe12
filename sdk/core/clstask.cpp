/*
 * Packages a method call so that it can run later and leave its outcome behind. The starting code
 * sets the caller and the task function and pushes typed arguments; run then calls the function,
 * which reads the arguments by index and stores one typed result. Afterwards run copies the
 * caller's error text, settles success, sets the final status and notifies the relay, in that
 * order. The task's lock guards single steps and is not held by run during the call, so status can
 * be read and Cancel called meanwhile.
 */
#include "sdk/core/clstask.h"

#include <atomic>
#include <climits>
#include <new>

#include "sdk/core/critsec.h"
#include "sdk/core/numutil.h"

namespace sarvik {

namespace {

// Raised by the ClsTask constructor and lowered by its destructor, from whatever threads these run
// on, hence atomic.
std::atomic<int64_t> g_liveTasks{0};

// Keeps one reference of a shared object for the length of a block.
class ReferenceHold {
public:
    // obj must not be null. The destructor gives the reference back on every way out of the block.
    explicit ReferenceHold(RefCountedObject *obj) : m_obj(obj) { m_obj->incRefCount(); }
    ~ReferenceHold() { m_obj->decRefCount(); }
    ReferenceHold(const ReferenceHold &) = delete;
    ReferenceHold &operator=(const ReferenceHold &) = delete;

private:
    RefCountedObject *m_obj;
};

} // namespace

// ---- _svTaskArg ----

_svTaskArg *_svTaskArg::createNewObject() {
    return new (std::nothrow) _svTaskArg();
}

// Returns the value to kNone. The setters call it first, so an owned object is deleted before
// another takes its place.
void _svTaskArg::releaseValue() {
    SarvikObject::deleteObject(m_object);
    m_object = nullptr;
    m_number = 0;
    m_type = kNone;
}

void _svTaskArg::setNumber(int type, uint32_t value) {
    releaseValue();
    m_type = type;
    m_number = value;
}

// value must not be the object already held, which is deleted first. A null value still sets the
// type, so readers of kString, kBytes and kObject must also test the pointer.
void _svTaskArg::setOwned(int type, SarvikObject *value) {
    releaseValue();
    m_type = type;
    m_object = value;
}

void _svTaskArg::setInt(int32_t value) {
    // Stored as unsigned and cast back by getInt: -1 is kept as 0xFFFFFFFF and read as -1.
    setNumber(kInt, static_cast<uint32_t>(value));
}
void _svTaskArg::setUint(uint32_t value) {
    setNumber(kUint, value);
}
void _svTaskArg::setBool(bool value) {
    setNumber(kBool, value ? 1 : 0);
}
void _svTaskArg::setString(XString *value) {
    setOwned(kString, value);
}
void _svTaskArg::setBytes(DataBuffer *value) {
    setOwned(kBytes, value);
}
void _svTaskArg::setObject(_clsBaseHolder *value) {
    setOwned(kObject, value);
}

// ---- _clsTaskBase ----

_clsTaskBase::_clsTaskBase() : m_taskMagic(kTaskMagic), m_statusText("empty"), m_statusCode(1), m_canceled(false) {
    int32_t id = nextUniqueSerial();
    // Keeps ids from being negative: -5 becomes 5. INT32_MIN has no positive counterpart in 32
    // bits, so it becomes INT32_MAX.
    if (id < 0) id = id == INT32_MIN ? INT32_MAX : -id;
    m_taskId = id;
}

_clsTaskBase::~_clsTaskBase() {
    // Clears the mark that isValidTask compares.
    m_taskMagic = 0;
}

bool _clsTaskBase::run(LogBase *) {
    // The base has no call to make, so it reports that none was made.
    return false;
}

void _clsTaskBase::get_Status(XString &out) {
    CritSecExitor lock(this);
    out.clear();
    out.appendX(m_statusText);
}

int _clsTaskBase::get_StatusInt() {
    CritSecExitor lock(this);
    return m_statusCode;
}

void _clsTaskBase::setStatus(const char *text, int code) {
    // Text and code change under one lock, so a reader does not meet a half-written text. Two
    // separate getter calls can still straddle a change.
    CritSecExitor lock(this);
    m_statusText.setFromUtf8(text);
    m_statusCode = code;
}

// ---- ClsTask ----

ClsTask::ClsTask()
    : m_caller(nullptr), m_taskFunction(nullptr), m_succeeded(false), m_resultStatusValid(false),
      m_resultSuccess(true) {
    m_args.setOwnsObjects(true);
    ++g_liveTasks;
}

ClsTask::~ClsTask() {
    if (!isValidObject()) return;
    m_taskFunction = nullptr;
    if (m_caller) m_caller->decRefCount();
    m_caller = nullptr;
    int64_t n = g_liveTasks.load();
    // Lowers the count by one but not below zero. A failed exchange reloads n, so the test is
    // repeated with the current count.
    while (n > 0 && !g_liveTasks.compare_exchange_weak(n, n - 1)) {}
}

ClsTask *ClsTask::createNewObject() {
    return new (std::nothrow) ClsTask();
}

int64_t ClsTask::liveTaskCount() {
    return g_liveTasks.load();
}

void ClsTask::setCaller(ClsBase *caller) {
    CritSecExitor lock(this);
    if (caller == m_caller) return;
    // The new reference is taken before the old one is dropped, so the old caller's release cannot
    // destroy an object that it alone kept alive.
    if (caller) caller->incRefCount();
    if (m_caller) m_caller->decRefCount();
    m_caller = caller;
}

// Takes over arg and deletes it if the list refuses it. Null means that the push method could not
// allocate one, and fails here for all of them.
bool ClsTask::pushArg(_svTaskArg *arg) {
    if (!arg) return false;
    CritSecExitor lock(this);
    if (m_args.appendObject(arg)) return true;
    SarvikObject::deleteObject(arg);
    return false;
}

bool ClsTask::pushIntArg(int32_t value) {
    _svTaskArg *arg = _svTaskArg::createNewObject();
    if (arg) arg->setInt(value);
    return pushArg(arg);
}

bool ClsTask::pushUintArg(uint32_t value) {
    _svTaskArg *arg = _svTaskArg::createNewObject();
    if (arg) arg->setUint(value);
    return pushArg(arg);
}

bool ClsTask::pushBoolArg(bool value) {
    _svTaskArg *arg = _svTaskArg::createNewObject();
    if (arg) arg->setBool(value);
    return pushArg(arg);
}

bool ClsTask::pushStringArg(const char *utf8) {
    XString *s = XString::createNewObject();
    _svTaskArg *arg = s ? _svTaskArg::createNewObject() : nullptr;
    // A null text is stored as an empty string. Until setString below, neither object owns the
    // other, so a failure has to delete both.
    if (!arg || !s->setFromUtf8(utf8 ? utf8 : "")) {
        SarvikObject::deleteObject(s);
        SarvikObject::deleteObject(arg);
        return false;
    }
    arg->setString(s);
    return pushArg(arg);
}

bool ClsTask::pushBinaryArg(const void *bytes, uint32_t n) {
    DataBuffer *d = DataBuffer::createNewObject();
    _svTaskArg *arg = d ? _svTaskArg::createNewObject() : nullptr;
    // With n of 0 nothing is appended, and the argument is an empty buffer rather than a missing
    // one.
    if (!arg || (n && !d->append(bytes, n))) {
        SarvikObject::deleteObject(d);
        SarvikObject::deleteObject(arg);
        return false;
    }
    arg->setBytes(d);
    return pushArg(arg);
}

bool ClsTask::pushObjectArg(ClsBase *obj) {
    if (!obj || !obj->isValidObject()) return false;
    _clsBaseHolder *holder = _clsBaseHolder::createNewObject();
    _svTaskArg *arg = holder ? _svTaskArg::createNewObject() : nullptr;
    if (!arg) {
        SarvikObject::deleteObject(holder);
        return false;
    }
    // From here the holder keeps the object and arg keeps the holder, so pushArg has a single
    // thing to delete on failure.
    holder->setObject(obj);
    arg->setObject(holder);
    return pushArg(arg);
}

bool ClsTask::run(LogBase *log) {
    if (!isValidTask() || !m_caller || !m_caller->isValidObject()) return false;
    // Both stay alive to the end of the run, even when the application releases the task meanwhile.
    ReferenceHold taskHold(this);
    // A local copy, so that the object held, called and asked for its error text is the same one
    // even if setCaller changes the member during the run.
    ClsBase *caller = m_caller;
    ReferenceHold callerHold(caller);

    if (log && log->isVerbose()) log->logInfo("About to call task function...");
    m_succeeded = false;
    // Tested before the function pointer, so a canceled task reports true even without a function.
    // Its status is left as it was and m_succeeded stays false.
    if (m_canceled) {
        if (log) log->logInfo("Task already canceled.");
        return true;
    }
    if (!m_taskFunction) {
        if (log) log->logError("Internal error -- missing caller object or async function.");
        return false;
    }
    setStatus("running", kStatusRunning);
    const bool made = m_taskFunction(caller, this);

    // The outcome is in place before the final status shows, so whoever sees the status can read it.
    XString errorText;
    // Fetched into a local before the task's lock is taken, so the caller is not asked for its
    // text while that lock is held.
    caller->get_LastErrorText(errorText);
    {
        CritSecExitor lock(this);
        // A bool result decides success by its own value. With any other type the caller's
        // last-call flag decides, so an int result of 0 is not taken as failure.
        m_succeeded = m_result.getType() == _svTaskArg::kBool ? m_result.getBool() : caller->get_LastCallSucceeded();
        m_resultErrorText.clear();
        m_resultErrorText.appendX(errorText);
    }
    // The relay's flag decides here: a call that finished its work after Cancel still ends as
    // "aborted".
    if (m_relay.getAbortFlag())
        setStatus("aborted", kStatusAborted);
    else
        setStatus("completed", kStatusCompleted);
    // Comes after the final status, so code reached from this notice already finds the status and
    // result in place.
    m_relay.peTaskCompleted(this);
    return made;
}

void ClsTask::Cancel() {
    // The first flag stops a run that has not yet passed its check; the second reaches a call
    // already under way. The first is atomic and the task's lock is not taken.
    m_canceled = true;
    m_relay.setAbortFlag(true);
}

_svTaskArg *ClsTask::argAt(int index, int type) {
    if (!isValidObject()) return nullptr;
    CritSecExitor lock(this);
    auto *arg = static_cast<_svTaskArg *>(m_args.elementAt(index));
    // The type must match exactly: an argument pushed with pushUintArg gives null for kInt, and
    // getIntArg then returns 0, the same as for a stored 0.
    return arg && arg->getType() == type ? arg : nullptr;
}

int ClsTask::getIntArg(int index) {
    _svTaskArg *arg = argAt(index, _svTaskArg::kInt);
    return arg ? arg->getInt() : 0;
}

bool ClsTask::getBoolArg(int index) {
    _svTaskArg *arg = argAt(index, _svTaskArg::kBool);
    return arg && arg->getBool();
}

bool ClsTask::getStringArg(int index, XString &out) {
    out.clear();
    _svTaskArg *arg = argAt(index, _svTaskArg::kString);
    // The pointer is tested apart from the type, because a kString value may be null.
    return arg && arg->getString() && out.appendX(*arg->getString());
}

bool ClsTask::getBinaryArg(int index, DataBuffer &out) {
    out.clear();
    _svTaskArg *arg = argAt(index, _svTaskArg::kBytes);
    if (!arg || !arg->getBytes()) return false;
    // Empties the stored buffer, so a task whose function reads bytes finds none on a second run.
    out.takeFrom(*arg->getBytes());
    return true;
}

ClsBase *ClsTask::getObjectArg(int index) {
    _svTaskArg *arg = argAt(index, _svTaskArg::kObject);
    return arg && arg->getHolder() ? arg->getHolder()->getObject() : nullptr;
}

void ClsTask::setBoolStatusResult(bool b) {
    if (!isValidObject()) return;
    CritSecExitor lock(this);
    // Here the bool is the call's success, so it goes to m_resultSuccess as well as to the result.
    m_resultStatusValid = true;
    m_resultSuccess = b;
    m_result.setBool(b);
}

void ClsTask::setBoolResult(bool b) {
    if (!isValidObject()) return;
    CritSecExitor lock(this);
    // Here the bool is a plain value, so the success flag is marked as not meaningful. The int and
    // uint setters do the same.
    m_resultStatusValid = false;
    m_result.setBool(b);
}

void ClsTask::setIntResult(int n) {
    if (!isValidObject()) return;
    CritSecExitor lock(this);
    m_resultStatusValid = false;
    m_result.setInt(n);
}

void ClsTask::setUintResult(unsigned n) {
    if (!isValidObject()) return;
    CritSecExitor lock(this);
    m_resultStatusValid = false;
    m_result.setUint(n);
}

void ClsTask::setStringResult(bool ok, XString &s) {
    if (!isValidObject()) return;
    CritSecExitor lock(this);
    m_resultStatusValid = true;
    m_resultSuccess = ok;
    // On failure the result keeps the type kString with no string in it. On success s is copied
    // and stays with its owner.
    XString *copy = ok ? XString::createNewObject() : nullptr;
    if (copy && !copy->appendX(s)) {
        SarvikObject::deleteObject(copy);
        copy = nullptr;
    }
    m_result.setString(copy);
}

void ClsTask::setBinaryResult(bool ok, DataBuffer &d) {
    if (!isValidObject()) return;
    CritSecExitor lock(this);
    m_resultStatusValid = true;
    m_resultSuccess = ok;
    DataBuffer *bytes = DataBuffer::createNewObject();
    // The bytes are moved even when ok is false, so d does not keep them either way.
    if (bytes) bytes->takeFrom(d);
    m_result.setBytes(bytes);
}

void ClsTask::setObjectResult(ClsBase *obj) {
    if (!isValidObject()) return;
    CritSecExitor lock(this);
    m_resultStatusValid = true;
    _clsBaseHolder *holder = obj ? _clsBaseHolder::createNewObject() : nullptr;
    // A null obj, or a holder that could not be made, is recorded as failure with an absent
    // object.
    m_resultSuccess = holder != nullptr;
    if (holder) {
        holder->setObject(obj);
        // An object the task function made for the result now belongs to the task alone.
        if (obj->getRefCount() == 2) obj->decRefCount();
    }
    m_result.setObject(holder);
}

bool ClsTask::get_TaskSuccess() {
    CritSecExitor lock(this);
    return m_succeeded;
}

bool ClsTask::get_ResultStatusValid() {
    CritSecExitor lock(this);
    return m_resultStatusValid;
}

bool ClsTask::get_ResultSuccess() {
    CritSecExitor lock(this);
    return m_resultSuccess;
}

void ClsTask::get_ResultErrorText(XString &out) {
    CritSecExitor lock(this);
    // Empty until a run has called the task function, since run fills the text after the call.
    out.clear();
    out.appendX(m_resultErrorText);
}

// ---- _clsBgTask ----

_clsBgTask::_clsBgTask() : m_flag1(false), m_flag2(true), m_flag3(false), m_value1(0), m_value2(0), m_value3(0) {
    // The record's argument list deletes its elements, as the list in ClsTask does.
    m_args.setOwnsObjects(true);
}

_clsBgTask::~_clsBgTask() = default;

} // namespace sarvik
