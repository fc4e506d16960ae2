#pragma once
// The update service's stages: driver, package extraction, bill list,
// section installation, outcome and post-update actions.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "update/update_util.h"

#define UPDATE_APP_TAG "update_app"

// Fixed places on the camera.
#define UPDATE_STAGE_DIR "/mnt/update/"
#define UPDATE_STAGE_ROOT "/mnt/update"
#define UPDATE_ARCHIVE_NAME "halvo_update.zip"
#define UPGRADE_TOOL_PATH "/usr/local/bin/upgrade"
#define USER_SCRIPT_PATH "/usr/local/bin/extra_action.sh"
#define SYS_VER_TMP_PATH "/home/nvidia/zorvik/etc/.sys_tmp_ver"
#define SYS_VER_PATH "/home/nvidia/zorvik/etc/.sys_ver"
#define SYS_VER_DIR "/home/nvidia/zorvik/etc"
#define SWAP_DIR "/swap"
#define SWAP_FILE "/swap/sfile"

// ---- Driver -------------------------------------------------------------

// One update attempt. bMode true: pUpdatePackagePath holds the package
// file, which is extracted to /mnt/update/ first; false: the tree is
// already there. Returns the result code (0, 20..28, or the firmware
// step's -1 / runner code).
int start_update_app(const char* pUpdatePackagePath, bool bMode);
bool isBatteryEnough();

// ---- Package container and extraction ------------------------------------

int vesk2Updatecheck(const char* pUpdateFileDir);
int getVesk2UpdatePackage(FILE* fp, uint32_t offset);
// The two above with the staging directory as a parameter; the service
// always stages in /mnt/update/.
int read_update_package(const char* pUpdateFileDir, const char* pStageDir);
int unpack_update_archive(FILE* fp, uint32_t offset, const char* pStageDir);
bool gen_file(const char* name, uint32_t file_size, FILE* fp_read);
int tar_zip(const char* zip_name, const char* dest_path);

// ---- Bill list -----------------------------------------------------------

// What the parser noticed on a line. The service only logs; the package
// builder shows these to whoever builds a package.
struct bill_list_note {
    enum kind_t {
        DROPPED_BEFORE_HEADER,  // entry line before any section header
        HEADER_WITHOUT_AT,      // "[...]" without "@": ignored
        BLANKS_REMOVED,         // blanks inside a name are dropped
        HASH_NOT_COMMENT,       // "#" after leading blanks: taken as an entry
        LINE_SPLIT,             // longer than 1023 characters: read in pieces
        NAME_TOO_LONG,          // does not fit its field: the list is rejected
    };
    kind_t kind;
    int line;    // 1-based line of the file
    bool fatal;  // the service rejects the whole bill list
    std::string text;
};

// Where the parser found things, for tools that point at lines.
struct bill_list_trace {
    std::vector<bill_list_note> notes;
    std::vector<int> section_lines;             // per section this call appended
    std::vector<std::vector<int>> entry_lines;  // per such section, per entry
};

bool check_require_exist(const char* mount_point, section_list& section_list);
int parse_sections(section_list& sections, const char* fn);
// The parser itself, on an open stream. trace may be null.
int parse_bill_list(FILE* fp, section_list& sections, bill_list_trace* trace);
void str_trim(char* pStr);

// ---- Section installation --------------------------------------------------

enum { CP_FLAG_ADD_X = 1, CP_FLAG_MAX = 2 };

typedef int (*pfn_com_update)(const char* update_root_path, std::shared_ptr<st_section>& section);

struct section_installer {
    const char* name;  // null: any other name
    pfn_com_update installer;
    int flag;
    int result;
    const char* fail_msg;
};
// The installer for a section name: exact, case-sensitive, first match.
const section_installer& find_installer(const char* cname);

int update_sections(const char* updat_root_path, section_list& mSections);
int update_firmware(const char* update_root_path, std::shared_ptr<st_section>& section);
int update_execute_bin(const char* update_root_path, std::shared_ptr<st_section>& section);
int update_library(const char* update_root_path, std::shared_ptr<st_section>& section);
int update_cfg(const char* update_root_path, std::shared_ptr<st_section>& section);
int update_data(const char* update_root_path, std::shared_ptr<st_section>& section);
int update_default(const char* update_root_path, std::shared_ptr<st_section>& section);
int section_cp(const char* update_root_path, std::shared_ptr<st_section>& section, int flag);
int chmod_x(const char* name);

// Runs argv[0] with the argument vector (null-terminated) as a child, no
// shell, and waits. Returns the raw wait status, or -1 when it could not be
// started or waited for.
int run_program(const char* const argv[]);

// ---- Outcome ---------------------------------------------------------------

void handleUpdateResult(int ret);
int handleUpdateSuc();
int handleBatterLow();
int handleComUpdateError(int err_type);
int update_ver2file(const char* ver);

// ---- Post-update actions -------------------------------------------------

int executeUserScript(const char* cmdPath);
int installVm();

// True when path names an existing file or directory.
bool path_exists(const char* path);
// Creates the directory path and its missing parents, each with exactly
// mode. 0, or -1 with errno set (ENOTDIR when a part is not a directory).
int make_dirs(const char* path, mode_t mode);
