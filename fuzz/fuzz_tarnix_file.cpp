// Queue files from anywhere: the reader restores a session's settings and builds the SMTP job,
// whose message must be the file's tail after its last queue field and whose envelope the job
// check must accept or refuse without harm; the same bytes as a field value decrypt without harm,
// and a value encrypted and decrypted again comes back unchanged.
#include <cstdint>
#include <cstring>

#include "sdk/core/log.h"
#include "sdk/mail/clsmailman.h"

using namespace sarvik;

namespace {

void readQueueFile(const uint8_t *data, size_t size) {
    ClsMailMan *mm = ClsMailMan::createNewObject();
    if (!mm) return;
    DataBuffer bytes;
    LogNull log;
    if (bytes.append(data, static_cast<uint32_t>(size))) {
        SmtpSend job;
        if (mm->loadQueueFile(bytes, job, log)) {
            const uint8_t *begin = bytes.getData();
            const uint8_t *message = job.m_mimeData.getData();
            const uint32_t n = job.m_mimeData.getSize();
            if (job.m_recipients.getSize() == 0 || n < 20) __builtin_trap();
            if (message < begin || message + n != begin + bytes.getSize()) __builtin_trap();
            (void)mm->smtpConnection().checkEnvelope(job, log);
        }
    }
    mm->decRefCount();
}

void roundTripValue(const uint8_t *data, size_t size) {
    LogNull log;
    StringBuffer value;
    if (!value.appendN(data, size)) return;
    StringBuffer clear;
    if (!clear.setSb(value) || !decryptQueueValue(value, kTarnixQueueKey, log)) return;
    if (!encryptQueueValue(log, clear, kTarnixQueueKey)) return;
    StringBuffer original;
    if (!original.appendN(data, size) || !decryptQueueValue(clear, kTarnixQueueKey, log)) return;
    if (clear.getSize() != original.getSize() || std::memcmp(clear.getString(), original.getString(), clear.getSize()))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    readQueueFile(data, size);
    roundTripValue(data, size);
    return 0;
}
