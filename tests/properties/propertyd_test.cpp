// propertyd on temporary paths: the area it builds, the requests it
// applies and the ones it refuses.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "prop_test_util.h"
#include "sandbox_support.h"

namespace {

using zvk::proptest::MakeMsg;
using zvk::proptest::ReadArea;
using zvk::proptest::SendAndWaitClose;

const prop_area* Header(const std::string& area) {
    return reinterpret_cast<const prop_area*>(area.data());
}

// The record of `name` in a copy of the area, or null.
const prop_info* Find(std::string& area, const char* name) {
    return zvk::PropArea(&area[0]).find(name);
}

std::string Raw(const prop_msg& m) {
    return std::string(reinterpret_cast<const char*>(&m), sizeof(m));
}

class Propertyd : public ::testing::Test {
protected:
    void SetUp() override {
        // The foreign-user test connects as nobody: let it reach the socket.
        ASSERT_EQ(chmod(mDir.path().c_str(), 0755), 0);
    }

    void Start(std::vector<std::string> args = {"--set", "sys.ua_ver=V2.0-long-old-value", "--set",
                                                "sys.uc_ver=V3"}) {
        args.insert(args.end(), {"--area", AreaPath(), "--socket", SocketPath()});
        ASSERT_TRUE(mDaemon.Start(args, mDir.Path("propertyd.log"))) << mDaemon.Log();
        mInitial = ReadArea(AreaPath());
        ASSERT_EQ(mInitial.size(), PROP_AREA_SIZE);
    }

    bool Send(const prop_msg& m) { return SendAndWaitClose(SocketPath(), &m, sizeof(m)); }

    std::string AreaPath() const { return mDir.Path("area"); }
    std::string SocketPath() const { return mDir.Path("socket"); }

    zvk::test::TempDir mDir{"propertyd"};
    zvk::proptest::Propertyd mDaemon;
    std::string mInitial;
};

TEST_F(Propertyd, BuildsTheAreaInTheClientsLayout) {
    Start();
    const prop_area* pa = Header(mInitial);
    EXPECT_EQ(pa->magic, PROP_AREA_MAGIC);
    EXPECT_EQ(pa->version, PROP_AREA_VERSION);
    ASSERT_EQ(pa->count, 2u);
    // toc order is the order given; records follow the toc region.
    const char* names[] = {"sys.ua_ver", "sys.uc_ver"};
    const char* values[] = {"V2.0-long-old-value", "V3"};
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(TOC_NAME_LEN(pa->toc[i]), strlen(names[i]));
        uint32_t off = TOC_TO_INFO_OFFSET(pa->toc[i]);
        EXPECT_EQ(off, zvk::kPropAreaRecordsOffset + i * sizeof(prop_info));
        const auto* pi = reinterpret_cast<const prop_info*>(mInitial.data() + off);
        EXPECT_STREQ(pi->name, names[i]);
        EXPECT_STREQ(pi->value, values[i]);
        EXPECT_EQ(pi->serial, static_cast<uint32_t>(strlen(values[i])) << 24);
    }
}

TEST_F(Propertyd, RewritesAValueInPlaceUnderTheSerialProtocol) {
    Start();
    ASSERT_TRUE(Send(MakeMsg("sys.ua_ver", "V3.0")));
    std::string after = ReadArea(AreaPath());
    const prop_info* before = Find(mInitial, "sys.ua_ver");
    const prop_info* now = Find(after, "sys.ua_ver");
    ASSERT_TRUE(before && now) << mDaemon.Log();
    EXPECT_EQ(reinterpret_cast<const char*>(now) - after.data(),
              reinterpret_cast<const char*>(before) - mInitial.data())
        << "the record moved";
    // The old, longer value leaves nothing behind.
    char expected[PROP_VALUE_MAX] = "V3.0";
    EXPECT_EQ(memcmp(now->value, expected, sizeof(expected)), 0);
    EXPECT_EQ(now->serial >> 24, 4u) << "value length in the serial's top byte";
    EXPECT_EQ(now->serial & 1u, 0u) << "serial left odd";
    EXPECT_NE(now->serial & 0xFFFFFFu, before->serial & 0xFFFFFFu);
    EXPECT_EQ(Header(after)->count, Header(mInitial)->count);
    EXPECT_GT(Header(after)->serial, Header(mInitial)->serial);
}

