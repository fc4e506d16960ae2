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

int vesk2Updatecheck(const char* pUpdateFileDir);
int getVesk2UpdatePackage(FILE* fp, uint32_t offset);
// The two above with the staging directory as a parameter; the service
// always stages in /mnt/update/.
int read_update_package(const char* pUpdateFileDir, const char* pStageDir);
int unpack_update_archive(FILE* fp, uint32_t offset, const char* pStageDir);
bool gen_file(const char* name, uint32_t file_size, FILE* fp_read);
int tar_zip(const char* zip_name, const char* dest_path);
