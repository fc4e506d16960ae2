#include "device_run.h"

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "mkupdate.h"
#include "program.h"

namespace zvk::test {

const char kVersionRecord[] = "home/nvidia/zorvik/etc/.sys_ver";
const char kNewVersion[] = "V1.2.3";

namespace {

// Success picture and the progress steps 0 to 5 in the icon table.
constexpr uint32_t kSuccessIcon = 331;
constexpr uint32_t kFirstProgressIcon = 332;
constexpr uint32_t kLastProgressIcon = 337;

bool Copy(const std::string& from, const std::string& to) {
    ProgramResult r = RunProgram({"cp", "-a", from, to});
    EXPECT_EQ(r.ExitCode(), 0) << "cp -a " << from << " " << to << ": " << r.Describe();
    return r.ExitCode() == 0;
}

bool MakeDirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    EXPECT_FALSE(ec) << path << ": " << ec.message();
    return !ec;
}

bool HasProp(const std::vector<std::pair<std::string, std::string>>& props,
             const std::string& key) {
    for (const auto& [k, v] : props)
        if (k == key) return true;
    return false;
}

}  // namespace

int Outcome::Count(const std::string& records_file) const {
    return atoi(ReadFileOr(run.Run("records/" + records_file), "0").c_str());
}

Camera::Camera() {
    const std::string examples = SourceDir() + "/examples";
    (void)Copy(examples + "/device/.", stage_.path() + "/");
    (void)Copy(examples + "/halvo_update", tree_.path() + "/");
}

void Camera::TreeFile(const std::string& rel, const std::string& content, mode_t mode) {
    EXPECT_TRUE(WriteFile(tree_.Path("halvo_update/" + rel), content, mode)) << rel;
}

void Camera::RemoveTreeFile(const std::string& rel) {
    EXPECT_EQ(unlink(tree_.Path("halvo_update/" + rel).c_str()), 0) << rel;
}

void Camera::StageFile(const std::string& rel, const std::string& content, mode_t mode) {
    EXPECT_TRUE(WriteFile(stage_.Path(rel), content, mode)) << rel;
}

void Camera::DeviceScript(const std::string& codes) {
    StageFile("usr/local/bin/extra_action.sh",
              "#!/bin/sh\nn=$(($(cat /run/sim/records/script.count 2>/dev/null || echo 0) + 1))\n"
              "echo $n > /run/sim/records/script.count\n"
              "set -- " +
                  codes +
                  "\nshift $(( n <= $# ? n - 1 : $# - 1 ))\n"
                  "echo \"device script run $n\"\nexit $1\n",
              0644);
}

bool Camera::StageDeadPropertyService(const std::vector<std::pair<std::string, std::string>>& all,
                                      std::string* error) {
    // Our own development daemon makes the area exactly as on a camera;
    // stopped, it leaves the area behind (it removes only its socket).
    TempDir tmp("camera-propertyd");
    const std::string area = stage_.Path("run/.__properties__");
    const std::string pidfile = tmp.Path("pid");
    if (!MakeDirs(stage_.Path("run")) || !MakeDirs(stage_.Path("dev/socket"))) {
        *error = "cannot make the area's directories";
        return false;
    }
    std::vector<std::string> args = {BuildDir() + "/tools/propertyd/propertyd",
                                     "--area",
                                     area,
                                     "--socket",
                                     tmp.Path("sock"),
                                     "--pidfile",
                                     pidfile};
    for (const auto& [k, v] : all) args.insert(args.end(), {"--set", k + "=" + v});
    Process daemon;
    if (!daemon.Start(args, {}, error)) return false;
    const bool serving = Eventually([&] { return FileExists(pidfile); }, 15);
    (void)daemon.Stop(SIGTERM, 30);
    if (!serving || !FileExists(area)) {
        *error = "propertyd did not make " + area;
        return false;
    }
    // The socket file a dead daemon leaves: connecting to it is refused.
    const std::string sock = stage_.Path("dev/socket/property_service");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || sock.size() >= sizeof(addr.sun_path)) {
        *error = "cannot make a socket at " + sock;
        if (fd >= 0) (void)close(fd);
        return false;
    }
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    int r = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    (void)close(fd);
    if (r != 0) {
        *error = "cannot bind " + sock;
        return false;
    }
    return true;
}

