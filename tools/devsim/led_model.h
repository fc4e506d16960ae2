// The camera's LED driver chip: a small register file. A write is
// [register, value...] (consecutive registers), a read returns the
// register selected by the last write, one byte per register onwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "profile.h"

namespace devsim {

class LedModel {
public:
    static constexpr size_t kRegisters = 16;

    explicit LedModel(const LedConfig& config);

    bool write(const uint8_t* bytes, size_t count);
    bool read(uint8_t* bytes, size_t count);

    uint8_t reg(uint8_t index) const { return regs_[index % kRegisters]; }
    unsigned writes_of(uint8_t index) const { return writes_[index % kRegisters]; }
    unsigned reads_of(uint8_t index) const { return reads_[index % kRegisters]; }
    uint8_t selected() const { return selected_; }

private:
    LedConfig config_;
    std::array<uint8_t, kRegisters> regs_{};
    std::array<unsigned, kRegisters> writes_{};
    std::array<unsigned, kRegisters> reads_{};
    uint8_t selected_ = 0;
};

}  // namespace devsim
