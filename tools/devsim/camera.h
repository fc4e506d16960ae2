// The simulated camera: its I2C buses with the devices of the profile, the
// GPIO class, the record of every transfer and the state report. This is
// everything the FUSE layer serves, as plain C++ without any locking: the
// caller serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "gauge_model.h"
#include "gpio_model.h"
#include "led_model.h"
#include "profile.h"
#include "ssd1306_model.h"

namespace devsim {

// i2c-dev ioctl requests (linux/i2c-dev.h).
constexpr unsigned kI2cRetries = 0x0701;
constexpr unsigned kI2cTimeout = 0x0702;
constexpr unsigned kI2cSlave = 0x0703;
constexpr unsigned kI2cTenBit = 0x0704;
constexpr unsigned kI2cSlaveForce = 0x0706;
constexpr unsigned kI2cPec = 0x0708;

// i2c-dev never moves more than this many bytes in one read or write.
constexpr size_t kI2cMaxTransfer = 8192;

class Camera {
public:
    using Clock = std::function<double()>;  // seconds since the simulation started

    Camera(const Profile& profile, Clock clock);

    const Profile& profile() const { return profile_; }
    bool has_bus(int bus) const;

    // i2c-dev: bind a slave address to an open file (0 or -errno).
    int bind(int bus, unsigned long address, bool force);
    // One plain write()/read() on the bus node: the byte count, or -errno
    // when the addressed device does not acknowledge.
    long write(int bus, int address, const uint8_t* bytes, size_t count);
    long read(int bus, int address, uint8_t* bytes, size_t count);

    // The GPIO class: `file` is "export", "unexport" or "gpioN/direction",
    // "gpioN/value". Result 0 or -errno, as the kernel's store functions.
    int gpio_write(const std::string& file, const std::string& text);
    const GpioModel& gpio() const { return gpio_; }

    const Ssd1306Model& display() const { return display_; }
    const GaugeModel& gauge() const { return *gauge_; }
    const LedModel& led() const { return *led_; }
    PanelPicture picture() const;

    // The control file: a profile (JSON object) or a command. 0 or -EINVAL;
    // *message says what was done or what was wrong.
    int control(const std::string& text, std::string* message);
    bool take_frame_request();

    // Everything that happened on the buses and GPIO lines, one line each.
    const std::string& transfers_log() const { return log_; }
    std::function<void(const std::string&)> log_sink;  // sees each line as it is added

    std::string state_json() const;

    // Bus activity, for the quiet-period frame trigger.
    double last_activity() const { return last_activity_; }
    uint64_t activity() const { return activity_; }
    void note_frame(unsigned number) { frames_ = number; }

private:
    enum class Device { None, Display, Gauge, Led };
    Device device_at(int bus, int address) const;
    int nack_errno() const;
    void record(const std::string& bus, const std::string& where, const char* dir, long len,
                const uint8_t* bytes, size_t count, const char* result);
    void apply(const Profile& profile, bool keep_display);

    struct BusCounters {
        uint64_t writes = 0, reads = 0, nacks = 0;
    };

    Profile profile_;
    Clock clock_;
    Ssd1306Model display_;
    std::unique_ptr<GaugeModel> gauge_;
    std::unique_ptr<LedModel> led_;
    GpioModel gpio_;
    std::map<int, BusCounters> bus_counters_;
    std::string log_;
    double last_activity_ = 0;
    uint64_t activity_ = 0;
    unsigned frames_ = 0;
    unsigned controls_applied_ = 0;
    std::string last_control_error_;
    bool frame_requested_ = false;
};

// Lower-case errno name for the record ("ebusy"), "ok" for 0.
const char* result_name(int negative_errno);

}  // namespace devsim
