#include "files.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace zvk::test {

std::string SourceDir() { return ZVK_TEST_SOURCE_DIR; }
std::string BuildDir() { return ZVK_TEST_BUILD_DIR; }

TempDir::TempDir(const std::string& prefix) {
    const char* pTmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(pTmp != nullptr && pTmp[0] != '\0' ? pTmp : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        int iErr = errno;
        fprintf(stderr, "TempDir: mkdtemp %s: %s\n", tmpl.c_str(), strerror(iErr));
        abort();
    }
    path_ = buf.data();
}

TempDir::~TempDir() { (void)RemoveTree(path_); }

std::string TempDir::Path(const std::string& rel) const { return path_ + "/" + rel; }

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

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

off_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool RemoveTree(const std::string& path) {
    if (path.empty()) return true;
    std::error_code ec;
    fs::remove_all(path, ec);
    return !FileExists(path);
}

}  // namespace zvk::test
