// Old-style update directories hold one package file: a container whose
// lead fields are skipped to reach the zip archive of the update tree. The
// archive is copied out to the staging directory and unpacked there.
//
// With keys installed on the camera the package must carry a signature
// (signature.h). Then nothing is skipped: every byte of the package, from
// the key field to the last trailing byte, is read in order and hashed in
// the same pass that copies the archive out, and the verdict comes before
// unzip. The package is read once, and the hash covers exactly the archive
// bytes written to the staging file that unzip reads.

#include "package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fs_util.h"
#include "log/log_wrapper.h"
#include "signature.h"
#include "util/msg_util.h"
#include "util/unique_fd.h"

namespace {

constexpr size_t kCopyBufSize = 1048576;  // the archive streams through 1 MiB

// The block and the trailing bytes stream through this much at a time when
// a signature check reads them.
constexpr size_t kSkipBufSize = 65536;

// fread, with what arrived fed to the check (when there is one).
size_t read_hashed(void* buf, size_t n, FILE* fp, SignatureCheck* check) {
    size_t got = fread(buf, 1, n, fp);
    if (check) check->update(buf, got);
    return got;
}

// Reads and hashes up to n bytes, fewer at the end of the file. A package
// that ends early shows up at the next field, as after a seek.
void hash_through(FILE* fp, uint64_t n, SignatureCheck* check) {
    std::vector<uint8_t> buf(kSkipBufSize);
    while (n > 0) {
        size_t want = n < buf.size() ? static_cast<size_t>(n) : buf.size();
        size_t got = read_hashed(buf.data(), want, fp, check);
        if (got == 0) return;
        n -= got;
    }
}

int extract_archive(FILE* fp, const char* pStageDir, SignatureCheck* check);

int read_package(const char* pUpdateFileDir, const char* pStageDir, SignatureCheck* check);

}  // namespace

int vesk2Updatecheck(const char* pUpdateFileDir) {
    return read_update_package(pUpdateFileDir, UPDATE_STAGE_DIR);
}

int getVesk2UpdatePackage(FILE* fp, uint32_t offset) {
    return unpack_update_archive(fp, offset, UPDATE_STAGE_DIR);
}

int read_update_package(const char* pUpdateFileDir, const char* pStageDir) {
    return read_package(pUpdateFileDir, pStageDir, nullptr);
}

int read_signed_update_package(const char* pUpdateFileDir, const char* pStageDir,
                               const KeySet& keys) {
    char sig_path[1024] = {0};
    (void)snprintf(sig_path, sizeof(sig_path), "%s/%s%s", pUpdateFileDir, update_pkg::kPackageName,
                   update_sig::kSignatureSuffix);
    // Signature, key and trusted comment first: a package they refuse is
    // not even opened.
    SignatureCheck check;
    if (!check.begin(keys, sig_path)) {
        ZLOG(6, UPDATE_APP_TAG, "[%s: %d] package refused: %s", __FILE__, __LINE__, check.reason());
        return -1;
    }
    return read_package(pUpdateFileDir, pStageDir, &check);
}

int extract_signed_package(const char* pUpdateFileDir, const KeySet& keys) {
    return read_signed_update_package(pUpdateFileDir, UPDATE_STAGE_DIR, keys);
}

void load_update_keys(const char* dir, KeySet* keys) {
    load_key_dir(dir, keys, [](const char* path, const char* why) {
        ZLOG(5, UPDATE_APP_TAG, "[%s: %d] update key %s skipped: %s", __FILE__, __LINE__, path,
             why);
    });
}

