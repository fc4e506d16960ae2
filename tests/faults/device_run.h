#pragma once
// One run of the real update_app on the simulated camera, for the fault
// scenarios: a device root staged from examples/device, an update tree from
// examples/halvo_update (packaged for an old-style directory or placed in
// /mnt/update for a new-style one), then the service in a fresh device
// sandbox. The service is only ever started through sim/sandbox, and the
// command run there refuses to start it unless it finds itself inside one.

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "panel_art.h"
#include "sandbox_support.h"

namespace faults {

// The version record before the update and the one the update brings. The
// old text is the longer one: a record rewritten in place without being cut
// would read as a mixture of both.
extern const char kOldVersion[];
extern const char kNewVersion[];
extern const char kRecord[];  // the version record, relative to the device root

// Exit status of the guard when it finds itself outside a sandbox.
constexpr int kGuardRefused = 99;

struct Outcome {
    zvk::test::SandboxResult run;
    std::string log;  // ua_log as the run left it
    std::vector<update_test::Pixels> frames;

    std::string Root(const std::string& rel = "") const { return run.Root(rel); }
    bool Logged(const std::string& text) const { return log.find(text) != std::string::npos; }
    int Calls(const std::string& prefix) const;
};

class Device {
public:
    enum Style { kOldStyle, kNewStyle };

    Device();

    Style style = kOldStyle;
    std::vector<std::pair<std::string, std::string>> props;  // besides the directory and version
    std::string profile;                    // devsim profile path; empty: the healthy camera
    std::vector<std::string> sandbox_args;  // more sim/sandbox options
    // Shell run inside the sandbox right before the service replaces it
    // (same process, so $$ is the service's pid).
    std::string prelude;
    // Programs in front of the service, e.g. a tracer: {"strace", "-o", F}.
    std::vector<std::string> wrapper;
    // The property service died after creating its area: the area is there,
    // the socket file too, but nothing listens on it.
    bool dead_property_service = false;
    // Old style: this package file is staged as it is instead of one built
    // from the tree (runs that must see the same bytes).
    std::string package;
    int timeout_sec = 120;

    void TreeFile(const std::string& rel, const std::string& content, mode_t mode = 0644);
    void BillList(const std::string& text) { TreeFile("bill.list", text); }
    void StageFile(const std::string& rel, const std::string& content, mode_t mode = 0644);

    // Packages or places the tree and runs the service once.
    Outcome Run();
    // Starts the service once more on the device root an earlier Run() left
    // in `run_dir`, as the next boot would: a fresh sandbox (new property
    // service, new devsim), the same properties, nothing staged. The
    // current prelude and wrapper apply.
    Outcome RunAgain(const std::string& run_dir);

private:
    zvk::test::SandboxOptions Options() const;
    static Outcome Collect(zvk::test::SandboxResult run);

    bool StageDeadPropertyService(const std::vector<std::pair<std::string, std::string>>& all,
                                  std::string* err);

    std::vector<std::pair<std::string, std::string>> mRunProps;  // as the last Run() set them
    zvk::test::TempDir mStage{"fault-stage"};
    zvk::test::TempDir mTree{"fault-tree"};
};

// What the panel is left showing.
enum class Screen { kNone, kSuccess, kError, kAbsent };

// Checks the frames: for kSuccess / kError the outcome picture with the
// countdown from 5 to 1 over its bottom band, in that order, then a dark
// panel; for kNone no countdown and no success picture; for kAbsent no
// frame at all (nothing answered on the panel's bus).
void ExpectPanel(const Outcome& o, Screen screen, int code);

// What a device root keeps across a reboot, as the update leaves it: every
// file, directory and symbolic link with its permission bits and content
// (a link's target), by path relative to the root. What belongs to one
// boot or to the test rather than to the camera's storage is left out:
// /run (property area, records), /dev/socket and the log directory.
struct RootEntry {
    char kind = '?';  // 'f' file, 'd' directory, 'l' link, '?' anything else
    mode_t mode = 0;  // permission bits
    std::string content;

    bool operator==(const RootEntry& o) const {
        return kind == o.kind && mode == o.mode && content == o.content;
    }
};
using RootState = std::map<std::string, RootEntry>;

RootState InstalledState(const std::string& root);

// One line per path that differs ("missing", "extra", kind, mode or
// content with both sizes); empty when the two are equal.
std::vector<std::string> Differences(const RootState& expected, const RootState& got);

// Deterministic bytes that no compressor can shrink much.
std::string Incompressible(size_t size);

}  // namespace faults
