// propertyd's request handling, fed arbitrary requests.
//
// The daemon's own handler (zvk::handle_connection(), the code propertyd
// runs) gets each request on a real local socket, as from a client that
// sends its bytes and closes, and applies it to an area in memory. Input
// layout:
//
//   byte 0        how many properties the area holds before the requests
//                 (up to every record it has room for, so "area full" is
//                 reached)
//   then          requests of 128 bytes (prop_msg), one connection each;
//                 a shorter tail is a short request
//
// After every request the area must still be one the client reads
// correctly: `count` within the records, every toc entry pointing at a
// whole record of its own name length with a NUL-terminated name and value,
// an even serial carrying the value's length, no name twice; the client's
// __system_property_find() (pointed at this area) and the daemon's own
// find() agree on every name. A well-formed request (cmd 1, a name
// propertyd accepts, a value of at most 91 characters) must be readable
// with property_get() afterwards unless the area was full; anything else
// must leave the area's bytes as they were.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "prop_area_writer.h"
#include "request_handler.h"
#include "system_properties.h"

namespace {

std::vector<uint8_t> g_mem(PROP_AREA_SIZE);
std::vector<uint8_t> g_before(PROP_AREA_SIZE);  // the area before a request

uint32_t word_at(size_t off) {
    uint32_t w;
    memcpy(&w, g_mem.data() + off, sizeof(w));
    return w;
}

// Structure of every record, and lookups by the client and the daemon for
// the first and the last record and the requested name (may be null).
// Finding every record by name after every request would make each run
// quadratic in the area's size; with names unique and every toc entry
// consistent, a record that is found at the area's start, its end and where
// the request went is found everywhere.
void check_area(zvk::PropArea area, const char* requested) {
    const uint32_t count = word_at(0);
    FUZZ_CHECK(count <= zvk::kPropAreaMaxProps, "count %u beyond the %zu records", count,
               zvk::kPropAreaMaxProps);
    FUZZ_CHECK(word_at(offsetof(prop_area, magic)) == PROP_AREA_MAGIC &&
                   word_at(offsetof(prop_area, version)) == PROP_AREA_VERSION,
               "header overwritten");
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t entry = word_at(offsetof(prop_area, toc) + 4 * i);
        const uint32_t off = TOC_TO_INFO_OFFSET(entry);
        FUZZ_CHECK(off >= zvk::kPropAreaRecordsOffset &&
                       off + sizeof(prop_info) <= PROP_AREA_SIZE &&
                       (off - zvk::kPropAreaRecordsOffset) % sizeof(prop_info) == 0,
                   "toc entry %u points at offset %u", i, off);
        const auto* pi = reinterpret_cast<const prop_info*>(g_mem.data() + off);
        const size_t nlen = strnlen(pi->name, sizeof(pi->name));
        const size_t vlen = strnlen(pi->value, sizeof(pi->value));
        FUZZ_CHECK(nlen < sizeof(pi->name) && nlen == TOC_NAME_LEN(entry),
                   "record %u: name of %zu bytes, toc says %u", i, nlen, TOC_NAME_LEN(entry));
        FUZZ_CHECK(vlen < sizeof(pi->value), "record %u: value not NUL-terminated", i);
        FUZZ_CHECK((pi->serial & 1u) == 0 && (pi->serial >> 24) == vlen,
                   "record %u: serial 0x%08x for a value of %zu bytes", i, pi->serial, vlen);
        FUZZ_CHECK(zvk::prop_name_valid(pi->name),
                   "record %u: stored name is one propertyd refuses", i);
        std::string name(pi->name, nlen);
        FUZZ_CHECK(names.insert(name).second, "[%s] stored twice", name.c_str());
        if (i == 0 || i + 1 == count || (requested && name == requested))
            FUZZ_CHECK(__system_property_find(pi->name) == pi && area.find(pi->name) == pi,
                       "[%s] (record %u) not found by the client or the daemon", name.c_str(), i);
    }
}

bool well_formed(const prop_msg& msg) {
    return msg.cmd == PROP_MSG_SETPROP && memchr(msg.name, '\0', sizeof(msg.name)) != nullptr &&
           zvk::prop_name_valid(msg.name) && memchr(msg.value, '\0', sizeof(msg.value)) != nullptr;
}

// One connection: the client's bytes, its end closed, the daemon's handler.
// Returns what the handler said: whether it applied the request.
bool deliver(const uint8_t* bytes, size_t len, zvk::PropArea area) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        perror("socketpair");
        abort();
    }
    // At most 128 bytes: far below the socket's buffer, so this never blocks.
    if (len > 0 && write(sv[1], bytes, len) != static_cast<ssize_t>(len)) {
        perror("write");
        abort();
    }
    (void)shutdown(sv[1], SHUT_WR);
    const bool applied = zvk::handle_connection(sv[0], area);
    (void)close(sv[0]);
    (void)close(sv[1]);
    return applied;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The client's lookups go to the area in memory.
    __system_property_area__ = reinterpret_cast<prop_area*>(g_mem.data());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvk::PropArea area(g_mem.data());
    area.format();
    if (size == 0) return 0;
    const size_t prefill = data[0] < zvk::kPropAreaMaxProps ? data[0] : zvk::kPropAreaMaxProps;
    for (size_t i = 0; i < prefill; ++i) {
        char name[16];
        (void)snprintf(name, sizeof(name), "p.%zu", i);
        FUZZ_CHECK(area.set(name, "v") == zvk::PropSetResult::kAdded, "prefill of %s", name);
    }
    check_area(area, nullptr);

    for (size_t pos = 1; pos < size; pos += sizeof(prop_msg)) {
        const size_t len = size - pos < sizeof(prop_msg) ? size - pos : sizeof(prop_msg);
        prop_msg msg;
        memset(&msg, 0, sizeof(msg));
        memcpy(&msg, data + pos, len);
        memcpy(g_before.data(), g_mem.data(), g_mem.size());
        const bool terminated = memchr(msg.name, '\0', sizeof(msg.name)) != nullptr;
        const bool was_known = terminated && area.find(msg.name) != nullptr;
        const bool full = area.count() >= zvk::kPropAreaMaxProps;

        const bool applied = deliver(data + pos, len, area);
        check_area(area, terminated ? msg.name : nullptr);

        const bool applicable = len == sizeof(prop_msg) && well_formed(msg) && (was_known || !full);
        FUZZ_CHECK(applied == applicable, "the handler says %s a request it should have %s",
                   applied ? "it applied" : "it refused", applicable ? "applied" : "refused");
        if (applicable) {
            const char* value = property_get(msg.name);
            FUZZ_CHECK(value != nullptr && strcmp(value, msg.value) == 0,
                       "[%s] reads [%s] after a request to set [%s]", msg.name,
                       value ? value : "(none)", msg.value);
        } else {
            FUZZ_CHECK(g_mem == g_before, "a refused request (%zu bytes, cmd %u) changed the area",
                       len, msg.cmd);
        }
    }
    return 0;
}
