// A BQ40Z50 smart-battery gauge as seen over SMBus word reads: a one-byte
// write selects an SBS command, the following read returns its 16-bit
// value low byte first. Values come from scripts, failures are injected
// per command and phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "profile.h"

namespace devsim {

// SBS command codes the camera's gauge answers.
namespace sbs {
constexpr uint8_t kManufacturerAccess = 0x00;
constexpr uint8_t kBatteryMode = 0x03;
constexpr uint8_t kTemperature = 0x08;  // 0.1 K
constexpr uint8_t kVoltage = 0x09;      // mV
constexpr uint8_t kCurrent = 0x0A;      // mA, signed
constexpr uint8_t kAverageCurrent = 0x0B;
constexpr uint8_t kRelativeStateOfCharge = 0x0D;  // %
constexpr uint8_t kAbsoluteStateOfCharge = 0x0E;
constexpr uint8_t kRemainingCapacity = 0x0F;  // mAh
constexpr uint8_t kFullChargeCapacity = 0x10;
constexpr uint8_t kRunTimeToEmpty = 0x11;  // min, 65535 = not discharging
constexpr uint8_t kAverageTimeToEmpty = 0x12;
constexpr uint8_t kAverageTimeToFull = 0x13;
constexpr uint8_t kChargingCurrent = 0x14;
constexpr uint8_t kChargingVoltage = 0x15;
constexpr uint8_t kBatteryStatus = 0x16;
constexpr uint8_t kCycleCount = 0x17;
constexpr uint8_t kDesignCapacity = 0x18;
constexpr uint8_t kDesignVoltage = 0x19;
constexpr uint8_t kSerialNumber = 0x1C;

constexpr uint16_t kStatusDischarging = 0x0040;
constexpr uint16_t kStatusInitialized = 0x0080;
}  // namespace sbs

class GaugeModel {
public:
    explicit GaugeModel(const GaugeConfig& config);

    // A write of the command code selects it; a write of code + word (an
    // SBS write-word) stores the word as the command's value.
    bool write(const uint8_t* bytes, size_t count);
    // The data phase: the selected command's word, low byte first (bytes
    // past the word read as 0xFF).
    bool read(uint8_t* bytes, size_t count);

    struct Counters {
        unsigned selects = 0;     // register-select writes, failed ones included
        unsigned data_reads = 0;  // data phases, failed ones included
        unsigned answered = 0;    // data phases that returned the word
        unsigned failed = 0;      // selects and data phases refused by injection
    };
    const std::map<uint8_t, Counters>& counters() const { return counters_; }
    uint8_t selected() const { return selected_; }
    // The value the next answered read of `command` would return.
    uint16_t value_of(uint8_t command) const;

private:
    GaugeConfig config_;
    uint8_t selected_ = sbs::kManufacturerAccess;
    std::map<uint8_t, Counters> counters_;
    std::map<uint8_t, uint16_t> written_;  // SBS write-word values
};

}  // namespace devsim
