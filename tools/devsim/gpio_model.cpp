#include "gpio_model.h"

#include <cerrno>
#include <cstdlib>

namespace devsim {

std::string sysfs_trim(const std::string& text) {
    std::string s = text;
    while (!s.empty() && s.back() == '\0') s.pop_back();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

GpioModel::GpioModel(const GpioConfig& config) : config_(config) {}

int GpioModel::parse_number(const std::string& text, int* gpio) const {
    const std::string s = sysfs_trim(text);
    if (s.empty()) return -EINVAL;
    // kstrtol with base 0: decimal, 0x-hex or 0-octal, nothing after it.
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0') return -EINVAL;
    if (n < 0 || n >= config_.count) return -EINVAL;
    *gpio = static_cast<int>(n);
    return 0;
}

int GpioModel::export_line(const std::string& text) {
    int gpio = 0;
    if (int rc = parse_number(text, &gpio); rc < 0) return rc;
    if (exported(gpio)) return -EBUSY;
    lines_[gpio] = true;
    if (!driven_.count(gpio)) driven_[gpio] = LineState{};
    return 0;
}

int GpioModel::unexport_line(const std::string& text) {
    int gpio = 0;
    if (int rc = parse_number(text, &gpio); rc < 0) return rc;
    if (!exported(gpio)) return -EINVAL;
    lines_.erase(gpio);
    return 0;
}

int GpioModel::write_direction(int gpio, const std::string& text) {
    if (!exported(gpio)) return -ENOENT;
    const std::string s = sysfs_trim(text);
    // "out" drives low, "high"/"low" choose the level with the direction.
    if (s == "in")
        set_state(gpio, LineState{false, driven_[gpio].value});
    else if (s == "out" || s == "low")
        set_state(gpio, LineState{true, 0});
    else if (s == "high")
        set_state(gpio, LineState{true, 1});
    else
        return -EINVAL;
    return 0;
}

int GpioModel::write_value(int gpio, const std::string& text) {
    if (!exported(gpio)) return -ENOENT;
    if (!driven_[gpio].output) return -EPERM;  // the kernel refuses to set an input
    const std::string s = sysfs_trim(text);
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (s.empty() || errno != 0 || *end != '\0') return -EINVAL;
    set_state(gpio, LineState{true, v != 0 ? 1 : 0});
    return 0;
}

std::vector<int> GpioModel::exported_lines() const {
    std::vector<int> out;
    for (const auto& [gpio, on] : lines_) out.push_back(gpio);
    return out;
}

std::string GpioModel::read_direction(int gpio) const {
    auto it = driven_.find(gpio);
    return it != driven_.end() && it->second.output ? "out\n" : "in\n";
}

std::string GpioModel::read_value(int gpio) const { return level(gpio) ? "1\n" : "0\n"; }

int GpioModel::level(int gpio) const {
    auto it = driven_.find(gpio);
    if (it != driven_.end() && it->second.output) return it->second.value;
    auto pull = config_.levels.find(gpio);
    return pull != config_.levels.end() && pull->second ? 1 : 0;
}

void GpioModel::set_state(int gpio, LineState state) {
    const int before = level(gpio);
    driven_[gpio] = state;
    const int after = level(gpio);
    if (before != after && on_level_change) on_level_change(gpio, after);
}

}  // namespace devsim
