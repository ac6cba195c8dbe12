// PevCallbackRouter: the progress event a wrapper with events hands its implementation for one
// call. It forwards each event to the application's callback object (svcallbacks.h) held by the
// wrapper, in the text form of the object's family, and passes the object's answers back. An event
// the object's class does not receive is dropped, as is every event once the object is gone; the
// object's box stays locked for the whole of each callback, so clearing it waits for a running one.
#pragma once

#include "sdk/core/progress.h"

namespace sarvik {

class _svWeakPtr;

class PevCallbackRouter : public ProgressEvent {
public:
    // Holds one reference on the holder (which may be null) until destroyed.
    PevCallbackRouter(_svWeakPtr *holder, int kind);
    ~PevCallbackRouter() override;
    PevCallbackRouter(const PevCallbackRouter &) = delete;
    PevCallbackRouter &operator=(const PevCallbackRouter &) = delete;

    void pePercentDone(unsigned percent, bool *abort) override;
    void peAbortCheck(bool *abort) override;
    void peProgressInfo(const char *name, const char *value) override;
    void peTaskCompleted(ClsTask *task) override;
    void peTextData(const char *text) override;
    void peBinaryData(const void *data, uint32_t length) override;
    void peSendRate(uint64_t bytesSoFar, uint32_t bytesPerSec) override;
    void peReceiveRate(uint64_t bytesSoFar, uint32_t bytesPerSec) override;
    void peReserved11(const char *text, bool *abort) override;
    void peReserved12(uint32_t a, uint32_t b, uint32_t c) override;
    void peReserved13(const char *text, bool *abort) override;
    void peReserved14(const char *text, bool *abort) override;
    void peReserved15(uint32_t a, uint32_t b, uint32_t c) override;
    void peReserved16(const char *text, bool *abort) override;
    void peReserved17(const char *text, bool *abort) override;
    void peReserved18(const char *text, bool *abort) override;
    void peHttpChunked() override;
    void peHttpBeginReceive() override;
    void peHttpEndReceive(bool success) override;
    void peHttpBeginSend() override;
    void peHttpEndSend(bool success) override;
    void peHttpRedirect(const char *requestedUrl, const char *redirectUrl, bool *abort) override;
    void peReserved25(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) override;
    void peEmailReceived(const char *t1, const char *t2, const char *t3, const char *t4, const char *t5, const char *t6,
                         int n) override;
    void peReserved27(uint32_t a, uint32_t b, uint32_t c, bool *abort) override;
    void peReserved28(uint32_t a, bool *abort) override;
    void peReserved29(uint32_t a, uint32_t b, uint32_t c, bool *abort) override;
    void peReserved30(uint32_t a, uint32_t b, uint32_t c, bool *abort) override;
    void peReserved31(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, bool *abort) override;
    void peReserved32(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, bool *abort) override;
    void peReserved33(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) override;
    void peReserved34(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, bool *abort) override;
    void peReserved35() override;
    void peReserved36() override;
    void peReserved37() override;
    void peReserved38() override;
    void peReserved39() override;
    void peReserved40() override;

private:
    // Runs call(object, family) with the application's object as the interface the event needs,
    // when the kind's class receives it; Group picks that interface out of a family.
    template <class Group, class Call> void toObject(Call &&call);
    template <class Table, class Call> void toTable(int kind, Call &&call);
    template <class Call> void flagEvent(bool *abort, Call &&call);

    int m_kind;
    _svWeakPtr *m_holder;
};

} // namespace sarvik
