// A save's cost against the size of its folder: the same 1 KiB file saved whole (writeFileX: a
// temporary file beside it, flushed and renamed over it) in an empty folder and in a folder of
// 100,000 other files, each read back once before timing. Both sides do the same work, so their
// ratio is what the crowd costs a save (within twice is the goal). The folders are made under
// $TMPDIR (else /tmp): TMPDIR=/dev/shm measures tmpfs.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "benchcheck.h"

#include "sdk/core/files.h"

namespace {

constexpr int kCrowd = 100000;

// A folder of its own with `files` empty files beside the saved one, removed with everything in it.
class CrowdedFolder {
public:
    explicit CrowdedFolder(int files) {
        const char *tmpdir = std::getenv("TMPDIR");
        std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/sarvik-save-bench-XXXXXX";
        benchcheck::require(mkdtemp(pattern.data()) != nullptr, "a folder for the saves");
        m_path = pattern;
        char name[32];
        for (int i = 0; i < files; ++i) {
            std::snprintf(name, sizeof name, "/entry-%06d", i);
            const int fd = open((m_path + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            benchcheck::require(fd >= 0, "the folder's other files");
            close(fd);
        }
    }
    ~CrowdedFolder() {
        if (DIR *d = opendir(m_path.c_str())) {
            while (const dirent *e = readdir(d))
                if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
                    unlink((m_path + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(m_path.c_str());
    }
    CrowdedFolder(const CrowdedFolder &) = delete;
    CrowdedFolder &operator=(const CrowdedFolder &) = delete;

    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

void saveInFolder(benchmark::State &state, int others) {
    // Made once for all repetitions (100,000 files take a while), removed at exit.
    static std::unique_ptr<CrowdedFolder> folders[2];
    std::unique_ptr<CrowdedFolder> &folder = folders[others > 0];
    if (!folder) folder = std::make_unique<CrowdedFolder>(others);
    const std::string target = folder->path() + "/doc.xml", content(1024, 'x');
    {
        benchcheck::require(sarvik::writeFileX(target.c_str(), content.data(), 1024, nullptr), "the save");
        std::ifstream in(target, std::ios::binary);
        const std::string back{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        benchcheck::requireSame(back.data(), back.size(), content.data(), content.size(), "the saved file");
    }
    for (auto _ : state)
        if (!sarvik::writeFileX(target.c_str(), content.data(), 1024, nullptr)) state.SkipWithError("save failed");
    state.SetItemsProcessed(state.iterations());
}

} // namespace

static void FileSave1KiB_EmptyFolder(benchmark::State &state) {
    saveInFolder(state, 0);
}
BENCHMARK(FileSave1KiB_EmptyFolder)->UseRealTime();

static void FileSave1KiB_FolderOf100000(benchmark::State &state) {
    saveInFolder(state, kCrowd);
}
BENCHMARK(FileSave1KiB_FolderOf100000)->UseRealTime();
