// Writes the update container: lead fields, the update-app block, the
// 16-byte header and a zip archive of the tree's "halvo_update" directory.

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "mkupdate.h"
#include "util/unique_fd.h"

namespace mkupdate {
namespace {

struct ArchiveFree {
    void operator()(struct archive* a) const { (void)archive_write_free(a); }
};
struct EntryFree {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

std::string os_error(const std::string& what, int err) { return what + ": " + strerror(err); }

// Every path below dir, relative to root, parents before children, sorted
// by name so that a tree always gives the same archive.
bool walk(const std::string& root, const std::string& rel, std::vector<std::string>* out,
          std::string* err) {
    std::string dir = root + "/" + rel;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) {
        *err = os_error("cannot read " + dir, errno);
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent* de = readdir(d.get())) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        names.push_back(de->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string child = rel + "/" + name;
        out->push_back(child);
        struct stat st;
        if (lstat((root + "/" + child).c_str(), &st) != 0) {
            *err = os_error("cannot stat " + root + "/" + child, errno);
            return false;
        }
        if (S_ISDIR(st.st_mode) && !walk(root, child, out, err)) return false;
    }
    return true;
}

bool add_entry(struct archive* a, const std::string& root, const std::string& rel,
               std::string* err) {
    std::string path = root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *err = os_error("cannot stat " + path, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        *err = path + ": neither file, directory nor symbolic link";
        return false;
    }
    std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_pathname(entry.get(), rel.c_str());
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        if (n < 0) {
            *err = os_error("cannot read link " + path, errno);
            return false;
        }
        target[n] = '\0';
        archive_entry_set_symlink(entry.get(), target);
        archive_entry_set_size(entry.get(), 0);
    } else if (S_ISDIR(st.st_mode)) {
        archive_entry_set_size(entry.get(), 0);
    }
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
        *err = rel + ": " + archive_error_string(a);
        return false;
    }
    if (!S_ISREG(st.st_mode)) return true;

    UniqueFile in(fopen(path.c_str(), "rbe"));
    if (!in) {
        *err = os_error("cannot open " + path, errno);
        return false;
    }
    std::vector<char> buf(1 << 16);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), in.get())) > 0) {
        if (archive_write_data(a, buf.data(), n) != static_cast<la_ssize_t>(n)) {
            *err = rel + ": " + archive_error_string(a);
            return false;
        }
    }
    if (ferror(in.get())) {
        *err = "read error on " + path;
        return false;
    }
    return true;
}

bool write_zip(const std::string& tree, const std::string& zip_path, std::string* err) {
    std::vector<std::string> paths{update_pkg::kTreeDir};
    if (!walk(tree, update_pkg::kTreeDir, &paths, err)) return false;

    std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_open_filename(a.get(), zip_path.c_str()) != ARCHIVE_OK) {
        *err = zip_path + ": " + archive_error_string(a.get());
        return false;
    }
    for (const auto& rel : paths)
        if (!add_entry(a.get(), tree, rel, err)) return false;
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        *err = zip_path + ": " + archive_error_string(a.get());
        return false;
    }
    return true;
}

// Text into a fixed field, zero-padded; too long is an error, not a cut.
bool fixed_field(const std::string& text, uint8_t* field, size_t size, const char* what,
                 std::string* err) {
    if (text.size() > size) {
        *err = std::string(what) + " \"" + text + "\" is longer than " + std::to_string(size) +
               " bytes";
        return false;
    }
    memset(field, 0, size);
    memcpy(field, text.data(), text.size());
    return true;
}

bool copy_stream(FILE* in, FILE* out, uint64_t* copied) {
    std::vector<char> buf(1 << 20);
    size_t n;
    *copied = 0;
    while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
        if (fwrite(buf.data(), 1, n, out) != n) return false;
        *copied += n;
    }
    return !ferror(in);
}

