// Reads a container the way the service walks it, then lists the archive
// with libarchive and parses its bill list with the service's parser.

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <memory>
#include <vector>

#include "bill_list.h"
#include "install.h"
#include "mkupdate.h"
#include "util/unique_fd.h"

namespace mkupdate {
namespace {

struct ArchiveFree {
    void operator()(struct archive* a) const { (void)archive_read_free(a); }
};

bool read_exact(FILE* fp, void* buf, size_t n, const char* what, std::string* err) {
    size_t got = fread(buf, 1, n, fp);
    if (got == n) return true;
    *err = std::string("package ends inside the ") + what + " (" + std::to_string(got) + " of " +
           std::to_string(n) + " bytes)";
    return false;
}

std::string printable(const uint8_t* bytes, size_t n) {
    std::string text;
    size_t end = n;
    while (end > 0 && bytes[end - 1] == 0) --end;
    for (size_t i = 0; i < end; ++i) {
        if (isprint(bytes[i])) {
            text += static_cast<char>(bytes[i]);
        } else {
            char esc[8];
            (void)snprintf(esc, sizeof(esc), "\\x%02x", bytes[i]);
            text += esc;
        }
    }
    return "\"" + text + "\"";
}

std::string mode_text(uint32_t mode) {
    std::string s = S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : "-";
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? rwx[i] : '-';
    return s;
}

bool list_archive(const std::vector<uint8_t>& zip, package_info* info, std::string* err) {
    std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
    (void)archive_read_support_format_zip(a.get());
    if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
        *err = std::string("archive: ") + archive_error_string(a.get());
        return false;
    }
    const std::string bill_path =
        std::string(update_pkg::kTreeDir) + "/" + update_pkg::kBillListName;
    struct archive_entry* entry;
    int r;
    while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        archive_entry_info e{archive_entry_pathname(entry), archive_entry_mode(entry),
                             archive_entry_size(entry)};
        if (e.path == bill_path) {
            std::vector<char> buf(1 << 16);
            la_ssize_t n;
            while ((n = archive_read_data(a.get(), buf.data(), buf.size())) > 0)
                info->bill_list.append(buf.data(), static_cast<size_t>(n));
            info->has_bill_list = true;
        }
        info->entries.push_back(std::move(e));
    }
    if (r != ARCHIVE_EOF) {
        *err = std::string("archive: ") + archive_error_string(a.get());
        return false;
    }
    return true;
}

}  // namespace

bool file_sha256(const std::string& path, std::string* hex, std::string* err) {
    if (sodium_init() < 0) {
        *err = "libsodium could not be initialised";
        return false;
    }
    UniqueFile fp(fopen(path.c_str(), "rbe"));
    if (!fp) {
        *err = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    crypto_hash_sha256_state state;
    (void)crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buf(1 << 20);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), fp.get())) > 0)
        (void)crypto_hash_sha256_update(&state, buf.data(), n);
    if (ferror(fp.get())) {
        *err = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    (void)crypto_hash_sha256_final(&state, digest);
    char text[2 * crypto_hash_sha256_BYTES + 1];
    (void)sodium_bin2hex(text, sizeof(text), digest, sizeof(digest));
    *hex = text;
    return true;
}

bool read_package(const std::string& path, package_info* info, std::string* err) {
    UniqueFile fp(fopen(path.c_str(), "rbe"));
    if (!fp) {
        *err = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    *info = package_info{};
    if (!file_sha256(path, &info->sha256, err)) return false;
    uint8_t len[4];
    if (!read_exact(fp.get(), info->key, sizeof(info->key), "key", err) ||
        !read_exact(fp.get(), info->version, sizeof(info->version), "version", err) ||
        !read_exact(fp.get(), len, 4, "update-app block length", err))
        return false;
    info->app_block_len = bytes_to_int(len);
    uint64_t header_at = update_pkg::kAppBlockOffset + info->app_block_len;
    if (header_at > UINT32_MAX) {
        *err = "update-app block length " + std::to_string(info->app_block_len) +
               " puts the header past 4 GiB";
        return false;
    }
    if (fseeko(fp.get(), static_cast<off_t>(header_at), SEEK_SET) != 0 ||
        !read_exact(fp.get(), len, 4, "header length", err))
        return false;
    info->header_len = bytes_to_int(len);
    if (info->header_len != update_pkg::kHeaderLen) {
        *err = "header length " + std::to_string(info->header_len) + ", the service wants 16";
        return false;
    }
    if (!read_exact(fp.get(), &info->header, sizeof(info->header), "header", err)) return false;
    info->archive_offset = header_at + 4 + sizeof(info->header);
    info->archive_len = bytes_to_int(info->header.len);

    std::vector<uint8_t> zip(info->archive_len);
    if (!read_exact(fp.get(), zip.data(), zip.size(), "archive", err)) return false;
    uint64_t trailing = 0;
    char c;
    while (fread(&c, 1, 1, fp.get()) == 1) ++trailing;
    info->trailing = trailing;
    info->file_size = info->archive_offset + info->archive_len + trailing;
    return list_archive(zip, info, err);
}

void print_package(const package_info& info, std::ostream& out) {
    char hex[8];
    auto byte = [&](uint8_t b) {
        (void)snprintf(hex, sizeof(hex), "0x%02x", b);
        return std::string(hex);
    };
    out << "size:             " << info.file_size << " bytes\n"
        << "sha256:           " << info.sha256 << "\n"
        << "key:              " << printable(info.key, sizeof(info.key)) << "\n"
        << "version:          " << printable(info.version, sizeof(info.version)) << "\n"
        << "update-app block: " << info.app_block_len << " bytes at offset "
        << update_pkg::kAppBlockOffset << "\n"
        << "header length:    " << info.header_len << "\n"
        << "cid:              " << byte(info.header.cid) << "\n"
        << "mid:              " << byte(info.header.mid) << "\n"
        << "update type:      " << byte(info.header.update_type) << "\n"
        << "encrypt:          " << byte(info.header.encrpyt) << "\n"
        << "kernel version:   "
        << printable(info.header.kernel_version, sizeof(info.header.kernel_version)) << "\n"
        << "archive:          " << info.archive_len << " bytes at offset " << info.archive_offset
        << "\n"
        << "trailing bytes:   " << info.trailing << "\n"
        << "archive entries:  " << info.entries.size() << "\n";
    for (const auto& e : info.entries)
        out << "  " << mode_text(e.mode) << " " << std::setw(10) << e.size << "  " << e.path
            << "\n";

    if (!info.has_bill_list) {
        out << "bill list:        missing (the service ends with result 22)\n";
        return;
    }
    UniqueFile fp(fmemopen(const_cast<char*>(info.bill_list.data()), info.bill_list.size(), "r"));
    section_list sections;
    bill_list_trace trace;
    int r = fp ? parse_bill_list(fp.get(), sections, &trace) : -1;
    out << "bill list:        " << sections.size() << " section(s)"
        << (r == 0 ? "" : ", rejected by the service (result 22)") << "\n";
    for (size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        out << "  line " << trace.section_lines[i] << ": [" << s->cname << "@" << s->dst_path
            << "] -> "
            << (find_installer(s->cname).name ? find_installer(s->cname).name : "default")
            << " installer\n";
        for (const auto& item : s->mContents) out << "      " << item->name << "\n";
    }
    for (const auto& n : trace.notes)
        out << "  line " << n.line << ": " << (n.fatal ? "error: " : "warning: ") << n.text << "\n";
}

}  // namespace mkupdate
