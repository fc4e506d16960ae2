#include "camera.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace devsim {

using nlohmann::json;

const char* result_name(int negative_errno) {
    switch (-negative_errno) {
        case 0:
            return "ok";
        case EREMOTEIO:
            return "nack";
        case ENXIO:
            return "enxio";
        case EIO:
            return "eio";
        case EBUSY:
            return "ebusy";
        case EINVAL:
            return "einval";
        case EPERM:
            return "eperm";
        case ENOENT:
            return "enoent";
        case ENOTTY:
            return "enotty";
        default:
            return "error";
    }
}

uint64_t i2c_transfer_clocks(size_t data_bytes, bool acknowledged) {
    constexpr uint64_t kStart = 1, kStop = 1, kByte = 9;         // 8 bits and the acknowledge bit
    const uint64_t bytes = 1 + (acknowledged ? data_bytes : 0);  // the address byte first
    return kStart + bytes * kByte + kStop;
}

double i2c_transfer_seconds(size_t data_bytes, bool acknowledged, unsigned khz) {
    if (khz == 0) return 0;
    return static_cast<double>(i2c_transfer_clocks(data_bytes, acknowledged)) / (khz * 1000.0);
}

namespace {

Profile with_reset_pull(Profile p) {
    // RES# has a pull-up on the board: the controller runs until someone
    // drives the line low.
    if (p.display.reset_gpio >= 0) p.gpio.levels.emplace(p.display.reset_gpio, 1);
    return p;
}

}  // namespace

Camera::Camera(const Profile& profile, Clock clock)
    : profile_(with_reset_pull(profile)),
      clock_(std::move(clock)),
      gauge_(std::make_unique<GaugeModel>(profile_.gauge)),
      led_(std::make_unique<LedModel>(profile_.led)),
      gpio_(profile_.gpio) {
    gpio_.on_level_change = [this](int gpio, int level) {
        if (gpio == profile_.display.reset_gpio) display_.set_reset_line(level != 0);
    };
    display_.set_reset_line(gpio_.level(profile_.display.reset_gpio) != 0);
}

bool Camera::has_bus(int bus) const {
    for (int b : profile_.buses)
        if (b == bus) return true;
    return false;
}

Camera::Device Camera::device_at(int bus, int address) const {
    const Profile& p = profile_;
    if (p.display.present && p.display.bus == bus && p.display.address == address)
        return Device::Display;
    if (p.gauge.present && p.gauge.bus == bus && p.gauge.address == address) return Device::Gauge;
    if (p.led.present && p.led.bus == bus && p.led.address == address) return Device::Led;
    return Device::None;
}

int Camera::nack_errno() const { return profile_.nack_errno ? profile_.nack_errno : EREMOTEIO; }

void Camera::record(double time, const std::string& bus, const std::string& where, const char* dir,
                    long len, const uint8_t* bytes, size_t count, const char* result) {
    char head[160];
    char len_text[24];
    if (len < 0)
        (void)snprintf(len_text, sizeof len_text, "-");
    else
        (void)snprintf(len_text, sizeof len_text, "%ld", len);
    (void)snprintf(head, sizeof head, "%.6f %s %s %s %s ", time, bus.c_str(), where.c_str(), dir,
                   len_text);
    std::string line = head;
    if (count == 0) {
        line += "-";
    } else {
        static const char kHex[] = "0123456789abcdef";
        for (size_t i = 0; i < count; ++i) {
            line += kHex[bytes[i] >> 4];
            line += kHex[bytes[i] & 0x0F];
        }
    }
    line += ' ';
    line += result;
    line += '\n';
    log_ += line;
    if (log_sink) log_sink(line);
}

static std::string bus_name(int bus) { return "i2c-" + std::to_string(bus); }

static std::string address_text(unsigned long address) {
    char buf[24];
    (void)snprintf(buf, sizeof buf, "0x%02lx", address);
    return buf;
}

