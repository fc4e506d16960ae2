// The property client against real area files at its fixed path and real
// sockets. The client's state is process-wide (it maps once), so every
// case runs the client in a fresh child process (RunChild).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "prop_test_util.h"
#include "sandbox_support.h"

namespace {

using zvk::PropArea;
using zvk::PropList;
using zvk::proptest::AreaBytes;
using zvk::proptest::ChildResult;
using zvk::proptest::MoveFirstRecord;
using zvk::proptest::RecordCrossingTheEnd;
using zvk::proptest::RunChild;

bool AreaMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(PROP_FILENAME) != std::string::npos) return true;
    }
    return false;
}

// A listening socket at the client's service path that never accepts:
// the kernel completes the client's connection and queues its request, so
// the client sees a service that keeps the connection open.
class SilentService {
public:
    SilentService() {
        (void)unlink(PROP_SERVICE_NAME);
        mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", PROP_SERVICE_NAME);
        mOk = mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              listen(mFd, 8) == 0;
    }
    ~SilentService() {
        if (mFd >= 0) (void)close(mFd);
        (void)unlink(PROP_SERVICE_NAME);
    }
    bool ok() const { return mOk; }

    // The queued request, if a client connected; false when none did.
    bool TakeRequest(std::string* bytes) {
        int c = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return false;
        bytes->clear();
        char buf[256];
        ssize_t n;
        while ((n = recv(c, buf, sizeof(buf), MSG_DONTWAIT)) > 0) bytes->append(buf, n);
        (void)close(c);
        return true;
    }

private:
    int mFd = -1;
    bool mOk = false;
};

class PropertyClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zvk::test::InsideSandbox())
            << "the client's paths are fixed (" PROP_FILENAME ", " PROP_SERVICE_NAME
               "): run this binary through sim/sandbox, never on the host";
        (void)unlink(PROP_FILENAME);
        (void)unlink(PROP_SERVICE_NAME);
    }
};

// ---------------------------------------------------------------- mapping

TEST_F(PropertyClient, MapsAGoodAreaAndPrintsItsHeader) {
    AreaBytes area(PropList{{"sys.uc_ver", "V3"}});
    area.Publish();
    ChildResult r = RunChild([] {
        if (__system_properties_init() != 0) return 1;
        const char* v = property_get("sys.uc_ver");
        printf("value=%s\n", v ? v : "(null)");
        return AreaMapped() ? 0 : 2;
    });
    EXPECT_TRUE(r.exited && r.code == 0) << r.Describe();
    EXPECT_EQ(r.out,
              "prop_area.magic = 0x504f5250, prop_area.version = 0x45434f76\n"
              "prop: sys.uc_ver exist\n"
              "value=V3\n");
}

struct BadAreaCase {
    const char* name;
    friend void PrintTo(const BadAreaCase& c, std::ostream* os) { *os << c.name; }
    std::function<void()> make;
};

class PropertyClientRefusesArea : public PropertyClient,
                                  public ::testing::WithParamInterface<BadAreaCase> {};

