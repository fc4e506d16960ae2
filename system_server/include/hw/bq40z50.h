#pragma once
// The camera's smart battery: a BQ40Z50 fuel gauge read over SMBus with
// Smart Battery Data commands. Bus and address come from the properties
// "sys.bat_bus_num" and "sys.bat_addr" (decimal; defaults 7 and 11).

#include <memory>

#include "hw/zvk_i2c.h"
#include "hw/zvk_types.h"

// One snapshot of the battery. getCurBatteryInfo fills bIsCharge,
// uBatLevelPer, dBatTemp and bIsExist only; the rest keep what the caller
// put there.
typedef struct tBaterryInfo {
    bool bIsCharge;               // not discharging
    u16 uBatLevelPer;             // relative state of charge, %; 1000 when unreadable
    u16 uBatCapacity;             // remaining capacity
    u16 uBatFullChareRemainTime;  // time until full
    u16 uBatRuntime2Empty;        // run time to empty
    u16 uChargingCurrent;         // charging current
    u16 uChargingVoltage;         // charging voltage
    u16 uBatDesignCapacity;       // design capacity
    double dBatTemp;              // degrees Celsius, two decimals; 1000.0 when unreadable
    bool bIsExist;                // the gauge answered the first read
} BatterInfo;

// Results of getCurBatteryInfo.
enum {
    GET_BATINFO_OK = 0,
    GET_BATINFO_ERR_NO_EXIST = 1,
    GET_BATINFO_ERR_TEMPERATURE = 2,
    GET_BATINFO_ERR_BATSTATUS = 3,
    GET_BATINFO_ERR_REMAIN_CAP = 4,
};

// SBS command codes; every one is read as one SMBus word.
enum {
    BQ40Z50_CMD_BAT_MODE = 0x03,            // BatteryMode
    BQ40Z50_CMD_TEMPERATURE = 0x08,         // Temperature, 0.1 K, signed
    BQ40Z50_CMD_VOLTAGE = 0x09,             // Voltage
    BQ40Z50_CMD_CURRENT = 0x0A,             // Current
    BQ50Z50_CMD_RELSTATEOFCHARGE = 0x0D,    // RelativeStateOfCharge, %
    BQ40Z50_CMD_ABSSTATEOFCHARGE = 0x0E,    // AbsoluteStateOfCharge
    BQ40Z50_CMD_REMAINCAPACITY = 0x0F,      // RemainingCapacity
    BQ40Z50_CMD_FULLCHARGECAPACITY = 0x10,  // FullChargeCapacity
    BQ40Z50_CMD_RUNTIME2EMPTY = 0x11,       // RunTimeToEmpty
    BQ40Z50_CMD_CHARGINGCURRENT = 0x14,     // ChargingCurrent
    BQ40Z50_CMD_CHARGINEVOLTAGE = 0x15,     // ChargingVoltage
    BQ40Z50_CMD_BATTERYSTATUS = 0x16,       // BatteryStatus (bit 6: DISCHARGING)
    BQ40Z50_CMD_DESIGNCAPACITY = 0x18,      // DesignCapacity
};

class BatteryManager {
public:
    // Reads the properties, opens the gauge and reads BatteryMode once.
    // Never fails; a missing gauge shows in the later calls.
    BatteryManager();
    ~BatteryManager();
    BatteryManager(const BatteryManager&) = delete;
    BatteryManager& operator=(const BatteryManager&) = delete;

    bool isBatteryExist();
    bool isBatteryCharging();
    // A battery is present and three complete samples sum to at least 90
    // percent points. Takes at least three seconds.
    bool isUpgradeSatisfy();
    // One of the GET_BATINFO_* results.
    int getCurBatteryInfo(tBaterryInfo* pBatInfo);

private:
    int mSlaveAddr;
    int mBusNumber;
    int mBatMode;
    std::shared_ptr<zvk_i2c> mI2c;
};