TEST_F(Propertyd, AppendsANewPropertyAfterTheLastRecord) {
    Start();
    ASSERT_TRUE(Send(MakeMsg("sys.img_ver", "1.2.3")));
    std::string after = ReadArea(AreaPath());
    const prop_area* pa = Header(after);
    ASSERT_EQ(pa->count, 3u) << mDaemon.Log();
    EXPECT_EQ(pa->toc[2], (11u << 24) | (zvk::kPropAreaRecordsOffset + 2 * sizeof(prop_info)));
    const prop_info* pi = Find(after, "sys.img_ver");
    ASSERT_NE(pi, nullptr);
    EXPECT_STREQ(pi->value, "1.2.3");
    EXPECT_GT(pa->serial, Header(mInitial)->serial);
    // Everything before the new toc entry and record is untouched.
    EXPECT_EQ(memcmp(after.data() + 16, mInitial.data() + 16, 16), 0);
}

struct BadRequest {
    const char* name;
    friend void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }
    std::string bytes;
    const char* reason;
};

class PropertydRefuses : public Propertyd, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(PropertydRefuses, LeavesTheAreaUnchangedAndLogsWhy) {
    Start();
    const BadRequest& c = GetParam();
    ASSERT_TRUE(SendAndWaitClose(SocketPath(), c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(ReadArea(AreaPath()), mInitial);
    std::string log = mDaemon.Log();
    EXPECT_NE(log.find(std::string("refused request from pid ")), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    // Still serving.
    ASSERT_TRUE(Send(MakeMsg("sys.uc_ver", "V4")));
    std::string after = ReadArea(AreaPath());
    const prop_info* pi = Find(after, "sys.uc_ver");
    ASSERT_NE(pi, nullptr);
    EXPECT_STREQ(pi->value, "V4");
}

prop_msg WithName(const std::string& name) { return MakeMsg(name, "v"); }

INSTANTIATE_TEST_SUITE_P(
    , PropertydRefuses,
    ::testing::Values(
        BadRequest{"ShortRequest", Raw(MakeMsg("sys.uc_ver", "V9")).substr(0, 10),
                   "short request (10 of 128 bytes)"},
        BadRequest{"NothingSent", "", "short request (0 of 128 bytes)"},
        BadRequest{"OtherCmd", Raw(MakeMsg("sys.uc_ver", "V9", 2)), "unknown cmd 2"},
        BadRequest{"EmptyName", Raw(MakeMsg("", "V9")), "empty name"},
        BadRequest{"NameWithoutNul", Raw(WithName(std::string(PROP_NAME_MAX, 'n'))),
                   "name not NUL-terminated"},
        BadRequest{"ValueWithoutNul", Raw(MakeMsg("sys.uc_ver", std::string(PROP_VALUE_MAX, 'v'))),
                   "value not NUL-terminated"},
        BadRequest{"NameWithBlank", Raw(WithName("sys uc_ver")), "bad name"},
        BadRequest{"NameWithControlCharacter", Raw(WithName("sys.uc\nver")), "bad name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Propertyd, RefusesAPeerOfAnotherUser) {
    Start();
    const std::string socketPath = SocketPath();
    zvk::proptest::ChildResult r = zvk::proptest::RunChild([&socketPath] {
        if (setuid(65534) != 0) return 2;
        prop_msg m = MakeMsg("sys.uc_ver", "hacked");
        return SendAndWaitClose(socketPath, &m, sizeof(m)) ? 0 : 1;
    });
    ASSERT_TRUE(r.exited && r.code == 0) << "child could not send: " << r.Describe();
    EXPECT_EQ(ReadArea(AreaPath()), mInitial);
    EXPECT_NE(mDaemon.Log().find("uid 65534: user not permitted"), std::string::npos)
        << mDaemon.Log();
}

TEST_F(Propertyd, AFullAreaRefusesNewNamesButChangesExistingOnes) {
    std::string props;
    for (size_t i = 0; i < zvk::kPropAreaMaxProps; ++i) props += "p." + std::to_string(i) + "=x\n";
    ASSERT_TRUE(zvk::test::WriteFile(mDir.Path("full.props"), props));
    Start({"--props", mDir.Path("full.props")});
    ASSERT_EQ(Header(mInitial)->count, zvk::kPropAreaMaxProps);

    ASSERT_TRUE(Send(MakeMsg("one.too.many", "x")));
    EXPECT_EQ(ReadArea(AreaPath()), mInitial);
    EXPECT_NE(mDaemon.Log().find("area full: [one.too.many]"), std::string::npos) << mDaemon.Log();

    ASSERT_TRUE(Send(MakeMsg("p.247", "changed")));
    std::string after = ReadArea(AreaPath());
    const prop_info* pi = Find(after, "p.247");
    ASSERT_NE(pi, nullptr);
    EXPECT_STREQ(pi->value, "changed");
}

TEST_F(Propertyd, APeerThatSendsNothingDoesNotBlockOthers) {
    Start();
    int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", SocketPath().c_str());
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Connected first and silent: the daemon must give up on it and then
    // serve this one.
    EXPECT_TRUE(Send(MakeMsg("sys.uc_ver", "V5")));
    (void)close(idle);
    std::string after = ReadArea(AreaPath());
    const prop_info* pi = Find(after, "sys.uc_ver");
    ASSERT_NE(pi, nullptr);
    EXPECT_STREQ(pi->value, "V5");
    EXPECT_NE(mDaemon.Log().find("short request (0 of 128 bytes)"), std::string::npos);
}

TEST_F(Propertyd, ReadsThePropsFileAndLetsSetWin) {
    ASSERT_TRUE(zvk::test::WriteFile(mDir.Path("p.props"),
                                     "# camera defaults\n"
                                     "\n"
                                     "  sys.uc_ver = V3  \n"
                                     "sys.update_dir=/data/up=date\n"
                                     "   # indented comment\n"
                                     "sys.bat_bus_num=7\n"
                                     "sys.uc_ver=V2\n"));
    Start({"--props", mDir.Path("p.props"), "--set", "sys.bat_bus_num=1", "--set", "sys.new=n"});
    const prop_area* pa = Header(mInitial);
    ASSERT_EQ(pa->count, 4u);
    const char* names[] = {"sys.uc_ver", "sys.update_dir", "sys.bat_bus_num", "sys.new"};
    const char* values[] = {"V2", "/data/up=date", "1", "n"};
    for (uint32_t i = 0; i < 4; ++i) {
        const auto* pi =
            reinterpret_cast<const prop_info*>(mInitial.data() + TOC_TO_INFO_OFFSET(pa->toc[i]));
        EXPECT_STREQ(pi->name, names[i]);
        EXPECT_STREQ(pi->value, values[i]);
    }
}

struct BadStart {
    const char* name;
    friend void PrintTo(const BadStart& c, std::ostream* os) { *os << c.name; }
    std::string props;
    const char* message;
};

class PropertydWillNotStart : public Propertyd, public ::testing::WithParamInterface<BadStart> {};

TEST_P(PropertydWillNotStart, OnABadPropsFile) {
    ASSERT_TRUE(zvk::test::WriteFile(mDir.Path("bad.props"), GetParam().props));
    zvk::proptest::Propertyd daemon;
    EXPECT_FALSE(daemon.Start(
        {"--props", mDir.Path("bad.props"), "--area", AreaPath(), "--socket", SocketPath()},
        mDir.Path("bad.log")));
    EXPECT_NE(daemon.Log().find(GetParam().message), std::string::npos) << daemon.Log();
    EXPECT_FALSE(zvk::test::FileExists(AreaPath()));
    EXPECT_FALSE(zvk::test::FileExists(SocketPath()));
}

INSTANTIATE_TEST_SUITE_P(
    , PropertydWillNotStart,
    ::testing::Values(
        BadStart{"LineWithoutEquals", "a=1\njustakey\n", "bad.props:2: expected key=value"},
        BadStart{"EmptyKey", "=v\n", "bad.props:1: expected key=value"},
        BadStart{"Key32Characters", std::string(32, 'k') + "=v\n", "bad name"},
        BadStart{"Value92Characters", "k=" + std::string(92, 'v') + "\n", "value too long: k"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Propertyd, StopsOnSigtermAndRemovesItsSocket) {
    Start();
    ASSERT_TRUE(zvk::test::FileExists(SocketPath()));
    int status = mDaemon.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(zvk::test::FileExists(SocketPath()));
}

TEST_F(Propertyd, LeavesAForeignFileAtTheSocketPathAlone) {
    ASSERT_TRUE(zvk::test::WriteFile(SocketPath(), "not a socket\n"));
    zvk::proptest::Propertyd daemon;
    EXPECT_FALSE(
        daemon.Start({"--area", AreaPath(), "--socket", SocketPath()}, mDir.Path("foreign.log")));
    EXPECT_EQ(zvk::test::ReadFileOr(SocketPath()), "not a socket\n");
}

}  // namespace