int Camera::bind(int bus, unsigned long address, bool force) {
    int rc = 0;
    // i2c-dev refuses addresses outside the 7-bit range (no ten-bit mode
    // here), and a plain bind of an address a kernel driver owns.
    if (address > 0x7F) {
        rc = -EINVAL;
    } else if (!force) {
        const Device d = device_at(bus, static_cast<int>(address));
        const bool owned = (d == Device::Display && profile_.display.driver_owned) ||
                           (d == Device::Gauge && profile_.gauge.driver_owned) ||
                           (d == Device::Led && profile_.led.driver_owned);
        if (owned) rc = -EBUSY;
    }
    record(clock_(), bus_name(bus), address_text(address), force ? "I2C_SLAVE_FORCE" : "I2C_SLAVE",
           -1, nullptr, 0, result_name(rc));
    return rc;
}

long Camera::write(int bus, int address, const uint8_t* bytes, size_t count) {
    if (count > kI2cMaxTransfer) count = kI2cMaxTransfer;
    const double now = clock_();  // the transfer begins: its one time stamp
    bool ack = false;
    switch (device_at(bus, address)) {
        case Device::Display:
            write_display(now, bytes, count, &ack);
            break;
        case Device::Gauge:
            ack = gauge_->write(bytes, count);
            break;
        case Device::Led:
            ack = led_->write(bytes, count);
            break;
        case Device::None:
            break;
    }
    BusCounters& c = bus_counters_[bus];
    ++c.writes;
    if (!ack) ++c.nacks;
    occupy_bus(now, bus, count, ack);
    const int rc = ack ? 0 : -nack_errno();
    record(now, bus_name(bus), address_text(static_cast<unsigned long>(address)), "w",
           static_cast<long>(count), bytes, count, result_name(rc));
    return ack ? static_cast<long>(count) : rc;
}

long Camera::read(int bus, int address, uint8_t* bytes, size_t count) {
    if (count > kI2cMaxTransfer) count = kI2cMaxTransfer;
    const double now = clock_();
    bool ack = false;
    switch (device_at(bus, address)) {
        case Device::Display:
            ack = display_.read(bytes, count);
            break;
        case Device::Gauge:
            ack = gauge_->read(bytes, count);
            break;
        case Device::Led:
            ack = led_->read(bytes, count);
            break;
        case Device::None:
            break;
    }
    BusCounters& c = bus_counters_[bus];
    ++c.reads;
    if (!ack) ++c.nacks;
    occupy_bus(now, bus, count, ack);
    const int rc = ack ? 0 : -nack_errno();
    record(now, bus_name(bus), address_text(static_cast<unsigned long>(address)), "r",
           static_cast<long>(count), bytes, ack ? count : 0, result_name(rc));
    return ack ? static_cast<long>(count) : rc;
}

void Camera::occupy_bus(double now, int bus, size_t count, bool acknowledged) {
    if (bus_khz_ == 0) return;
    BusCounters& c = bus_counters_[bus];
    const double duration = i2c_transfer_seconds(count, acknowledged, bus_khz_);
    // A transfer starts when its caller asks, or when the bus is free
    // again if another caller's transfer still holds it.
    c.free_at = std::max(now, c.free_at) + duration;
    c.busy += duration;
}

double Camera::bus_free_at(int bus) const {
    auto it = bus_counters_.find(bus);
    return it == bus_counters_.end() ? 0 : it->second.free_at;
}

double Camera::bus_busy_seconds(int bus) const {
    auto it = bus_counters_.find(bus);
    return it == bus_counters_.end() ? 0 : it->second.busy;
}

void Camera::write_display(double now, const uint8_t* bytes, size_t count, bool* ack) {
    // The controller as it was, for the picture of a refresh this write
    // ends (1 KiB of RAM and a few settings: cheap beside a transfer).
    const Ssd1306Model before = display_;
    *ack = display_.write(bytes, count);
    last_display_transfer_ = now;
    if (display_.refresh_ends() != before.refresh_ends() && refresh_open_)
        refresh_ended(before.picture());
    if (display_.changes() != before.changes()) picture_changed(now);
}

// The refresh that changed the picture is complete: the picture as it is
// now waits out the visible time before it counts as seen.
void Camera::refresh_ended(PanelPicture picture) {
    refresh_open_ = false;
    candidate_.reset();
    if (picture == last_frame_) return;
    candidate_ =
        std::make_unique<PanelFrame>(PanelFrame{std::move(picture), last_change_, first_change_});
}

