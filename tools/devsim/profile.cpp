#include "profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace devsim {

using nlohmann::json;

bool GaugeFailure::hits(unsigned attempt) const {
    return every || std::find(nth.begin(), nth.end(), attempt) != nth.end();
}

namespace {

struct NamedCommand {
    uint8_t code;
    const char* name;
};
constexpr NamedCommand kCommandNames[] = {
    {0x00, "ManufacturerAccess"},
    {0x03, "BatteryMode"},
    {0x08, "Temperature"},
    {0x09, "Voltage"},
    {0x0A, "Current"},
    {0x0B, "AverageCurrent"},
    {0x0D, "RelativeStateOfCharge"},
    {0x0E, "AbsoluteStateOfCharge"},
    {0x0F, "RemainingCapacity"},
    {0x10, "FullChargeCapacity"},
    {0x11, "RunTimeToEmpty"},
    {0x12, "AverageTimeToEmpty"},
    {0x13, "AverageTimeToFull"},
    {0x14, "ChargingCurrent"},
    {0x15, "ChargingVoltage"},
    {0x16, "BatteryStatus"},
    {0x17, "CycleCount"},
    {0x18, "DesignCapacity"},
    {0x19, "DesignVoltage"},
    {0x1C, "SerialNumber"},
};

// A profile error: the message names the offending key.
struct ProfileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Numbers may be JSON numbers or strings in C notation ("0x3c", "60").
long number(const json& j, const std::string& what) {
    if (j.is_number_integer()) return j.get<long>();
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(s.c_str(), &end, 0);
        if (!s.empty() && errno == 0 && *end == '\0') return v;
    }
    throw ProfileError(what + ": expected an integer, got " + j.dump());
}

long ranged(const json& j, const std::string& what, long lo, long hi) {
    long v = number(j, what);
    if (v < lo || v > hi)
        throw ProfileError(what + ": " + std::to_string(v) + " is outside " + std::to_string(lo) +
                           ".." + std::to_string(hi));
    return v;
}

void check_keys(const json& obj, const std::string& what, std::initializer_list<const char*> keys) {
    if (!obj.is_object()) throw ProfileError(what + ": expected an object");
    for (const auto& item : obj.items()) {
        bool known = false;
        for (const char* k : keys) known = known || item.key() == k;
        if (!known) throw ProfileError(what + ": unknown key \"" + item.key() + "\"");
    }
}

bool flag(const json& obj, const char* key, bool dflt, const std::string& what) {
    if (!obj.contains(key)) return dflt;
    if (!obj[key].is_boolean()) throw ProfileError(what + "." + key + ": expected true or false");
    return obj[key].get<bool>();
}

void parse_device_place(const json& obj, const std::string& what, bool* present, int* bus,
                        int* address, bool* driver_owned) {
    *present = flag(obj, "present", *present, what);
    if (obj.contains("bus")) *bus = static_cast<int>(ranged(obj["bus"], what + ".bus", 0, 255));
    if (obj.contains("address"))
        *address = static_cast<int>(ranged(obj["address"], what + ".address", 0x03, 0x77));
    *driver_owned = flag(obj, "driver_owned", *driver_owned, what);
}

uint8_t command_key(const std::string& key, const std::string& what) {
    auto code = gauge_command_code(key);
    if (!code) throw ProfileError(what + ": unknown gauge command \"" + key + "\"");
    return *code;
}

GaugeFailure parse_failure(const json& f, const std::string& what) {
    check_keys(f, what, {"command", "phase", "reads"});
    GaugeFailure out;
    if (!f.contains("command")) throw ProfileError(what + ": \"command\" is required");
    const json& c = f["command"];
    out.command = c.is_string() ? command_key(c.get<std::string>(), what + ".command")
                                : static_cast<uint8_t>(ranged(c, what + ".command", 0, 255));
    const std::string phase = f.value("phase", std::string("data"));
    if (phase == "data")
        out.phase = GaugeFailure::Phase::Data;
    else if (phase == "select")
        out.phase = GaugeFailure::Phase::Select;
    else
        throw ProfileError(what + ".phase: expected \"data\" or \"select\"");
    const json reads = f.value("reads", json("all"));
    if (reads.is_string() && reads.get<std::string>() == "all") {
        out.every = true;
    } else if (reads.is_array()) {
        for (const auto& n : reads)
            out.nth.push_back(static_cast<unsigned>(ranged(n, what + ".reads[]", 1, 1000000)));
    } else {
        out.nth.push_back(static_cast<unsigned>(ranged(reads, what + ".reads", 1, 1000000)));
    }
    return out;
}

