#pragma once
// Records shared by the update service and the host's package builder: the
// bill list's sections and entries, and the update package's container
// layout.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One entry of a bill-list section: a file or directory name relative to the
// section's directory in the update tree. Create value-initialised
// (update_item_info{}), so the name is zero-filled.
struct update_item_info {
    char name[256];  // at most 255 characters, NUL-terminated
};

// One section of the bill list. Its name selects the installer and names the
// section's directory in the update tree.
struct st_section {
    char cname[64];      // at most 63 characters, NUL-terminated
    char dst_path[256];  // at most 255 characters, NUL-terminated
    std::vector<std::shared_ptr<update_item_info>> mContents;  // bill-list order
};

// The bill list's sections in file order.
typedef std::vector<std::shared_ptr<st_section>> section_list;

// Header in front of the zip archive inside the package. Only `len` is
// examined by the service.
typedef struct _update_header_ {
    uint8_t cid;
    uint8_t mid;
    uint8_t update_type;
    uint8_t encrpyt;
    uint8_t len[4];  // archive length, big-endian
    uint8_t kernel_version[8];
} UPDATE_HEADER;
static_assert(sizeof(UPDATE_HEADER) == 16, "the package header is 16 bytes on the wire");

// Package container, every length a 32-bit big-endian value:
//
//   offset 0        key               11 bytes   (not examined)
//   offset 11       version           12 bytes   (not examined)
//   offset 23       L1                 4 bytes   length of the update-app block
//   offset 27       update-app block  L1 bytes   (skipped)
//   offset 27+L1    header length      4 bytes   always 16
//   offset 31+L1    UPDATE_HEADER     16 bytes
//   offset 47+L1    zip archive       len bytes  ("halvo_update/..." entries)
//   after that      anything          (ignored)
namespace update_pkg {
constexpr const char* kPackageName = "Zorvik_Halvo_Update.bin";
constexpr const char* kTreeDir = "halvo_update";
constexpr const char* kBillListName = "bill.list";
constexpr size_t kKeyLen = 11;
constexpr size_t kVersionLen = 12;
constexpr size_t kLengthFieldLen = 4;
constexpr uint32_t kHeaderLen = sizeof(UPDATE_HEADER);
// Where the update-app block starts.
constexpr uint64_t kAppBlockOffset = kKeyLen + kVersionLen + kLengthFieldLen;

// The firmware section's required files; each must be listed and present.
constexpr const char* kFirmwareSection = "firmware";
constexpr const char* kFirmwareRequired[] = {"sys_dsp_rom.devfw", "version.txt"};
}  // namespace update_pkg

// Four bytes, most significant first, as an unsigned 32-bit value.
inline uint32_t bytes_to_int(const uint8_t* buf) {
    return (static_cast<uint32_t>(buf[0]) << 24) | (static_cast<uint32_t>(buf[1]) << 16) |
           (static_cast<uint32_t>(buf[2]) << 8) | static_cast<uint32_t>(buf[3]);
}

// The inverse, for the package builder.
inline void int_to_bytes(uint32_t value, uint8_t* buf) {
    buf[0] = static_cast<uint8_t>(value >> 24);
    buf[1] = static_cast<uint8_t>(value >> 16);
    buf[2] = static_cast<uint8_t>(value >> 8);
    buf[3] = static_cast<uint8_t>(value);
}
