// devsim: the camera's I2C devices and GPIO lines as a FUSE file system.
//
//   devsim --profile FILE --mount DIR --out DIR [--bus-khz N] [--visible-ms N]
//          [--quiet-ms N] [--print-frames[=DEST]]
//
// See docs/devsim.md for what DIR serves and what OUT receives.
#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "camera.h"
#include "devsim_fs.h"
#include "frame_writer.h"
#include "util/unique_fd.h"

namespace {

bool make_dirs(const std::string& path) {
    std::string partial;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/') partial = "/";
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        partial += part + "/";
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            const int err = errno;
            (void)fprintf(stderr, "devsim: cannot create %s: %s\n", partial.c_str(), strerror(err));
            return false;
        }
    }
    return true;
}

// Opens where --print-frames sends frames: "-" is standard output, "fd:N"
// an inherited descriptor, anything else a file.
FILE* open_print_target(const std::string& dest) {
    if (dest.empty() || dest == "-") return stdout;
    if (dest.compare(0, 3, "fd:") == 0) {
        const int fd = atoi(dest.c_str() + 3);
        FILE* f = fdopen(fd, "w");
        if (!f) {
            const int err = errno;
            (void)fprintf(stderr, "devsim: cannot use fd %d for frames: %s\n", fd, strerror(err));
        }
        return f;
    }
    FILE* f = fopen(dest.c_str(), "we");
    if (!f) {
        const int err = errno;
        (void)fprintf(stderr, "devsim: cannot open %s for frames: %s\n", dest.c_str(),
                      strerror(err));
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"devsim: the simulated camera's I2C devices and GPIO lines as a FUSE file system"};
    std::string profile_path, mount_dir, out_dir, print_dest;
    unsigned bus_khz = 0;
    unsigned visible_ms = 12;
    unsigned quiet_ms = 150;
    app.add_option("--profile", profile_path, "camera profile (JSON)")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("--mount", mount_dir, "directory to serve the device files in")
        ->required()
        ->check(CLI::ExistingDirectory);
    app.add_option("--out", out_dir, "directory for transfers.log and frames/")->required();
    app.add_option("--bus-khz", bus_khz,
                   "I2C clock in kHz: each transfer takes its time on its bus (the camera's buses "
                   "run at 400); 0 = no bus time")
        ->capture_default_str()
        ->check(CLI::Range(0u, 5000u));
    app.add_option("--visible-ms", visible_ms,
                   "how long a finished picture must stay on the panel to become a frame")
        ->capture_default_str()
        ->check(CLI::Range(0u, 60000u));
    app.add_option("--quiet-ms", quiet_ms,
                   "display quiet time after which the refresh in progress counts as finished")
        ->capture_default_str()
        ->check(CLI::Range(1u, 60000u));
    auto* print_opt =
        app.add_option("--print-frames", print_dest,
                       "print each frame as text art: '-' (stdout, default), fd:N or a file")
            ->expected(0, 1);
    CLI11_PARSE(app, argc, argv);

    std::ifstream in(profile_path);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    auto profile = devsim::parse_profile(text.str(), &error);
    if (!profile) {
        (void)fprintf(stderr, "devsim: %s: %s\n", profile_path.c_str(), error.c_str());
        return 2;
    }
    const std::string frames_dir = out_dir + "/frames";
    if (!make_dirs(frames_dir)) return 1;
    const std::string log_path = out_dir + "/transfers.log";
    UniqueFile log_file(fopen(log_path.c_str(), "we"));
    if (!log_file) {
        const int err = errno;
        (void)fprintf(stderr, "devsim: cannot create %s: %s\n", log_path.c_str(), strerror(err));
        return 1;
    }
    FILE* print = nullptr;
    if (*print_opt) {
        print = open_print_target(print_dest);
        if (!print) return 1;
    }

    // Transfers at 400 kHz last tens of microseconds: the default timer
    // slack (50 us) would stretch every one of them. Threads made from here
    // on (the FUSE workers) inherit the setting.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    const auto start = std::chrono::steady_clock::now();
    auto seconds = [start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    devsim::Camera camera(*profile, seconds);
    camera.set_bus_khz(bus_khz);
    camera.set_frame_times(visible_ms / 1000.0, quiet_ms / 1000.0);
    camera.log_sink = [f = log_file.get()](const std::string& line) {
        (void)fwrite(line.data(), 1, line.size(), f);
    };
    devsim::FsContext context;
    context.camera = &camera;
    context.epoch = start;
    devsim::FrameWriter frames(frames_dir, print);
    {
        std::string err;
        if (!frames.open_index(&err)) {
            (void)fprintf(stderr, "devsim: %s\n", err.c_str());
            return 1;
        }
    }

    // FUSE arguments: allow_other so the sandboxed service (whatever its
    // credentials look like inside) may use the nodes.
    std::vector<std::string> fuse_argv_text = {"devsim", "-o",
                                               "allow_other,fsname=devsim,subtype=devsim"};
    std::vector<char*> fuse_argv;
    for (auto& s : fuse_argv_text) fuse_argv.push_back(s.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
    struct fuse* fuse =
        fuse_new(&args, devsim::devsim_operations(), sizeof(fuse_operations), &context);
    // fuse_new() may have copied the arguments into a list of its own
    // (fuse_opt_add_arg); the instance keeps nothing of it.
    fuse_opt_free_args(&args);
    if (!fuse) {
        (void)fprintf(stderr, "devsim: cannot create the FUSE instance\n");
        return 1;
    }
    if (fuse_mount(fuse, mount_dir.c_str()) != 0) {
        (void)fprintf(stderr, "devsim: cannot mount on %s\n", mount_dir.c_str());
        fuse_destroy(fuse);
        return 1;
    }
    struct fuse_session* se = fuse_get_session(fuse);
    if (fuse_set_signal_handlers(se) != 0) {
        (void)fprintf(stderr, "devsim: cannot install signal handlers\n");
        fuse_unmount(fuse);
        fuse_destroy(fuse);
        return 1;
    }

    // The frame thread: writes the frames the camera makes and every 20 ms
    // lets it end a refresh the display has gone quiet on. It blocks the
    // termination signals so they reach the FUSE loop and end it.
    std::atomic<bool> stop{false};
    std::mutex wake_mutex;
    std::condition_variable wake;
    auto write_frames = [&](const std::vector<devsim::PanelFrame>& ready) {
        if (ready.empty()) return;
        for (const auto& frame : ready) {
            std::string err;
            if (frames.write_frame(frame, &err) == 0 || !err.empty())
                (void)fprintf(stderr, "devsim: frame: %s\n", err.c_str());
        }
        std::lock_guard<std::mutex> lock(context.mutex);
        camera.note_frame(frames.count());
    };
    auto frame_loop = [&] {
        while (!stop) {
            {
                std::unique_lock<std::mutex> lk(wake_mutex);
                wake.wait_for(lk, std::chrono::milliseconds(20), [&] { return stop.load(); });
            }
            std::vector<devsim::PanelFrame> ready;
            {
                std::lock_guard<std::mutex> lock(context.mutex);
                camera.poll_frames();
                ready = camera.take_frames();
                (void)fflush(log_file.get());
            }
            write_frames(ready);
        }
    };
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&block, s);
    (void)pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread frame_thread(frame_loop);
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);

    const std::string bus_text = bus_khz ? std::to_string(bus_khz) + " kHz" : "untimed";
    (void)fprintf(stderr, "devsim: serving %s (profile \"%s\", bus %s), records in %s\n",
                  mount_dir.c_str(), camera.profile().name.c_str(), bus_text.c_str(),
                  out_dir.c_str());
    // Several workers: a transfer waiting out its bus time must not hold up
    // the other buses or the control files, as on the camera, where the
    // three buses are separate adapters.
    struct fuse_loop_config loop_config {};
    loop_config.clone_fd = 0;
    loop_config.max_idle_threads = 4;
    const int loop_rc = fuse_loop_mt(fuse, &loop_config);

    {
        std::lock_guard<std::mutex> lk(wake_mutex);
        stop = true;
    }
    wake.notify_all();
    frame_thread.join();
    fuse_remove_signal_handlers(se);
    fuse_unmount(fuse);

    // The final picture: a frame if it changed since the last one, and last.png.
    devsim::PanelPicture pic;
    std::vector<devsim::PanelFrame> ready;
    {
        std::lock_guard<std::mutex> lock(context.mutex);
        camera.finish_frame();
        ready = camera.take_frames();
        pic = camera.picture();
    }
    write_frames(ready);
    std::string err;
    if (!frames.write_last(pic, &err))
        (void)fprintf(stderr, "devsim: last frame: %s\n", err.c_str());
    (void)fflush(log_file.get());
    fuse_destroy(fuse);
    std::string bus_time;
    if (bus_khz) {
        char part[64];
        for (int bus : camera.profile().buses) {
            (void)snprintf(part, sizeof part, "%si2c-%d %.6f s", bus_time.empty() ? "" : ", ", bus,
                           camera.bus_busy_seconds(bus));
            bus_time += part;
        }
        bus_time = "; bus time at " + bus_text + ": " + bus_time;
    }
    (void)fprintf(stderr, "devsim: stopped after %u frame(s)%s\n", frames.count(),
                  bus_time.c_str());
    if (print && print != stdout) (void)fclose(print);
    // A loop ended by SIGTERM/SIGINT is the normal way to stop.
    return loop_rc < 0 ? 1 : 0;
}
