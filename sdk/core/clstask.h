// Tasks: one call of a public method packaged to run later, on whatever thread the application
// chooses. A ClsTask holds the called object, the task function that makes the call, the typed
// arguments, one typed result, a status, the called object's last-error text after the run, and
// the relay through which the method reports progress and receives the cancel request.
// _clsBgTask is the record the HTTP client keeps for its background work.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/core/asyncprogress.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/logger.h"
#include "sdk/core/xstring.h"

namespace sarvik {

class ClsTask;

// One argument or result: a number or an owned object, by type code.
class _svTaskArg : public SarvikObject {
public:
    enum Type : int { kNone = 0, kInt = 1, kUint = 3, kBool = 4, kString = 5, kBytes = 6, kObject = 7 };

    _svTaskArg() : m_type(kNone), m_number(0), m_object(nullptr) {}
    ~_svTaskArg() override { releaseValue(); }
    _svTaskArg(const _svTaskArg &) = delete;
    _svTaskArg &operator=(const _svTaskArg &) = delete;

    static _svTaskArg *createNewObject();

    // Each setter replaces the value and the type code; the object setters take over their
    // argument, which may be null (the value is then absent).
    void setInt(int32_t value);
    void setUint(uint32_t value);
    void setBool(bool value);
    void setString(XString *value);
    void setBytes(DataBuffer *value);
    void setObject(_clsBaseHolder *value);

    int getType() const { return m_type; }
    int32_t getInt() const { return static_cast<int32_t>(m_number); }
    uint32_t getUint() const { return m_number; }
    bool getBool() const { return m_number != 0; }
    XString *getString() const { return m_type == kString ? static_cast<XString *>(m_object) : nullptr; }
    DataBuffer *getBytes() const { return m_type == kBytes ? static_cast<DataBuffer *>(m_object) : nullptr; }
    _clsBaseHolder *getHolder() const { return m_type == kObject ? static_cast<_clsBaseHolder *>(m_object) : nullptr; }

private:
    void setNumber(int type, uint32_t value);
    void setOwned(int type, SarvikObject *value);
    void releaseValue();

    int m_type;
    uint32_t m_number;
    SarvikObject *m_object;
};

class _clsTaskBase : public ClsBase {
public:
    static constexpr uint32_t kTaskMagic = 0xb92a11ce;

    _clsTaskBase();
    ~_clsTaskBase() override;

    virtual bool run(LogBase *log);

    bool isValidTask() const { return m_taskMagic == kTaskMagic && isValidObject(); }
    int32_t get_TaskId() const { return m_taskId; }
    void get_Status(XString &out);
    int get_StatusInt();
    void setStatus(const char *text, int code);
    bool get_Canceled() const { return m_canceled.load(); }

protected:
    uint32_t m_taskMagic;
    int32_t m_taskId;
    XString m_statusText;
    int32_t m_statusCode;
    std::atomic<bool> m_canceled; // set from the application's thread
};

// The function that makes the task's call: false when it could not make it.
typedef bool (*TaskFunction)(ClsBase *caller, ClsTask *task);

class ClsTask : public _clsTaskBase {
public:
    static constexpr int kStatusEmpty = 1;
    static constexpr int kStatusRunning = 4;
    static constexpr int kStatusAborted = 6;
    static constexpr int kStatusCompleted = 7;

    static ClsTask *createNewObject(); // null when memory is exhausted
    ~ClsTask() override;

    // The process-wide count of tasks that exist.
    static int64_t liveTaskCount();

    // ---- set up by the code that starts the asynchronous method ----
    void setCaller(ClsBase *caller); // takes a reference of its own
    ClsBase *getCaller() const { return m_caller; }
    void setTaskFunction(TaskFunction fn) { m_taskFunction = fn; }
    bool pushIntArg(int32_t value);
    bool pushUintArg(uint32_t value);
    bool pushBoolArg(bool value);
    bool pushStringArg(const char *utf8);
    bool pushBinaryArg(const void *bytes, uint32_t n);
    bool pushObjectArg(ClsBase *obj); // the task holds a reference while it exists

    // Runs the call once on the calling thread. True when the call was made (or the task had
    // been canceled before it started); the stored result says how the call went.
    bool run(LogBase *log) override;

    // A task canceled before it runs is not run; a running one sees the abort at its next abort
    // check and ends with the status "aborted".
    void Cancel();

    // ---- read by the task function ----
    int getIntArg(int index);
    bool getBoolArg(int index);
    bool getStringArg(int index, XString &out);
    bool getBinaryArg(int index, DataBuffer &out); // moves the bytes out: a second read gives none
    ClsBase *getObjectArg(int index);
    AsyncProgressEvent &getProgressEvent() { return m_relay; }

    // ---- written by the task function ----
    void setBoolStatusResult(bool b);
    void setBoolResult(bool b);
    void setIntResult(int n);
    void setUintResult(unsigned n);
    void setStringResult(bool ok, XString &s);
    void setBinaryResult(bool ok, DataBuffer &d); // takes over d's bytes
    void setObjectResult(ClsBase *obj);

    // ---- read by the application after the run ----
    bool get_TaskSuccess();
    bool get_ResultStatusValid();
    bool get_ResultSuccess();
    // The stored result; read it once the status shows the run ended.
    const _svTaskArg &result() const { return m_result; }
    void get_ResultErrorText(XString &out);

private:
    ClsTask();
    _svTaskArg *argAt(int index, int type);
    bool pushArg(_svTaskArg *arg);

    ClsBase *m_caller;
    TaskFunction m_taskFunction;
    ExtPtrArray m_args; // _svTaskArg
    _svTaskArg m_result;
    XString m_resultErrorText;
    bool m_succeeded;
    AsyncProgressEvent m_relay;
    bool m_resultStatusValid;
    bool m_resultSuccess;
};

// The HTTP client's record of its background work; the client gives the fields their meaning.
class _clsBgTask {
public:
    _clsBgTask();
    virtual ~_clsBgTask();
    _clsBgTask(const _clsBgTask &) = delete;
    _clsBgTask &operator=(const _clsBgTask &) = delete;

    bool m_flag1;
    bool m_flag2;
    bool m_flag3;
    ExtPtrArray m_args; // _svTaskArg
    uint32_t m_value1;
    uint32_t m_value2;
    XString m_resultText;
    DataBuffer m_resultData;
    uint32_t m_value3;
    _svLogger m_log;
    EventHistorian m_events;
};

} // namespace sarvik
