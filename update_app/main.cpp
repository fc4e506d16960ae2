// update_app: applies one software update, shows the outcome on the status
// display, records the new version and reboots. Started by the platform
// without arguments; configured through system properties only.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs_util.h"
#include "log/log_wrapper.h"
#include "outcome.h"
#include "sys/sig_util.h"
#include "system_properties.h"
#include "update_app.h"

namespace {

// Descriptors 0, 1 and 2 are standard input, output and error to every
// library and every child. Started with one of them closed, the next open()
// would take its number: the log file would become standard output and the
// panel's bus standard error, and the system log's copies, check reports
// and the children's errors would go to the display as I2C writes. So each
// closed one is filled with /dev/null before anything else opens a file.
void secure_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // No O_CLOEXEC: children inherit their standard descriptors. The
        // lower ones are open by now, so this is the lowest free number.
        int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            (void)dup2(null_fd, fd);
            (void)close(null_fd);
        }
    }
}

// The service asks nobody anything, and neither may its children: unzip,
// for one, stops on a full disk with "Continue? (y/n/^C)" and would wait
// for ever on a console left on standard input. Whatever the platform
// gave, children read end of file.
void detach_stdin() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // dup2 clears the close-on-exec flag on the copy it makes.
    (void)dup2(fd, STDIN_FILENO);
    (void)close(fd);
}

}  // namespace

int main(int /*argc*/, char* /*argv*/[]) {
    (void)install_pipe_signal_handler();
    secure_standard_descriptors();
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
