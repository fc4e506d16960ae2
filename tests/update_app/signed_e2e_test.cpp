// Signed packages on the simulated camera: the real update_app in the
// device sandbox with public keys installed in /etc/zorvik/update-keys
// (sim/sandbox --keys). A good signature installs; every refusal ends with
// result 21 and the failure screen before anything of the package was
// unpacked, copied or run; without keys a signature beside the package
// changes nothing at all.
//
// Packages are made by mkupdate and signed by the real minisign tool (one
// scenario by mkupdate --sign), with key pairs made by `minisign -G`.
// unzip is recorded too: the device root gets a /usr/local/bin/unzip that
// writes its call into records/calls.log and runs the real one.
//
// update_app reboots, writes /etc/fstab and makes a 4 GB swap file: the
// device-run harness only ever starts it in a sandbox (GuardedCommand).

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "device_run.h"
#include "program.h"

namespace {

using namespace zvk::test;

std::string Examples() { return SourceDir() + "/examples"; }
std::string Mkupdate() { return BuildDir() + "/tools/mkupdate/mkupdate"; }

// Runs a host program and expects it to succeed.
void Expect0(const std::vector<std::string>& argv) {
    ProgramOptions options;
    options.stderr_to_stdout = true;
    ProgramResult r = RunProgram(argv, options);
    EXPECT_EQ(r.ExitCode(), 0) << argv[0] << ": " << r.Describe();
}

// A key pair made by minisign, without a password.
struct KeyPair {
    TempDir dir{"sig-key"};
    std::string pub() const { return dir.Path("k.pub"); }
    std::string sec() const { return dir.Path("k.key"); }
    // minisign's public key file names the key id in its comment line.
    std::string id() const {
        const std::string text = ReadFileOr(pub());
        const size_t at = text.find(" key ") + 5;
        return text.substr(at, text.find('\n') - at);
    }
    KeyPair() { Expect0({"minisign", "-G", "-W", "-p", pub(), "-s", sec()}); }
};

const KeyPair& KeyA() {
    static KeyPair k;
    return k;
}
const KeyPair& KeyB() {
    static KeyPair k;
    return k;
}

// The 42 bytes of a public key file: "Ed", key id, key.
std::string KeyBlob(const KeyPair& key) {
    const std::string text = ReadFileOr(key.pub());
    const std::string line = text.substr(text.find('\n') + 1, 56);
    unsigned char bin[42];
    size_t len = 0;
    EXPECT_EQ(sodium_base642bin(bin, sizeof(bin), line.data(), line.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    return std::string(reinterpret_cast<const char*>(bin), len);
}

std::string B64(const std::string& bin) {
    char out[128];
    sodium_bin2base64(out, sizeof(out), reinterpret_cast<const unsigned char*>(bin.data()),
                      bin.size(), sodium_base64_VARIANT_ORIGINAL);
    return out;
}

// The package and the keys of one scenario. Every region of the container
// holds bytes: a 22-byte update-app block, and bytes after the archive.
struct Signing {
    TempDir work{"sig-work"};
    TempDir keys{"sig-keys"};
    bool with_keys = true;  // --keys given at all
    std::string pkg() const { return work.Path("Zorvik_Halvo_Update.bin"); }
    std::string sig() const { return pkg() + ".minisig"; }

    Signing() {
        EXPECT_TRUE(WriteFile(work.Path("block"), "UPDATE-APP-BLOCK-BYTES"));
        Expect0({Mkupdate(), Examples(), "-o", pkg(), "--version", "V1.2.3", "--app-block",
                 work.Path("block")});
        EXPECT_TRUE(WriteFile(pkg(), ReadFileOr(pkg()) + "TRAILING-BYTES-AFTER-THE-ARCHIVE"));
    }
    void InstallKey(const std::string& name, const std::string& text) {
        EXPECT_TRUE(WriteFile(keys.Path(name), text));
    }
    void Sign(const KeyPair& key, bool legacy = false) {
        std::vector<std::string> argv = {"minisign",
                                         "-Sm",
                                         pkg(),
                                         "-s",
                                         key.sec(),
                                         "-t",
                                         "version:V1.2.3 signed on the build machine"};
        if (legacy) argv.push_back("-l");
        Expect0(argv);
    }
    void FlipByte(size_t at) {
        std::string b = ReadFileOr(pkg());
        ASSERT_LT(at, b.size());
        b[at] = static_cast<char>(b[at] ^ 0x20);
        EXPECT_TRUE(WriteFile(pkg(), b));
    }
    // The camera: this package (and its signature, if there is one), the
    // keys, and a recording unzip.
    void Prepare(Camera* camera) const {
        camera->package = pkg();
        if (FileExists(sig()))
            camera->StageFile("data/update/Zorvik_Halvo_Update.bin.minisig", ReadFileOr(sig()));
        camera->StageFile("usr/local/bin/unzip",
                          "#!/bin/sh\necho \"unzip $*\" >> /run/sim/records/calls.log\n"
                          "exec /usr/bin/unzip \"$@\"\n",
                          0755);
        if (with_keys) camera->sandbox_args = {"--keys", keys.path()};
    }
};

// Offsets in the package above.
constexpr size_t kBlockLen = 22;
constexpr size_t kHeaderAt = 27 + kBlockLen + 4;
constexpr size_t kArchiveAt = kHeaderAt + 16;

struct Scenario {
    const char* name;
    std::function<void(Signing&, Camera&)> setup;
    bool installs;
    std::vector<std::string> logged;  // in this order
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class SignedUpdate : public ::testing::TestWithParam<Scenario> {};

TEST_P(SignedUpdate, InstallsOnlyWhatAnInstalledKeySigned) {
    const Scenario& sc = GetParam();
    ASSERT_FALSE(InsideSandbox()) << "these tests start their own sandboxes from the host";
    Signing signing;
    Camera camera;
    sc.setup(signing, camera);
    if (::testing::Test::HasFatalFailure()) return;
    if (camera.style == Camera::kOldStyle) signing.Prepare(&camera);
    if (camera.style == Camera::kNewStyle) camera.sandbox_args = {"--keys", signing.keys.path()};
    Outcome o = camera.Run();
    ASSERT_TRUE(RanToTheEnd(o));
    SCOPED_TRACE("run directory " + o.run.run_dir);

    ExpectLoggedInOrder(o.log, sc.logged);
    EXPECT_FALSE(FileExists(o.Root("mnt/update"))) << "/mnt/update was left behind";

    if (sc.installs) {
        EXPECT_EQ(o.run.exit_code, 0) << o.run.err;
        EXPECT_EQ(o.log.Count("package signature verified: key id "), 1);
        EXPECT_EQ(o.log.Count("package refused"), 0);
        EXPECT_EQ(ReadFileOr(o.Root(kVersionRecord)), "V1.2.3");
        EXPECT_EQ(ReadFileOr(o.Root("usr/local/bin/zvk_capture"), "<missing>"),
                  ReadFileOr(Examples() + "/halvo_update/bin/zvk_capture"));
        ASSERT_FALSE(o.run.calls.empty());
        EXPECT_EQ(o.run.calls.front(), "unzip -o -q /mnt/update/halvo_update.zip -d /mnt/update/");
        EXPECT_TRUE(o.run.Called("upgrade -p /home/nvidia/zorvik/firmware"));
        ExpectPanel(o, Screen::kSuccess, 0);
        return;
    }
    // A refusal: result 21 with its screen, and nothing of the package was
    // unpacked, run or installed; the reboot is the only call.
    EXPECT_EQ(o.run.exit_code, 21) << o.run.err;
    EXPECT_EQ(o.run.calls, std::vector<std::string>{"reboot"})
        << "something ran besides the reboot (unzip, upgrade, post-update actions)";
    int errors = 0;
    for (const auto& r : o.log.Records())
        if (r.tag == "update_app" && r.level == 6) ++errors;
    EXPECT_EQ(errors, camera.style == Camera::kNewStyle ? 1 : 2)
        << "one line for the reason (and the extraction's own for an old-style directory)";
    EXPECT_EQ(o.log.Count("unzip"), 0);
    EXPECT_EQ(o.log.Count("package signature verified"), 0);
    EXPECT_EQ(ReadFileOr(o.Root(kVersionRecord)), "V1.2.2") << "the version record changed";
    EXPECT_FALSE(FileExists(o.Root("usr/local/bin/zvk_capture"))) << "a section was installed";
    EXPECT_EQ(ReadFileOr(o.Root("home/nvidia/zorvik/firmware/version.txt")),
              ReadFileOr(Examples() + "/device/home/nvidia/zorvik/firmware/version.txt"))
        << "the firmware was touched";
    ExpectPanel(o, Screen::kError, 21);
}

const std::string kFailed =
    "start_update_app: get vesk2_update form Zorvik_Vesk_Update.bin failed...";
const std::string kSigPath = "/data/update/Zorvik_Halvo_Update.bin.minisig";

// A refusal scenario: the reason's words, then the extraction's failure.
Scenario Refusal(const char* name, std::function<void(Signing&, Camera&)> setup,
                 const std::string& reason) {
    return Scenario{name,
                    std::move(setup),
                    false,
                    {"package refused: " + reason, kFailed, "handleUpdateResult, ret = 21"}};
}

std::function<void(Signing&, Camera&)> SignedThenFlipped(
    std::function<size_t(const std::string&)> at) {
    return [at](Signing& s, Camera&) {
        s.InstallKey("a.pub", ReadFileOr(KeyA().pub()));
        s.Sign(KeyA());
        s.FlipByte(at(ReadFileOr(s.pkg())));
    };
}

const char* const kMismatch = "signature does not match the package (key id ";

INSTANTIATE_TEST_SUITE_P(
    Signatures, SignedUpdate,
    ::testing::Values(
        Scenario{
            "SignedByMinisignInstalls",
            [](Signing& s, Camera&) {
                s.InstallKey("a.pub", ReadFileOr(KeyA().pub()));
                s.Sign(KeyA());
            },
            true,
            {"get vesk2_update.zip dest path: /mnt/update/halvo_update.zip",
             "package signature verified: key id ",
             "trusted comment: version:V1.2.3 signed on the build machine",
             "unzip vesk2_update.zip to [/mnt/update/] success...", "handleUpdateResult, ret = 0"}},
        Scenario{"SignedByMkupdateInstalls",
                 [](Signing& s, Camera&) {
                     s.InstallKey("a.pub", ReadFileOr(KeyA().pub()));
                     Expect0({Mkupdate(), Examples(), "-o", s.pkg(), "--version", "V1.2.3",
                              "--sign", KeyA().sec()});
                 },
                 true,
                 {"package signature verified: key id ", "\tversion:V1.2.3\thashed",
                  "handleUpdateResult, ret = 0"}},
        Scenario{"TwoKeysSignedByTheSecondInstalls",
                 [](Signing& s, Camera&) {
                     s.InstallKey("1-old.pub", ReadFileOr(KeyA().pub()));
                     s.InstallKey("2-new.pub", ReadFileOr(KeyB().pub()));
                     s.Sign(KeyB());
                 },
                 true,
                 {"package signature verified: key id ", "handleUpdateResult, ret = 0"}},
        Refusal("FlippedByteInTheKeyField", SignedThenFlipped([](const std::string&) { return 4; }),
                kMismatch),
        Refusal("FlippedByteInTheUpdateAppBlock",
                SignedThenFlipped([](const std::string&) { return 27 + 5; }), kMismatch),
        Refusal("FlippedByteInTheHeader",
                SignedThenFlipped([](const std::string&) { return kHeaderAt + 12; }), kMismatch),
        Refusal("FlippedByteInTheArchive", SignedThenFlipped([](const std::string& b) {
                    return kArchiveAt + (b.size() - kArchiveAt) / 2;
                }),
                kMismatch),
        Refusal("FlippedByteInTheTrailingBytes",
                SignedThenFlipped([](const std::string& b) { return b.size() - 4; }), kMismatch),
        Refusal(
            "KeyClaimingTheIdButOtherMaterial",
            [](Signing& s, Camera&) {
                // A's key id, B's key: the first signature checked, the
                // trusted comment's, already fails.
                const std::string a = KeyBlob(KeyA()), b = KeyBlob(KeyB());
                s.InstallKey("a.pub", "untrusted comment: spliced\n" +
                                          B64(a.substr(0, 10) + b.substr(10)) + "\n");
                s.Sign(KeyA());
            },
            "trusted comment does not match its signature"),
        Refusal(
            "SignedByAKeyThatIsNotInstalled",
            [](Signing& s, Camera&) {
                s.InstallKey("a.pub", ReadFileOr(KeyA().pub()));
                s.Sign(KeyB());
            },
            "unknown key id "),
        Refusal(
            "LegacySignature",
            [](Signing& s, Camera&) {
                s.InstallKey("a.pub", ReadFileOr(KeyA().pub()));
                s.Sign(KeyA(), true);
            },
            "legacy signature (algorithm \"Ed\")"),
        Refusal(
            "TruncatedSignatureFile",
            [](Signing& s, Camera&) {
                s.InstallKey("a.pub", ReadFileOr(KeyA().pub()));
                s.Sign(KeyA());
                const std::string text = ReadFileOr(s.sig());
                EXPECT_TRUE(WriteFile(s.sig(), text.substr(0, text.size() - 30)));
            },
            "signature file " + kSigPath + " malformed: line 4 is not base64 of 64 bytes"),
        Refusal(
            "OversizedSignatureFile",
            [](Signing& s, Camera&) {
                s.InstallKey("a.pub", ReadFileOr(KeyA().pub()));
                s.Sign(KeyA());
                EXPECT_TRUE(WriteFile(s.sig(), ReadFileOr(s.sig()) + std::string(1 << 20, '\n')));
            },
            "signature file " + kSigPath + " malformed: larger than 16384 bytes"),
        Refusal(
            "EditedTrustedComment",
            [](Signing& s, Camera&) {
                s.InstallKey("a.pub", ReadFileOr(KeyA().pub()));
                s.Sign(KeyA());
                std::string text = ReadFileOr(s.sig());
                const size_t at = text.find("version:V1.2.3");
                ASSERT_NE(at, std::string::npos);
                text.replace(at, 14, "version:V9.9.9");
                EXPECT_TRUE(WriteFile(s.sig(), text));
            },
            "trusted comment does not match its signature"),
        Refusal(
            "NoSignatureFile",
            [](Signing& s, Camera&) { s.InstallKey("a.pub", ReadFileOr(KeyA().pub())); },
            "no signature file " + kSigPath),
        Refusal(
            "KeyDirectoryOfMalformedKeysOnly",
            [](Signing& s, Camera&) {
                s.InstallKey("a.pub", "untrusted comment: cut short\n");
                s.InstallKey("b.pub", ReadFileOr(KeyA().pub()).substr(0, 70));
                s.Sign(KeyA());
            },
            "no valid key installed in /etc/zorvik/update-keys/"),
        Scenario{"NewStyleTreeWithKeysInstalledIsRefused",
                 [](Signing& s, Camera& c) {
                     s.InstallKey("a.pub", ReadFileOr(KeyA().pub()));
                     c.style = Camera::kNewStyle;
                 },
                 false,
                 {"Use New update image pat [/mnt/update]",
                  "update refused: keys are installed in /etc/zorvik/update-keys/, and an "
                  "unpacked update tree cannot be verified",
                  "handleUpdateResult, ret = 21"}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(SignedUpdate, MalformedKeysAreEachLoggedAsSkipped) {
    Signing signing;
    signing.InstallKey("a.pub", "untrusted comment: cut short\n");
    signing.InstallKey("b.pub", ReadFileOr(KeyA().pub()));
    signing.Sign(KeyA());
    Camera camera;
    signing.Prepare(&camera);
    Outcome o = camera.Run();
    ASSERT_TRUE(RanToTheEnd(o));
    SCOPED_TRACE("run directory " + o.run.run_dir);
    EXPECT_EQ(o.run.exit_code, 0) << o.run.err;
    int warnings = 0;
    for (const auto& r : o.log.Records())
        if (r.tag == "update_app" && r.level == 5) {
            ++warnings;
            EXPECT_NE(r.message.find(
                          "update key /etc/zorvik/update-keys/a.pub skipped: malformed: 1 line(s)"),
                      std::string::npos)
                << r.message;
        }
    EXPECT_EQ(warnings, 1);
}

TEST(SignedUpdate, WithoutKeysASignatureBesideThePackageChangesNothing) {
    // The same package twice on a camera without keys: first with an empty
    // key directory and no signature, then with no key directory and a
    // signature (a broken one at that) beside it. The service's log
    // (without the upgrade tool's output, which arrives in pieces that vary
    // from run to run) and the calls are the same, line for line.
    Outcome runs[2];
    for (int second = 0; second < 2; ++second) {
        Signing signing;
        signing.with_keys = second == 0;
        if (second) {
            signing.Sign(KeyA());
            EXPECT_TRUE(WriteFile(signing.sig(), ReadFileOr(signing.sig()).substr(0, 50)));
        }
        Camera camera;
        signing.Prepare(&camera);
        runs[second] = camera.Run();
        ASSERT_TRUE(RanToTheEnd(runs[second]));
        EXPECT_EQ(runs[second].run.exit_code, 0) << runs[second].run.err;
    }
    const std::vector<std::string> first = runs[0].log.Messages("update_app");
    EXPECT_GT(first.size(), 40u);
    EXPECT_EQ(first, runs[1].log.Messages("update_app"));
    EXPECT_EQ(runs[0].run.calls, runs[1].run.calls);
    EXPECT_EQ(runs[1].log.Count("signature"), 0);
}

}  // namespace
