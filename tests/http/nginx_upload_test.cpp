// A 256 MB file PUT to nginx's WebDAV location arrives byte for byte (SHA-256 of both files), sent
// from the file in pieces: the client's peak memory does not grow with the file.
#include <sys/resource.h>

#include "http/httptest.h"
#include "http/nginxpeer.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::Client;
using httptest::Response;

namespace {

long peakRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

std::string sha256Of(const std::string &path) {
    const std::string out = testsupport::runCommand("sha256sum " + path);
    return out.substr(0, out.find(' '));
}

} // namespace

TEST(NginxUpload, FilePutOf256MbArrivesWhole) {
    SKIP_WITHOUT_PEER("nginx");
    httptest::NginxPeer nginx;
    std::string why;
    if (!nginx.start({}, &why, true)) SKIP_OR_FAIL() << why;
    testsupport::TempDir dir;
    const std::string path = dir.file("big.bin");
    int code = -1;
    testsupport::runCommand("head -c 268435456 /dev/urandom > " + path, &code);
    ASSERT_EQ(code, 0);

    Client http;
    XString verb("PUT"), url(nginx.url("/dav/big.bin").c_str()), file(path.c_str()), type("application/octet-stream");
    const long before = peakRssKb();
    Response r(http->PFile(verb, url, file, type, false, false, nullptr));
    ASSERT_TRUE(r) << http.lastError();
    EXPECT_EQ(r->get_StatusCode(), 201);
    EXPECT_LT(peakRssKb() - before, 64 * 1024) << "the file must not be loaded whole";
    EXPECT_EQ(sha256Of(nginx.davDir() + "/big.bin"), sha256Of(path));
}
