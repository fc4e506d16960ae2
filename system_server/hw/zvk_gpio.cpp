/*
 * Drives GPIO lines through the sysfs interface. Writing a line number to the export file creates
 * that line's direction and value files, which the other calls then use, so gpio_request must come
 * before them. gpio_is_requested treats a readable value file as proof that the line is exported.
 * Every write goes through one helper that opens the file, writes once and closes it. The helper
 * returns -1 if the open fails or the write is short, and otherwise returns close's result.
 */
#include "hw/zvk_gpio.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "log/log_wrapper.h"

namespace {

constexpr const char* TAG = "HwGpio";

constexpr const char* kExportPath = "/sys/class/gpio/export";
constexpr const char* kUnexportPath = "/sys/class/gpio/unexport";

// Direction and level texts go out with their terminating NUL; sysfs stops
// at the first non-text byte, so the NUL is harmless there.
constexpr char kDirIn[] = "in";
constexpr char kDirOut[] = "out";
constexpr char kHigh[] = "1";
constexpr char kLow[] = "0";

// Example: gpio 17 gives /sys/class/gpio/gpio17/value.
void value_path(char* path, size_t size, unsigned int gpio) {
    snprintf(path, size, "/sys/class/gpio/gpio%d/value", static_cast<int>(gpio));
}

void direction_path(char* path, size_t size, unsigned int gpio) {
    snprintf(path, size, "/sys/class/gpio/gpio%d/direction", static_cast<int>(gpio));
}

// One open, one write, one close: sysfs attribute files take a whole value
// per write.
int gpio_write_value(const char* pathname, const char* buf, ssize_t count) {
    int fd = open(pathname, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ZLOG(3, TAG, "gpio_write_value open path %s buf %s count %zd error", pathname, buf, count);
        return -1;
    }
    ssize_t written = write(fd, buf, static_cast<size_t>(count));
    // A failed write returns -1, which is also below count, so errors and short writes take the
    // same path.
    if (written < count) {
        (void)close(fd);
        ZLOG(3, TAG, "gpio_write_value write path %s buf %s count %zd error", pathname, buf, count);
        return -1;
    }
    return close(fd);
}

// Any nonzero value counts as high; 2 and -1 both write "1".
const char* level_text(int value) { return value != 0 ? kHigh : kLow; }

}  // namespace

int gpio_is_requested(unsigned int gpio) {
    char path[255] = {0};
    value_path(path, sizeof(path), gpio);
    return access(path, R_OK) == 0 ? 1 : -1;
}

int gpio_request(unsigned int gpio) {
    // An already exported line returns 0 without writing to the export file again.
    if (gpio_is_requested(gpio) == 1) return 0;
    char buf[16] = {0};
    // Example: gpio 17 sends the three bytes "17\n".
    snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(gpio));
    return gpio_write_value(kExportPath, buf, static_cast<ssize_t>(strlen(buf)));
}

int gpio_free(unsigned int gpio) {
    // A line that is not exported is reported as an error and never passed to unexport.
    if (gpio_is_requested(gpio) != 1) {
        ZLOG(6, TAG, "gpio_free gpio %d error", static_cast<int>(gpio));
        return -1;
    }
    char buf[16] = {0};
    snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(gpio));
    return gpio_write_value(kUnexportPath, buf, static_cast<ssize_t>(strlen(buf)));
}

int gpio_direction_input(unsigned int gpio) {
    char path[255] = {0};
    direction_path(path, sizeof(path), gpio);
    return gpio_write_value(path, kDirIn, sizeof(kDirIn));
}

int gpio_direction_output(unsigned int gpio, int value) {
    char path[255] = {0};
    direction_path(path, sizeof(path), gpio);
    // The level write below reports the outcome; a direction that did not
    // take shows up there too.
    (void)gpio_write_value(path, kDirOut, sizeof(kDirOut));
    value_path(path, sizeof(path), gpio);
    return gpio_write_value(path, level_text(value), sizeof(kHigh));
}

int gpio_get_value(unsigned int gpio) {
    char path[255] = {0};
    value_path(path, sizeof(path), gpio);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZLOG(6, TAG, "gpio_get_value open gpio %d error\n", static_cast<int>(gpio));
        return -1;
    }
    char c = 0;
    // Only the first character is read, so a value file holding '1' yields 1 and '0' yields 0.
    if (read(fd, &c, 1) != 1) {
        (void)close(fd);
        ZLOG(6, TAG, "gpio_get_value read gpio %d error\n", static_cast<int>(gpio));
        return -1;
    }
    if (close(fd) != 0) {
        ZLOG(6, TAG, "gpio_get_value close gpio %d error", static_cast<int>(gpio));
        return -1;
    }
    return c - '0';
}

int gpio_set_value(unsigned int gpio, int value) {
    char path[255] = {0};
    value_path(path, sizeof(path), gpio);
    return gpio_write_value(path, level_text(value), sizeof(kHigh));
}
