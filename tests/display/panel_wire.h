#pragma once
// What the simulated camera saw: devsim's transfer record, display RAM and
// state, read through its control directory inside the device sandbox.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"

namespace display_test {

constexpr const char* kDevsimDir = "/run/devsim";

struct Transfer {
    std::string bus, where, dir, result;
    std::vector<uint8_t> bytes;
};

// One byte the driver framed for the SSD1306: control byte and value.
struct OledByte {
    uint8_t control;
    uint8_t value;
    bool IsCommand() const { return control == 0x00; }
    bool IsData() const { return control == 0x40; }
};

inline std::vector<uint8_t> Hex(const std::string& hex) {
    std::vector<uint8_t> out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The transfer record from a mark on: construct, act, then read.
class Wire {
public:
    Wire() { mOffset = Read().size(); }

    std::vector<Transfer> Since() const {
        std::vector<Transfer> out;
        const std::string all = Read();
        size_t pos = mOffset;
        while (pos < all.size()) {
            size_t end = all.find('\n', pos);
            if (end == std::string::npos) end = all.size();
            std::istringstream line(all.substr(pos, end - pos));
            std::string time, len, hex;
            Transfer t;
            if (line >> time >> t.bus >> t.where >> t.dir >> len >> hex >> t.result) {
                t.bytes = Hex(hex);
                out.push_back(t);
            }
            pos = end + 1;
        }
        return out;
    }

    // The SSD1306's share: every write to bus 2, address 0x3c, in order.
    std::vector<OledByte> Oled() const {
        std::vector<OledByte> out;
        for (const Transfer& t : Since()) {
            if (t.bus != "i2c-2" || t.where != "0x3c" || t.dir != "w") continue;
            mAllTwoBytes = mAllTwoBytes && t.bytes.size() == 2;
            if (t.bytes.size() >= 2) out.push_back(OledByte{t.bytes[0], t.bytes[1]});
        }
        return out;
    }
    // True while every display write seen by Oled() was one control byte
    // and one value.
    bool AllTwoByteWrites() const { return mAllTwoBytes; }

    // The values written to GPIO 259's value file, in order ("0", "1").
    std::vector<std::string> ResetLevels() const {
        std::vector<std::string> out;
        for (const Transfer& t : Since()) {
            if (t.bus == "gpio" && t.where == "gpio259/value" && !t.bytes.empty())
                out.push_back(std::string(1, char(t.bytes[0])));
        }
        return out;
    }

    size_t DataBytes() const {
        size_t n = 0;
        for (const OledByte& b : Oled()) n += b.IsData();
        return n;
    }
    std::vector<uint8_t> Commands() const {
        std::vector<uint8_t> out;
        for (const OledByte& b : Oled())
            if (b.IsCommand()) out.push_back(b.value);
        return out;
    }

private:
    static std::string Read() {
        return zvk::test::ReadFileOr(std::string(kDevsimDir) + "/transfers.log");
    }
    size_t mOffset = 0;
    mutable bool mAllTwoBytes = true;
};

// The 1,024 bytes of display RAM as the controller holds them.
inline std::vector<uint8_t> PanelRam() {
    const std::string s = zvk::test::ReadFileOr(std::string(kDevsimDir) + "/panel.bin");
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Replays page-mode writes onto a RAM image, so that what the panel showed
// between two flushes can be checked after the fact.
class RamReplay {
public:
    explicit RamReplay(std::vector<uint8_t> ram) : mRam(std::move(ram)) { mRam.resize(1024); }

    void Apply(const OledByte& b) {
        if (b.IsData()) {
            mRam[mPage * 128 + mColumn] = b.value;
            mColumn = (mColumn + 1) % 128;
            return;
        }
        if (mSkip > 0) {
            mSkip--;
            return;
        }
        const uint8_t c = b.value;
        if (c <= 0x0F) {
            mColumn = (mColumn & 0xF0) | c;
        } else if (c <= 0x1F) {
            mColumn = ((c & 0x0F) << 4) | (mColumn & 0x0F);
        } else if (c >= 0xB0 && c <= 0xB7) {
            mPage = c - 0xB0;
        } else {
            mSkip = ParameterCount(c);
        }
    }
    const std::vector<uint8_t>& Ram() const { return mRam; }

private:
    static int ParameterCount(uint8_t c) {
        switch (c) {
            case 0x20:
            case 0x81:
            case 0x8D:
            case 0xA8:
            case 0xD3:
            case 0xD5:
            case 0xD9:
            case 0xDA:
            case 0xDB:
                return 1;
            case 0x21:
            case 0x22:
            case 0xA3:
                return 2;
            case 0x26:
            case 0x27:
                return 6;
            case 0x29:
            case 0x2A:
                return 5;
            default:
                return 0;
        }
    }
    std::vector<uint8_t> mRam;
    unsigned mPage = 0, mColumn = 0;
    int mSkip = 0;
};

}  // namespace display_test
