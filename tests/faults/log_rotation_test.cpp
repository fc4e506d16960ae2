// The log under load across several rotations: one thread logs numbered
// lines through the service's logger for as long as the main thread runs,
// through the child process runner, a child that prints a million numbered
// lines, all into the
// service's own log file with the smallest threshold the property allows
// (10 MiB). Afterwards the file and its ".back" must hold whole lines only,
// and each source's lines must run without a gap up to its last one: a
// rotation may drop only the generation before ".back", never a line
// between the two files.
//
// Runs inside the device sandbox: the threshold comes from the property
// area, as on the camera.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "forkUtil.h"
#include "log/log_wrapper.h"
#include "sandbox_support.h"
#include "service_log.h"
#include "system_properties.h"

namespace {

using zvk::test::ReadFileOr;

const std::string kDir = "/home/nvidia/zorvik/log";
const std::string kFile = kDir + "/ua_log";
const std::string kBack = kFile + ".back";
constexpr off_t kThreshold = 10 * 1024 * 1024;
constexpr int kServiceTail = 1000;             // lines the service logs after the child has ended
constexpr int kChildLines = 1000000;           // about 21 MB, through the pseudo-terminal
constexpr size_t kLongestRecord = 4096 + 128;  // a full read of the child plus the prefix

// A line's text, different for every number, so that a line put together
// from two is seen.
std::string ServiceText(int n) {
    char num[16];
    snprintf(num, sizeof(num), "%08d", n);
    std::string text = std::string("svc-line ") + num + " ";
    for (int i = 0; i < 12; ++i) text += num;
    return text;
}

struct Sources {
    std::vector<int> service;      // numbers of the service's lines, in file order
    std::string child;             // the child's output as the runner logged it
    std::vector<std::string> bad;  // lines that belong to nothing
};

// The records of both files, older file first. A record of the runner may
// span several lines (one read of the child can hold many of its lines);
// any other record must be one whole line at level 3.
void Collect(const std::string& text, Sources* s) {
    const std::string kRead = "Parent Read data: ";
    auto bad = [s](const std::string& line) {
        if (s->bad.size() < 5) s->bad.push_back(line.substr(0, 200));
    };
    std::vector<std::string> stray;
    for (const zvk::test::LogRecord& r : zvk::test::ServiceLog(text).Records(&stray)) {
        int n = 0;
        const size_t read = r.message.find(kRead);
        if (r.level != 3) {
            bad(r.tag + " " + r.message);
        } else if (r.tag == "update_app" && sscanf(r.message.c_str(), "svc-line %d", &n) == 1 &&
                   r.message == ServiceText(n)) {
            s->service.push_back(n);
        } else if (r.tag == "forkUtil" && read != std::string::npos) {
            s->child += r.message.substr(read + kRead.size());
        } else if (r.tag != "forkUtil" || r.message.find('\n') != std::string::npos) {
            bad(r.tag + " " + r.message);
        }
    }
    for (const std::string& line : stray) bad(line);
}

// The child's line numbers, whole lines only: the first may have begun in
// a generation that is gone.
std::vector<int> ChildNumbers(const std::string& out) {
    std::vector<int> numbers;
    const std::string kWord = "child-line ";
    for (size_t at = out.find(kWord); at != std::string::npos; at = out.find(kWord, at + 1)) {
        size_t digits = at + kWord.size();
        if (digits + 8 > out.size()) break;
        int n = 0;
        bool ok = true;
        for (size_t i = digits; i < digits + 8; ++i) {
            ok = ok && out[i] >= '0' && out[i] <= '9';
            n = n * 10 + (out[i] - '0');
        }
        if (ok) numbers.push_back(n);
    }
    return numbers;
}

// Index of the first place where the numbers do not go up by one, or -1.
int FirstGap(const std::vector<int>& numbers) {
    for (size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] != numbers[i - 1] + 1) return static_cast<int>(i);
    return -1;
}

TEST(LogRotationUnderLoad, NoLineIsTornOrLostBetweenTheFileAndItsBack) {
    ASSERT_TRUE(zvk::test::InsideSandbox());
    ASSERT_EQ(0, __system_properties_init());
    const char* max_size = property_get("sys.log_max_size");
    ASSERT_NE(max_size, nullptr);
    ASSERT_STREQ(max_size, "10");
    (void)unlink(kFile.c_str());
    (void)unlink(kBack.c_str());

    LogWrapper::init(kDir, "ua_log", true);
    // The service logs for as long as the child runs, and a little after:
    // both write across every rotation, whatever the machine's speed.
    std::atomic<bool> child_done{false};
    int service_lines = 0;
    std::thread service([&] {
        int tail = 0;
        while (tail < kServiceTail) {
            if (child_done) ++tail;
            ++service_lines;
            ZLOG(3, "update_app", "%s", ServiceText(service_lines).c_str());
        }
    });
    const std::string script = "seq -f 'child-line %08.0f' 1 " + std::to_string(kChildLines);
    const char* argv[] = {"/bin/sh", "-c", script.c_str()};
    int status = -1;
    int result = forkExecvpExt(3, argv, &status, false);
    child_done = true;
    service.join();
    LogWrapper::mLogger.reset();  // closes the file
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // Rotation happens on the line that reaches the threshold.
    const off_t back_size = zvk::test::FileSize(kBack);
    const off_t file_size = zvk::test::FileSize(kFile);
    EXPECT_GE(back_size, kThreshold);
    EXPECT_LT(back_size, kThreshold + static_cast<off_t>(kLongestRecord));
    EXPECT_LT(file_size, kThreshold + static_cast<off_t>(kLongestRecord));

    Sources s;
    Collect(ReadFileOr(kBack) + ReadFileOr(kFile), &s);
    EXPECT_TRUE(s.bad.empty()) << "torn or foreign line: " << s.bad.front();

    ASSERT_FALSE(s.service.empty());
    EXPECT_EQ(FirstGap(s.service), -1)
        << "service lines missing after line " << s.service[std::max(FirstGap(s.service), 1) - 1];
    EXPECT_EQ(s.service.back(), service_lines) << "the last service lines are missing";

    const std::vector<int> child = ChildNumbers(s.child);
    ASSERT_FALSE(child.empty());
    EXPECT_EQ(FirstGap(child), -1)
        << "child lines missing after line " << child[std::max(FirstGap(child), 1) - 1];
    EXPECT_EQ(child.back(), kChildLines) << "the child's last lines are missing";

    // More was written than two generations hold: earlier ones were dropped.
    EXPECT_GT(s.service.front(), 1);
    EXPECT_GT(child.front(), 1);
    std::cout << "kept service lines " << s.service.front() << ".." << s.service.back()
              << ", child lines " << child.front() << ".." << child.back() << "; .back "
              << back_size << " bytes, file " << file_size << " bytes" << std::endl;
}

}  // namespace
