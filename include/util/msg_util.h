#pragma once
#include <cerrno>
#include <ctime>

namespace msg_util {

// Sleeps the calling thread for uiMS milliseconds, resuming after signals.
inline void sleep_ms(unsigned int uiMS) {
    struct timespec req = {static_cast<time_t>(uiMS / 1000),
                           static_cast<long>(uiMS % 1000) * 1000000L};
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace msg_util