void Camera::picture_changed(double now) {
    if (candidate_) {
        if (now - candidate_->time >= visible_time_) emit(*candidate_);
        candidate_.reset();
    }
    last_change_ = now;
    refresh_open_ = true;
    if (!changed_since_frame_) {
        changed_since_frame_ = true;
        first_change_ = now;
    }
}

void Camera::picture_outside_transfer(const PanelPicture& before, double now) {
    if (picture() == before) return;
    if (refresh_open_) refresh_ended(before);
    picture_changed(now);
    last_display_transfer_ = now;
}

void Camera::emit(const PanelFrame& frame) {
    last_frame_ = frame.picture;
    pending_frames_.push_back(frame);
    changed_since_frame_ = false;
}

void Camera::poll_frames() {
    const double now = clock_();
    if (refresh_open_ && now - last_display_transfer_ >= quiet_time_) refresh_ended(picture());
    if (candidate_ && now - candidate_->time >= visible_time_) {
        emit(*candidate_);
        candidate_.reset();
    }
}

void Camera::finish_frame() {
    if (refresh_open_) refresh_ended(picture());
    if (candidate_) {
        emit(*candidate_);
        candidate_.reset();
    }
}

std::vector<PanelFrame> Camera::take_frames() {
    std::vector<PanelFrame> out;
    out.swap(pending_frames_);
    return out;
}

int Camera::gpio_write(const std::string& file, const std::string& text) {
    const double now = clock_();
    const PanelPicture before = picture();
    int rc = -ENOENT;
    if (file == "export") {
        rc = gpio_.export_line(text);
    } else if (file == "unexport") {
        rc = gpio_.unexport_line(text);
    } else {
        int gpio = -1;
        char attr[16] = {0};
        if (sscanf(file.c_str(), "gpio%d/%15s", &gpio, attr) == 2) {
            const std::string a = attr;
            if (a == "direction")
                rc = gpio_.write_direction(gpio, text);
            else if (a == "value")
                rc = gpio_.write_value(gpio, text);
        }
    }
    // The display's reset line: entering reset darkens the panel at once.
    picture_outside_transfer(before, now);
    record(now, "gpio", file, "w", static_cast<long>(text.size()),
           reinterpret_cast<const uint8_t*>(text.data()), text.size(), result_name(rc));
    return rc;
}

PanelPicture Camera::picture() const {
    if (!profile_.display.present) return PanelPicture{};  // no panel fitted: nothing lights
    return display_.picture();
}

void Camera::apply(const Profile& profile, bool keep_display) {
    const int old_reset = profile_.display.reset_gpio;
    profile_ = with_reset_pull(profile);
    gauge_ = std::make_unique<GaugeModel>(profile_.gauge);
    led_ = std::make_unique<LedModel>(profile_.led);
    if (keep_display) {
        gpio_.set_config(profile_.gpio);
    } else {
        gpio_ = GpioModel(profile_.gpio);
        gpio_.on_level_change = [this](int gpio, int level) {
            if (gpio == profile_.display.reset_gpio) display_.set_reset_line(level != 0);
        };
        display_.set_reset_line(false);  // power cycle: RAM and settings to their reset values
    }
    if (!keep_display || old_reset != profile_.display.reset_gpio)
        display_.set_reset_line(gpio_.level(profile_.display.reset_gpio) != 0);
}

int Camera::control(const std::string& text, std::string* message) {
    std::string t = sysfs_trim(text);
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\r')) t.pop_back();
    size_t first = t.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        *message = "empty control write";
        last_control_error_ = *message;
        return -EINVAL;
    }
    t = t.substr(first);
    const double now = clock_();
    if (t == "frame") {
        finish_frame();
        ++controls_applied_;
        *message = "frame requested";
        return 0;
    }
    // A profile or a reset may change what the panel shows (a panel taken
    // away, a power cycle).
    const PanelPicture before = picture();
    const int rc = apply_control(t, message);
    picture_outside_transfer(before, now);
    return rc;
}

int Camera::apply_control(const std::string& t, std::string* message) {
    if (t[0] == '{') {
        std::string error;
        auto p = parse_profile(t, &error);
        if (!p) {
            *message = "profile refused: " + error;
            last_control_error_ = *message;
            return -EINVAL;
        }
        apply(*p, true);
        ++controls_applied_;
        *message = "profile \"" + profile_.name + "\" applied";
        return 0;
    }
    if (t == "reset") {
        apply(profile_, false);
        ++controls_applied_;
        *message = "camera reset";
        return 0;
    }
    *message = "unknown control command \"" + t + "\"";
    last_control_error_ = *message;
    return -EINVAL;
}

