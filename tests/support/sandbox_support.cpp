#include "sandbox_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace zvk::test {

bool InsideSandbox() {
    const char* pEnv = getenv("ZVK_SANDBOX");
    return pEnv != nullptr && strcmp(pEnv, "1") == 0 && access("/run/sim/sandbox", F_OK) == 0;
}

std::string SourceDir() { return ZVK_TEST_SOURCE_DIR; }
std::string BuildDir() { return ZVK_TEST_BUILD_DIR; }
std::string SandboxScript() { return ZVK_TEST_SOURCE_DIR "/sim/sandbox"; }

std::string SandboxResult::Root(const std::string& rel) const {
    return rel.empty() ? run_dir + "/root" : run_dir + "/root/" + rel;
}

std::string SandboxResult::Run(const std::string& rel) const { return run_dir + "/" + rel; }

bool SandboxResult::Called(const std::string& prefix) const {
    for (const std::string& line : calls) {
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

namespace {

std::string NewRunDir(std::string* pErr) {
    const char* pBase = getenv("ZVK_RUNS");
    std::string base = (pBase != nullptr && pBase[0] != '\0') ? pBase : "/tmp/zvk-runs";
    std::error_code ec;
    fs::create_directories(base, ec);
    std::string tmpl = base + "/test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        int iErr = errno;
        *pErr = "mkdtemp " + tmpl + ": " + strerror(iErr);
        return "";
    }
    return buf.data();
}

std::vector<std::string> SandboxArgv(const SandboxOptions& options, const std::string& run_dir) {
    std::vector<std::string> argv = {SandboxScript(), "--quiet", "--run-dir", run_dir};
    argv.insert(argv.end(),
                {"--build-dir", options.build_dir.empty() ? BuildDir() : options.build_dir});
    argv.insert(argv.end(), {"--timeout", std::to_string(options.timeout_sec)});
    if (!options.props_file.empty()) argv.insert(argv.end(), {"--props", options.props_file});
    for (const auto& [key, value] : options.props) {
        argv.insert(argv.end(), {"--prop", key + "=" + value});
    }
    if (!options.profile.empty()) argv.insert(argv.end(), {"--profile", options.profile});
    if (!options.stage.empty()) argv.insert(argv.end(), {"--stage", options.stage});
    if (!options.devsim) argv.push_back("--no-devsim");
    if (!options.propertyd) argv.push_back("--no-propertyd");
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    argv.push_back("--");
    argv.insert(argv.end(), options.command.begin(), options.command.end());
    return argv;
}

}  // namespace

SandboxResult RunSandbox(const SandboxOptions& options) {
    SandboxResult result;
    if (options.command.empty()) {
        result.err = "RunSandbox: no command";
        return result;
    }
    result.run_dir = options.run_dir;
    if (result.run_dir.empty()) {
        result.run_dir = NewRunDir(&result.err);
        if (result.run_dir.empty()) return result;
    } else {
        std::error_code ec;
        fs::create_directories(result.run_dir, ec);
    }

    const std::vector<std::string> args = SandboxArgv(options, result.run_dir);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out_path = result.Run("command.out");
    const std::string err_path = result.Run("command.err");

    pid_t pid = fork();
    if (pid < 0) {
        int iErr = errno;
        result.err = std::string("RunSandbox: fork: ") + strerror(iErr);
        return result;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        // O_CLOEXEC: only the dup2() copies reach the sandbox and COMMAND.
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        // dup2 onto itself would keep the close-on-exec flag.
        auto redirect = [](int fd, int target) {
            return fd == target ? fcntl(fd, F_SETFD, 0) == 0 : dup2(fd, target) == target;
        };
        if (!redirect(in, STDIN_FILENO) || !redirect(out, STDOUT_FILENO) ||
            !redirect(err, STDERR_FILENO)) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            int iErr = errno;
            result.err = std::string("RunSandbox: waitpid: ") + strerror(iErr);
            return result;
        }
    }
    result.wait_status = status;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFileOr(out_path);
    result.err = ReadFileOr(err_path);
    result.calls = ReadLines(result.Run("records/calls.log"));
    return result;
}

TempDir::TempDir(const std::string& prefix) {
    const char* pTmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(pTmp != nullptr && pTmp[0] != '\0' ? pTmp : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        // An empty path would turn Path("x") into "/x" on the host.
        int iErr = errno;
        fprintf(stderr, "TempDir: mkdtemp %s: %s\n", tmpl.c_str(), strerror(iErr));
        abort();
    }
    mPath = buf.data();
}

TempDir::~TempDir() {
    if (mPath.empty()) return;
    std::error_code ec;
    fs::remove_all(mPath, ec);
}

std::string TempDir::Path(const std::string& rel) const { return mPath + "/" + rel; }

bool ReadFile(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    *content = ss.str();
    return true;
}

std::string ReadFileOr(const std::string& path, const std::string& fallback) {
    std::string content;
    return ReadFile(path, &content) ? content : fallback;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << content;
        out.flush();
        if (!out) return false;
    }
    return chmod(path.c_str(), mode) == 0;
}

bool WriteScript(const std::string& path, const std::string& body) {
    return WriteFile(path, "#!/bin/sh\n" + body, 0755);
}

bool FileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace zvk::test
