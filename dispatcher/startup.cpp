#include "dispatcher/startup.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "dispatcher/installation.h"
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

void configureTicketClient(sarvik::SvHttp &http) {
    http.put_RequireSslCertVerify(true);
    http.put_SslAllowedCiphers("best-practices");
    http.put_MaxUrlLen(kMaxTicketUrl);
}

int runQuorvel(int argc, char **argv) {
    if (argc < 2) {
        print("Usage:\nquorvel <chemin d'accès au fichier mdb>\n");
        platform::consoleGetch();
        return -1;
    }
    // The one HTTP client of the process: its pool keeps the connection to the ticketing service
    // from one mailing to the next.
    sarvik::SvHttp http;
    configureTicketClient(http);
    printAnsi("Quorvel 1.003\n");

    Installation inst;
    std::string error;
    if (!readInstallation(inst, error)) {
        platform::consoleMessageBox(toAnsi(error).c_str());
        return 1;
    }
    const std::string database = argv[1];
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
    TempFolder temp;
    ScanContext ctx{database, inst, http, qr, temp};
    for (;;) {
        printAnsi("Processing...");
        processReservations(ctx);
        printAnsi("Done, waiting...");
        platform::sleepMs(kPauseMs);
    }
}

} // namespace quorvel
