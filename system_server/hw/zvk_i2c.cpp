#include "hw/zvk_i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/check.h"
#include "log/log_wrapper.h"
#include "util/msg_util.h"

namespace {

constexpr const char* TAG = "zvk_i2c";

// The register byte plus at most 127 data bytes.
constexpr unsigned int kXferBufSize = 128;
constexpr unsigned int kMaxDataLen = kXferBufSize - 1;

// Devices on our buses miss the odd transfer while busy (the gauge stretches
// the clock, the display controller ignores traffic during its reset), so a
// transfer is retried a few times with a short pause before it counts as
// failed.
constexpr int kAttempts = 5;
constexpr unsigned int kRetryPauseMs = 2;

// The smart-battery gauge's SMBus address. The gauge does not acknowledge
// while it is asleep or absent; the battery manager reports that in its own
// words, so the I2C layer keeps quiet about failed writes to it.
constexpr unsigned int kSilentAddr = 0x0B;

// Register dumps cover the 8-bit register space only.
constexpr int kMaxTestRegs = 256;

}  // namespace

zvk_i2c::zvk_i2c(unsigned int i2c_adapter, unsigned int addr, bool bForce)
    : i2c_fd(-1), i2c_slave_type(0), i2c_addr(0), bSuc(true) {
    i2c_slave_type = bForce ? I2C_SLAVE_FORCE : I2C_SLAVE;
    (void)i2c_open(i2c_adapter, addr);
}

zvk_i2c::~zvk_i2c() { i2c_close(); }

int zvk_i2c::i2c_open(unsigned int i2c_adapter, unsigned int addr) {
    std::lock_guard<std::mutex> lock(i2c_mutex);

    char path[64] = {0};
    snprintf(path, sizeof(path), "/dev/i2c-%d", static_cast<int>(i2c_adapter));
    i2c_fd = open(path, O_RDWR | O_CLOEXEC);
    CHECK_NE(i2c_fd, -1);

    if (ioctl(i2c_fd, i2c_slave_type, addr) >= 0) {
        i2c_addr = addr;
        return 0;
    }
    if (i2c_slave_type != I2C_SLAVE) {
        // Already forced: the descriptor stays open but unbound.
        return -1;
    }

    // i2c-dev refuses a plain bind while a kernel driver owns the address;
    // our devices are driven from user space regardless, so bind anyway.
    if (ioctl(i2c_fd, I2C_SLAVE_FORCE, addr) >= 0) {
        ZLOG(3, TAG, "force 0x%x", addr);
        i2c_addr = addr;
        return 0;
    }
    ZLOG(6, TAG, "I2C_SLAVE_FORCE 0x%x fail addr 0x%x", i2c_slave_type, addr);
    ZLOG(3, TAG, "slave fail addr 0x%x", addr);
    i2c_close();
    return -1;
}

void zvk_i2c::i2c_close() {
    if (i2c_fd != -1) {
        (void)close(i2c_fd);
        i2c_fd = -1;
    }
}

int zvk_i2c::i2c_write_byte(u8 reg, u8 dat) { return i2c_write(reg, &dat, 1); }

int zvk_i2c::i2c_write(u8 reg, const u8* dat, unsigned int dat_len) {
    std::lock_guard<std::mutex> lock(i2c_mutex);
    CHECK_NE(i2c_fd, -1);

    if (dat != nullptr && dat_len > kMaxDataLen) {
        // A truncated transfer would leave the device half-written; send
        // nothing instead.
        ZLOG(6, TAG, "i2c write addr 0x%x reg 0x%x len %u exceeds %u bytes", i2c_addr, reg, dat_len,
             kMaxDataLen);
        return -1;
    }

    u8 buf[kXferBufSize] = {0};
    buf[0] = reg;
    size_t len = 1;
    if (dat != nullptr) {
        memcpy(buf + 1, dat, dat_len);
        len += dat_len;
    }

    ssize_t res = -1;
    for (int i = 0; i < kAttempts; i++) {
        res = write(i2c_fd, buf, len);
        if (res == static_cast<ssize_t>(len)) return 0;
        msg_util::sleep_ms(kRetryPauseMs);
    }
    if (i2c_addr != kSilentAddr) {
        ZLOG(6, TAG, "really i2c write addr 0x%x reg 0x%x res %d but write len  %d", i2c_addr, reg,
             static_cast<int>(res), static_cast<int>(len));
    }
    return -1;
}

int zvk_i2c::i2c_read(u8 reg, u8* dat, unsigned int len) {
    // Plain read()/write() on i2c-dev: selecting the register and reading
    // the data are two bus transfers, not one combined transaction.
    if (i2c_write(reg, nullptr, 0) != 0) return -1;

    std::lock_guard<std::mutex> lock(i2c_mutex);
    CHECK_NE(i2c_fd, -1);

    for (int i = 0; i < kAttempts; i++) {
        ssize_t res = read(i2c_fd, dat, len);
        if (res == static_cast<ssize_t>(len)) return 0;
        ZLOG(6, TAG, "i2c read[%d] reg 0x%x error len is %d", i, reg, static_cast<int>(len));
        msg_util::sleep_ms(kRetryPauseMs);
    }
    ZLOG(6, TAG, "really i2c read error addr 0x%x reg 0x%x len is %d", i2c_addr, reg,
         static_cast<int>(len));
    return -1;
}

void zvk_i2c::i2c_test(int max) {
    if (max > kMaxTestRegs) max = kMaxTestRegs;
    for (int reg = 0; reg < max; reg++) {
        u8 val = 0;
        if (i2c_read(static_cast<u8>(reg), &val, 1) == 0) printf("0x%02x ", val);
        if (reg % 16 == 15) printf("\n");
    }
    (void)fflush(stdout);
}

bool zvk_i2c::is_suc() { return bSuc; }
