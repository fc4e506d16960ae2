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
#include <vector>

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

// Clock cycles one I2C transfer of `data_bytes` holds the bus: the start
// condition, the address byte and every data byte with its acknowledge bit
// (9 clocks a byte), the stop condition (start and stop one clock each). A
// transfer no device acknowledges ends after its address byte.
//
//   SDA  S [A6..A0 R/W] ACK [D7..D0] ACK ... [D7..D0] ACK/NACK P
//        1      8        1      8     1          8       1     1
uint64_t i2c_transfer_clocks(size_t data_bytes, bool acknowledged);
// The same in seconds at a bus clock of `khz`; 0 when khz is 0 (no bus time).
double i2c_transfer_seconds(size_t data_bytes, bool acknowledged, unsigned khz);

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

    // Bus time. With a clock rate set, every transfer occupies its bus for
    // its modelled time (i2c_transfer_seconds), one after the other on the
    // same bus, independently on different buses. bus_free_at() is when the
    // bus's last transfer ends: the caller of read()/write() on the device
    // node returns no earlier. 0 kHz (the default): transfers take no time.
    void set_bus_khz(unsigned khz) { bus_khz_ = khz; }
    unsigned bus_khz() const { return bus_khz_; }
    double bus_free_at(int bus) const;
    double bus_busy_seconds(int bus) const;  // modelled bus time so far

    // Frames: the pictures the panel showed for a visible moment. Each
    // refresh the display receives (Ssd1306Model::refresh_ends) that changed
    // the picture is a candidate once it is complete: when the next refresh
    // begins, or when the display has had no transfer for the quiet time.
    // A candidate becomes a frame, stamped with the moment its last change
    // landed, if the picture then stayed unchanged for the visible time and
    // differs from the previous frame; pictures a screen passes through on
    // its way (a cleared panel before the text comes) do not.
    void set_frame_times(double visible, double quiet) {
        visible_time_ = visible;
        quiet_time_ = quiet;
    }
    // Ends a refresh the display has gone quiet on, makes a frame of a
    // candidate that has stayed long enough (the frame thread calls this).
    void poll_frames();
    // Makes a frame of the current picture now if it differs from the last
    // one, however short its moment so far (the control command, the end).
    void finish_frame();
    // The frames made since the last call, oldest first.
    std::vector<PanelFrame> take_frames();

    // Everything that happened on the buses and GPIO lines, one line each.
    const std::string& transfers_log() const { return log_; }
    std::function<void(const std::string&)> log_sink;  // sees each line as it is added

    std::string state_json() const;

    void note_frame(unsigned number) { frames_ = number; }

private:
    enum class Device { None, Display, Gauge, Led };
    Device device_at(int bus, int address) const;
    int nack_errno() const;
    void record(double time, const std::string& bus, const std::string& where, const char* dir,
                long len, const uint8_t* bytes, size_t count, const char* result);
    void apply(const Profile& profile, bool keep_display);
    int apply_control(const std::string& command, std::string* message);
    void occupy_bus(double now, int bus, size_t count, bool acknowledged);
    void write_display(double now, const uint8_t* bytes, size_t count, bool* ack);
    void refresh_ended(PanelPicture picture);
    void picture_changed(double now);
    // After a change that is no I2C transfer (the reset line, a control
    // command): one that darkened or replaced the panel counts as a refresh.
    void picture_outside_transfer(const PanelPicture& before, double now);
    void emit(const PanelFrame& frame);

    struct BusCounters {
        uint64_t writes = 0, reads = 0, nacks = 0;
        double free_at = 0;  // end of the last transfer (modelled bus time)
        double busy = 0;     // modelled bus time in total
    };

    Profile profile_;
    Clock clock_;
    Ssd1306Model display_;
    std::unique_ptr<GaugeModel> gauge_;
    std::unique_ptr<LedModel> led_;
    GpioModel gpio_;
    std::map<int, BusCounters> bus_counters_;
    std::string log_;
    unsigned bus_khz_ = 0;
    unsigned frames_ = 0;
    unsigned controls_applied_ = 0;
    std::string last_control_error_;

    double visible_time_ = 0.012;
    double quiet_time_ = 0.150;
    double last_display_transfer_ = 0;
    bool refresh_open_ = false;  // the picture changed since the last refresh ended
    double last_change_ = 0;     // when the picture last changed
    bool changed_since_frame_ = false;
    double first_change_ = 0;                // the first change after the last frame
    std::unique_ptr<PanelFrame> candidate_;  // a finished refresh waiting out the visible time
    PanelPicture last_frame_;                // the panel starts dark
    std::vector<PanelFrame> pending_frames_;
};

// Lower-case errno name for the record ("ebusy"), "ok" for 0.
const char* result_name(int negative_errno);

}  // namespace devsim
