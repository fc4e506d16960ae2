#include "led_model.h"

#include <algorithm>

namespace devsim {

LedModel::LedModel(const LedConfig& config) : config_(config) {
    for (const auto& [index, value] : config_.registers) regs_[index % kRegisters] = value;
}

bool LedModel::write(const uint8_t* bytes, size_t count) {
    if (count == 0) return false;
    if (bytes[0] >= kRegisters) return false;  // no such register: the chip does not acknowledge
    selected_ = bytes[0];
    for (size_t i = 1; i < count; ++i) {
        const size_t index = (selected_ + i - 1) % kRegisters;
        regs_[index] = bytes[i];
        ++writes_[index];
    }
    return true;
}

bool LedModel::read(uint8_t* bytes, size_t count) {
    if (std::find(config_.fail_reads.begin(), config_.fail_reads.end(), selected_) !=
        config_.fail_reads.end()) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t index = (selected_ + i) % kRegisters;
        bytes[i] = regs_[index];
        ++reads_[index];
    }
    return true;
}

}  // namespace devsim
