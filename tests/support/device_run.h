// One run of the real update_app on the simulated camera, for the
// end-to-end and the fault scenarios: a device root staged from
// examples/device, an update tree from examples/halvo_update (packed for an
// old-style directory, placed in /mnt/update for a new-style one, or both),
// then the service in a fresh device sandbox, started through
// GuardedCommand() so that it never runs outside one.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "panel_oracle.h"
#include "sandbox_support.h"
#include "service_log.h"

namespace zvk::test {

// The version record, relative to the device root, and the version an
// update brings ("sys.img_ver").
extern const char kVersionRecord[];
extern const char kNewVersion[];

// What a run leaves to look at.
struct Outcome {
    SandboxResult run;
    ServiceLog log;               // ua_log as the run left it
    std::vector<Picture> frames;  // devsim's frames, in order

    std::string Root(const std::string& rel = "") const { return run.Root(rel); }
    int Calls(const std::string& prefix) const { return run.Calls(prefix); }
    // A counter the stand-ins keep in records/ ("upgrade.count"); 0 if none.
    int Count(const std::string& records_file) const;
};

// What one scenario puts on the camera before the service starts.
class Camera {
public:
    enum Style {
        kOldStyle,     // the package file in "update_image_path"
        kNewStyle,     // the tree in /mnt/update, "sys.update_dir"; "sys.uc_ver" V3.0 unless set
        kBothStyles,   // both in place and both properties; "sys.uc_ver" decides
        kNoDirectory,  // neither
    };

    Camera();

    Style style = kOldStyle;
    std::vector<std::pair<std::string, std::string>> props;  // besides those the style sets
    std::string profile;                // devsim profile file; empty: the healthy camera
    std::string img_ver = kNewVersion;  // "sys.img_ver"; empty: not set
    bool build_package = true;          // old style: pack the tree (false: no package file)
    // Old style: this package file is staged as it is instead of one built
    // from the tree (runs that must see the same bytes).
    std::string package;
    std::function<void(std::string*)> edit_package;  // the packed bytes, before staging
    std::vector<std::string> sandbox_args;           // more sim/sandbox options
    // Shell run inside the sandbox right before the service replaces it
    // (same process, so $$ is the service's pid).
    std::string prelude;
    // Programs in front of the service, e.g. a tracer: {"strace", "-o", F}.
    std::vector<std::string> wrapper;
    // The property service died after creating its area: the area is there,
    // the socket file too, but nothing listens on it.
    bool dead_property_service = false;
    int timeout_sec = 180;

    void Prop(const std::string& key, const std::string& value) { props.emplace_back(key, value); }
    // Files of the update tree (relative to halvo_update/) and of the device root.
    void TreeFile(const std::string& rel, const std::string& content, mode_t mode = 0644);
    void RemoveTreeFile(const std::string& rel);
    void BillList(const std::string& text) { TreeFile("bill.list", text); }
    void StageFile(const std::string& rel, const std::string& content, mode_t mode = 0644);
    // The device script: exits with the codes given, one per run, the last
    // repeating; counts its runs in records/script.count.
    void DeviceScript(const std::string& codes);
    // What the camera's upgrade tool does on each attempt (docs/sandbox.md).
    void UpgradePlan(const std::string& plan) { StageFile("run/sim/upgrade-plan", plan); }

    // Packs or places the tree and runs the service once.
    Outcome Run();
    // Starts the service once more on the device root an earlier Run() left
    // in `run_dir`, as the next boot would: a fresh sandbox (new property
    // service, new devsim), the same properties, nothing staged. The
    // current prelude and wrapper apply.
    Outcome RunAgain(const std::string& run_dir);

private:
    // The sandbox's settings for the service, and what a run leaves.
    SandboxOptions Options() const;
    static Outcome Collect(SandboxResult run);
    bool StageDeadPropertyService(const std::vector<std::pair<std::string, std::string>>& all,
                                  std::string* error);

    std::vector<std::pair<std::string, std::string>> run_props_;  // as the last Run() set them
    TempDir stage_{"camera-stage"};
    TempDir tree_{"camera-tree"};
};

// Passes when the service ran to its own end: the guard let it start, a
// sandbox was made, and it did not hit the time limit.
testing::AssertionResult RanToTheEnd(const Outcome& o);

// What the panel is left showing.
enum class Screen { kNone, kSuccess, kBatteryLow, kError, kAbsent };

// Checks the frames: for kSuccess, kBatteryLow and kError the outcome
// picture with the countdown from 5 to 1 over its bottom band, in that
// order, then a dark panel; for kNone no countdown and no success picture;
// for kAbsent no frame at all (nothing answered on the panel's bus).
void ExpectPanel(const Outcome& o, Screen screen, int code);
// Progress step 0 was shown, and the progress pictures never went back.
void ExpectProgressForward(const Outcome& o);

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

}  // namespace zvk::test
