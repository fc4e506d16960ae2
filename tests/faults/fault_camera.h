#pragma once
// The camera of the fault and power-loss scenarios: the device-run harness
// with a version record whose old text is the longer one, so that a record
// rewritten in place without being cut would read as a mixture of both.

#include "device_run.h"

namespace faults {

inline constexpr char kOldVersion[] = "V1.2.2-factory-build-0815";

class Device : public zvk::test::Camera {
public:
    Device() {
        StageFile(zvk::test::kVersionRecord, kOldVersion);
        timeout_sec = 120;
    }
};

}  // namespace faults
