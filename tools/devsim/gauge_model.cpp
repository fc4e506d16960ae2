#include "gauge_model.h"

#include <algorithm>

namespace devsim {

namespace {

// A healthy, charged camera battery at rest (2S pack, 25 C). Scripts in the
// profile override any of these.
struct DefaultWord {
    uint8_t command;
    uint16_t value;
};
constexpr DefaultWord kDefaults[] = {
    {sbs::kBatteryMode, 0x6001},
    {sbs::kTemperature, 2982},
    {sbs::kVoltage, 8150},
    {sbs::kCurrent, 0},
    {sbs::kAverageCurrent, 0},
    {sbs::kRelativeStateOfCharge, 85},
    {sbs::kAbsoluteStateOfCharge, 83},
    {sbs::kRemainingCapacity, 2890},
    {sbs::kFullChargeCapacity, 3400},
    {sbs::kRunTimeToEmpty, 65535},
    {sbs::kAverageTimeToEmpty, 65535},
    {sbs::kAverageTimeToFull, 65535},
    {sbs::kChargingCurrent, 1700},
    {sbs::kChargingVoltage, 8400},
    {sbs::kBatteryStatus, sbs::kStatusInitialized},
    {sbs::kCycleCount, 12},
    {sbs::kDesignCapacity, 3400},
    {sbs::kDesignVoltage, 7400},
    {sbs::kSerialNumber, 0x2A17},
};

uint16_t default_word(uint8_t command) {
    for (const auto& d : kDefaults)
        if (d.command == command) return d.value;
    return 0;
}

}  // namespace

GaugeModel::GaugeModel(const GaugeConfig& config) : config_(config) {}

bool GaugeModel::write(const uint8_t* bytes, size_t count) {
    if (count == 0) return false;
    const uint8_t command = bytes[0];
    Counters& c = counters_[command];
    ++c.selects;
    for (const auto& f : config_.failures) {
        if (f.command == command && f.phase == GaugeFailure::Phase::Select && f.hits(c.selects)) {
            ++c.failed;
            return false;
        }
    }
    selected_ = command;
    if (count >= 3) written_[command] = static_cast<uint16_t>(bytes[1] | (bytes[2] << 8));
    return true;
}

uint16_t GaugeModel::value_of(uint8_t command) const {
    auto w = written_.find(command);
    if (w != written_.end()) return w->second;
    auto it = config_.values.find(command);
    if (it == config_.values.end() || it->second.empty()) return default_word(command);
    auto c = counters_.find(command);
    const size_t answered = c == counters_.end() ? 0 : c->second.answered;
    return it->second[std::min(answered, it->second.size() - 1)];
}

bool GaugeModel::read(uint8_t* bytes, size_t count) {
    const uint8_t command = selected_;
    Counters& c = counters_[command];
    ++c.data_reads;
    for (const auto& f : config_.failures) {
        if (f.command == command && f.phase == GaugeFailure::Phase::Data && f.hits(c.data_reads)) {
            ++c.failed;
            return false;
        }
    }
    const uint16_t word = value_of(command);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = i == 0   ? static_cast<uint8_t>(word & 0xFF)
                   : i == 1 ? static_cast<uint8_t>(word >> 8)
                            : 0xFF;
    }
    ++c.answered;
    return true;
}

}  // namespace devsim
