#include "system_properties.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "util/unique_fd.h"

namespace {

// Read as an area header its count is 0, so lookups before mapping find
// nothing. The pointer still aiming here also means "not mapped yet".
uint32_t dummy_props = 0;

// The toc entries that fit in the mapping behind the header.
constexpr uint32_t kMaxTocEntries = (PROP_AREA_SIZE - offsetof(prop_area, toc)) / sizeof(uint32_t);

constexpr int kServiceCloseWaitMs = 250;

int64_t monotonic_ms() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int send_prop_msg(const prop_msg* msg) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    static_assert(sizeof(PROP_SERVICE_NAME) <= sizeof(addr.sun_path), "socket path too long");
    memcpy(addr.sun_path, PROP_SERVICE_NAME, sizeof(PROP_SERVICE_NAME));
    // Family, path and its terminating NUL.
    const socklen_t alen = offsetof(sockaddr_un, sun_path) + sizeof(PROP_SERVICE_NAME);

    int r;
    do {
        r = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), alen);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;

    ssize_t sent;
    do {
        // A service that dies mid-request must not kill us with SIGPIPE.
        sent = send(fd.get(), msg, sizeof(*msg), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof(*msg))) return -1;

    // Give the service a moment to apply the change and hang up, so that
    // a property_get right after usually sees the new value. Hang-up or
    // time-out: the request was delivered either way.
    pollfd pfd{fd.get(), 0, 0};
    const int64_t deadline = monotonic_ms() + kServiceCloseWaitMs;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left < 0) left = 0;
        r = poll(&pfd, 1, static_cast<int>(left));
        if (r >= 0 || errno != EINTR) break;
    }
    return 0;
}

}  // namespace

prop_area* __system_property_area__ = reinterpret_cast<prop_area*>(&dummy_props);

int __system_properties_init() {
    if (__system_property_area__ != reinterpret_cast<prop_area*>(&dummy_props)) return 0;

    int fd = open(PROP_FILENAME, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // Pages of the mapping beyond the end of the file fault (SIGBUS) when
    // read, so a short file is no area.
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(PROP_AREA_SIZE)) {
        (void)close(fd);
        return -1;
    }
    void* mem = mmap(nullptr, PROP_AREA_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping keeps the file; the descriptor is no longer needed.
    (void)close(fd);
    if (mem == MAP_FAILED) return -1;

    auto* pa = static_cast<prop_area*>(mem);
    if (pa->magic != PROP_AREA_MAGIC || pa->version != PROP_AREA_VERSION) {
        (void)munmap(mem, PROP_AREA_SIZE);
        return -1;
    }
    printf("prop_area.magic = 0x%x, prop_area.version = 0x%x\n", pa->magic, pa->version);
    __system_property_area__ = pa;
    return 0;
}

namespace {

// The toc entries to walk: count read once (the service may be appending;
// an entry below count is published before count is raised), and never
// more than fit in the mapping behind the header, whatever it says.
uint32_t toc_entries(const prop_area* pa) {
    const uint32_t count = __atomic_load_n(&pa->count, __ATOMIC_ACQUIRE);
    return count > kMaxTocEntries ? kMaxTocEntries : count;
}

// The record a toc entry points at, or null when it cannot be one the
// service wrote: outside the mapping, misaligned (its fields could not even
// be read as such; on the camera an atomic load from it can fault), or with
// a value that holds no NUL. Every reader takes the value as a C string, and
// the service always leaves a NUL in the field, so one without is corrupt:
// handing it out would let the reader run past the record (and, for the
// last one, past the mapping).
const prop_info* checked_record(const prop_area* pa, uint32_t entry) {
    const uint32_t off = TOC_TO_INFO_OFFSET(entry);
    if (off > PROP_AREA_SIZE - sizeof(prop_info) || off % alignof(prop_info) != 0) return nullptr;
    const auto* pi = reinterpret_cast<const prop_info*>(reinterpret_cast<const char*>(pa) + off);
    return memchr(pi->value, '\0', sizeof(pi->value)) != nullptr ? pi : nullptr;
}

}  // namespace

const prop_info* __system_property_find(const char* name) {
    if (name == nullptr) return nullptr;
    const prop_area* pa = __system_property_area__;
    const uint32_t count = toc_entries(pa);
    const size_t len = strlen(name);
    // A name of PROP_NAME_MAX characters or more cannot be stored in a
    // record (it is NUL-terminated within its field).
    if (len >= PROP_NAME_MAX) return nullptr;

    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t entry = pa->toc[i];
        if (TOC_NAME_LEN(entry) != len) continue;
        const prop_info* pi = checked_record(pa, entry);
        if (pi != nullptr && memcmp(name, pi->name, len) == 0) return pi;
    }
    return nullptr;
}

void __system_property_foreach(void (*fn)(const prop_info* pi, void* cookie), void* cookie) {
    const prop_area* pa = __system_property_area__;
    const uint32_t count = toc_entries(pa);
    for (uint32_t i = 0; i < count; ++i) {
        const prop_info* pi = checked_record(pa, pa->toc[i]);
        if (pi != nullptr) fn(pi, cookie);
    }
}

const char* property_get(const char* name) {
    const prop_info* pi = __system_property_find(name);
    if (pi == nullptr) {
        printf("prop: %s not exist\n", name ? name : "(null)");
        return nullptr;
    }
    printf("prop: %s exist\n", name);
    return pi->value;
}

int property_set(const char* key, const char* value) {
    if (key == nullptr) return -1;
    if (value == nullptr) value = "";
    const size_t klen = strnlen(key, PROP_NAME_MAX);
    const size_t vlen = strnlen(value, PROP_VALUE_MAX);
    if (klen >= PROP_NAME_MAX || vlen >= PROP_VALUE_MAX) return -1;

    prop_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.cmd = PROP_MSG_SETPROP;
    // The length checks above leave room for each field's NUL, which the
    // zeroed message already holds.
    memcpy(msg.name, key, klen);
    memcpy(msg.value, value, vlen);

    printf("property_set: key[%s], value [%s] \n", key, value);
    int r = send_prop_msg(&msg);
    return r < 0 ? r : 0;
}
