// Files and places for tests: the repository and the build tree, a
// temporary directory that removes itself, whole-file reads and writes, and
// a bounded wait for something to become true.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zvk::test {

// The repository and the build tree this test binary was compiled for.
std::string SourceDir();
std::string BuildDir();

// A fresh directory under $TMPDIR (default /tmp), removed with everything
// in it when the object goes. Aborts when none can be made: an empty path
// would turn Path("x") into "/x".
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zvk-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + rel
    std::string Path(const std::string& rel) const;

private:
    std::string path_;
};

// Whole-file helpers; parent directories are created on write.
bool ReadFile(const std::string& path, std::string* content);
std::string ReadFileOr(const std::string& path, const std::string& fallback = "");
std::vector<std::string> ReadLines(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// A tiny shell script: "#!/bin/sh\n" + body, mode 0755.
bool WriteScript(const std::string& path, const std::string& body);
// The entry itself (a symbolic link counts, whatever it points to).
bool FileExists(const std::string& path);
// Permission bits (07777) of the entry itself; 0 when it is missing.
mode_t ModeOf(const std::string& path);
// Size in bytes, following links; -1 when missing.
off_t FileSize(const std::string& path);
// Removes a file or a whole tree; true when nothing is left.
bool RemoveTree(const std::string& path);

// Polls `done` every 20 ms until it holds or `seconds` have passed, then
// asks once more. The bound only keeps a broken program from hanging the
// test; how long the wait took is never what a test checks.
template <typename Done>
bool Eventually(Done done, double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 50); ++i) {
        if (done()) return true;
        usleep(20 * 1000);
    }
    return done();
}

}  // namespace zvk::test
