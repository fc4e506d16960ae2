#pragma once
// Section installation: each section of the bill list goes to the installer
// its name selects, in list order.

#include <memory>

#include "update/update_util.h"

// The camera's firmware upgrade tool; a package may replace it.
#define UPGRADE_TOOL_PATH "/usr/local/bin/upgrade"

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
