#pragma once
// Helpers for the property tests: a child process with its stdout
// captured, a propertyd run, raw requests on a socket.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "program.h"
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

// A propertyd process on paths of the caller's choice; stopped when the
// object goes.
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
    zvk::test::Process mProcess;
    std::string mLogPath;
};

// An area in memory, published to the client's path on demand; tests may
// break its bytes first.
struct AreaBytes {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(PROP_AREA_SIZE);

    explicit AreaBytes(const PropList& props = {}) {
        PropArea area(bytes.data());
        area.format();
        for (const auto& kv : props) (void)area.set(kv.first.c_str(), kv.second.c_str());
    }
    prop_area* header() { return reinterpret_cast<prop_area*>(bytes.data()); }
    void Publish() {
        std::string error;
        ASSERT_TRUE(prop_area_publish(PROP_FILENAME, bytes.data(), &error)) << error;
    }
};

// Hostile areas, as fuzzing found them. A record placed so that its name is
// inside the area but its value runs past the end.
inline void RecordCrossingTheEnd(AreaBytes& a, const char* name) {
    const uint32_t off = PROP_AREA_SIZE - 40;
    memcpy(a.bytes.data() + off, name, strlen(name) + 1);
    a.header()->toc[0] = (static_cast<uint32_t>(strlen(name)) << 24) | off;
}

// The first record moved to offset off, its toc entry following it.
inline void MoveFirstRecord(AreaBytes& a, uint32_t off) {
    const uint32_t entry = a.header()->toc[0];
    memmove(a.bytes.data() + off, a.bytes.data() + TOC_TO_INFO_OFFSET(entry), sizeof(prop_info));
    a.header()->toc[0] = (entry & 0xFF000000u) | off;
}

}  // namespace zvk::proptest