TEST_P(PropertyClientRefusesArea, ReturnsMinusOneUnmappedAndSilent) {
    GetParam().make();
    ChildResult r = RunChild([] {
        if (__system_properties_init() != -1) return 1;
        if (AreaMapped()) return 2;
        // Still unmapped: lookups find nothing.
        return __system_property_find("sys.uc_ver") == nullptr ? 0 : 3;
    });
    EXPECT_TRUE(r.exited && r.code == 0) << r.Describe();
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    , PropertyClientRefusesArea,
    ::testing::Values(BadAreaCase{"WrongMagic",
                                  [] {
                                      AreaBytes a(PropList{{"sys.uc_ver", "V3"}});
                                      a.header()->magic = 0x504f5251;
                                      a.Publish();
                                  }},
                      BadAreaCase{"RightMagicWrongVersion",
                                  [] {
                                      AreaBytes a(PropList{{"sys.uc_ver", "V3"}});
                                      a.header()->version = 0x45434f77;
                                      a.Publish();
                                  }},
                      BadAreaCase{"MissingFile", [] {}},
                      BadAreaCase{"FileShorterThanTheArea",
                                  [] {
                                      AreaBytes a(PropList{{"sys.uc_ver", "V3"}});
                                      int fd = open(PROP_FILENAME,
                                                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                                      ASSERT_GE(fd, 0);
                                      ASSERT_EQ(write(fd, a.bytes.data(), 4096), 4096);
                                      (void)close(fd);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PropertyClient, SecondInitReturnsZeroWithoutReopeningTheFile) {
    AreaBytes(PropList{{"sys.uc_ver", "V3"}}).Publish();
    ChildResult r = RunChild([] {
        if (__system_properties_init() != 0) return 1;
        // Replace the file by one the client would refuse; a second init
        // that looked at it again would fail.
        AreaBytes bad;
        bad.header()->magic = 0;
        std::string error;
        if (!zvk::prop_area_publish(PROP_FILENAME, bad.bytes.data(), &error)) return 2;
        if (__system_properties_init() != 0) return 3;
        return __system_property_find("sys.uc_ver") != nullptr ? 0 : 4;
    });
    EXPECT_TRUE(r.exited && r.code == 0) << r.Describe();
}

TEST_F(PropertyClient, LookupBeforeInitFindsNothingAndSaysSo) {
    AreaBytes(PropList{{"sys.uc_ver", "V3"}}).Publish();
    ChildResult r = RunChild([] { return property_get("sys.uc_ver") == nullptr ? 0 : 1; });
    EXPECT_TRUE(r.exited && r.code == 0) << r.Describe();
    EXPECT_EQ(r.out, "prop: sys.uc_ver not exist\n");
}

// ---------------------------------------------------------------- lookups

struct LookupCase {
    const char* name;
    friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }
    PropList stored;
    const char* query;
    const char* expected;  // null: not found
};

class PropertyClientLookup : public PropertyClient,
                             public ::testing::WithParamInterface<LookupCase> {};

TEST_P(PropertyClientLookup, FindsOnlyTheExactName) {
    const LookupCase& c = GetParam();
    AreaBytes(c.stored).Publish();
    const std::string query = c.query;
    ChildResult r = RunChild([&query] {
        if (__system_properties_init() != 0) return 1;
        const char* v = property_get(query.c_str());
        printf("=%s\n", v ? v : "(null)");
        return 0;
    });
    ASSERT_TRUE(r.exited && r.code == 0) << r.Describe();
    const std::string header = "prop_area.magic = 0x504f5250, prop_area.version = 0x45434f76\n";
    if (c.expected) {
        EXPECT_EQ(r.out, header + "prop: " + query + " exist\n=" + c.expected + "\n");
    } else {
        EXPECT_EQ(r.out, header + "prop: " + query + " not exist\n=(null)\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    , PropertyClientLookup,
    ::testing::Values(
        LookupCase{"StoredNameExtendsTheRequestedOne",
                   {{"sys.update_dir.old", "/a"}},
                   "sys.update_dir",
                   nullptr},
        LookupCase{
            "RequestedNameExtendsTheStoredOne", {{"sys.update", "/a"}}, "sys.update_dir", nullptr},
        LookupCase{"ExactNameAmongLongerAndShorterOnes",
                   {{"sys.update", "/a"}, {"sys.update_dir.old", "/b"}, {"sys.update_dir", "/c"}},
                   "sys.update_dir",
                   "/c"},
        LookupCase{"SameLengthDifferentName", {{"sys.img_ver", "1"}}, "sys.img_vex", nullptr},
        LookupCase{"LastOfManyProperties",
                   {{"a", "1"}, {"bb", "2"}, {"ccc", "3"}, {"sys.log_max_size", "12"}},
                   "sys.log_max_size",
                   "12"},
        LookupCase{"EmptyValue", {{"sys.skip_bat_check", ""}}, "sys.skip_bat_check", ""},
        LookupCase{"EmptyArea", {}, "sys.uc_ver", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PropertyClient, FirstOfTwoTocEntriesWithTheSameNameWins) {
    AreaBytes area(PropList{{"dup", "first"}, {"dupX", "second"}});
    // Rename the second record to "dup" and give its toc entry the same
    // length: two entries for one name.
    auto* pi = reinterpret_cast<prop_info*>(area.bytes.data() + zvk::kPropAreaRecordsOffset +
                                            sizeof(prop_info));
    pi->name[3] = '\0';
    area.header()->toc[1] = (3u << 24) | TOC_TO_INFO_OFFSET(area.header()->toc[1]);
    area.Publish();
    ChildResult r = RunChild([] {
        if (__system_properties_init() != 0) return 1;
        const prop_info* found = __system_property_find("dup");
        printf("%s\n", found ? found->value : "(null)");
        return 0;
    });
    ASSERT_TRUE(r.exited && r.code == 0) << r.Describe();
    EXPECT_NE(r.out.find("\nfirst\n"), std::string::npos) << r.out;
}

// ---------------------------------------------------- hostile toc and count

// Maps an inaccessible page directly behind the client's mapping, so any
// read past the 32,768 bytes kills the child with SIGSEGV. Returns false
// if the page cannot be placed there.
bool InitWithGuardPage() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Reserve area + guard, then free the area part: the client's mapping
    // of the same size goes into that hole, right below the guard.
    void* reserve =
        mmap(nullptr, PROP_AREA_SIZE + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserve == MAP_FAILED) return false;
    (void)munmap(reserve, PROP_AREA_SIZE);
    if (__system_properties_init() != 0) return false;
    auto* end = reinterpret_cast<char*>(__system_property_area__) + PROP_AREA_SIZE;
    if (end == static_cast<char*>(reserve) + PROP_AREA_SIZE) return true;
    void* guard =
        mmap(end, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return guard == end;
}

struct HostileCase {
    const char* name;
    friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
    std::function<void(AreaBytes&)> spoil;
    const char* query;
    const char* expected;  // null: not found
};

class PropertyClientHostileArea : public PropertyClient,
                                  public ::testing::WithParamInterface<HostileCase> {};

TEST_P(PropertyClientHostileArea, NeverReadsOutsideTheMapping) {
    const HostileCase& c = GetParam();
    AreaBytes area(PropList{{"sys.uc_ver", "V3"}});
    c.spoil(area);
    area.Publish();
    const std::string query = c.query;
    ChildResult r = RunChild([&query] {
        if (!InitWithGuardPage()) return 100;
        const char* v = property_get(query.c_str());
        // Touch the whole value as a caller would.
        printf("=%s\n", v ? v : "(null)");
        return 0;
    });
    ASSERT_FALSE(r.exited && r.code == 100) << "could not place a guard page behind the area";
    ASSERT_TRUE(r.exited && r.code == 0) << r.Describe();
    std::string tail = std::string("=") + (c.expected ? c.expected : "(null)") + "\n";
    EXPECT_TRUE(r.out.size() >= tail.size() && r.out.substr(r.out.size() - tail.size()) == tail)
        << r.out;
}

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

INSTANTIATE_TEST_SUITE_P(
    , PropertyClientHostileArea,
    ::testing::Values(
        HostileCase{"CountFarBeyondTheTocRoom", [](AreaBytes& a) { a.header()->count = kAllOnes; },
                    "no.such.name", nullptr},
        HostileCase{"CountBeyondTheTocRoomStillFindsRealEntries",
                    [](AreaBytes& a) { a.header()->count = kAllOnes; }, "sys.uc_ver", "V3"},
        HostileCase{"TocEntryPointingFarOutside",
                    [](AreaBytes& a) { a.header()->toc[0] = (10u << 24) | 0xFFFFFFu; },
                    "sys.uc_ver", nullptr},
        HostileCase{"RecordRunningPastTheEnd",
                    [](AreaBytes& a) { RecordCrossingTheEnd(a, "sys.uc_ver"); }, "sys.uc_ver",
                    nullptr},
        HostileCase{"GoodEntryAfterABadOneIsFound",
                    [](AreaBytes& a) {
                        a.header()->toc[1] = a.header()->toc[0];
                        a.header()->toc[0] = (10u << 24) | 0xFFFFFFu;
                        a.header()->count = 2;
                    },
                    "sys.uc_ver", "V3"},
        HostileCase{"EveryTocSlotFilledWithOutsideEntries",
                    [](AreaBytes& a) {
                        uint32_t room = (PROP_AREA_SIZE - offsetof(prop_area, toc)) / 4;
                        for (uint32_t i = 0; i < room; ++i) {
                            a.header()->toc[i] = (10u << 24) | (PROP_AREA_SIZE - 64);
                        }
                        a.header()->count = kAllOnes;
                    },
                    "sys.uc_ver", nullptr},
        // Found by fuzz/prop_area_fuzzer.
        HostileCase{"MisalignedRecordIsNoRecord",
                    [](AreaBytes& a) { MoveFirstRecord(a, PROP_AREA_SIZE - 256 + 1); },
                    "sys.uc_ver", nullptr},
        HostileCase{"LastRecordWhoseValueHasNoNulIsNoRecord",
                    [](AreaBytes& a) {
                        MoveFirstRecord(a, PROP_AREA_SIZE - sizeof(prop_info));
                        memset(a.bytes.data() + PROP_AREA_SIZE - PROP_VALUE_MAX, 'x',
                               PROP_VALUE_MAX);
                    },
                    "sys.uc_ver", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------- property_set

struct SetCase {
    const char* name;
    friend void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }
    std::string key;
    std::string value;
    bool nullValue;  // property_set gets null instead of `value`
    int expectedResult;
};

class PropertyClientSet : public PropertyClient, public ::testing::WithParamInterface<SetCase> {};

TEST_P(PropertyClientSet, SendsOnlyWhatFitsTheRequest) {
    const SetCase& c = GetParam();
    SilentService service;
    ASSERT_TRUE(service.ok());
    ChildResult r = RunChild([&c] {
        int result = property_set(c.key.c_str(), c.nullValue ? nullptr : c.value.c_str());
        return result == 0 ? 0 : result == -1 ? 1 : 2;
    });
    ASSERT_TRUE(r.exited) << r.Describe();
    EXPECT_EQ(r.code, c.expectedResult == 0 ? 0 : 1) << r.Describe();

    std::string request;
    bool sent = service.TakeRequest(&request);
    if (c.expectedResult != 0) {
        EXPECT_FALSE(sent) << "a refused request must not reach the service";
        EXPECT_EQ(r.out, "");
        return;
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ(r.out, "property_set: key[" + c.key + "], value [" + c.value + "] \n");
    prop_msg expected = zvk::proptest::MakeMsg(c.key, c.value);
    ASSERT_EQ(request.size(), sizeof(prop_msg));
    EXPECT_EQ(memcmp(request.data(), &expected, sizeof(expected)), 0)
        << "request differs from cmd 1 with zero-padded name and value";
}

INSTANTIATE_TEST_SUITE_P(
    , PropertyClientSet,
    ::testing::Values(
        SetCase{"OrdinaryKeyAndValue", "sys.ua_ver", "V3.0", false, 0},
        SetCase{"Key31AndValue91Characters", std::string(31, 'k'), std::string(91, 'v'), false, 0},
        SetCase{"Key32CharactersIsRefused", std::string(32, 'k'), "v", false, -1},
        SetCase{"Value92CharactersIsRefused", "sys.k", std::string(92, 'v'), false, -1},
        SetCase{"NullValueSendsEmptyValue", "sys.k", "", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PropertyClient, SetWithNullKeyFailsAndPrintsNothing) {
    SilentService service;
    ASSERT_TRUE(service.ok());
    ChildResult r = RunChild([] { return property_set(nullptr, "v") == -1 ? 0 : 1; });
    EXPECT_TRUE(r.exited && r.code == 0) << r.Describe();
    EXPECT_EQ(r.out, "");
    std::string request;
    EXPECT_FALSE(service.TakeRequest(&request));
}

struct NoServiceCase {
    const char* name;
    friend void PrintTo(const NoServiceCase& c, std::ostream* os) { *os << c.name; }
    bool staleSocketFile;  // a socket file nobody listens on, else no file
};

class PropertyClientNoService : public PropertyClient,
                                public ::testing::WithParamInterface<NoServiceCase> {};

TEST_P(PropertyClientNoService, SetPrintsItsLineAndFails) {
    if (GetParam().staleSocketFile) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", PROP_SERVICE_NAME);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        (void)close(fd);
    }
    ChildResult r = RunChild([] { return property_set("sys.ua_ver", "V3.0") == -1 ? 0 : 1; });
    EXPECT_TRUE(r.exited && r.code == 0) << r.Describe();
    EXPECT_EQ(r.out, "property_set: key[sys.ua_ver], value [V3.0] \n");
}

INSTANTIATE_TEST_SUITE_P(, PropertyClientNoService,
                         ::testing::Values(NoServiceCase{"NoSocketFile", false},
                                           NoServiceCase{"StaleSocketFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PropertyClient, SetToAServiceThatKeepsTheConnectionOpenSucceeds) {
    SilentService service;
    ASSERT_TRUE(service.ok());
    ChildResult r = RunChild([] { return property_set("sys.ua_ver", "V3.0"); });
    EXPECT_TRUE(r.exited && r.code == 0) << r.Describe();
    std::string request;
    EXPECT_TRUE(service.TakeRequest(&request));
}

// ------------------------------------------------------ with the real service

TEST_F(PropertyClient, ChangeThroughPropertydIsVisibleInTheMappingAfterwards) {
    zvk::test::TempDir dir("props");
    zvk::proptest::Propertyd daemon;
    ASSERT_TRUE(daemon.Start(
        {"--set", "sys.ua_ver=V2.0", "--area", PROP_FILENAME, "--socket", PROP_SERVICE_NAME},
        dir.Path("propertyd.log")));
    ChildResult r = RunChild([] {
        if (__system_properties_init() != 0) return 1;
        // The value is handed out in place: a pointer taken before the
        // change shows the new value.
        const char* before = property_get("sys.ua_ver");
        if (before == nullptr) return 2;
        if (property_set("sys.ua_ver", "V3.0") != 0) return 3;
        if (property_set("sys.new.name", "fresh") != 0) return 4;
        printf("old pointer=%s\n", before);
        const char* added = property_get("sys.new.name");
        printf("new name=%s\n", added ? added : "(null)");
        return 0;
    });
    ASSERT_TRUE(r.exited && r.code == 0) << r.Describe() << daemon.Log();
    EXPECT_NE(r.out.find("old pointer=V3.0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("prop: sys.new.name exist\nnew name=fresh\n"), std::string::npos) << r.out;
}

}  // namespace
