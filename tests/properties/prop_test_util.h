#pragma once
// Helpers for the property tests: a child process with its stdout
// captured, a propertyd run, raw requests on a socket.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "prop_area_writer.h"
#include "system_properties.h"

namespace zvk::proptest {

struct ChildResult {
    bool exited = false;  // false: killed by a signal
    int code = -1;        // exit status, or the signal number
    std::string out;      // everything the child wrote to stdout

    std::string Describe() const;
};

// Runs `fn` in a forked child with stdout going into a pipe; the child's
// exit status is fn's result. The client's state is per process, so each
// child starts unmapped.
ChildResult RunChild(const std::function<int()>& fn);

// The whole area file, or an empty string.
std::string ReadArea(const std::string& path);

// A request as the client would build it.
prop_msg MakeMsg(const std::string& name, const std::string& value, uint32_t cmd = 1);

// Connects to `socketPath`, sends `bytes`, shuts down the sending side and
// waits until the service closes the connection (bounded; false if it
// never does or the connection fails).
bool SendAndWaitClose(const std::string& socketPath, const void* bytes, size_t len);

// A propertyd process on paths of the caller's choice.
class Propertyd {
public:
    Propertyd() = default;
    ~Propertyd();
    Propertyd(const Propertyd&) = delete;
    Propertyd& operator=(const Propertyd&) = delete;

    // Starts propertyd with `args` (--area/--socket included by the caller)
    // and waits for its ready line. stderr goes to `logPath`. False if it
    // exits instead.
    bool Start(const std::vector<std::string>& args, const std::string& logPath);
    // SIGTERM, then the raw wait status.
    int Stop();
    std::string Log() const;

private:
    pid_t mPid = -1;
    std::string mLogPath;
};

// Runs a program to completion; stdout into `out`. Returns the wait status.
int RunProgram(const std::vector<std::string>& argv, std::string* out);

}  // namespace zvk::proptest
