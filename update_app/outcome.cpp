// The outcome of an update: the staging tree goes, the display shows the
// result, a successful update records the new version, and the camera
// reboots. Results without a screen (the firmware tool killed, the runner
// failing) end the process without a reboot.

#include "outcome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs_util.h"
#include "log/log_wrapper.h"
#include "system_properties.h"
#include "update/update_oled.h"
#include "util/icon_ascii.h"
#include "util/unique_fd.h"

namespace {

constexpr int kRebootCountdown = 5;

int reboot_now() { return system("reboot"); }

}  // namespace

int update_ver2file(const char* ver) {
    // The sections were copied by cp without a sync of their own. The record
    // must not reach the medium before the files it vouches for: after a
    // power cut the camera would name the new version over damaged files.
    sync();
    if (path_exists(SYS_VER_TMP_PATH)) (void)unlink(SYS_VER_TMP_PATH);

    UniqueFd fd(open(SYS_VER_TMP_PATH, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        ZLOG(6, UPDATE_APP_TAG, "update_ver2file: create sys version timp file failed ...");
        return -1;
    }
    size_t len = strlen(ver);
    ssize_t written = write(fd.get(), ver, len);
    if (written != static_cast<ssize_t>(len)) {
        ZLOG(6, UPDATE_APP_TAG, "update_ver2file: write cnt[%d] != actual cnt[%d]",
             static_cast<int>(written), static_cast<int>(len));
        return -1;
    }
    // The record must be the old text or the new one after a power cut,
    // never empty: the data reaches the disk before the rename makes it the
    // record, and the directory entry after it.
    if (fsync(fd.get()) != 0) {
        int err = errno;
        ZLOG(6, UPDATE_APP_TAG, "update_ver2file: fsync %s failed: %s", SYS_VER_TMP_PATH,
             strerror(err));
        return -1;
    }
    (void)fd.close();

    int iRet = rename(SYS_VER_TMP_PATH, SYS_VER_PATH);
    ZLOG(3, UPDATE_APP_TAG, "update_ver2file: rename result = %d", iRet);
    if (iRet == 0) {
        UniqueFd dir(open(SYS_VER_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) (void)fsync(dir.get());
    }

    (void)system("cp /home/nvidia/zorvik/etc/.sys_ver /data/vesk_version");
    (void)system("chmod 766 /data/vesk_version");
    sync();
    return iRet;
}

int handleUpdateSuc() {
    disp_update_icon(ICON_UPDATE_SUC128_64);
    const char* ver = property_get("sys.img_ver");
    if (ver) {
        ZLOG(3, UPDATE_APP_TAG, ">>> new image ver: [%s]", ver);
        // Read again: the record holds the value as it is at writing time.
        ver = property_get("sys.img_ver");
    }
    if (ver) {
        (void)update_ver2file(ver);
    } else {
        // Writing an empty record would claim a version nobody knows.
        ZLOG(6, UPDATE_APP_TAG, "sys.img_ver not set, version record left as it is");
    }
    disp_start_reboot(kRebootCountdown);
    return reboot_now();
}

int handleBatterLow() {
    disp_update_err_str("battery low");
    disp_start_reboot(kRebootCountdown);
    return reboot_now();
}

int handleComUpdateError(int err_type) {
    ZLOG(3, UPDATE_APP_TAG, "handleComUpdateError ...");
    disp_update_error(err_type);
    disp_start_reboot(kRebootCountdown);
    return reboot_now();
}

void handleUpdateResult(int ret) {
    ZLOG(3, UPDATE_APP_TAG, "handleUpdateResult, ret = %d", ret);
    (void)system("rm -rf /mnt/update");

    if (ret == 0) {
        (void)handleUpdateSuc();
    } else if (ret == ERR_UPAPP_BATTERY_LOW) {
        (void)handleBatterLow();
    } else if (ret >= ERR_UPAPP_GET_APP_TAR && ret <= ERR_UPAPP_DEFAULT) {
        (void)handleComUpdateError(ret);
    }
    // Anything else: no screen, no reboot; main ends with the value.
}
