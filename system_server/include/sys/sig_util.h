#pragma once
// SIGPIPE handling: a write to a closed pipe or socket fails with EPIPE
// instead of ending the process, and the signal is reported in the log.

#include <csignal>
#include <cstring>

#include "log/log_wrapper.h"

inline const LogWrapper::DeferredReport kPipeSignalReport = {3, "SigUtil", __FILE__, __LINE__,
                                                             "Ignore Pipe Signal...."};

// Runs in signal context: it must not lock or format, so the line is left
// for the logger's next call.
inline void pipe_signal_handler(int /*sig*/) { LogWrapper::deferReport(&kPipeSignalReport); }

inline int install_pipe_signal_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = pipe_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGPIPE, &sa, nullptr);
}
