// Signed packages between mkupdate, the real minisign tool and the
// service's own reader: keys made by `minisign -G`, packages signed by
// either tool and checked by the other, mkupdate's --verify verdicts and
// what --inspect shows of a signature.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "mkupdate_run.h"
#include "package.h"
#include "program.h"
#include "signature.h"

namespace {

using mkupdate_test::Examples;
using mkupdate_test::Mkupdate;
using mkupdate_test::MkupdatePath;
using mkupdate_test::RunTool;
using mkupdate_test::ToolRun;
using zvk::test::FileExists;
using zvk::test::ReadFileOr;
using zvk::test::TempDir;
using zvk::test::WriteFile;

// A key pair made by minisign itself, without a password.
struct MinisignKeys {
    TempDir dir{"sig-keys"};
    std::string pub() const { return dir.Path("keys/minisign.pub"); }
    std::string sec() const { return dir.Path("minisign.key"); }
    MinisignKeys() {
        EXPECT_EQ(mkdir(dir.Path("keys").c_str(), 0755), 0);
        ToolRun r = RunTool({"minisign", "-G", "-W", "-p", pub(), "-s", sec()});
        EXPECT_EQ(r.status, 0) << "minisign (scripts/setup.sh installs it): " << r.out;
    }
};

bool ServiceAccepts(const std::string& pkg_dir, const std::string& key_dir, std::string* stage) {
    static KeySet keys;
    load_key_dir(key_dir.c_str(), &keys, [](const char*, const char*) {});
    return read_signed_update_package(pkg_dir.c_str(), stage->c_str(), keys) == 0;
}

TEST(MinisignInterop, PackageSignedByMinisignIsAcceptedByTheService) {
    MinisignKeys keys;
    TempDir dir;
    const std::string pkg = dir.Path("pkg/Zorvik_Halvo_Update.bin");
    ASSERT_EQ(mkdir(dir.Path("pkg").c_str(), 0755), 0);
    ToolRun r = Mkupdate({Examples(), "-o", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    r = RunTool({"minisign", "-Sm", pkg, "-s", keys.sec(), "-t", "version:V1.2.3"});
    ASSERT_EQ(r.status, 0) << r.out;

    std::string stage = dir.Path("stage/");
    EXPECT_TRUE(ServiceAccepts(dir.Path("pkg"), keys.dir.Path("keys"), &stage));
    EXPECT_TRUE(FileExists(stage + "halvo_update/bill.list"));

    r = Mkupdate({"--verify", pkg, "--key", keys.dir.Path("keys")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("signature verified: key id "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("trusted comment: version:V1.2.3"), std::string::npos) << r.out;
}

TEST(MinisignInterop, PackageSignedByMkupdateVerifiesWithMinisign) {
    MinisignKeys keys;
    TempDir dir;
    const std::string pkg = dir.Path("Zorvik_Halvo_Update.bin");
    const time_t before = time(nullptr);
    ToolRun r = Mkupdate({Examples(), "-o", pkg, "--version", "V1.2.3", "--sign", keys.sec()});
    ASSERT_EQ(r.status, 0) << r.out;
    r = RunTool({"minisign", "-Vm", pkg, "-p", keys.pub()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Signature and comment signature verified"), std::string::npos) << r.out;
    // The trusted comment carries the version field and the signing time.
    EXPECT_NE(r.out.find("\tversion:V1.2.3"), std::string::npos) << r.out;
    const size_t at = r.out.find("timestamp:");
    ASSERT_NE(at, std::string::npos) << r.out;
    const long long stamp = atoll(r.out.c_str() + at + 10);
    EXPECT_GE(stamp, static_cast<long long>(before));
    EXPECT_LE(stamp, static_cast<long long>(time(nullptr)));
    // Prehashed, as the camera requires: minisign accepts it even when told
    // to accept nothing else.
    r = RunTool({"minisign", "-V", "-H", "-m", pkg, "-p", keys.pub()});
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(MinisignInterop, PasswordProtectedKeyFromMinisign) {
    // minisign's own scrypt limits: about 1 GiB and several seconds for
    // each of the three derivations below.
    TempDir dir;
    const std::string pub = dir.Path("enc.pub"), sec = dir.Path("enc.key");
    ToolRun r = RunTool({"minisign", "-G", "-p", pub, "-s", sec}, "s3cret pass\ns3cret pass\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(WriteFile(dir.Path("right"), "s3cret pass\n"));
    ASSERT_TRUE(WriteFile(dir.Path("wrong"), "s3cret pas\n"));
    const std::string pkg = dir.Path("Zorvik_Halvo_Update.bin");

    r = Mkupdate({Examples(), "-o", pkg, "--sign", sec, "--password-file", dir.Path("wrong")});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("wrong password"), std::string::npos) << r.out;
    EXPECT_FALSE(FileExists(pkg)) << "an unsigned package was left behind";

    // No terminal to ask on (a new session has none) and no password file.
    r = RunTool({"setsid", "-w", MkupdatePath(), Examples(), "-o", pkg, "--sign", sec});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("--password-file"), std::string::npos) << r.out;

    r = Mkupdate({Examples(), "-o", pkg, "--sign", sec, "--password-file", dir.Path("right")});
    ASSERT_EQ(r.status, 0) << r.out;
    r = RunTool({"minisign", "-Vm", pkg, "-p", pub});
    EXPECT_EQ(r.status, 0) << r.out;
}

// ---- --verify ----------------------------------------------------------------

struct VerifyCase {
    const char* name;
    // Given the directory with Zorvik_Halvo_Update.bin signed by keys A and
    // the public keys a.pub (A) and b.pub (B, another key), changes things
    // and returns the --key argument.
    std::function<std::string(const TempDir&, const MinisignKeys& a, const MinisignKeys& b)> setup;
    int status;
    std::string said;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class Verify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, GivesTheCamerasVerdict) {
    const VerifyCase& c = GetParam();
    static MinisignKeys a, b;
    TempDir dir;
    const std::string pkg = dir.Path("Zorvik_Halvo_Update.bin");
    ToolRun r = Mkupdate({Examples(), "-o", pkg, "--sign", a.sec()});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string key = c.setup(dir, a, b);
    r = Mkupdate({"--verify", pkg, "--key", key});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
}

std::string Pkg(const TempDir& d) { return d.Path("Zorvik_Halvo_Update.bin"); }

INSTANTIATE_TEST_SUITE_P(
    Verdicts, Verify,
    ::testing::Values(VerifyCase{"KeyFile",
                                 [](const TempDir&, const MinisignKeys& a, const MinisignKeys&) {
                                     return a.pub();
                                 },
                                 0, "signature verified: key id "},
                      VerifyCase{
                          "KeyDirectoryWithTheSigningKeySecond",
                          [](const TempDir& d, const MinisignKeys& a, const MinisignKeys& b) {
                              EXPECT_TRUE(WriteFile(d.Path("keys/1.pub"), ReadFileOr(b.pub())));
                              EXPECT_TRUE(WriteFile(d.Path("keys/2.pub"), ReadFileOr(a.pub())));
                              return d.Path("keys");
                          },
                          0, "signature verified"},
                      VerifyCase{"TamperedPackage",
                                 [](const TempDir& d, const MinisignKeys& a, const MinisignKeys&) {
                                     std::string bytes = ReadFileOr(Pkg(d));
                                     bytes[5] ^= 1;
                                     EXPECT_TRUE(WriteFile(Pkg(d), bytes));
                                     return a.pub();
                                 },
                                 1, "refused: signature does not match the package"},
                      VerifyCase{"OtherKey",
                                 [](const TempDir&, const MinisignKeys&, const MinisignKeys& b) {
                                     return b.pub();
                                 },
                                 1, "refused: unknown key id "},
                      VerifyCase{"NoSignature",
                                 [](const TempDir& d, const MinisignKeys& a, const MinisignKeys&) {
                                     EXPECT_EQ(remove((Pkg(d) + ".minisig").c_str()), 0);
                                     return a.pub();
                                 },
                                 1, "refused: no signature file "},
                      VerifyCase{"KeyDirectoryOfMalformedKeysOnly",
                                 [](const TempDir& d, const MinisignKeys&, const MinisignKeys&) {
                                     EXPECT_TRUE(WriteFile(d.Path("keys/bad.pub"),
                                                           "untrusted comment: x\nAAAA\n"));
                                     return d.Path("keys");
                                 },
                                 1, "refused: no valid key installed in "},
                      VerifyCase{"KeyDirectoryWithoutKeys",
                                 [](const TempDir& d, const MinisignKeys&, const MinisignKeys&) {
                                     EXPECT_TRUE(WriteFile(d.Path("keys/README"), "x"));
                                     return d.Path("keys");
                                 },
                                 2, "checks no signature"},
                      VerifyCase{"MalformedKeyFile",
                                 [](const TempDir& d, const MinisignKeys&, const MinisignKeys&) {
                                     EXPECT_TRUE(WriteFile(d.Path("k.pub"), "nonsense"));
                                     return d.Path("k.pub");
                                 },
                                 2, "malformed"}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

TEST(Verify, NeedsAKey) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("p.bin"), "x"));
    ToolRun r = Mkupdate({"--verify", dir.Path("p.bin")});
    EXPECT_EQ(r.status, 2) << r.out;
}

// ---- --inspect and re-packing ---------------------------------------------------

TEST(Inspect, ShowsTheSignatureBesideThePackage) {
    static MinisignKeys keys;
    TempDir dir;
    const std::string pkg = dir.Path("Zorvik_Halvo_Update.bin");
    ASSERT_EQ(Mkupdate({Examples(), "-o", pkg}).status, 0);
    ToolRun r = Mkupdate({"--inspect", pkg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("signature:        none"), std::string::npos) << r.out;

    ASSERT_EQ(RunTool({"minisign", "-Sm", pkg, "-s", keys.sec(), "-t", "release 7"}).status, 0);
    const std::string comment = ReadFileOr(keys.pub()).substr(0, ReadFileOr(keys.pub()).find('\n'));
    const std::string id = comment.substr(comment.rfind(' ') + 1);
    r = Mkupdate({"--inspect", pkg});
    EXPECT_NE(r.out.find("algorithm:      ED (Ed25519 over BLAKE2b-512"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("key id:         " + id), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("trusted comment: release 7"), std::string::npos) << r.out;

    ASSERT_EQ(RunTool({"minisign", "-Sm", pkg, "-l", "-s", keys.sec()}).status, 0);
    r = Mkupdate({"--inspect", pkg});
    EXPECT_NE(r.out.find("algorithm:      Ed (legacy"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the camera refuses it"), std::string::npos) << r.out;
}

TEST(Inspect, RepackingWithoutSigningRemovesTheOldSignature) {
    static MinisignKeys keys;
    TempDir dir;
    const std::string pkg = dir.Path("Zorvik_Halvo_Update.bin");
    ASSERT_EQ(Mkupdate({Examples(), "-o", pkg, "--sign", keys.sec()}).status, 0);
    ASSERT_TRUE(FileExists(pkg + ".minisig"));
    ToolRun r = Mkupdate({Examples(), "-o", pkg, "--version", "V2"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(FileExists(pkg + ".minisig")) << "a signature of another package stayed beside it";
    EXPECT_NE(r.out.find("it signed an earlier package"), std::string::npos) << r.out;
}

}  // namespace
