// After installation, successful or not: the device's own script, if it
// carries one, and the swap file. Neither changes the update's result.

#include "post_update.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "forkUtil.h"
#include "fs_util.h"
#include "log/log_wrapper.h"

namespace {
constexpr int kScriptAttempts = 3;
}  // namespace

int executeUserScript(const char* cmdPath) {
    const char* argv[] = {cmdPath};
    for (int attempt = 0; attempt < kScriptAttempts; ++attempt) {
        int status = 0;
        int r = forkExecvpExt(1, argv, &status, false);
        if (r != 0) {
            ZLOG(6, UPDATE_APP_TAG, "install samba failed due to logwrap error");
            continue;
        }
        if (WTERMSIG(status) != 0) {
            ZLOG(6, UPDATE_APP_TAG, "install samba sub process did not exit properly");
            return -1;
        }
        int code = WEXITSTATUS(status);
        if (code == 0) {
            ZLOG(3, UPDATE_APP_TAG, ">>>> install samba OK");
            return 0;
        }
        ZLOG(6, UPDATE_APP_TAG, ">>> install samba failed (unknown exit code %d)", code);
    }
    return -1;
}

int installVm() {
    // The swap file is made once: writing 4 GB of zeros takes minutes.
    if (!path_exists(SWAP_FILE)) {
        (void)mkdir(SWAP_DIR, 0766);
        (void)system("dd if=/dev/zero of=/swap/sfile bs=1024 count=4000000");
    }
    (void)system("mkswap /swap/sfile");
    (void)system("swapon /swap/sfile");
    return system("cp /usr/local/bin/fstab /etc/fstab");
}
