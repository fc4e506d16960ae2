#include "prop_area_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "util/unique_fd.h"

namespace zvk {

namespace {

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::string os_error(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + strerror(err);
}

// A temp file next to `path`, so that the final rename stays within one
// file system and is atomic. Removed again unless released.
class TempAreaFile {
public:
    explicit TempAreaFile(const std::string& path) : target_(path), name_(path + ".XXXXXX") {}
    ~TempAreaFile() {
        fd_.reset();
        if (!published_ && created_) (void)unlink(name_.c_str());
    }
    TempAreaFile(const TempAreaFile&) = delete;
    TempAreaFile& operator=(const TempAreaFile&) = delete;

    bool open(std::string* error) {
        fd_.reset(mkostemp(&name_[0], O_CLOEXEC));
        if (!fd_.valid()) {
            int err = errno;
            set_error(error, os_error("cannot create", name_, err));
            return false;
        }
        created_ = true;
        // Clients of any user read the area.
        if (fchmod(fd_.get(), 0644) != 0 || ftruncate(fd_.get(), PROP_AREA_SIZE) != 0) {
            int err = errno;
            set_error(error, os_error("cannot size", name_, err));
            return false;
        }
        return true;
    }
    int fd() const { return fd_.get(); }
    bool publish(std::string* error) {
        if (rename(name_.c_str(), target_.c_str()) != 0) {
            int err = errno;
            set_error(error, os_error("cannot rename " + name_ + " to", target_, err));
            return false;
        }
        published_ = true;
        return true;
    }

private:
    std::string target_;
    std::string name_;
    UniqueFd fd_;
    bool created_ = false;
    bool published_ = false;
};

bool fill_area(PropArea area, const PropList& props, std::string* error) {
    area.format();
    for (const auto& kv : props) {
        PropSetResult r = area.set(kv.first.c_str(), kv.second.c_str());
        if (r != PropSetResult::kAdded && r != PropSetResult::kUpdated) {
            set_error(error, std::string(to_string(r)) + ": " + kv.first);
            return false;
        }
    }
    return true;
}

std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

}  // namespace

const char* to_string(PropSetResult result) {
    switch (result) {
        case PropSetResult::kUpdated:
            return "updated";
        case PropSetResult::kAdded:
            return "added";
        case PropSetResult::kBadName:
            return "bad name";
        case PropSetResult::kBadValue:
            return "value too long";
        case PropSetResult::kAreaFull:
            return "area full";
    }
    return "unknown";
}

bool prop_name_valid(const char* name) {
    size_t len = strnlen(name, PROP_NAME_MAX);
    if (len == 0 || len >= PROP_NAME_MAX) return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // Names end up in getprop's "[name]: [value]" lines and in
        // key=value files: no blanks, no control characters.
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

void PropArea::format() {
    memset(mBase, 0, PROP_AREA_SIZE);
    header()->magic = PROP_AREA_MAGIC;
    header()->version = PROP_AREA_VERSION;
}

uint32_t PropArea::count() const { return __atomic_load_n(&header()->count, __ATOMIC_ACQUIRE); }

prop_info* PropArea::find(const char* name) const {
    size_t len = strlen(name);
    uint32_t n = count();
    if (n > kPropAreaMaxProps) n = kPropAreaMaxProps;
    const uint32_t* toc = header()->toc;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t entry = __atomic_load_n(&toc[i], __ATOMIC_ACQUIRE);
        uint32_t off = TOC_TO_INFO_OFFSET(entry);
        if (TOC_NAME_LEN(entry) != len || off < kPropAreaRecordsOffset ||
            (off - kPropAreaRecordsOffset) % sizeof(prop_info) != 0 ||
            off + sizeof(prop_info) > PROP_AREA_SIZE) {
            continue;
        }
        auto* pi = reinterpret_cast<prop_info*>(mBase + off);
        if (len < PROP_NAME_MAX && memcmp(pi->name, name, len) == 0 && pi->name[len] == '\0') {
            return pi;
        }
    }
    return nullptr;
}

PropSetResult PropArea::set(const char* name, const char* value) {
    if (!prop_name_valid(name)) return PropSetResult::kBadName;
    size_t vlen = strnlen(value, PROP_VALUE_MAX);
    if (vlen >= PROP_VALUE_MAX) return PropSetResult::kBadValue;
    prop_area* pa = header();

    if (prop_info* pi = find(name)) {
        // Readers that follow the serial protocol retry while it is odd;
        // the new serial carries the value's length in its top byte.
        uint32_t serial = __atomic_load_n(&pi->serial, __ATOMIC_RELAXED) | 1u;
        __atomic_store_n(&pi->serial, serial, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_RELEASE);
        memcpy(pi->value, value, vlen);
        memset(pi->value + vlen, 0, PROP_VALUE_MAX - vlen);
        uint32_t next = (static_cast<uint32_t>(vlen) << 24) | ((serial + 1) & 0xFFFFFFu);
        __atomic_store_n(&pi->serial, next, __ATOMIC_RELEASE);
        __atomic_fetch_add(&pa->serial, 1u, __ATOMIC_RELEASE);
        return PropSetResult::kUpdated;
    }

    uint32_t n = count();
    if (n >= kPropAreaMaxProps) return PropSetResult::kAreaFull;
    uint32_t off = static_cast<uint32_t>(kPropAreaRecordsOffset + n * sizeof(prop_info));
    auto* pi = reinterpret_cast<prop_info*>(mBase + off);
    size_t nlen = strlen(name);
    memset(pi, 0, sizeof(*pi));
    memcpy(pi->name, name, nlen);
    memcpy(pi->value, value, vlen);
    __atomic_store_n(&pi->serial, static_cast<uint32_t>(vlen) << 24, __ATOMIC_RELAXED);
    // A reader that sees the new count must see the toc entry, and one
    // that sees the toc entry must see the whole record.
    __atomic_store_n(&pa->toc[n], (static_cast<uint32_t>(nlen) << 24) | off, __ATOMIC_RELEASE);
    __atomic_store_n(&pa->count, n + 1, __ATOMIC_RELEASE);
    __atomic_fetch_add(&pa->serial, 1u, __ATOMIC_RELEASE);
    return PropSetResult::kAdded;
}

PropAreaFile::~PropAreaFile() {
    if (mMem) (void)munmap(mMem, PROP_AREA_SIZE);
}

bool PropAreaFile::create(const std::string& path, const PropList& props, std::string* error) {
    TempAreaFile tmp(path);
    if (!tmp.open(error)) return false;
    void* mem = mmap(nullptr, PROP_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, tmp.fd(), 0);
    if (mem == MAP_FAILED) {
        int err = errno;
        set_error(error, os_error("cannot map", path, err));
        return false;
    }
    if (!fill_area(PropArea(mem), props, error) || !tmp.publish(error)) {
        (void)munmap(mem, PROP_AREA_SIZE);
        return false;
    }
    if (mMem) (void)munmap(mMem, PROP_AREA_SIZE);
    mMem = mem;
    return true;
}

bool prop_area_publish(const std::string& path, const void* bytes, std::string* error) {
    TempAreaFile tmp(path);
    if (!tmp.open(error)) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t left = PROP_AREA_SIZE;
    while (left > 0) {
        ssize_t n = pwrite(tmp.fd(), p, left, static_cast<off_t>(PROP_AREA_SIZE - left));
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            set_error(error, os_error("cannot write", path, err));
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return tmp.publish(error);
}

bool prop_area_write_file(const std::string& path, const PropList& props, std::string* error) {
    PropAreaFile file;
    return file.create(path, props, error);
}

bool prop_file_parse(const std::string& path, PropList* props, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        int err = errno;
        set_error(error, os_error("cannot open", path, err));
        return false;
    }
    std::string line;
    for (int lineno = 1; std::getline(in, line); ++lineno) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        std::string key = eq == std::string::npos ? "" : trim(t.substr(0, eq));
        if (key.empty()) {
            set_error(error, path + ":" + std::to_string(lineno) + ": expected key=value");
            return false;
        }
        props->emplace_back(key, trim(t.substr(eq + 1)));
    }
    return true;
}

}  // namespace zvk
