#include "device_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "mkupdate.h"

namespace faults {

using namespace zvk::test;
using namespace update_test;

const char kOldVersion[] = "V1.2.2-factory-build-0815";
const char kNewVersion[] = "V1.2.3";
const char kRecord[] = "home/nvidia/zorvik/etc/.sys_ver";

namespace {

const char kGuardHead[] = "if [ -e /run/sim/sandbox ] && [ \"$ZVK_SANDBOX\" = 1 ]; then\n";
const char kGuardTail[] =
    "\nexec \"$@\"\nfi\n"
    "echo \"update_app: refusing to start outside the device sandbox\" >&2\nexit 99\n";

int Shell(const std::string& cmd) { return system(cmd.c_str()); }

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

int Outcome::Calls(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : run.calls) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
}

Device::Device() {
    const std::string examples = SourceDir() + "/examples";
    EXPECT_EQ(Shell("cp -a " + Quoted(examples + "/device/.") + " " + Quoted(mStage.path() + "/")),
              0);
    EXPECT_EQ(
        Shell("cp -a " + Quoted(examples + "/halvo_update") + " " + Quoted(mTree.path() + "/")), 0);
    StageFile(kRecord, kOldVersion);
}

void Device::TreeFile(const std::string& rel, const std::string& content, mode_t mode) {
    EXPECT_TRUE(WriteFile(mTree.Path("halvo_update/" + rel), content, mode));
}

void Device::StageFile(const std::string& rel, const std::string& content, mode_t mode) {
    EXPECT_TRUE(WriteFile(mStage.Path(rel), content, mode));
}

bool Device::StageDeadPropertyService(const std::vector<std::pair<std::string, std::string>>& all,
                                      std::string* err) {
    // Our own development daemon makes the area exactly as on a camera;
    // stopped, it leaves the area behind (it removes only its socket).
    TempDir tmp("fault-propertyd");
    const std::string area = mStage.Path("run/.__properties__");
    const std::string pidfile = tmp.Path("pid");
    EXPECT_EQ(
        Shell("mkdir -p " + Quoted(mStage.Path("run")) + " " + Quoted(mStage.Path("dev/socket"))),
        0);
    std::vector<std::string> args = {BuildDir() + "/tools/propertyd/propertyd",
                                     "--area",
                                     area,
                                     "--socket",
                                     tmp.Path("sock"),
                                     "--pidfile",
                                     pidfile};
    for (const auto& [k, v] : all) args.insert(args.end(), {"--set", k + "=" + v});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *err = "fork failed";
        return false;
    }
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    bool serving = false;
    for (int i = 0; i < 300 && !serving; ++i) {  // up to 15 s for the daemon to come up
        serving = FileExists(pidfile);
        if (!serving) usleep(50 * 1000);
    }
    (void)kill(pid, SIGTERM);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    if (!serving || !FileExists(area)) {
        *err = "propertyd did not make " + area;
        return false;
    }
    // The socket file a dead daemon leaves: connecting to it is refused.
    const std::string sock = mStage.Path("dev/socket/property_service");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || sock.size() >= sizeof(addr.sun_path)) {
        *err = "cannot make a socket at " + sock;
        if (fd >= 0) (void)close(fd);
        return false;
    }
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    int r = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    (void)close(fd);
    if (r != 0) {
        *err = "cannot bind " + sock;
        return false;
    }
    return true;
}

Outcome Device::Run() {
    Outcome out;
    std::vector<std::pair<std::string, std::string>> all = props;
    all.emplace_back("sys.img_ver", kNewVersion);
    if (style == kOldStyle) {
        all.emplace_back("update_image_path", "/data/update");
        EXPECT_EQ(Shell("mkdir -p " + Quoted(mStage.Path("data/update"))), 0);
        const std::string staged = mStage.Path("data/update/Zorvik_Halvo_Update.bin");
        if (package.empty()) {
            std::string err;
            EXPECT_TRUE(mkupdate::write_package(mTree.path(), staged, {}, &err)) << err;
        } else {
            EXPECT_EQ(Shell("cp " + Quoted(package) + " " + Quoted(staged)), 0);
        }
    } else {
        all.emplace_back("sys.uc_ver", "V3.0");
        all.emplace_back("sys.update_dir", "/mnt/update");
        EXPECT_EQ(
            Shell("mkdir -p " + Quoted(mStage.Path("mnt/update")) + " && cp -a " +
                  Quoted(mTree.Path("halvo_update")) + " " + Quoted(mStage.Path("mnt/update/"))),
            0);
    }
    mRunProps = all;

    SandboxOptions o = Options();
    if (dead_property_service) {
        std::string err;
        if (!StageDeadPropertyService(all, &err)) {
            ADD_FAILURE() << err;
            return out;
        }
        o.propertyd = false;
    } else {
        o.props = all;
    }
    o.stage = mStage.path();
    return Collect(RunSandbox(o));
}

