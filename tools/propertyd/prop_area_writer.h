#pragma once
// Builds and edits a property area in the layout the client reads
// (system_properties.h). Used by propertyd, and by tests that need an area
// file without running the daemon.
//
//   0      header (prop_area without its toc)
//   32     toc: kPropAreaMaxProps entries
//   1024   records: prop_info i at kPropAreaRecordsOffset + 128 * i
//
// The toc region is reserved for the most records that fit, so a record
// can never be written over a toc entry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "system_properties.h"

namespace zvk {

constexpr size_t kPropAreaHeaderSize = offsetof(prop_area, toc);
constexpr size_t kPropAreaMaxProps =
    (PROP_AREA_SIZE - kPropAreaHeaderSize) / (4 + sizeof(prop_info));
constexpr size_t kPropAreaRecordsOffset = PROP_AREA_SIZE - kPropAreaMaxProps * sizeof(prop_info);
static_assert(kPropAreaHeaderSize + 4 * kPropAreaMaxProps <= kPropAreaRecordsOffset,
              "toc and records overlap");

using PropList = std::vector<std::pair<std::string, std::string>>;

enum class PropSetResult {
    kUpdated,   // an existing record got the new value
    kAdded,     // a new record and toc entry were published
    kBadName,   // empty, 32 characters or more, blanks or control characters
    kBadValue,  // 92 characters or more
    kAreaFull,  // a new name, but every record is taken
};
const char* to_string(PropSetResult result);

// Checks a name as propertyd accepts it: 1 to 31 printable characters
// other than blanks.
bool prop_name_valid(const char* name);

// A view of PROP_AREA_SIZE bytes (not owned). Writes follow the order that
// lets another process read the same memory while it changes: a value is
// rewritten with the record's serial odd; a new record is complete before
// its toc entry is visible, and the toc entry before `count` covers it.
class PropArea {
public:
    explicit PropArea(void* mem) : mBase(static_cast<uint8_t*>(mem)) {}

    // Zeroes the whole area and writes the header.
    void format();
    PropSetResult set(const char* name, const char* value);
    // The record for `name`, or null. Only records this layout could
    // have written are considered.
    prop_info* find(const char* name) const;
    uint32_t count() const;

private:
    prop_area* header() const { return reinterpret_cast<prop_area*>(mBase); }

    uint8_t* mBase;
};

// An area file kept mapped read-write (shared), as the daemon holds it to
// change properties in place after publishing.
class PropAreaFile {
public:
    PropAreaFile() = default;
    ~PropAreaFile();
    PropAreaFile(const PropAreaFile&) = delete;
    PropAreaFile& operator=(const PropAreaFile&) = delete;

    // Fills a temp file next to `path` with `props` (see prop_area_write_file),
    // then renames it to `path`. The mapping stays, so later changes reach
    // every reader of `path`.
    bool create(const std::string& path, const PropList& props, std::string* error);
    PropArea area() const { return PropArea(mMem); }

private:
    void* mMem = nullptr;
};

// Writes `bytes` (PROP_AREA_SIZE of them) to `path` so that a reader sees
// either the old file or the complete new one: a temp file in the same
// directory, filled, then renamed over `path`. Mode 0644.
bool prop_area_publish(const std::string& path, const void* bytes, std::string* error);

// Formats an area holding `props` (in order; a repeated name keeps its
// last value) and publishes it to `path`.
bool prop_area_write_file(const std::string& path, const PropList& props, std::string* error);

// Reads a `key=value` file: one pair a line, lines starting with '#' and
// blank lines skipped, blanks around key and value trimmed. Appends to
// `props`. Fails on a line without '=' or with an empty key, naming the
// line in `error`.
bool prop_file_parse(const std::string& path, PropList* props, std::string* error);

}  // namespace zvk
