// The property client's lookup, over arbitrary property areas.
//
// Runs only inside the device sandbox, where /run belongs to the run. At
// start it publishes a valid area at /run/.__properties__ and maps it with
// the client's own __system_properties_init(), exactly as the service does.
// The mapping is shared, so afterwards each input is written over the file
// (up to 32768 bytes, the rest zero) and the client sees it in place, as it
// sees the property service's changes: hostile `count`, `toc` entries,
// offsets, names and values, without a new mapping per input.
//
// For each input the service's own keys, and names taken from the area's
// first toc entries, are looked up with __system_property_find() and
// property_get(). Expectations: the lookup finds exactly the record that a
// plain walk of the toc finds (first entry of the right name length whose
// record is aligned, lies wholly inside the area, whose name bytes match
// and whose value ends inside its field), never
// reads outside the 32768 bytes, and property_get() hands out that record's
// value as a string that ends inside the area.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "system_properties.h"

namespace {

int g_fd = -1;
const char* g_base = nullptr;  // the client's mapping
uint8_t g_area[PROP_AREA_SIZE];

// The keys the service reads.
const char* const kServiceKeys[] = {
    "sys.ua_ver",  "sys.uc_ver",      "sys.update_dir", "update_image_path", "sys.skip_bat_check",
    "sys.img_ver", "sys.bat_bus_num", "sys.bat_addr",   "sys.log_max_size",
};

uint32_t word_at(size_t off) {
    uint32_t w;
    memcpy(&w, g_area + off, sizeof(w));
    return w;
}

// The record a plain walk of the toc finds for name, as an offset; -1 for
// none.
long model_find(const std::string& name) {
    const size_t len = name.size();
    if (len >= PROP_NAME_MAX) return -1;
    const size_t toc = offsetof(prop_area, toc);
    const uint32_t count = word_at(0);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = toc + 4 * i;
        if (at + 4 > PROP_AREA_SIZE) break;  // entries past the area do not exist
        const uint32_t entry = word_at(at);
        if ((entry >> 24) != len) continue;
        const uint32_t off = entry & 0xFFFFFFu;
        if (uint64_t{off} + sizeof(prop_info) > PROP_AREA_SIZE) continue;
        if (off % alignof(prop_info) != 0) continue;  // no record the service writes
        if (memcmp(g_area + off, name.data(), len) != 0) continue;
        const uint8_t* value = g_area + off + offsetof(prop_info, value);
        if (memchr(value, 0, PROP_VALUE_MAX) != nullptr) return off;  // else corrupt: skipped
    }
    return -1;
}

void check_lookup(const std::string& name) {
    const long want = model_find(name);
    const prop_info* pi = __system_property_find(name.c_str());
    if (want < 0) {
        FUZZ_CHECK(pi == nullptr, "[%s] found at offset %td, a walk of the toc finds nothing",
                   name.c_str(), reinterpret_cast<const char*>(pi) - g_base);
    } else {
        FUZZ_CHECK(pi == reinterpret_cast<const prop_info*>(g_base + want),
                   "[%s] found at offset %td, expected %ld", name.c_str(),
                   pi ? reinterpret_cast<const char*>(pi) - g_base : -1, want);
    }
    const char* value = property_get(name.c_str());
    FUZZ_CHECK(value == (pi ? pi->value : nullptr), "property_get of [%s] disagrees with find",
               name.c_str());
    if (value != nullptr) {
        // Every caller reads the value as a C string.
        const size_t room = static_cast<size_t>(g_base + PROP_AREA_SIZE - value);
        FUZZ_CHECK(memchr(value, '\0', room) != nullptr,
                   "value of [%s] at offset %td runs past the end of the area", name.c_str(),
                   value - g_base);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvk_fuzz::require_sandbox("prop_area_fuzzer");
    // A valid area to map: the header and nothing else.
    memset(g_area, 0, sizeof(g_area));
    prop_area header{};
    header.magic = PROP_AREA_MAGIC;
    header.version = PROP_AREA_VERSION;
    memcpy(g_area, &header, offsetof(prop_area, toc));
    g_fd = open(PROP_FILENAME, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_fd < 0 ||
        pwrite(g_fd, g_area, sizeof(g_area), 0) != static_cast<ssize_t>(sizeof(g_area))) {
        perror(PROP_FILENAME);
        abort();
    }
    if (__system_properties_init() != 0) {
        fprintf(stderr, "prop_area_fuzzer: the client did not map %s\n", PROP_FILENAME);
        abort();
    }
    g_base = reinterpret_cast<const char*>(__system_property_area__);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memset(g_area, 0, sizeof(g_area));
    memcpy(g_area, data, size < sizeof(g_area) ? size : sizeof(g_area));
    if (pwrite(g_fd, g_area, sizeof(g_area), 0) != static_cast<ssize_t>(sizeof(g_area))) {
        perror(PROP_FILENAME);
        abort();
    }

    for (const char* key : kServiceKeys) check_lookup(key);

    // Names the area itself offers, so that lookups also find things: the
    // name bytes of the first toc entries' records, as long as the entry
    // says, cut at a NUL.
    const uint32_t count = word_at(0);
    const size_t toc = offsetof(prop_area, toc);
    for (uint32_t i = 0; i < count && i < 8 && toc + 4 * (i + 1) <= PROP_AREA_SIZE; ++i) {
        const uint32_t entry = word_at(toc + 4 * i);
        const uint32_t off = entry & 0xFFFFFFu;
        const size_t len = entry >> 24;
        if (off >= PROP_AREA_SIZE) continue;
        const size_t avail = PROP_AREA_SIZE - off;
        std::string name(reinterpret_cast<const char*>(g_area + off), len < avail ? len : avail);
        name = name.substr(0, name.find('\0'));
        check_lookup(name);
    }
    return 0;
}
