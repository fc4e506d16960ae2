// The update driver: display up, battery check, extraction (old-style
// directories), bill list, installation, post-update actions.

#include "update_app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bill_list.h"
#include "fs_util.h"
#include "hw/bq40z50.h"
#include "install.h"
#include "log/log_wrapper.h"
#include "package.h"
#include "post_update.h"
#include "signature.h"
#include "system_properties.h"
#include "update/update_oled.h"
#include "util/icon_ascii.h"

bool isBatteryEnough() {
    // nothrow: an allocation failure must reach the check below, not end
    // the process half-way through an update.
    std::shared_ptr<BatteryManager> battery(new (std::nothrow) BatteryManager());
    if (!battery) {
        ZLOG(6, UPDATE_APP_TAG, "make battery manager failed!");
        return false;
    }
    return battery->isUpgradeSatisfy();
}

int start_update_app(const char* pUpdatePackagePath, bool bMode) {
    int iRet = -1;
    section_list mSections;
    std::string updateRootPath = UPDATE_STAGE_DIR;
    const char* pSkipBatCheck = property_get("sys.skip_bat_check");

    ZLOG(3, UPDATE_APP_TAG, "start_update_app: init_oled_module ...\n");
    init_oled_module();
    disp_update_icon(ICON_UPGRADE_SCHEDULE00128_64);

    // The gauge is read even when the check is skipped: its readings land in
    // the log, which is what a field engineer looks at afterwards.
    bool bBatteryOk = isBatteryEnough();
    if (!bBatteryOk && !(pSkipBatCheck && strcmp(pSkipBatCheck, "true") == 0)) {
        ZLOG(6, UPDATE_APP_TAG, "battery low, can't update...");
        return ERR_UPAPP_BATTERY_LOW;
    }

    // Keys installed on the camera: every package must be signed by one of
    // them. None installed: nothing changes.
    KeySet keys;
    load_update_keys(UPDATE_KEY_DIR, &keys);
    if (keys.key_files && !bMode) {
        // An unpacked tree carries no signature to check.
        ZLOG(6, UPDATE_APP_TAG,
             "[%s: %d] update refused: keys are installed in %s, and an unpacked update tree "
             "cannot be verified",
             __FILE__, __LINE__, UPDATE_KEY_DIR);
        return ERR_UPAPP_GET_APP_TAR;
    }

    if (bMode && (keys.key_files ? extract_signed_package(pUpdatePackagePath, keys)
                                 : vesk2Updatecheck(pUpdatePackagePath)) != 0) {
        ZLOG(6, UPDATE_APP_TAG,
             "start_update_app: get vesk2_update form Zorvik_Vesk_Update.bin failed...");
        return ERR_UPAPP_GET_APP_TAR;
    }

    if (!check_require_exist(UPDATE_STAGE_DIR, mSections)) return ERR_UPAPP_BILL;

    updateRootPath += update_pkg::kTreeDir;
    iRet = update_sections(updateRootPath.c_str(), mSections);

    if (path_exists(USER_SCRIPT_PATH)) {
        ZLOG(3, UPDATE_APP_TAG, "Running User-Definded Script now ...........");
        // Runs as root: owner-writable only.
        if (chmod(USER_SCRIPT_PATH, 0755) != 0) {
            int err = errno;
            ZLOG(6, UPDATE_APP_TAG, "chmod %s failed: %s", USER_SCRIPT_PATH, strerror(err));
        }
        (void)executeUserScript(USER_SCRIPT_PATH);
    }
    (void)installVm();
    return iRet;
}
