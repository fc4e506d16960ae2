// The camera profile: which devices answer on which bus and how they
// behave. Parsed from JSON (format in docs/devsim.md).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

struct DisplayConfig {
    bool present = true;
    int bus = 2;
    int address = 0x3C;
    int reset_gpio = 259;
    bool driver_owned = false;
};

// "Fail the n-th transfer of command X": counted per command and phase,
// 1-based. An empty `nth` with `every` set fails them all.
struct GaugeFailure {
    enum class Phase { Data, Select };
    uint8_t command = 0;
    Phase phase = Phase::Data;
    bool every = false;
    std::vector<unsigned> nth;

    bool hits(unsigned attempt) const;
};

struct GaugeConfig {
    bool present = true;
    int bus = 7;
    int address = 0x0B;
    bool driver_owned = false;
    // Per SBS command: the k-th answered read returns the k-th value, the
    // last one repeats. Commands not listed answer a plausible default.
    std::map<uint8_t, std::vector<uint16_t>> values;
    std::vector<GaugeFailure> failures;
};

struct LedConfig {
    bool present = true;
    int bus = 0;
    int address = 0x77;
    // A kernel LED driver claims the chip, so a plain I2C_SLAVE is refused.
    bool driver_owned = true;
    std::map<uint8_t, uint8_t> registers;  // initial values; others start at 0
    std::vector<uint8_t> fail_reads;       // registers whose reads are not acknowledged
};

struct GpioConfig {
    int count = 1024;           // valid line numbers are 0 .. count-1
    std::map<int, int> levels;  // level of a line that nobody drives (pull-ups)
};

struct Profile {
    std::string name = "default";
    std::string description;
    int nack_errno = 0;  // errno of an unacknowledged transfer; 0 = EREMOTEIO
    std::vector<int> buses{0, 2, 7};
    DisplayConfig display;
    GaugeConfig gauge;
    LedConfig led;
    GpioConfig gpio;
};

// Parses a profile; on failure returns nothing and says why in *error.
std::optional<Profile> parse_profile(const std::string& json_text, std::string* error);

// SBS command code for a name ("Temperature") or a number ("0x08", "8").
std::optional<uint8_t> gauge_command_code(const std::string& key);
const char* gauge_command_name(uint8_t code);

}  // namespace devsim
