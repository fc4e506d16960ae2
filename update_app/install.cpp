// Section installation: each section of the bill list goes to the installer
// its name selects, in list order; the first failure stops the run.

#include "install.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "forkUtil.h"
#include "fs_util.h"
#include "log/log_wrapper.h"
#include "update/update_oled.h"
#include "util/icon_ascii.h"

namespace {

// The driver has shown step 0 already; sections advance steps 1 to 5.
constexpr uint32_t kStartIndex = ICON_UPGRADE_SCHEDULE01128_64;
constexpr uint32_t kEndIndex = ICON_UPGRADE_SCHEDULE05128_64;

constexpr int kUpgradeAttempts = 3;

// Where each installer's row sits in the table below.
enum InstallerRow : size_t {
    kFirmwareRow,
    kBinRow,
    kLibRow,
    kCfgRow,
    kDataRow,
    kDefaultRow,  // the last row: every other name
    kInstallerCount,
};

// Looked up in order by exact, case-sensitive name; the last row takes
// every other name, the empty one included.
constexpr section_installer kInstallers[kInstallerCount] = {
    {"firmware", update_firmware, CP_FLAG_ADD_X, ERR_UPAPP_MODUE, nullptr},
    {"bin", update_execute_bin, CP_FLAG_ADD_X, ERR_UPAPP_BIN, "update_execute_bin: failed ..."},
    {"lib", update_library, 0, ERR_UPAPP_LIB, "update_library: failed ..."},
    {"cfg", update_cfg, 0, ERR_UPAPP_CFG, "update_cfg: failed ..."},
    {"data", update_data, 0, ERR_UPAPP_DATA, "update_data: failed ..."},
    {nullptr, update_default, 0, ERR_UPAPP_DEFAULT, "update_default: failed ..."},
};
static_assert(kInstallers[kFirmwareRow].installer == update_firmware &&
                  kInstallers[kBinRow].installer == update_execute_bin &&
                  kInstallers[kLibRow].installer == update_library &&
                  kInstallers[kCfgRow].installer == update_cfg &&
                  kInstallers[kDataRow].installer == update_data &&
                  kInstallers[kDefaultRow].installer == update_default &&
                  kInstallers[kDefaultRow].name == nullptr,
              "each installer's row is the one its index names");

// The plain copying installers differ only in their table row.
int copy_installer(const section_installer& row, const char* root,
                   std::shared_ptr<st_section>& section) {
    if (section_cp(root, section, row.flag) != 0) {
        ZLOG(6, UPDATE_APP_TAG, "%s", row.fail_msg);
        return row.result;
    }
    return 0;
}

std::string join_words(const char* const argv[]) {
    std::string line;
    for (size_t i = 0; argv[i]; ++i) {
        if (i) line += ' ';
        line += argv[i];
    }
    return line;
}

// Mode of a destination directory the service creates.
constexpr mode_t kCreatedDirMode = 0755;

// A destination that does not exist takes the name of what is copied to it.
// For one entry that is a rename the bill list may mean; for several, each
// copy would replace the one before. So a missing destination of several
// entries becomes a directory first. 0, or -1 when it could not be made.
int prepare_destination(const st_section& section) {
    const size_t count = section.mContents.size();
    if (count < 2 || section.dst_path[0] == '\0' || path_exists(section.dst_path)) return 0;
    ZLOG(3, UPDATE_APP_TAG, "dst [%s] not exist, create it as directory for %d items",
         section.dst_path, static_cast<int>(count));
    if (make_dirs(section.dst_path, kCreatedDirMode) != 0) {
        int err = errno;
        ZLOG(6, UPDATE_APP_TAG, "create dst dir [%s] failed: %s", section.dst_path, strerror(err));
        return -1;
    }
    return 0;
}

// A required firmware file, marked once it has been found in the section.
struct sensor_firm_item {
    const char* pname;
    int is_exist;
};

}  // namespace

const section_installer& find_installer(const char* cname) {
    for (size_t i = 0; i < kDefaultRow; ++i)
        if (strcmp(kInstallers[i].name, cname) == 0) return kInstallers[i];
    return kInstallers[kDefaultRow];
}

int update_sections(const char* updat_root_path, section_list& mSections) {
    int iRet = 0;
    int update_step = static_cast<int>(mSections.size() / (kEndIndex - kStartIndex));
    if (update_step < 1) update_step = 1;
    ZLOG(3, UPDATE_APP_TAG, "update_step = %d", update_step);
    disp_update_icon(kStartIndex);

    for (size_t i = 0; i < mSections.size(); ++i) {
        std::shared_ptr<st_section>& section = mSections[i];
        iRet = find_installer(section->cname).installer(updat_root_path, section);
        if (iRet != 0) {
            ZLOG(6, UPDATE_APP_TAG, "update section [%s] failed...", section->cname);
            break;
        }
        ZLOG(3, UPDATE_APP_TAG, "update section [%s] success ...", section->cname);
        int index = static_cast<int>(i) / update_step;
        ZLOG(3, UPDATE_APP_TAG, "index = %d", index);
        if (index >= 0 && index <= static_cast<int>(kEndIndex - kStartIndex))
            disp_update_icon(kStartIndex + static_cast<uint32_t>(index));
    }
    return iRet;
}

int chmod_x(const char* name) {
    const char* argv[] = {"chmod", "+x", "--", name, nullptr};
    return run_program(argv);
}

