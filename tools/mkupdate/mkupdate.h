#pragma once
// The package builder: checks an update tree the way the camera's update
// service will read it, packs it into the update container, and shows what
// a container holds.

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "signature.h"
#include "update/update_util.h"

namespace mkupdate {

// ---- Checking a tree --------------------------------------------------------

struct finding {
    enum severity_t { INFO, WARNING, ERROR };
    severity_t severity;
    int line;  // bill.list line, 0 when not tied to one
    std::string text;
};

// Checks TREE/halvo_update: the bill list as the service parses it, the
// entries it names, the firmware section's required files. Errors are
// what would make the update fail or install the wrong thing.
//
// device_trees: sample device roots, layered as the sandbox stages them
// (a destination is present when it is present in any). A section's
// destination that is not a directory there is a warning saying what the
// camera does with it. Empty: destinations are not looked at.
std::vector<finding> check_tree(const std::string& tree,
                                const std::vector<std::string>& device_trees = {});
bool has_errors(const std::vector<finding>& findings);
void print_findings(const std::vector<finding>& findings, std::ostream& out);

// ---- Writing a package ------------------------------------------------------

// Container fields the service does not examine; defaults are plausible.
struct container_fields {
    std::string key = "ZORVIK_HALV";  // at most 11 bytes, zero-padded
    std::string version = "V1.0.0";   // at most 12 bytes, zero-padded
    std::string app_block_file;       // empty: a zero-length update-app block
    uint8_t cid = 0x01;
    uint8_t mid = 0x01;
    uint8_t update_type = 0x00;
    uint8_t encrypt = 0x00;
    std::string kernel_version = "4.9.253";  // at most 8 bytes, zero-padded
};

// Zips TREE/halvo_update (entries "halvo_update/...", modes and times
// kept) and writes the container to out_path. On failure returns false
// with the reason in *err; out_path is then not left behind.
bool write_package(const std::string& tree, const std::string& out_path,
                   const container_fields& fields, std::string* err);

// ---- Reading a package --------------------------------------------------------

struct archive_entry_info {
    std::string path;
    uint32_t mode;  // file type and permission bits
    int64_t size;
};

struct package_info {
    uint64_t file_size;
    std::string sha256;  // of the whole file, lower-case hex
    uint8_t key[update_pkg::kKeyLen];
    uint8_t version[update_pkg::kVersionLen];
    uint32_t app_block_len;
    uint32_t header_len;
    UPDATE_HEADER header;
    uint64_t archive_offset;
    uint32_t archive_len;
    uint64_t trailing;  // bytes after the archive
    std::vector<archive_entry_info> entries;
    std::string bill_list;  // halvo_update/bill.list from the archive, if any
    bool has_bill_list;
};

// SHA-256 of the whole file as lower-case hex, as sha256sum prints it.
bool file_sha256(const std::string& path, std::string* hex, std::string* err);

// Reads the container the way the service walks it and lists the archive.
bool read_package(const std::string& path, package_info* info, std::string* err);
// Prints the fields, the entries and the parsed bill list.
void print_package(const package_info& info, std::ostream& out);

// ---- Signing ------------------------------------------------------------------

// An unlocked minisign secret key; wiped when it goes.
struct SecretKey {
    uint8_t key_id[update_sig::kKeyIdLen];
    uint8_t sk[64];  // Ed25519 seed and public key
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey();
};

// Reads a minisign secret key file (minisign -G). An encrypted one is
// unlocked with the first line of password_file, or, when that is empty,
// with a password asked for on the terminal.
bool load_secret_key(const std::string& path, const std::string& password_file, SecretKey* key,
                     std::string* err);
// "timestamp:T\tfile:NAME\tversion:V\thashed", after minisign's own.
std::string default_trusted_comment(const std::string& package_file, const std::string& version,
                                    time_t when);
// Writes PACKAGE.minisig: a prehashed ("ED") signature of the whole file
// with the trusted comment (one line).
bool sign_package(const std::string& package, const SecretKey& key,
                  const std::string& trusted_comment, std::string* err);

// ---- The camera's verdict -------------------------------------------------------

// The keys to check with: a key directory as the camera loads it (skipped
// files reported to err) or one public key file. False when nothing to
// check with came of it.
bool load_verify_keys(const std::string& key_path, KeySet* keys, std::ostream& err);

struct VerifyOutcome {
    bool verified = false;
    bool io_error = false;  // the package itself could not be read
    std::string reason;     // the camera's words for a refusal
    std::string key_id;
    std::string trusted_comment;  // printable
};
// PACKAGE.minisig against the keys, through the service's own check.
VerifyOutcome verify_package(const std::string& package, const KeySet& keys);

// The signature beside a package, for --inspect: algorithm, key id,
// trusted comment; or that there is none.
void print_signature(const std::string& package, std::ostream& out);

}  // namespace mkupdate
