// The update package's container reader, fed arbitrary package files.
//
// Each input is written as Zorvik_Halvo_Update.bin into a scratch update
// directory and read by read_update_package(), the code behind
// vesk2Updatecheck(), with a scratch staging directory in place of
// /mnt/update/. The result, the archive file it leaves and the unzip
// command it asks for are compared with what the container layout says
// (update/update_util.h), worked out here independently.
//
// Three OS calls are replaced at link time (-Wl,--wrap) for this target
// only, so that a run makes millions of attempts: sync() and the 200 ms
// settle pause after writing the archive do nothing, and the unzip command
// is recorded and answered without starting unzip (a non-empty archive
// unpacks, an empty one fails as unzip does). Unpacking is unzip's work, not
// ours; everything up to the command is the service's own code.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz_support.h"
#include "package.h"

namespace {

std::string g_pkg_dir;    // holds Zorvik_Halvo_Update.bin
std::string g_stage_dir;  // the staging directory, with a trailing '/'
std::string g_archive;    // g_stage_dir + halvo_update.zip
int g_unzip_calls = 0;
std::string g_unzip_cmd;

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr uint64_t kCopyBuf = 1048576;

// What the container layout makes of an input.
struct Expected {
    int result = -1;
    bool header_read = false;  // got as far as creating the staging directory
    bool archive_opened = false;
    std::string archive;  // the archive file's content afterwards
    bool unzip = false;
};

Expected expect(const uint8_t* d, size_t n) {
    Expected e;
    if (n < 27) return e;  // key, version or block length cut short
    const uint64_t off = 27 + uint64_t{be32(d + 23)};
    if (off > UINT32_MAX) return e;
    if (off + 4 > n || be32(d + off) != 16) return e;
    if (off + 20 > n) return e;  // package ends inside the header
    e.header_read = true;
    e.archive_opened = true;
    const uint64_t len = be32(d + off + 8);
    const uint64_t start = off + 20;
    const uint64_t avail = n - start;
    if (avail < len) {
        // Up to 1 MiB the archive is read in one go and nothing is written
        // when it comes up short; larger ones stream what there is.
        if (len > kCopyBuf)
            e.archive.assign(reinterpret_cast<const char*>(d + start), static_cast<size_t>(avail));
        return e;
    }
    e.archive.assign(reinterpret_cast<const char*>(d + start), static_cast<size_t>(len));
    e.unzip = true;
    e.result = len > 0 ? 0 : -1;
    return e;
}

}  // namespace

extern "C" {
int __real_system(const char* cmd);
int __wrap_system(const char* cmd) {
    if (cmd == nullptr || strncmp(cmd, "unzip ", 6) != 0) return __real_system(cmd);
    ++g_unzip_calls;
    g_unzip_cmd = cmd;
    struct stat st {};
    // unzip exits 9 on a file that is no zip archive, such as an empty one.
    if (stat(g_archive.c_str(), &st) != 0 || st.st_size == 0) return 9 << 8;
    return 0;
}
void __wrap_sync(void) {}
int __wrap_nanosleep(const struct timespec*, struct timespec* rem) {
    if (rem) rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvk_fuzz::install_null_logger();
    std::string root = zvk_fuzz::make_scratch_dir("package");
    g_pkg_dir = root + "/update";
    g_stage_dir = root + "/stage/";
    g_archive = g_stage_dir + UPDATE_ARCHIVE_NAME;
    if (mkdir(g_pkg_dir.c_str(), 0755) != 0) {
        perror(g_pkg_dir.c_str());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every attempt starts without a staging directory, so its creation is
    // part of each run.
    (void)unlink(g_archive.c_str());
    (void)rmdir(g_stage_dir.c_str());
    zvk_fuzz::write_whole_file(g_pkg_dir + "/" + update_pkg::kPackageName, data, size);
    g_unzip_calls = 0;
    g_unzip_cmd.clear();

    const int result = read_update_package(g_pkg_dir.c_str(), g_stage_dir.c_str());
    const Expected e = expect(data, size);

    FUZZ_CHECK(result == e.result, "result %d, expected %d (input of %zu bytes)", result, e.result,
               size);
    struct stat st {};
    const bool stage_exists = stat(g_stage_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    FUZZ_CHECK(stage_exists == e.header_read, "staging directory %s after a %s header",
               stage_exists ? "created" : "missing", e.header_read ? "complete" : "missing");
    const bool archive_exists = access(g_archive.c_str(), F_OK) == 0;
    FUZZ_CHECK(archive_exists == e.archive_opened, "archive file %s",
               archive_exists ? "written though the header was never read" : "missing");
    if (archive_exists) {
        const std::string got = zvk_fuzz::read_whole_file(g_archive);
        FUZZ_CHECK(got == e.archive, "archive file of %zu bytes, expected %zu bytes%s", got.size(),
                   e.archive.size(), got.size() == e.archive.size() ? " (contents differ)" : "");
    }
    FUZZ_CHECK(g_unzip_calls == (e.unzip ? 1 : 0), "unzip ran %d times", g_unzip_calls);
    if (e.unzip) {
        const std::string want = "unzip -o -q " + g_archive + " -d " + g_stage_dir;
        FUZZ_CHECK(g_unzip_cmd == want, "unzip command [%s], expected [%s]", g_unzip_cmd.c_str(),
                   want.c_str());
    }
    return 0;
}
