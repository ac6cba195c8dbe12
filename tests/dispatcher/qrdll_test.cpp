// libqrdll.so as the dispatcher loads it: the size of the documented ticket code's matrix, the
// matrix read back by zbarimg from a PBM image with its quiet zone, and the texts it refuses.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <string>

#include "common/netpeers.h"
#include "common/testsupport.h"

namespace {

using GetCurCode = int (*)(const char *, unsigned char *);

GetCurCode loadBuiltLibrary() {
    void *lib = dlopen(QUORVEL_QRDLL, RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<GetCurCode>(dlsym(lib, "getcurcode")) : nullptr;
}

// The matrix as a plain PBM image, each module 4 pixels wide, with a quiet zone of 4 modules.
std::string pbm(const unsigned char *matrix, int n) {
    const int scale = 4, quiet = 4, side = (n + 2 * quiet) * scale;
    std::string out = "P1\n" + std::to_string(side) + " " + std::to_string(side) + "\n";
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const int r = y / scale - quiet, c = x / scale - quiet;
            const bool dark = r >= 0 && c >= 0 && r < n && c < n && (matrix[r * n + c] & 1);
            out += dark ? "1 " : "0 ";
        }
        out += "\n";
    }
    return out;
}

} // namespace

TEST(QrLibrary, TicketCodesReadBackByZbar) {
    SKIP_WITHOUT_PEER("zbarimg");
    const GetCurCode qr = loadBuiltLibrary();
    ASSERT_NE(qr, nullptr) << dlerror();
    testsupport::TempDir dir;
    const std::pair<const char *, int> cases[] = {
        {"PPRS2024031420300000001234001BF", 25},  // the documented example: 25 modules a side
        {"PPRS20240314203000000012340016BF", 25}, // its link-mail form
        {"ticket caf\xC3\xA9 \x01 lower case and bytes", 0},
    };
    for (const auto &c : cases) {
        unsigned char matrix[8192];
        const int n = qr(c.first, matrix);
        if (c.second) {
            EXPECT_EQ(n, c.second) << c.first;
        }
        ASSERT_GT(n, 0);
        std::ofstream(dir.file("q.pbm")) << pbm(matrix, n);
        int rc = -1;
        const std::string read =
            testsupport::runCommand("zbarimg --nodbus --raw -q -Sbinary " + dir.file("q.pbm") + " 2>/dev/null", &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(read, c.first);
    }
}

TEST(QrLibrary, TextsItRefuses) {
    const GetCurCode qr = loadBuiltLibrary();
    ASSERT_NE(qr, nullptr) << dlerror();
    static unsigned char matrix[8192];
    EXPECT_EQ(qr(nullptr, matrix), 0);
    EXPECT_EQ(qr("x", nullptr), 0);
    // Version 20 (97 modules a side) would not fit the 8,192-byte buffer; beyond version 40 nothing fits.
    EXPECT_EQ(qr(std::string(600, 'x').c_str(), matrix), 0);
    EXPECT_EQ(qr(std::string(8000, 'x').c_str(), matrix), 0);
    const int n = qr(std::string(300, 'x').c_str(), matrix);
    EXPECT_GT(n, 25);
    EXPECT_LE(n, 90);
}