bool file_size(FILE* fp, uint64_t* size) {
    if (fseeko(fp, 0, SEEK_END) != 0) return false;
    off_t end = ftello(fp);
    if (end < 0 || fseeko(fp, 0, SEEK_SET) != 0) return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

// Removes a file on scope exit unless released.
class remove_on_exit {
public:
    explicit remove_on_exit(std::string path) : mPath(std::move(path)) {}
    ~remove_on_exit() {
        if (!mPath.empty()) (void)unlink(mPath.c_str());
    }
    void release() { mPath.clear(); }

private:
    std::string mPath;
};

}  // namespace

bool write_package(const std::string& tree, const std::string& out_path,
                   const container_fields& fields, std::string* err) {
    uint8_t key[update_pkg::kKeyLen];
    uint8_t version[update_pkg::kVersionLen];
    UPDATE_HEADER header;
    memset(&header, 0, sizeof(header));
    if (!fixed_field(fields.key, key, sizeof(key), "key", err) ||
        !fixed_field(fields.version, version, sizeof(version), "version", err) ||
        !fixed_field(fields.kernel_version, header.kernel_version, sizeof(header.kernel_version),
                     "kernel version", err))
        return false;
    header.cid = fields.cid;
    header.mid = fields.mid;
    header.update_type = fields.update_type;
    header.encrpyt = fields.encrypt;

    UniqueFile app_block;
    uint64_t app_len = 0;
    if (!fields.app_block_file.empty()) {
        app_block.reset(fopen(fields.app_block_file.c_str(), "rbe"));
        if (!app_block || !file_size(app_block.get(), &app_len)) {
            *err = os_error("cannot read update-app block " + fields.app_block_file, errno);
            return false;
        }
    }

    // The archive goes beside the output first: its length precedes it.
    std::string zip_path = out_path + ".zip.tmp";
    remove_on_exit zip_cleanup(zip_path);
    if (!write_zip(tree, zip_path, err)) return false;
    UniqueFile zip(fopen(zip_path.c_str(), "rbe"));
    uint64_t zip_len = 0;
    if (!zip || !file_size(zip.get(), &zip_len)) {
        *err = os_error("cannot read back " + zip_path, errno);
        return false;
    }
    // The service reads both lengths as 32 bits and seeks to the header
    // with a 32-bit offset.
    if (app_len > UINT32_MAX - update_pkg::kAppBlockOffset) {
        *err =
            "update-app block of " + std::to_string(app_len) + " bytes puts the header past 4 GiB";
        return false;
    }
    if (zip_len > UINT32_MAX) {
        *err = "archive of " + std::to_string(zip_len) + " bytes does not fit a 32-bit length";
        return false;
    }
    int_to_bytes(static_cast<uint32_t>(zip_len), header.len);

    remove_on_exit out_cleanup(out_path);
    UniqueFile out(fopen(out_path.c_str(), "wbe"));
    if (!out) {
        *err = os_error("cannot create " + out_path, errno);
        return false;
    }
    uint8_t app_len_be[4], header_len_be[4];
    int_to_bytes(static_cast<uint32_t>(app_len), app_len_be);
    int_to_bytes(update_pkg::kHeaderLen, header_len_be);
    uint64_t copied = 0;
    bool ok = fwrite(key, 1, sizeof(key), out.get()) == sizeof(key) &&
              fwrite(version, 1, sizeof(version), out.get()) == sizeof(version) &&
              fwrite(app_len_be, 1, 4, out.get()) == 4;
    if (ok && app_block) ok = copy_stream(app_block.get(), out.get(), &copied) && copied == app_len;
    ok = ok && fwrite(header_len_be, 1, 4, out.get()) == 4 &&
         fwrite(&header, 1, sizeof(header), out.get()) == sizeof(header) &&
         copy_stream(zip.get(), out.get(), &copied) && copied == zip_len;
    if (!ok || fflush(out.get()) != 0) {
        *err = os_error("cannot write " + out_path, errno);
        return false;
    }
    if (fclose(out.release()) != 0) {
        *err = os_error("cannot write " + out_path, errno);
        return false;
    }
    out_cleanup.release();
    return true;
}

}  // namespace mkupdate
