// devsim: the camera's I2C devices and GPIO lines as a FUSE file system.
//
//   devsim --profile FILE --mount DIR --out DIR [--quiet-ms N] [--print-frames[=DEST]]
//
// See docs/devsim.md for what DIR serves and what OUT receives.
#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <pthread.h>
#include <signal.h>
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

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) (void)fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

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
    unsigned quiet_ms = 150;
    app.add_option("--profile", profile_path, "camera profile (JSON)")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("--mount", mount_dir, "directory to serve the device files in")
        ->required()
        ->check(CLI::ExistingDirectory);
    app.add_option("--out", out_dir, "directory for transfers.log and frames/")->required();
    app.add_option("--quiet-ms", quiet_ms, "bus quiet time before a changed panel becomes a frame")
        ->capture_default_str();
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
    File log_file(fopen(log_path.c_str(), "we"));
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

    const auto start = std::chrono::steady_clock::now();
    auto seconds = [start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    devsim::Camera camera(*profile, seconds);
    camera.log_sink = [f = log_file.get()](const std::string& line) {
        (void)fwrite(line.data(), 1, line.size(), f);
    };
    devsim::FsContext context;
    context.camera = &camera;
    devsim::FrameWriter frames(frames_dir, print);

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

    // The frame thread: once the buses have been quiet for quiet_ms and the
    // panel shows something other than the last frame, that picture
    // becomes the next frame. It blocks the termination signals so they
    // reach the FUSE loop and end it.
    std::atomic<bool> stop{false};
    std::mutex wake_mutex;
    std::condition_variable wake;
    devsim::PanelPicture last_written;  // the panel starts dark
    auto frame_loop = [&] {
        const double quiet = quiet_ms / 1000.0;
        while (!stop) {
            {
                std::unique_lock<std::mutex> lk(wake_mutex);
                wake.wait_for(lk, std::chrono::milliseconds(20), [&] { return stop.load(); });
            }
            devsim::PanelPicture pic;
            bool due = false;
            double now = 0;
            {
                std::lock_guard<std::mutex> lock(context.mutex);
                now = seconds();
                const bool requested = camera.take_frame_request();
                pic = camera.picture();
                due = pic != last_written && (requested || now - camera.last_activity() >= quiet);
                (void)fflush(log_file.get());
            }
            if (!due) continue;
            std::string err;
            const unsigned n = frames.write_frame(pic, now, &err);
            if (n == 0) {
                (void)fprintf(stderr, "devsim: frame: %s\n", err.c_str());
                continue;
            }
            last_written = pic;
            std::lock_guard<std::mutex> lock(context.mutex);
            camera.note_frame(n);
        }
    };
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&block, s);
    (void)pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread frame_thread(frame_loop);
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);

    (void)fprintf(stderr, "devsim: serving %s (profile \"%s\"), records in %s\n", mount_dir.c_str(),
                  camera.profile().name.c_str(), out_dir.c_str());
    const int loop_rc = fuse_loop(fuse);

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
    {
        std::lock_guard<std::mutex> lock(context.mutex);
        pic = camera.picture();
    }
    std::string err;
    if (pic != last_written && frames.write_frame(pic, seconds(), &err) == 0)
        (void)fprintf(stderr, "devsim: frame: %s\n", err.c_str());
    if (!frames.write_last(pic, &err))
        (void)fprintf(stderr, "devsim: last frame: %s\n", err.c_str());
    (void)fflush(log_file.get());
    fuse_destroy(fuse);
    (void)fprintf(stderr, "devsim: stopped after %u frame(s)\n", frames.count());
    if (print && print != stdout) (void)fclose(print);
    // A loop ended by SIGTERM/SIGINT is the normal way to stop.
    return loop_rc < 0 ? 1 : 0;
}