Outcome Camera::Run() {
    Outcome out;
    std::vector<std::pair<std::string, std::string>> all = props;
    if (!img_ver.empty()) all.emplace_back("sys.img_ver", img_ver);
    if (style == kOldStyle || style == kBothStyles) {
        all.emplace_back("update_image_path", "/data/update");
        const std::string pkg = stage_.Path("data/update/Zorvik_Halvo_Update.bin");
        if (!MakeDirs(stage_.Path("data/update"))) return out;
        if (!package.empty()) {
            if (!Copy(package, pkg)) return out;
        } else if (build_package) {
            std::string error;
            if (!mkupdate::write_package(tree_.path(), pkg, {}, &error)) {
                ADD_FAILURE() << "mkupdate: " << error;
                return out;
            }
            if (edit_package) {
                std::string bytes = ReadFileOr(pkg);
                edit_package(&bytes);
                if (!WriteFile(pkg, bytes)) {
                    ADD_FAILURE() << "cannot rewrite " << pkg;
                    return out;
                }
            }
        }
    }
    if (style == kNewStyle || style == kBothStyles) {
        if (style == kNewStyle && !HasProp(all, "sys.uc_ver"))
            all.emplace_back("sys.uc_ver", "V3.0");
        all.emplace_back("sys.update_dir", "/mnt/update");
        if (!MakeDirs(stage_.Path("mnt/update")) ||
            !Copy(tree_.Path("halvo_update"), stage_.Path("mnt/update/"))) {
            return out;
        }
    }

    run_props_ = all;

    SandboxOptions o = Options();
    if (dead_property_service) {
        std::string error;
        if (!StageDeadPropertyService(all, &error)) {
            ADD_FAILURE() << error;
            return out;
        }
        o.propertyd = false;
    } else {
        o.props = all;
    }
    o.stage = stage_.path();
    return Collect(RunSandbox(o));
}

Outcome Camera::RunAgain(const std::string& run_dir) {
    EXPECT_FALSE(run_props_.empty()) << "RunAgain() before Run()";
    EXPECT_FALSE(dead_property_service) << "RunAgain() stages nothing";
    SandboxOptions o = Options();
    o.props = run_props_;
    o.run_dir = run_dir;
    return Collect(RunSandbox(o));
}

SandboxOptions Camera::Options() const {
    std::vector<std::string> service = wrapper;
    service.push_back(BuildDir() + "/update_app/update_app");
    SandboxOptions o;
    o.command = GuardedCommand(service, prelude);
    o.profile = profile;
    o.timeout_sec = timeout_sec;
    o.extra_args = sandbox_args;
    return o;
}

Outcome Camera::Collect(SandboxResult run) {
    Outcome out;
    out.run = std::move(run);
    out.log = ServiceLog::Read(out.run.Run(kRunLog));
    out.frames = ReadFrames(out.run.Run(kRunFrames));
    return out;
}

testing::AssertionResult RanToTheEnd(const Outcome& o) {
    switch (o.run.exit_code) {
        case kGuardRefused:
            return testing::AssertionFailure() << "the guard refused to start it: " << o.run.err;
        case 125:
            return testing::AssertionFailure() << "no sandbox could be made: " << o.run.err;
        case 124:
            return testing::AssertionFailure() << "the service hung; run in " << o.run.run_dir;
        case -1:
            return testing::AssertionFailure() << "sim/sandbox did not run: " << o.run.err;
        default:
            return testing::AssertionSuccess();
    }
}

namespace {

// The picture the service leaves for a result, before the countdown.
Picture OutcomePicture(Screen screen, int code) {
    Picture p;
    switch (screen) {
        case Screen::kSuccess:
            return Icon(kSuccessIcon);
        case Screen::kBatteryLow:
            DrawText(p, "Upgrade Fail", 32, 16);
            DrawText(p, "battery low", 32, 32);
            break;
        case Screen::kError:
            DrawText(p, "Upgrade Fail", 32, 16);
            DrawText(p, std::to_string(788 + code), 55, 32);  // 21 shows "809" ... 28 "816"
            break;
        case Screen::kNone:
        case Screen::kAbsent:
            break;
    }
    return p;
}

Picture WithCountdown(Picture p, int n) {
    DrawText(p, "reboot in " + std::to_string(n) + "s", 32, 48);
    return p;
}

// Index of the first frame at or after `from` equal to `want`, or -1.
int FindFrame(const std::vector<Picture>& frames, const Picture& want, size_t from = 0) {
    for (size_t i = from; i < frames.size(); ++i)
        if (frames[i] == want) return static_cast<int>(i);
    return -1;
}

}  // namespace