namespace {

int read_package(const char* pUpdateFileDir, const char* pStageDir, SignatureCheck* check) {
    char path[1024] = {0};
    (void)snprintf(path, sizeof(path), "%s/%s", pUpdateFileDir, update_pkg::kPackageName);

    // "e": the descriptor must not leak into unzip, cp or the upgrade tool.
    UniqueFile fp(fopen(path, "rbe"));
    if (!fp) {
        ZLOG(6, UPDATE_APP_TAG, "[%s: %d] Open Update File[%s] fail", __FILE__, __LINE__, path);
        return -1;
    }

    uint8_t key[update_pkg::kKeyLen] = {0};
    size_t n = read_hashed(key, sizeof(key), fp.get(), check);
    if (n != sizeof(key)) {
        ZLOG(6, UPDATE_APP_TAG, "[%s: %d] Read key len mismatch(%u %zd)", __FILE__, __LINE__,
             static_cast<unsigned>(n), static_cast<ssize_t>(sizeof(key)));
        return -1;
    }

    uint8_t version[update_pkg::kVersionLen] = {0};
    n = read_hashed(version, sizeof(version), fp.get(), check);
    if (n != sizeof(version)) {
        ZLOG(6, UPDATE_APP_TAG, "[%s: %d] read version len mismatch(%u 1)", __FILE__, __LINE__,
             static_cast<unsigned>(n));
        return -1;
    }

    uint8_t app_len[update_pkg::kLengthFieldLen] = {0};
    n = read_hashed(app_len, sizeof(app_len), fp.get(), check);
    if (n != sizeof(app_len)) {
        ZLOG(6, UPDATE_APP_TAG, "[%s: %d] update app len mismatch(%d %d)", __FILE__, __LINE__,
             static_cast<int>(n), static_cast<int>(sizeof(app_len)));
        return -1;
    }

    // Computed in 64 bits: a block length near 4 GiB must not wrap the
    // offset around to somewhere inside the lead fields.
    uint64_t offset = update_pkg::kAppBlockOffset + bytes_to_int(app_len);
    if (offset > UINT32_MAX) {
        ZLOG(6, UPDATE_APP_TAG,
             "[%s: %d] update app block length %u puts the header past 4 GiB (offset %" PRIu64 ")",
             __FILE__, __LINE__, bytes_to_int(app_len), offset);
        return -1;
    }
    if (check == nullptr)
        return unpack_update_archive(fp.get(), static_cast<uint32_t>(offset), pStageDir);
    // Read, not skipped: the block is part of what was signed.
    hash_through(fp.get(), bytes_to_int(app_len), check);
    return extract_archive(fp.get(), pStageDir, check);
}

// From the header length field on: header, archive copy, and (with a
// check) the trailing bytes and the verdict; then unzip.
int extract_archive(FILE* fp, const char* pStageDir, SignatureCheck* check) {
    uint8_t header_len[update_pkg::kLengthFieldLen] = {0};
    size_t n = read_hashed(header_len, sizeof(header_len), fp, check);
    if (n != sizeof(header_len)) {
        ZLOG(6, UPDATE_APP_TAG, "[%s: %d] getVesk2UpdatePackage: header len mismatch(%d %d)",
             __FILE__, __LINE__, static_cast<int>(n), static_cast<int>(sizeof(header_len)));
        return -1;
    }
    uint32_t hlen = bytes_to_int(header_len);
    if (hlen != update_pkg::kHeaderLen) {
        ZLOG(6, UPDATE_APP_TAG,
             "[%s: %d] get_unzip_update_app: header content len mismatch1(%u %zd)", __FILE__,
             __LINE__, hlen, static_cast<ssize_t>(update_pkg::kHeaderLen));
        return -1;
    }

    UPDATE_HEADER header;
    memset(&header, 0, sizeof(header));
    n = read_hashed(&header, sizeof(header), fp, check);
    if (n != sizeof(header)) {
        // A package that ends inside the header holds no archive: say so
        // here rather than at a confusing copy or unzip failure.
        ZLOG(6, UPDATE_APP_TAG, "[%s: %d] getVesk2UpdatePackage: header read mismatch(%zu %zu)",
             __FILE__, __LINE__, n, sizeof(header));
        return -1;
    }

    if (!path_exists(pStageDir)) {
        if (mkdir(pStageDir, 0766) != 0) {
            int err = errno;
            ZLOG(6, UPDATE_APP_TAG, "[%s: %d] mkdir %s failed: %s", __FILE__, __LINE__, pStageDir,
                 strerror(err));
        }
    }

    uint32_t archive_len = bytes_to_int(header.len);
    char archive_path[512] = {0};
    (void)snprintf(archive_path, sizeof(archive_path), "%s%s", pStageDir, UPDATE_ARCHIVE_NAME);
    ZLOG(3, UPDATE_APP_TAG, "[%s: %d] get vesk2_update.zip dest path: %s", __FILE__, __LINE__,
         archive_path);

    if (!gen_file(archive_path, archive_len, fp, check)) {
        ZLOG(6, UPDATE_APP_TAG, "get update_app.zip %s fail", archive_path);
        return -1;
    }

    if (check != nullptr) {
        hash_through(fp, UINT64_MAX, check);
        if (ferror(fp)) {
            ZLOG(6, UPDATE_APP_TAG, "[%s: %d] package refused: reading the package failed",
                 __FILE__, __LINE__);
            return -1;
        }
        if (!check->finish()) {
            ZLOG(6, UPDATE_APP_TAG, "[%s: %d] package refused: %s", __FILE__, __LINE__,
                 check->reason());
            return -1;
        }
        ZLOG(3, UPDATE_APP_TAG,
             "[%s: %d] package signature verified: key id %s, trusted comment: %s", __FILE__,
             __LINE__, check->key_id(), check->comment());
    }

    if (tar_zip(archive_path, pStageDir) != 0) {
        ZLOG(6, UPDATE_APP_TAG, "[%s: %d] unzip vesk_update.zip to [%s] failed...", __FILE__,
             __LINE__, archive_path);
        return -1;
    }
    ZLOG(3, UPDATE_APP_TAG, "[%s: %d] unzip vesk2_update.zip to [%s] success...", __FILE__,
         __LINE__, pStageDir);
    return 0;
}

}  // namespace

