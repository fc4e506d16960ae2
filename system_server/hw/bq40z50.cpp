#include "hw/bq40z50.h"

#include <cstdlib>

#include "log/log_wrapper.h"
#include "system_properties.h"
#include "util/msg_util.h"

namespace {

constexpr const char* TAG = "bq40z50";

constexpr int kDefaultBusNumber = 7;
constexpr int kDefaultSlaveAddr = 0x0B;  // the SBS smart-battery address

// BatteryStatus bit 6: the battery is discharging.
constexpr u16 kStatusDischarging = 0x0040;

// Sentinels for values whose read failed; they never enter the verdict.
constexpr u16 kLevelUnknown = 1000;
constexpr double kTempUnknown = 1000.0;

// Three complete samples one second apart; together they must reach 90
// percent points (the sum, so one high reading can carry two low ones).
constexpr int kSamples = 3;
constexpr unsigned int kSamplePauseMs = 1000;
constexpr int kMinLevelSum = 89;  // exclusive
// A gauge that answers the existence read but fails every later read
// would otherwise keep the check sampling for ever.
constexpr int kMaxFailedSamples = 10;

// Tenths of a kelvin to degrees Celsius with two decimals; truncation
// moves negative values toward zero (2731 gives -0.04).
double convert_k_to_c(int16 k) {
    double t = k / 10.0 - 273.15;
    return static_cast<int>((t + 0.005) * 100) / 100.0;
}

// Every SBS command used here answers one SMBus word, low byte first.
int read_word(zvk_i2c& i2c, u8 cmd, u16* word) {
    u8 buf[2] = {0, 0};
    if (i2c.i2c_read(cmd, buf, sizeof(buf)) != 0) return -1;
    *word = static_cast<u16>(buf[0] | (buf[1] << 8));
    return 0;
}

}  // namespace

BatteryManager::BatteryManager()
    : mSlaveAddr(kDefaultSlaveAddr), mBusNumber(kDefaultBusNumber), mBatMode(0) {
    const char* pBus = property_get("sys.bat_bus_num");
    if (pBus != nullptr) mBusNumber = atoi(pBus);
    const char* pAddr = property_get("sys.bat_addr");
    if (pAddr != nullptr) mSlaveAddr = atoi(pAddr);

    mI2c = std::make_shared<zvk_i2c>(static_cast<unsigned int>(mBusNumber),
                                     static_cast<unsigned int>(mSlaveAddr), false);

    u16 uMode = 0;
    if (read_word(*mI2c, BQ40Z50_CMD_BAT_MODE, &uMode) == 0) {
        mBatMode = uMode;
    } else {
        ZLOG(6, TAG, "--> Read bq40z50 work mode failed.");
    }
}

BatteryManager::~BatteryManager() = default;

bool BatteryManager::isBatteryExist() {
    u16 uStatus = 0;
    return read_word(*mI2c, BQ40Z50_CMD_BATTERYSTATUS, &uStatus) == 0;
}

bool BatteryManager::isBatteryCharging() {
    u16 uStatus = 0;
    if (read_word(*mI2c, BQ40Z50_CMD_BATTERYSTATUS, &uStatus) != 0) {
        ZLOG(6, TAG, "Communicate with bq40z50 failed!");
        return false;
    }
    return (uStatus & kStatusDischarging) == 0;
}

int BatteryManager::getCurBatteryInfo(tBaterryInfo* pBatInfo) {
    u16 uWord = 0;

    if (read_word(*mI2c, BQ40Z50_CMD_BAT_MODE, &uWord) != 0) {
        pBatInfo->bIsExist = false;
        return GET_BATINFO_ERR_NO_EXIST;
    }
    mBatMode = uWord;
    pBatInfo->bIsExist = true;

    if (read_word(*mI2c, BQ40Z50_CMD_TEMPERATURE, &uWord) != 0) {
        ZLOG(6, TAG, "---> Read Temperature failed.");
        pBatInfo->dBatTemp = kTempUnknown;
        return GET_BATINFO_ERR_TEMPERATURE;
    }
    int16 iRawTemp = static_cast<int16>(uWord);
    pBatInfo->dBatTemp = convert_k_to_c(iRawTemp);
    ZLOG(3, TAG, "---> Battery temperature: %d[K], %f[C]", iRawTemp, pBatInfo->dBatTemp);

    if (read_word(*mI2c, BQ40Z50_CMD_BATTERYSTATUS, &uWord) != 0) {
        ZLOG(6, TAG, "---> Read Battery Status failed.");
        pBatInfo->bIsCharge = false;
        return GET_BATINFO_ERR_BATSTATUS;
    }
    if (uWord & kStatusDischarging) {
        ZLOG(3, TAG, "bq40z50 in discharge mode.");
        pBatInfo->bIsCharge = false;
    } else {
        pBatInfo->bIsCharge = true;
    }

    if (read_word(*mI2c, BQ50Z50_CMD_RELSTATEOFCHARGE, &uWord) != 0) {
        ZLOG(6, TAG, "---> Read Battery Remaining Capacity Percent failed.");
        pBatInfo->uBatLevelPer = kLevelUnknown;
        return GET_BATINFO_ERR_REMAIN_CAP;
    }
    ZLOG(3, TAG, "---> Battery Remain Capacity: %d%%", uWord);
    pBatInfo->uBatLevelPer = uWord;
    return GET_BATINFO_OK;
}

bool BatteryManager::isUpgradeSatisfy() {
    if (!isBatteryExist()) {
        ZLOG(5, TAG, "isUpgradeSatisfy: battery not exist!");
        return false;
    }

    tBaterryInfo info[kSamples] = {};
    int iTotal = 0;
    int iGot = 0;
    int iFailed = 0;
    while (iGot < kSamples) {
        if (getCurBatteryInfo(&info[iGot]) == GET_BATINFO_OK) {
            iTotal += info[iGot].uBatLevelPer;
            ZLOG(4, TAG, "read battery suc cnt: %d", iGot);
            iGot++;
        } else if (++iFailed >= kMaxFailedSamples) {
            ZLOG(6, TAG, "isUpgradeSatisfy: %d battery samples failed, giving up", iFailed);
            return false;
        }
        msg_util::sleep_ms(kSamplePauseMs);
    }

    bool bAllow = iTotal > kMinLevelSum;
    ZLOG(4, TAG, "battery average level: %f", static_cast<double>(iTotal / 3.0f));
    return bAllow;
}