void ExpectPanel(const Outcome& o, Screen screen, int code) {
    const std::vector<Picture>& frames = o.frames;
    if (screen == Screen::kAbsent) {
        EXPECT_TRUE(frames.empty()) << frames.size() << " frames from a panel that is not there";
        return;
    }
    ASSERT_FALSE(frames.empty()) << "the panel never showed anything";
    if (screen == Screen::kNone) {
        const Picture success = Icon(kSuccessIcon);
        for (const Picture& f : frames) {
            EXPECT_FALSE(f.SameRows(success, 0, 48)) << "the success picture was shown";
            for (int n = 1; n <= 5; ++n)
                EXPECT_FALSE(f.SameRows(WithCountdown(Picture{}, n), 48, 64))
                    << "a countdown was shown";
        }
        return;
    }
    // The outcome with the countdown over its bottom band, 5 to 1, then dark.
    size_t from = 0;
    for (int n = 5; n >= 1; --n) {
        int at = FindFrame(frames, WithCountdown(OutcomePicture(screen, code), n), from);
        ASSERT_GE(at, 0) << "no frame of the outcome screen (code " << code << ") with \"reboot in "
                         << n << "s\"";
        from = static_cast<size_t>(at) + 1;
    }
    EXPECT_TRUE(frames.back().Dark()) << "the display was not shut down before the reboot";
}

void ExpectProgressForward(const Outcome& o) {
    // Under load devsim may also catch a picture half drawn; whole ones
    // stay long enough to be caught: step 0 lasts the battery check.
    EXPECT_GE(FindFrame(o.frames, Icon(kFirstProgressIcon)), 0)
        << "progress step 0 was never shown";
    std::vector<Picture> steps;
    for (uint32_t i = kFirstProgressIcon; i <= kLastProgressIcon; ++i) steps.push_back(Icon(i));
    size_t last_step = 0;
    for (const Picture& f : o.frames)
        for (size_t step = 0; step < steps.size(); ++step)
            if (f == steps[step]) {
                EXPECT_GE(step, last_step) << "progress went back";
                last_step = step;
            }
}

RootState InstalledState(const std::string& root) {
    namespace fs = std::filesystem;
    static const std::set<std::string> kNotKept = {"run", "dev/socket", "home/nvidia/zorvik/log"};
    RootState state;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root, ec).string();
        if (kNotKept.count(rel)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0) continue;
        RootEntry e;
        e.mode = st.st_mode & 07777;
        if (S_ISREG(st.st_mode)) {
            e.kind = 'f';
            e.content = ReadFileOr(it->path().string(), "<unreadable>");
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = 'l';
            e.content = fs::read_symlink(it->path(), ec).string();
        }
        state[rel] = e;
    }
    if (ec) state["<walk failed>"] = RootEntry{'?', 0, ec.message()};
    return state;
}

std::vector<std::string> Differences(const RootState& expected, const RootState& got) {
    auto describe = [](const RootEntry& e) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(e.mode));
        return std::string(1, e.kind) + " " + mode +
               (e.kind == 'f' ? " " + std::to_string(e.content.size()) + " bytes" : "");
    };
    std::vector<std::string> out;
    for (const auto& [path, want] : expected) {
        auto it = got.find(path);
        if (it == got.end()) {
            out.push_back(path + ": missing (expected " + describe(want) + ")");
        } else if (!(it->second == want)) {
            out.push_back(path + ": " + describe(it->second) + ", expected " + describe(want) +
                          (it->second.kind == want.kind && it->second.mode == want.mode
                               ? " (content differs)"
                               : ""));
        }
    }
    for (const auto& [path, e] : got)
        if (!expected.count(path)) out.push_back(path + ": extra " + describe(e));
    return out;
}

}  // namespace zvk::test