int section_cp(const char* update_root_path, std::shared_ptr<st_section>& section, int flag) {
    int iRet = 0;
    bool bDstChecked = false;
    for (const auto& item : section->mContents) {
        char src[1024] = {0};
        int n =
            snprintf(src, sizeof(src), "%s/%s/%s", update_root_path, section->cname, item->name);
        ZLOG(3, UPDATE_APP_TAG, "cp [%s] -> [%s]", src, section->dst_path);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(src) || !path_exists(src)) {
            ZLOG(6, UPDATE_APP_TAG, "Warnning: src %s not exist, but in bill.list...", src);
            continue;
        }
        if (!bDstChecked) {
            bDstChecked = true;
            // Every copy of this section would lose the one before it.
            if (prepare_destination(*section) != 0) return -1;
        }
        // "--": a destination from the bill list must never read as an option.
        const char* argv[] = {"cp", "-p", "-f", "-R", "--", src, section->dst_path, nullptr};
        int status = run_program(argv);
        if (status != 0) {
            ZLOG(6, UPDATE_APP_TAG, "section_cp cmd %s error", join_words(argv).c_str());
            iRet = -1;
            continue;
        }
        if (flag & CP_FLAG_ADD_X) (void)chmod_x(section->dst_path);
    }
    return iRet;
}

int update_execute_bin(const char* update_root_path, std::shared_ptr<st_section>& section) {
    return copy_installer(kInstallers[kBinRow], update_root_path, section);
}

int update_library(const char* update_root_path, std::shared_ptr<st_section>& section) {
    return copy_installer(kInstallers[kLibRow], update_root_path, section);
}

int update_cfg(const char* update_root_path, std::shared_ptr<st_section>& section) {
    return copy_installer(kInstallers[kCfgRow], update_root_path, section);
}

int update_data(const char* update_root_path, std::shared_ptr<st_section>& section) {
    return copy_installer(kInstallers[kDataRow], update_root_path, section);
}

int update_default(const char* update_root_path, std::shared_ptr<st_section>& section) {
    return copy_installer(kInstallers[kDefaultRow], update_root_path, section);
}

int update_firmware(const char* update_root_path, std::shared_ptr<st_section>& section) {
    int iRet = 0;
    int iCnt = 0;

    // A package may ship a newer upgrade tool than the camera carries; it
    // replaces the installed one before the firmware is handed over.
    char new_upgrade[1024] = {0};
    (void)snprintf(new_upgrade, sizeof(new_upgrade), "%s/bin/upgrade", update_root_path);
    if (path_exists(new_upgrade)) {
        ZLOG(3, UPDATE_APP_TAG, "--> Used newest upgrade update.");
        const char* argv[] = {"cp", new_upgrade, UPGRADE_TOOL_PATH, nullptr};
        ZLOG(3, UPDATE_APP_TAG, "upgrade_cmd: %s", join_words(argv).c_str());
        (void)run_program(argv);
    }

    // Fresh per section: each required file counts once, however often an
    // entry names it.
    sensor_firm_item firm_items[] = {
        {update_pkg::kFirmwareRequired[0], 0},
        {update_pkg::kFirmwareRequired[1], 0},
    };
    const int firm_item_cnt = static_cast<int>(sizeof(firm_items) / sizeof(firm_items[0]));

    for (size_t i = 0; i < section->mContents.size(); ++i) {
        const char* name = section->mContents[i]->name;
        ZLOG(3, UPDATE_APP_TAG, "update_firmware: section item[%d] -> [%s]", static_cast<int>(i),
             name);
        for (auto& req : firm_items) {
            char path[1024] = {0};
            (void)snprintf(path, sizeof(path), "%s/%s/%s", update_root_path, section->cname,
                           req.pname);
            ZLOG(3, UPDATE_APP_TAG, "update_firmware: item [%s]", path);
            if (strcmp(name, req.pname) == 0 && path_exists(path)) {
                if (!req.is_exist) {
                    ZLOG(3, UPDATE_APP_TAG, "item[%s] exist", path);
                    req.is_exist = 1;
                    ++iCnt;
                }
                break;
            }
        }
    }
    if (iCnt < firm_item_cnt) {
        ZLOG(6, UPDATE_APP_TAG,
             "update_firmware: iCnt[%d], firm_item_cnt[%d],some neccesary file loss...", iCnt,
             firm_item_cnt);
        return ERR_UPAPP_MODUE;
    }

    if (section_cp(update_root_path, section, CP_FLAG_ADD_X) != 0) {
        ZLOG(6, UPDATE_APP_TAG, "update_firmware:  section_cp failed ...");
        return ERR_UPAPP_MODUE;
    }

    const char* argv[] = {UPGRADE_TOOL_PATH, "-p", section->dst_path};
    for (int attempt = 0; attempt < kUpgradeAttempts; ++attempt) {
        int status = 0;
        int r = forkExecvpExt(3, argv, &status, false);
        if (r != 0) {
            ZLOG(6, UPDATE_APP_TAG, "upgrade failed due to logwrap error");
            iRet = r;
            continue;
        }
        if (WTERMSIG(status) != 0) {
            // Killed: the tool may have left the firmware half-written; running
            // it again blindly could make things worse.
            ZLOG(6, UPDATE_APP_TAG, "upgrade sub process did not exit properly");
            return -1;
        }
        int code = WEXITSTATUS(status);
        if (code == 0 || code == 1) {
            ZLOG(3, UPDATE_APP_TAG, ">>>> upgrade module OK");
            iRet = 0;
            break;
        }
        ZLOG(6, UPDATE_APP_TAG, ">>> upgrade module failed (unknown exit code %d)", code);
        iRet = ERR_UPAPP_MODUE;
    }
    return iRet;
}
