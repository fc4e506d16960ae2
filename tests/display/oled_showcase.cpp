// oled_showcase: shows every screen of an update on the simulated panel, one
// after the other, and has devsim make a frame of each. For each screen it
// prints "NAME FRAME" (FRAME = devsim's frame number) on standard output;
// scripts/frames.sh turns that into docs/frames/NAME.png.
//
// Runs only inside the device sandbox: it drives /dev/i2c-2 and GPIO 259.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "hw/oled_module.h"
#include "sandbox_support.h"
#include "update/update_oled.h"
#include "util/msg_util.h"

namespace {

const char* const kControl = "/run/devsim/control";
const char* const kState = "/run/devsim/state.json";

int frames_made() {
    const std::string text = zvk::test::ReadFileOr(kState, "{}");
    const auto state = nlohmann::json::parse(text, nullptr, false);
    if (state.is_discarded() || !state.contains("display")) return -1;
    return state["display"].value("frames", -1);
}

// Waits until devsim has made a frame of what the panel shows now, and
// prints its number under name.
bool capture(const char* name, int before) {
    // Past devsim's quiet time, so the picture is complete whichever way
    // the frame comes about.
    msg_util::sleep_ms(300);
    const int fd = open(kControl, O_WRONLY | O_CLOEXEC);
    const int iErr = errno;
    if (fd < 0) {
        fprintf(stderr, "oled_showcase: cannot open %s: %s\n", kControl, strerror(iErr));
        return false;
    }
    static const char kFrame[] = "frame";
    const bool bWritten = write(fd, kFrame, sizeof(kFrame) - 1) == ssize_t(sizeof(kFrame) - 1);
    (void)close(fd);
    if (!bWritten) {
        fprintf(stderr, "oled_showcase: devsim refused the frame request\n");
        return false;
    }
    for (int i = 0; i < 50; i++) {
        const int now = frames_made();
        if (now > before) {
            printf("%s %d\n", name, now);
            fflush(stdout);
            return true;
        }
        msg_util::sleep_ms(100);
    }
    fprintf(stderr, "oled_showcase: no frame for %s\n", name);
    return false;
}

}  // namespace

int main() {
    if (!zvk::test::InsideSandbox()) {
        fprintf(stderr,
                "oled_showcase drives /dev/i2c-2 and GPIO 259: run it inside the device sandbox "
                "(scripts/frames.sh does)\n");
        return 2;
    }

    bool ok = true;
    init_oled_module();

    static const char* const kSteps[] = {"progress_0", "progress_1", "progress_2",
                                         "progress_3", "progress_4", "progress_5"};
    for (uint32_t s = 0; s < 6; s++) {
        const int before = frames_made();
        disp_update_icon(ICON_UPGRADE_SCHEDULE00128_64 + s);
        ok = capture(kSteps[s], before) && ok;
    }

    int before = frames_made();
    disp_update_icon(ICON_UPDATE_SUC128_64);
    ok = capture("success", before) && ok;

    // The countdown's first step over each final screen, as the user sees
    // it for the first second.
    before = frames_made();
    disp_update_str("reboot in 5s", 32, 48);
    ok = capture("success_countdown", before) && ok;

    before = frames_made();
    disp_update_err_str("battery low");
    disp_update_str("reboot in 5s", 32, 48);
    ok = capture("battery_low", before) && ok;

    before = frames_made();
    disp_update_error(ERR_UPAPP_BIN);
    disp_update_str("reboot in 5s", 32, 48);
    ok = capture("failure_812", before) && ok;

    deinit_oled_module();
    return ok ? 0 : 1;
}