Outcome Device::RunAgain(const std::string& run_dir) {
    EXPECT_FALSE(mRunProps.empty()) << "RunAgain() before Run()";
    EXPECT_FALSE(dead_property_service) << "RunAgain() stages nothing";
    SandboxOptions o = Options();
    o.props = mRunProps;
    o.run_dir = run_dir;
    return Collect(RunSandbox(o));
}

SandboxOptions Device::Options() const {
    SandboxOptions o;
    o.command = {"/bin/sh", "-c", kGuardHead + prelude + kGuardTail, "guard"};
    o.command.insert(o.command.end(), wrapper.begin(), wrapper.end());
    o.command.push_back(BuildDir() + "/update_app/update_app");
    o.profile = profile;
    o.timeout_sec = timeout_sec;
    o.extra_args = sandbox_args;
    return o;
}

Outcome Device::Collect(zvk::test::SandboxResult run) {
    Outcome out;
    out.run = std::move(run);
    out.log = ReadFileOr(out.run.Root("home/nvidia/zorvik/log/ua_log"));
    out.frames = ReadFrames(out.run.Run("devsim/frames"));
    return out;
}

namespace {

Ram OutcomeScreen(Screen screen, int code) {
    if (screen == Screen::kSuccess) return Icon(331);
    Ram ram = Blank();
    DrawText(&ram, "Upgrade Fail", 32, 16);
    DrawText(&ram, std::to_string(788 + code), 55, 32);  // 21 shows "809" ... 28 "816"
    return ram;
}

int FindFrame(const std::vector<Pixels>& frames, const Pixels& want, size_t from) {
    for (size_t i = from; i < frames.size(); ++i)
        if (frames[i] == want) return static_cast<int>(i);
    return -1;
}

Pixels WithCountdown(Ram ram, int n) {
    DrawText(&ram, "reboot in " + std::to_string(n) + "s", 32, 48);
    return ToPixels(ram);
}

}  // namespace

void ExpectPanel(const Outcome& o, Screen screen, int code) {
    const auto& frames = o.frames;
    if (screen == Screen::kAbsent) {
        EXPECT_TRUE(frames.empty()) << frames.size() << " frames from a panel that is not there";
        return;
    }
    ASSERT_FALSE(frames.empty()) << "the panel never showed anything";
    if (screen == Screen::kNone) {
        for (const auto& f : frames) {
            EXPECT_FALSE(SameRows(f, ToPixels(Icon(331)), 0, 48))
                << "the success picture was shown";
            for (int n = 1; n <= 5; ++n) {
                Ram ram = Blank();
                DrawText(&ram, "reboot in " + std::to_string(n) + "s", 32, 48);
                EXPECT_FALSE(SameRows(f, ToPixels(ram), 48, 64)) << "a countdown was shown";
            }
        }
        return;
    }
    size_t from = 0;
    for (int n = 5; n >= 1; --n) {
        int at = FindFrame(frames, WithCountdown(OutcomeScreen(screen, code), n), from);
        ASSERT_GE(at, 0) << "no frame of the outcome screen (code " << code << ") with \"reboot in "
                         << n << "s\"";
        from = static_cast<size_t>(at) + 1;
    }
    EXPECT_TRUE(Dark(frames.back())) << "the display was not shut down before the reboot";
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

std::string Incompressible(size_t size) {
    std::string s(size, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return s;
}

}  // namespace faults
