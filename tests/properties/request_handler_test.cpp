// propertyd's request handler in-process, on a socket pair and an area in
// memory: how it reads a request that does not arrive in one piece. The
// checks of a request's fields run against the daemon (propertyd_test.cpp).

#include "request_handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "prop_area_writer.h"
#include "prop_test_util.h"
#include "system_properties.h"
#include "util/unique_fd.h"

namespace {

using zvk::proptest::MakeMsg;

class RequestHandler : public ::testing::Test {
protected:
    void SetUp() override {
        area_.format();
        ASSERT_EQ(area_.set("sys.uc_ver", "V3"), zvk::PropSetResult::kAdded);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        daemon_side_.reset(sv[0]);
        client_side_.reset(sv[1]);
        before_ = mem_;
    }

    // Writes `bytes` from the client's side in the pieces `sizes` gives,
    // pausing between them; the client's end stays open unless `hang_up`.
    std::thread SendInPieces(std::string bytes, std::vector<size_t> sizes, bool hang_up) {
        return std::thread([this, bytes, sizes, hang_up] {
            size_t at = 0;
            for (size_t n : sizes) {
                if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                (void)!write(client_side_.get(), bytes.data() + at, n);
                at += n;
            }
            if (hang_up) (void)shutdown(client_side_.get(), SHUT_WR);
        });
    }

    static std::string Raw(const prop_msg& m) {
        return std::string(reinterpret_cast<const char*>(&m), sizeof(m));
    }

    std::vector<uint8_t> mem_ = std::vector<uint8_t>(PROP_AREA_SIZE);
    std::vector<uint8_t> before_;
    zvk::PropArea area_{mem_.data()};
    UniqueFd daemon_side_;
    UniqueFd client_side_;
};

TEST_F(RequestHandler, AssemblesARequestSentInPiecesAndAppliesIt) {
    std::thread client = SendInPieces(Raw(MakeMsg("sys.uc_ver", "V4")), {10, 50, 68}, true);
    const bool applied = zvk::handle_connection(daemon_side_.get(), area_);
    client.join();
    EXPECT_TRUE(applied);
    const prop_info* pi = area_.find("sys.uc_ver");
    ASSERT_NE(pi, nullptr);
    EXPECT_STREQ(pi->value, "V4");
}

TEST_F(RequestHandler, GivesUpOnAPeerThatStallsMidRequestAndChangesNothing) {
    // Part of a request, then silence with the connection held open: the
    // handler must return on its own deadline, not wait for the peer.
    std::thread client = SendInPieces(Raw(MakeMsg("sys.uc_ver", "V4")), {60}, false);
    const bool applied = zvk::handle_connection(daemon_side_.get(), area_);
    client.join();
    EXPECT_FALSE(applied);
    EXPECT_EQ(mem_, before_);
}

}  // namespace
