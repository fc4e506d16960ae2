#pragma once
// Old-style update directories: the package file's container is read and
// its zip archive unpacked into the staging directory. The container's
// layout is in update/update_util.h.

#include <cstdint>
#include <cstdio>

#include "update/update_util.h"

// Where the update tree is staged on the camera.
#define UPDATE_STAGE_DIR "/mnt/update/"
#define UPDATE_STAGE_ROOT "/mnt/update"
#define UPDATE_ARCHIVE_NAME "halvo_update.zip"
// Public keys ("*.pub") that packages must be signed with; none: no check.
#define UPDATE_KEY_DIR "/etc/zorvik/update-keys/"

class SignatureCheck;
struct KeySet;

int vesk2Updatecheck(const char* pUpdateFileDir);
int getVesk2UpdatePackage(FILE* fp, uint32_t offset);
// The two above with the staging directory as a parameter; the service
// always stages in /mnt/update/.
int read_update_package(const char* pUpdateFileDir, const char* pStageDir);
int unpack_update_archive(FILE* fp, uint32_t offset, const char* pStageDir);
// check: when not null, every byte copied is fed to it as well.
bool gen_file(const char* name, uint32_t file_size, FILE* fp_read, SignatureCheck* check = nullptr);
int tar_zip(const char* zip_name, const char* dest_path);

// Signed packages (signature.h). The camera's keys, with every key file
// left out logged; keys->key_files says whether packages must be signed.
void load_update_keys(const char* dir, KeySet* keys);
// The package and its signature file checked and extracted in one pass:
// 0 when the signature holds and the archive was unpacked, -1 otherwise
// (one level-6 line names the reason); nothing is unpacked before the
// verdict.
int read_signed_update_package(const char* pUpdateFileDir, const char* pStageDir,
                               const KeySet& keys);
int extract_signed_package(const char* pUpdateFileDir, const KeySet& keys);