Profile parse(const json& root) {
    Profile p;
    check_keys(root, "profile",
               {"name", "description", "nack_errno", "buses", "display", "gauge", "led", "gpio"});
    if (root.contains("name")) p.name = root["name"].get<std::string>();
    if (root.contains("description")) p.description = root["description"].get<std::string>();
    if (root.contains("nack_errno")) {
        const std::string e = root["nack_errno"].get<std::string>();
        if (e == "EREMOTEIO")
            p.nack_errno = EREMOTEIO;
        else if (e == "ENXIO")
            p.nack_errno = ENXIO;
        else if (e == "EIO")
            p.nack_errno = EIO;
        else
            throw ProfileError("nack_errno: expected \"EREMOTEIO\", \"ENXIO\" or \"EIO\"");
    }
    if (root.contains("buses")) {
        p.buses.clear();
        for (const auto& b : root["buses"])
            p.buses.push_back(static_cast<int>(ranged(b, "buses[]", 0, 255)));
    }
    if (root.contains("display")) {
        const json& d = root["display"];
        check_keys(d, "display", {"present", "bus", "address", "driver_owned", "reset_gpio"});
        parse_device_place(d, "display", &p.display.present, &p.display.bus, &p.display.address,
                           &p.display.driver_owned);
        if (d.contains("reset_gpio"))
            p.display.reset_gpio =
                static_cast<int>(ranged(d["reset_gpio"], "display.reset_gpio", -1, 65535));
    }
    if (root.contains("gauge")) {
        const json& g = root["gauge"];
        check_keys(g, "gauge", {"present", "bus", "address", "driver_owned", "values", "failures"});
        parse_device_place(g, "gauge", &p.gauge.present, &p.gauge.bus, &p.gauge.address,
                           &p.gauge.driver_owned);
        if (g.contains("values") && !g["values"].is_object())
            throw ProfileError("gauge.values: expected an object");
    }
    if (root.contains("led")) {
        const json& l = root["led"];
        check_keys(l, "led",
                   {"present", "bus", "address", "driver_owned", "registers", "fail_reads"});
        parse_device_place(l, "led", &p.led.present, &p.led.bus, &p.led.address,
                           &p.led.driver_owned);
        if (l.contains("registers")) {
            if (!l["registers"].is_object())
                throw ProfileError("led.registers: expected an object");
            for (const auto& item : l["registers"].items()) {
                const uint8_t reg =
                    static_cast<uint8_t>(ranged(json(item.key()), "led.registers key", 0, 15));
                p.led.registers[reg] = static_cast<uint8_t>(
                    ranged(item.value(), "led.registers." + item.key(), 0, 255));
            }
        }
        if (l.contains("fail_reads")) {
            for (const auto& r : l["fail_reads"])
                p.led.fail_reads.push_back(
                    static_cast<uint8_t>(ranged(r, "led.fail_reads[]", 0, 15)));
        }
    }
    if (root.contains("gpio")) {
        const json& g = root["gpio"];
        check_keys(g, "gpio", {"count", "levels"});
        if (g.contains("count"))
            p.gpio.count = static_cast<int>(ranged(g["count"], "gpio.count", 1, 65536));
        if (g.contains("levels")) {
            if (!g["levels"].is_object()) throw ProfileError("gpio.levels: expected an object");
            for (const auto& item : g["levels"].items()) {
                const int line =
                    static_cast<int>(ranged(json(item.key()), "gpio.levels key", 0, 65535));
                p.gpio.levels[line] =
                    static_cast<int>(ranged(item.value(), "gpio.levels." + item.key(), 0, 1));
            }
        }
    }
    return p;
}

}  // namespace

std::optional<uint8_t> gauge_command_code(const std::string& key) {
    for (const auto& c : kCommandNames)
        if (key == c.name) return c.code;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(key.c_str(), &end, 0);
    if (key.empty() || errno != 0 || *end != '\0' || v < 0 || v > 255) return std::nullopt;
    return static_cast<uint8_t>(v);
}

const char* gauge_command_name(uint8_t code) {
    for (const auto& c : kCommandNames)
        if (c.code == code) return c.name;
    return nullptr;
}

std::optional<Profile> parse_profile(const std::string& json_text, std::string* error) {
    try {
        const json root = json::parse(json_text);
        Profile p = parse(root);
        if (root.contains("gauge") && root["gauge"].contains("values")) {
            for (const auto& item : root["gauge"]["values"].items()) {
                const std::string what = "gauge.values." + item.key();
                const uint8_t code = command_key(item.key(), what);
                std::vector<uint16_t> seq;
                // A single number is a sequence of one.
                const json list =
                    item.value().is_array() ? item.value() : json::array({item.value()});
                for (const auto& v : list)
                    seq.push_back(static_cast<uint16_t>(ranged(v, what + "[]", -32768, 65535)));
                if (seq.empty()) throw ProfileError(what + ": empty sequence");
                p.gauge.values[code] = seq;
            }
        }
        if (root.contains("gauge") && root["gauge"].contains("failures")) {
            const json& fs = root["gauge"]["failures"];
            if (!fs.is_array()) throw ProfileError("gauge.failures: expected an array");
            for (size_t i = 0; i < fs.size(); ++i)
                p.gauge.failures.push_back(
                    parse_failure(fs[i], "gauge.failures[" + std::to_string(i) + "]"));
        }
        for (int bus : {p.display.bus, p.gauge.bus, p.led.bus})
            if (std::find(p.buses.begin(), p.buses.end(), bus) == p.buses.end())
                p.buses.push_back(bus);
        std::sort(p.buses.begin(), p.buses.end());
        return p;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

}  // namespace devsim
