// The sysfs GPIO class (/sys/class/gpio) as the kernel presents it: export
// and unexport by number, then per line a direction and a value file.
// Errors are negative errno values, the ones the kernel returns.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "profile.h"

namespace devsim {

class GpioModel {
public:
    explicit GpioModel(const GpioConfig& config);

    // New pulls (a profile applied at run time); exported lines stay.
    void set_config(const GpioConfig& config) { config_ = config; }

    // Writes to the control files; `text` is what the writer sent
    // (trailing NULs and one newline are accepted, as sysfs does).
    int export_line(const std::string& text);
    int unexport_line(const std::string& text);
    int write_direction(int gpio, const std::string& text);
    int write_value(int gpio, const std::string& text);

    bool exported(int gpio) const { return lines_.count(gpio) != 0; }
    std::vector<int> exported_lines() const;
    std::string read_direction(int gpio) const;  // "in\n" / "out\n"
    std::string read_value(int gpio) const;      // "0\n" / "1\n"

    // The electrical level of a line: driven when it is an output, else
    // its pull (from the profile; 0 when none is given).
    int level(int gpio) const;

    struct LineState {
        bool output = false;
        int value = 0;
    };
    // Every line ever exported keeps its last state here, so a line that is
    // unexported keeps driving what it last drove, as the hardware does.
    const std::map<int, LineState>& driven() const { return driven_; }

    // Called with (gpio, level) whenever a line's level changes.
    std::function<void(int, int)> on_level_change;

private:
    int parse_number(const std::string& text, int* gpio) const;
    void set_state(int gpio, LineState state);

    GpioConfig config_;
    std::map<int, bool> lines_;        // exported lines
    std::map<int, LineState> driven_;  // last state of every line ever touched
};

// Strips what sysfs tolerates after a value: trailing NUL bytes and a
// single trailing newline.
std::string sysfs_trim(const std::string& text);

}  // namespace devsim