std::string Camera::state_json() const {
    json j;
    j["profile"] = profile_.name;
    j["time"] = clock_();
    uint64_t total = 0;
    json buses = json::object();
    for (int bus : profile_.buses) {
        auto it = bus_counters_.find(bus);
        const BusCounters c = it == bus_counters_.end() ? BusCounters{} : it->second;
        buses[std::to_string(bus)] = {{"transfers", c.writes + c.reads},
                                      {"writes", c.writes},
                                      {"reads", c.reads},
                                      {"nacks", c.nacks},
                                      {"bus_seconds", c.busy}};
        total += c.writes + c.reads;
    }
    j["transfers"] = total;
    j["bus_khz"] = bus_khz_;
    j["buses"] = buses;

    const auto& s = display_.settings();
    const PanelPicture pic = picture();
    static const char* const kModes[] = {"horizontal", "vertical", "page"};
    j["display"] = {
        {"present", profile_.display.present},
        {"bus", profile_.display.bus},
        {"address", profile_.display.address},
        {"reset_gpio", profile_.display.reset_gpio},
        {"in_reset", display_.in_reset()},
        {"on", s.display_on},
        {"charge_pump", s.charge_pump},
        {"segment_remap", s.segment_remap},
        {"com_remap", s.com_remap},
        {"inverse", s.inverse},
        {"entire_on", s.entire_on},
        {"scroll_active", s.scroll_active},
        {"contrast", s.contrast},
        {"multiplex", s.multiplex},
        {"display_offset", s.display_offset},
        {"start_line", s.start_line},
        {"clock", s.clock},
        {"precharge", s.precharge},
        {"com_pins", s.com_pins},
        {"vcom", s.vcom},
        {"addressing_mode", kModes[static_cast<int>(s.mode)]},
        {"page", display_.page()},
        {"column", display_.column()},
        {"resets", display_.resets()},
        {"commands", display_.commands()},
        {"data_bytes", display_.data_bytes()},
        {"lit_pixels", pic.lit_count()},
        {"frames", frames_},
    };

    json commands = json::object();
    for (const auto& [code, c] : gauge_->counters()) {
        const char* name = gauge_command_name(code);
        commands[address_text(code)] = {{"name", name ? name : ""},
                                        {"selects", c.selects},
                                        {"data_reads", c.data_reads},
                                        {"answered", c.answered},
                                        {"failed", c.failed}};
    }
    j["gauge"] = {{"present", profile_.gauge.present},
                  {"bus", profile_.gauge.bus},
                  {"address", profile_.gauge.address},
                  {"selected", address_text(gauge_->selected())},
                  {"commands", commands}};

    json regs = json::object(), writes = json::object(), reads = json::object();
    for (uint8_t r = 0; r < LedModel::kRegisters; ++r) {
        const bool shown = r == 3 || r == 6 || r == 7 || led_->writes_of(r) || led_->reads_of(r) ||
                           profile_.led.registers.count(r);
        if (!shown) continue;
        regs[std::to_string(r)] = led_->reg(r);
        writes[std::to_string(r)] = led_->writes_of(r);
        reads[std::to_string(r)] = led_->reads_of(r);
    }
    j["led"] = {{"present", profile_.led.present},
                {"bus", profile_.led.bus},
                {"address", profile_.led.address},
                {"registers", regs},
                {"writes", writes},
                {"reads", reads}};

    json lines = json::object();
    for (const auto& [gpio, st] : gpio_.driven()) {
        lines[std::to_string(gpio)] = {{"exported", gpio_.exported(gpio)},
                                       {"direction", st.output ? "out" : "in"},
                                       {"value", gpio_.level(gpio)}};
    }
    j["gpio"] = {{"exported", gpio_.exported_lines()}, {"lines", lines}};
    j["control"] = {{"applied", controls_applied_}, {"last_error", last_control_error_}};
    return j.dump(2) + "\n";
}

}  // namespace devsim