int unpack_update_archive(FILE* fp, uint32_t offset, const char* pStageDir) {
    // Not tested on purpose: a seek past the end shows up as a short read.
    (void)fseeko(fp, static_cast<off_t>(offset), SEEK_SET);
    return extract_archive(fp, pStageDir, nullptr);
}

bool gen_file(const char* name, uint32_t file_size, FILE* fp_read, SignatureCheck* check) {
    (void)remove(name);
    UniqueFile out(fopen(name, "wb+e"));
    if (!out) return false;
    (void)fseeko(out.get(), 0, SEEK_SET);

    std::vector<uint8_t> buf(kCopyBufSize, 0);
    uint64_t total = 0;

    if (file_size <= kCopyBufSize) {
        size_t got = fread(buf.data(), 1, file_size, fp_read);
        if (got != file_size) {
            ZLOG(6, UPDATE_APP_TAG, "2read %s len mismatch(%d %d)\n", name, static_cast<int>(got),
                 static_cast<int>(file_size));
            return false;
        }
        size_t put = fwrite(buf.data(), 1, got, out.get());
        if (put != got) {
            ZLOG(6, UPDATE_APP_TAG, "2write %s mismatch(%d %d)\n", name, static_cast<int>(put),
                 static_cast<int>(got));
            return false;
        }
        // What was written is what is hashed: the bytes unzip will read.
        if (check) check->update(buf.data(), put);
        total = put;
    } else {
        uint64_t remaining = file_size;
        for (;;) {
            size_t want = remaining < kCopyBufSize ? static_cast<size_t>(remaining) : kCopyBufSize;
            size_t got = want ? fread(buf.data(), 1, want, fp_read) : 0;
            if (got == 0) break;
            size_t put = fwrite(buf.data(), 1, got, out.get());
            if (put != got) {
                ZLOG(6, UPDATE_APP_TAG, "1 write %s  mismatch(%d %d)\n", name,
                     static_cast<int>(put), static_cast<int>(got));
                return false;
            }
            if (check) check->update(buf.data(), put);
            total += put;
            remaining -= got;
            memset(buf.data(), 0, buf.size());
        }
    }

    if (total != file_size) {
        ZLOG(6, UPDATE_APP_TAG, "gen %s file size mismatch(%d %d)\n", name, static_cast<int>(total),
             static_cast<int>(file_size));
        return false;
    }
    // fwrite only filled the stream's buffer; a full disk shows up here.
    if (fflush(out.get()) != 0) {
        int err = errno;
        ZLOG(6, UPDATE_APP_TAG, "gen %s flush failed: %s\n", name, strerror(err));
        return false;
    }
    sync();
    msg_util::sleep_ms(200);
    return true;
}

int tar_zip(const char* zip_name, const char* dest_path) {
    // Both paths are the service's own fixed staging paths, so the shell
    // sees no outside text here.
    char cmd[512] = {0};
    (void)snprintf(cmd, sizeof(cmd), "unzip -o -q %s -d %s", zip_name, dest_path);
    int status = system(cmd);
    if (status == 0) msg_util::sleep_ms(10);
    return status;
}
