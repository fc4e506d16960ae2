// The FUSE face of the simulated camera: serves a Camera as i2c-dev nodes,
// a sysfs GPIO tree and the control files in one mounted directory.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "camera.h"

struct fuse_operations;

namespace devsim {

// Shared by the FUSE callbacks and the frame thread; `mutex` guards
// `camera` and everything below it. `epoch` is the moment the camera's
// clock counts from (its time 0), for waiting on the modelled bus.
struct FsContext {
    std::mutex mutex;
    Camera* camera = nullptr;
    std::chrono::steady_clock::time_point epoch;
    std::string last_control_message = "no control written yet\n";
};

// The callbacks; private_data of the fuse instance must be an FsContext.
const fuse_operations* devsim_operations();

}  // namespace devsim
