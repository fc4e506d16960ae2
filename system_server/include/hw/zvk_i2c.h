#pragma once
// Access object for one slave device on a Linux I2C adapter (i2c-dev).
// One instance owns one descriptor for its whole life; hold it through a
// shared pointer. Transfers make five attempts with 2 ms pauses.

#include <mutex>

#include "hw/zvk_types.h"

class zvk_i2c {
public:
    // Opens "/dev/i2c-<i2c_adapter>" and binds addr at once. bForce binds
    // with I2C_SLAVE_FORCE even when a kernel driver owns the address.
    zvk_i2c(unsigned int i2c_adapter, unsigned int addr, bool bForce = false);
    ~zvk_i2c();
    zvk_i2c(const zvk_i2c&) = delete;
    zvk_i2c& operator=(const zvk_i2c&) = delete;

    // One data byte to a register; 0 or -1.
    int i2c_write_byte(u8 reg, u8 dat);
    // The register byte followed by dat_len bytes of dat (none when dat is
    // null) in one transfer; at most 127 data bytes. 0 or -1.
    int i2c_write(u8 reg, const u8* dat, unsigned int dat_len);
    // Selects reg with a one-byte write, then reads exactly len bytes into
    // dat (an SMBus word arrives low byte first). 0 or -1.
    int i2c_read(u8 reg, u8* dat, unsigned int len);
    // Prints registers 0 .. max-1 (at most 255) to standard output, sixteen
    // per line; unreadable registers print nothing.
    void i2c_test(int max);
    bool is_suc();

private:
    int i2c_open(unsigned int i2c_adapter, unsigned int addr);
    void i2c_close();

    int i2c_fd;
    int i2c_slave_type;
    unsigned int i2c_addr;
    bool bSuc;
    std::mutex i2c_mutex;
};
