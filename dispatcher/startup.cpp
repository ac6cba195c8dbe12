#include "dispatcher/startup.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <climits>

#include "dispatcher/installation.h"
#include "dispatcher/instancelock.h"
#include "dispatcher/reservations.h"
#include "dispatcher/text.h"
#include "dispatcher/ticketmail.h"
#include "platform/dao/dao.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "sdk/api/svhttp.h"

namespace quorvel {

namespace {

constexpr char kQrLibrary[] = "libqrdll.so";
// The server's request line of the common web servers holds 8 KiB: room for the links of large
// groups, which would otherwise all get the link-only mail.
constexpr int kMaxTicketUrl = 8000;
constexpr int kDeadlineCheckMs = 250;

std::string programFolder() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

} // namespace

GetCurCode loadQrLibrary(std::string &message) {
    const std::string beside = programFolder() + kQrLibrary;
    void *lib = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) lib = dlopen(kQrLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        message = "Can't find QR code dll (qrdll.dll)";
        return nullptr;
    }
    // The library stays loaded for the life of the process.
    auto fn = reinterpret_cast<GetCurCode>(dlsym(lib, "getcurcode"));
    if (!fn) message = "Can't find entry point in dll QR code dll (qrdll.dll)";
    return fn;
}

void configureTicketClient(sarvik::SvHttp &http, const Installation &inst) {
    http.put_RequireSslCertVerify(true);
    http.put_SslAllowedCiphers("best-practices");
    http.put_MaxUrlLen(kMaxTicketUrl);
    http.put_MaxResponseSize(inst.ticketMaxBytes);
    http.put_RefuseHttpsToHttpRedirect(true);
    // How often a download asks whether its deadline has passed (the deadline of ticketmail.cpp).
    http.put_HeartbeatMs(kDeadlineCheckMs);
}

int runQuorvel(int argc, char **argv) {
    if (argc < 2) {
        print("Usage:\nquorvel <chemin d'accès au fichier mdb>\n");
        platform::consoleGetch();
        return -1;
    }
    // A file-size limit makes a write fail, like a full disk, instead of ending the process
    // between a mail and its record.
    signal(SIGXFSZ, SIG_IGN);
    // The one HTTP client of the process: its pool keeps the connection to the ticketing service
    // from one mailing to the next.
    sarvik::SvHttp http;
    printAnsi("Quorvel 1.003\n");

    Installation inst;
    std::string error;
    if (!readInstallation(inst, error)) {
        platform::consoleMessageBox(toAnsi(error).c_str());
        return 1;
    }
    configureTicketClient(http, inst);
    const std::string database = argv[1];
    InstanceLock lock;
    if (!lock.acquire(database, error)) {
        platform::consoleMessageBox(toAnsi(error).c_str());
        return 1;
    }
    // A Jet file never turns into a database this program reads: no point in retrying it.
    const std::string jet = platform::dao::jetFileRefusal(database);
    if (!jet.empty()) {
        platform::consoleMessageBox(toAnsi(jet).c_str());
        return 1;
    }
    const GetCurCode qr = loadQrLibrary(error);
    if (!qr) {
        platform::consoleMessageBox(error.c_str());
        return 0;
    }
    ScanContext ctx{database, inst, http, qr, {}};
    for (;;) {
        printAnsi("Processing...");
        processReservations(ctx);
        printAnsi("Done, waiting...");
        platform::sleepMs(kPauseMs);
    }
}

} // namespace quorvel
