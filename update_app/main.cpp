// update_app: applies one software update, shows the outcome on the status
// display, records the new version and reboots. Started by the platform
// without arguments; configured through system properties only.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "log/log_wrapper.h"
#include "sys/sig_util.h"
#include "system_properties.h"
#include "update_app.h"

namespace {

// The service asks nobody anything, and neither may its children: unzip,
// for one, stops on a full disk with "Continue? (y/n/^C)" and would wait
// for ever on a console left on standard input. Whatever the platform
// gave, children read end of file.
void detach_stdin() {
    // No O_CLOEXEC: with standard input closed, this descriptor becomes it.
    int fd = open("/dev/null", O_RDONLY);
    if (fd > STDIN_FILENO) {
        (void)dup2(fd, STDIN_FILENO);
        (void)close(fd);
    }
}

}  // namespace

int main(int /*argc*/, char* /*argv*/[]) {
    (void)install_pipe_signal_handler();
    detach_stdin();

    if (__system_properties_init() != 0) {
        // No logger yet: standard error is all there is.
        static const char kMsg[] = "update_check service init system properties area failed\n";
        (void)!write(STDERR_FILENO, kMsg, sizeof(kMsg) - 1);
        return -1;
    }

    LogWrapper::init("/home/nvidia/zorvik/log", "ua_log", true);

    (void)property_set("sys.ua_ver", "V3.0");
    const char* pUaVer = property_get("sys.ua_ver");
    ZLOG(3, UPDATE_APP_TAG, ">>> Service: update_app starting(Version: %s) ^_^ !! <<",
         pUaVer ? pUaVer : "unknown");

    const char* pNewUpdatePackagePath = nullptr;
    const char* pOldUpdatePackagePath = nullptr;
    const char* pUcVer = property_get("sys.uc_ver");
    if (pUcVer && strstr(pUcVer, "V3"))
        pNewUpdatePackagePath = property_get("sys.update_dir");
    else
        pOldUpdatePackagePath = property_get("update_image_path");

    if (pOldUpdatePackagePath)
        ZLOG(3, UPDATE_APP_TAG, "[%s: %d] Used Old update image path [%s]", __FILE__, __LINE__,
             pOldUpdatePackagePath);
    if (pNewUpdatePackagePath)
        ZLOG(3, UPDATE_APP_TAG, "[%s: %d] Use New update image pat [%s]", __FILE__, __LINE__,
             pNewUpdatePackagePath);

    int iRet = -1;
    if (pOldUpdatePackagePath) {
        iRet = start_update_app(pOldUpdatePackagePath, true);
    } else if (pNewUpdatePackagePath) {
        iRet = start_update_app(pNewUpdatePackagePath, false);
    } else {
        // Nothing was updated, so nothing may be reported as a success:
        // -1 leaves the display, the version record and the system alone.
        ZLOG(6, UPDATE_APP_TAG,
             "no update directory set (sys.update_dir / update_image_path), nothing to update");
    }

    handleUpdateResult(iRet);
    return iRet;
}
