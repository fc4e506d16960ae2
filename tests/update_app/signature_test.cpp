// Signed packages: minisign's key and signature files, the key directory,
// the check, and the package reader with a signature, on temporary files.
//
// Files made by the real minisign 0.11 are kept here as text, so the
// parser and the key id's byte order are held against the tool itself;
// tests/mkupdate runs the tool both ways. Everything else is signed by a
// small signer written here from minisign's documented format with
// libsodium, independent of the code under test.

#include "signature.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "package.h"
#include "program.h"
#include "test_log.h"

namespace {

using update_test::MarkLog;
using zvk::test::FileExists;
using zvk::test::ReadFileOr;
using zvk::test::TempDir;
using zvk::test::WriteFile;

// ---- minisign's own files (minisign -G -W; minisign -Sm f [-l] -t ...) ----

// "hello\n" signed with this key, prehashed, trusted comment "my comment".
const char kToolPub[] =
    "untrusted comment: minisign public key E133414A4F89011F\n"
    "RWQfAYlPSkEz4R80PaMyMBmcWsAj5RGWB1F6Aecf0v+dFrppoDC2ksGu\n";
const char kToolSig[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUQfAYlPSkEz4doHPK5S3dXB2V66uEBT1TNBbkXl5p7ToVvf2m4IN0cu2OXFHTnf7HTtM83qoIqhLVGbtXR581x+"
    "0pWods8Wvwo=\n"
    "trusted comment: my comment\n"
    "sdaPJdHByX6FpMiRzO1J2N3P1gFiU3b2nOBS2ij5dro0UQ0leUcBNwv1NQId/dNV0cEKQ2DqK75jhaI0DJUxBA==\n";
// The same file signed in the legacy form (minisign -l).
const char kToolLegacySig[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWQfAYlPSkEz4SaVreboR3jWd5iSlH1G2iqaD+lAJ2T/O6ibN0SlLcgHaBGWwiV98PyDExNFHk9dfswakEFFJ3e/"
    "wAy3iwFSqw8=\n"
    "trusted comment: timestamp:1797412931\tfile:f\n"
    "6BHBzyApmXRtDsIo6omFnek+ddst7naYEqZ4QfpZ5sjLIvKry+LP/6TEF2j6MAUoUP0zfSnxYLLlEDBJVvKFBQ==\n";
const char kToolData[] = "hello\n";

// ---- a signer from the documented format ---------------------------------

std::string B64(const std::string& bin) {
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                      bin.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(strlen(out.c_str()));
    return out;
}

std::string Bytes(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

struct TestKey {
    uint8_t id[8];
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];

    // Deterministic keys: the same seed gives the same key in every run.
    explicit TestKey(uint8_t seed_byte, uint8_t id_byte = 0) {
        EXPECT_TRUE(signature_crypto_init());
        uint8_t seed[crypto_sign_SEEDBYTES];
        memset(seed, seed_byte, sizeof(seed));
        crypto_sign_seed_keypair(pk, sk, seed);
        for (int i = 0; i < 8; ++i)
            id[i] = static_cast<uint8_t>((id_byte ? id_byte : seed_byte) + i);
    }
    std::string Id() const {
        char out[17];
        format_key_id(id, out);
        return out;
    }
    std::string PubFile() const {
        return "untrusted comment: test key\n" + B64("Ed" + Bytes(id, 8) + Bytes(pk, 32)) + "\n";
    }
    std::string Sign(const std::string& data, const std::string& comment,
                     const std::string& alg = "ED") const {
        std::string msg = data;
        if (alg == "ED") {
            uint8_t h[64];
            crypto_generichash(h, sizeof(h), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size(), nullptr, 0);
            msg = Bytes(h, 64);
        }
        uint8_t sig[64], global[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size(), sk);
        const std::string bound = Bytes(sig, 64) + comment;
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(bound.data()),
                             bound.size(), sk);
        return "untrusted comment: signature from a test key\n" +
               B64(alg + Bytes(id, 8) + Bytes(sig, 64)) + "\ntrusted comment: " + comment + "\n" +
               B64(Bytes(global, 64)) + "\n";
    }
};

// Replaces line n (1-based) of a file's text.
std::string WithLine(const std::string& text, int n, const std::string& line) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    lines[static_cast<size_t>(n - 1)] = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// ---- public key files ------------------------------------------------------

struct TextCase {
    const char* name;
    std::function<std::string()> text;
    bool ok;
    std::string why;  // part of the reason, on failure
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
std::string CaseName(const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; }

class PublicKeyFile : public ::testing::TestWithParam<TextCase> {};

TEST_P(PublicKeyFile, ParsesOrSaysWhy) {
    const TextCase& c = GetParam();
    const std::string text = c.text();
    PublicKey key;
    char why[256] = {0};
    EXPECT_EQ(parse_public_key(text.data(), text.size(), &key, why, sizeof(why)), c.ok) << why;
    if (!c.ok) {
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    }
}

const std::string kB64Of41 = B64(std::string(41, 'k'));

INSTANTIATE_TEST_SUITE_P(
    Texts, PublicKeyFile,
    ::testing::Values(
        TextCase{"MadeByMinisign", [] { return std::string(kToolPub); }, true, ""},
        TextCase{"WithCrLf", [] { return Crlf(kToolPub); }, true, ""},
        TextCase{"WithoutLastNewline", [] { return std::string(kToolPub, sizeof(kToolPub) - 2); },
                 true, ""},
        TextCase{"WithEmptyLinesAfter", [] { return std::string(kToolPub) + "\n\n"; }, true, ""},
        TextCase{"OneLine", [] { return WithLine(kToolPub, 2, "").substr(0, 56); }, false,
                 "1 line(s)"},
        TextCase{"Empty", [] { return std::string(); }, false, "0 line(s)"},
        TextCase{"NoCommentPrefix", [] { return WithLine(kToolPub, 1, "comment: x"); }, false,
                 "line 1 does not begin"},
        TextCase{"KeyOfFortyOneBytes", [] { return WithLine(kToolPub, 2, kB64Of41); }, false,
                 "not base64 of 42 bytes"},
        TextCase{"KeyWithBlankInside",
                 [] {
                     return WithLine(kToolPub, 2,
                                     "RWQfAYlPSkEz4R80PaMyMBmc WsAj5RGWB1F6Aecf0v+dFrppoDC2ksGu");
                 },
                 false, "not base64"},
        TextCase{"KeyWithBytesAboveAsciiThatLibsodiumTakesForDigits",
                 [] {
                     // Found by the fuzz target: decodes to the same key as
                     // "...oDC2k//u" in libsodium 1.0.18.
                     return WithLine(
                         kToolPub, 2,
                         "RWQfAYlPSkEz4R80PaMyMBmcWsAj5RGWB1F6Aecf0v+dFrppoDC2k\x8d\xb8u");
                 },
                 false, "not base64"},
        TextCase{
            "KeyWithoutPadding",
            [] { return WithLine(kToolPub, 2, B64("Ed" + std::string(40, 'x')).substr(0, 55)); },
            false, "not base64"},
        TextCase{"PrehashAlgorithmIsNoKeyAlgorithm",
                 [] { return WithLine(kToolPub, 2, B64("ED" + std::string(40, 'x'))); }, false,
                 "key algorithm 0x4544"},
        TextCase{"TextAfterTheKey", [] { return std::string(kToolPub) + "more\n"; }, false,
                 "text after line 2"},
        TextCase{"NulByte", [] { return std::string(kToolPub) + std::string(1, '\0'); }, false,
                 "NUL"},
        TextCase{
            "UntrustedCommentTooLong",
            [] { return WithLine(kToolPub, 1, "untrusted comment: " + std::string(1025, 'c')); },
            false, "longer than 1024"}),
    CaseName);

// minisign names keys by their id as a little-endian number in hex, without
// leading zeros; these are ids of keys minisign -G made, with the text of
// its own comment line.
TEST(KeyId, IsSpelledAsMinisignSpellsIt) {
    struct {
        uint8_t bytes[8];
        const char* text;
    } const rows[] = {
        {{0x1f, 0x01, 0x89, 0x4f, 0x4a, 0x41, 0x33, 0xe1}, "E133414A4F89011F"},
        {{0x54, 0xd5, 0x4d, 0xc5, 0x21, 0x60, 0x3a, 0x0f}, "F3A6021C54DD554"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    for (const auto& row : rows) {
        char id[17];
        format_key_id(row.bytes, id);
        EXPECT_STREQ(id, row.text);
    }
}

TEST(PublicKeyFile, KeyIdReadsAsMinisignPrintsIt) {
    PublicKey key;
    char why[128];
    ASSERT_TRUE(parse_public_key(kToolPub, strlen(kToolPub), &key, why, sizeof(why))) << why;
    char id[17];
    format_key_id(key.key_id, id);
    // minisign's own comment line names the key this way.
    EXPECT_STREQ(id, "E133414A4F89011F");
}

// ---- signature files -------------------------------------------------------

class SignatureFile : public ::testing::TestWithParam<TextCase> {};

TEST_P(SignatureFile, ParsesOrSaysWhy) {
    const TextCase& c = GetParam();
    const std::string text = c.text();
    static Signature sig;  // 8 KiB of comment
    char why[256] = {0};
    EXPECT_EQ(parse_signature(text.data(), text.size(), &sig, why, sizeof(why)), c.ok) << why;
    if (!c.ok) {
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SignatureFile,
    ::testing::Values(
        TextCase{"MadeByMinisign", [] { return std::string(kToolSig); }, true, ""},
        TextCase{"LegacyMadeByMinisignParses", [] { return std::string(kToolLegacySig); }, true,
                 ""},
        TextCase{"WithCrLf", [] { return Crlf(kToolSig); }, true, ""},
        TextCase{"EmptyTrustedComment", [] { return WithLine(kToolSig, 3, "trusted comment: "); },
                 true, ""},
        TextCase{"ThreeLines",
                 [] {
                     return std::string(kToolSig).substr(
                         0,
                         std::string(kToolSig).rfind('\n', std::string(kToolSig).size() - 2) + 1);
                 },
                 false, "3 line(s)"},
        TextCase{"CutInsideTheLastLine",
                 [] { return std::string(kToolSig).substr(0, strlen(kToolSig) - 20); }, false,
                 "line 4 is not base64 of 64 bytes"},
        TextCase{"TrustedPrefixMissing", [] { return WithLine(kToolSig, 3, "my comment"); }, false,
                 "line 3 does not begin"},
        TextCase{"SignatureOfSeventyThreeBytes",
                 [] { return WithLine(kToolSig, 2, B64("ED" + std::string(71, 's'))); }, false,
                 "line 2 is not base64 of 74 bytes"},
        TextCase{"TrustedCommentTooLong",
                 [] { return WithLine(kToolSig, 3, "trusted comment: " + std::string(8193, 't')); },
                 false, "longer than 8192"},
        TextCase{"TrustedCommentAtItsLimit",
                 [] { return WithLine(kToolSig, 3, "trusted comment: " + std::string(8192, 't')); },
                 true, ""},
        TextCase{"TextAfterTheGlobalSignature", [] { return std::string(kToolSig) + "x\n"; }, false,
                 "text after line 4"},
        TextCase{"NulInTheComment",
                 [] { return WithLine(kToolSig, 3, std::string("trusted comment: a\0b", 20)); },
                 false, "NUL"}),
    CaseName);

TEST(SignatureFile, FieldsOfMinisignsOwnFile) {
    static Signature sig;
    char why[128];
    ASSERT_TRUE(parse_signature(kToolSig, strlen(kToolSig), &sig, why, sizeof(why))) << why;
    EXPECT_EQ(Bytes(sig.algorithm, 2), "ED");
    char id[17];
    format_key_id(sig.key_id, id);
    EXPECT_STREQ(id, "E133414A4F89011F");
    EXPECT_EQ(std::string(sig.trusted_comment, sig.trusted_comment_len), "my comment");
}

TEST(SignatureFile, CommentIsMadePrintableForTheLog) {
    char out[16];
    printable_comment("a\tb\x1b[2Jc\x7f", 9, out, sizeof(out));
    EXPECT_STREQ(out, "a\tb?[2Jc?");
    printable_comment("0123456789abcdefXYZ", 19, out, sizeof(out));
    EXPECT_STREQ(out, "0123456789abcde");
}

// ---- reading small files -----------------------------------------------------

TEST(ReadSmallFile, RefusesWhatIsNoRegularFileOrTooLarge) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("fits"), std::string(100, 'a')));
    ASSERT_TRUE(WriteFile(dir.Path("large"), std::string(101, 'a')));
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    char buf[100];
    size_t len = 0;
    EXPECT_EQ(read_small_file(dir.Path("fits").c_str(), buf, sizeof(buf), &len), 0);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(read_small_file(dir.Path("large").c_str(), buf, sizeof(buf), &len), EFBIG);
    // Returns at once: a FIFO without a writer would block a plain open().
    EXPECT_EQ(read_small_file(dir.Path("fifo").c_str(), buf, sizeof(buf), &len), EINVAL);
    EXPECT_EQ(read_small_file(dir.path().c_str(), buf, sizeof(buf), &len), EINVAL);
    EXPECT_EQ(read_small_file(dir.Path("missing").c_str(), buf, sizeof(buf), &len), ENOENT);
}

// ---- the key directory ----------------------------------------------------

struct KeyDirCase {
    const char* name;
    std::function<void(const TempDir&)> fill;  // files under dir.Path("keys")
    bool key_files;
    size_t count;
    std::vector<std::string> skipped;  // file name and part of the reason, per skipped file
};

void PrintTo(const KeyDirCase& c, std::ostream* os) { *os << c.name; }

class KeyDirectory : public ::testing::TestWithParam<KeyDirCase> {};

TEST_P(KeyDirectory, LoadsUsableKeysAndReportsTheRest) {
    const KeyDirCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir(dir.Path("keys").c_str(), 0755), 0);
    c.fill(dir);
    static KeySet keys;
    std::vector<std::string> skipped;
    load_key_dir(dir.Path("keys").c_str(), &keys, [&](const char* path, const char* why) {
        skipped.push_back(std::string(path) + ": " + why);
    });
    EXPECT_EQ(keys.key_files, c.key_files);
    EXPECT_EQ(keys.count, c.count);
    ASSERT_EQ(skipped.size(), c.skipped.size()) << ::testing::PrintToString(skipped);
    for (size_t i = 0; i < skipped.size(); ++i)
        EXPECT_NE(skipped[i].find(c.skipped[i]), std::string::npos) << skipped[i];
}

void Put(const TempDir& d, const std::string& name, const std::string& text) {
    EXPECT_TRUE(WriteFile(d.Path("keys/" + name), text));
}

INSTANTIATE_TEST_SUITE_P(
    Directories, KeyDirectory,
    ::testing::Values(
        KeyDirCase{"EmptyDirectoryTurnsNothingOn", [](const TempDir&) {}, false, 0, {}},
        KeyDirCase{"OtherNamesAreNotKeys",
                   [](const TempDir& d) {
                       Put(d, "README", "keys go here");
                       Put(d, "a.pub.bak", TestKey(1).PubFile());
                       Put(d, "a.pubx", TestKey(1).PubFile());
                   },
                   false,
                   0,
                   {}},
        KeyDirCase{
            "OneKey", [](const TempDir& d) { Put(d, "a.pub", TestKey(1).PubFile()); }, true, 1, {}},
        KeyDirCase{
            "MinisignsOwnKey", [](const TempDir& d) { Put(d, "m.pub", kToolPub); }, true, 1, {}},
        KeyDirCase{"OnlyMalformedKeysTurnCheckingOnWithNoKey",
                   [](const TempDir& d) {
                       Put(d, "a.pub", "not a key\n");
                       Put(d, "b.pub", "");
                   },
                   true,
                   0,
                   {"a.pub: malformed: 1 line(s)", "b.pub: malformed: 0 line(s)"}},
        KeyDirCase{"MalformedKeySkippedGoodOneLoaded",
                   [](const TempDir& d) {
                       Put(d, "a.pub", WithLine(TestKey(1).PubFile(), 2, kB64Of41));
                       Put(d, "b.pub", TestKey(2).PubFile());
                   },
                   true,
                   1,
                   {"a.pub: malformed: line 2 is not base64 of 42 bytes"}},
        KeyDirCase{
            "DirectoryNamedLikeAKey",
            [](const TempDir& d) { EXPECT_EQ(mkdir(d.Path("keys/x.pub").c_str(), 0755), 0); },
            true,
            0,
            {"x.pub: not a regular file"}},
        KeyDirCase{"OversizedKeyFile",
                   [](const TempDir& d) {
                       Put(d, "big.pub", TestKey(1).PubFile() + std::string(3000, '\n'));
                   },
                   true,
                   0,
                   {"big.pub: larger than 2048 bytes"}},
        KeyDirCase{"SecondKeyWithTheSameIdIsSkipped",
                   [](const TempDir& d) {
                       Put(d, "a.pub", TestKey(1, 9).PubFile());
                       Put(d, "b.pub", TestKey(2, 9).PubFile());
                   },
                   true,
                   1,
                   {"b.pub: key id 100F0E0D0C0B0A09 already loaded"}},
        KeyDirCase{"SeventeenthKeyIsOneTooMany",
                   [](const TempDir& d) {
                       for (int i = 0; i < 17; ++i)
                           Put(d, "k" + std::string(1, static_cast<char>('a' + i)) + ".pub",
                               TestKey(static_cast<uint8_t>(i + 1),
                                       static_cast<uint8_t>(16 * i + 1))
                                   .PubFile());
                   },
                   true,
                   16,
                   {"kq.pub: more than 16 keys installed"}}),
    [](const ::testing::TestParamInfo<KeyDirCase>& info) { return std::string(info.param.name); });

TEST(KeyDirectory, MissingDirectoryHoldsNoKeys) {
    TempDir dir;
    static KeySet keys;
    int reports = 0;
    load_key_dir(dir.Path("none").c_str(), &keys, [&](const char*, const char*) { ++reports; });
    EXPECT_FALSE(keys.key_files);
    EXPECT_EQ(reports, 0);
}

// ---- the check of one piece of data ---------------------------------------

struct CheckCase {
    const char* name;
    // Fills the key directory and returns the signature file's text (or
    // null: no signature file) for kData.
    std::function<const char*(const TempDir&, std::string*)> setup;
    Refusal refusal;
    std::string reason;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

const std::string kData = std::string("package bytes ") + std::string(3000, 'p');

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, GivesTheVerdictAndItsReason) {
    const CheckCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir(dir.Path("keys").c_str(), 0755), 0);
    std::string sig;
    const bool with_sig = c.setup(dir, &sig) != nullptr;
    if (with_sig) {
        ASSERT_TRUE(WriteFile(dir.Path("pkg.minisig"), sig));
    }
    static KeySet keys;
    load_key_dir(dir.Path("keys").c_str(), &keys, [](const char*, const char*) {});
    ASSERT_TRUE(keys.key_files);

    SignatureCheck check;
    bool ok = check.begin(keys, dir.Path("pkg.minisig").c_str());
    // Uneven pieces: the hash runs over the stream, not over one buffer.
    for (size_t at = 0; ok && at < kData.size(); at += 777)
        check.update(kData.data() + at, std::min<size_t>(777, kData.size() - at));
    if (ok) ok = check.finish();
    EXPECT_EQ(ok, c.refusal == Refusal::kNone) << check.reason();
    EXPECT_EQ(static_cast<int>(check.refusal()), static_cast<int>(c.refusal)) << check.reason();
    EXPECT_NE(std::string(check.reason()).find(c.reason), std::string::npos) << check.reason();
}

const char* Signed(const TempDir& d, std::string* sig, const TestKey& key,
                   const std::string& comment = "timestamp:1\tversion:V1.2.3") {
    Put(d, "key.pub", key.PubFile());
    *sig = key.Sign(kData, comment);
    return "sig";
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, Check,
    ::testing::Values(
        CheckCase{"GoodSignature",
                  [](const TempDir& d, std::string* s) { return Signed(d, s, TestKey(1)); },
                  Refusal::kNone, ""},
        CheckCase{"SignedByTheSecondOfTwoKeys",
                  [](const TempDir& d, std::string* s) {
                      Put(d, "a-first.pub", TestKey(1).PubFile());
                      Put(d, "b-second.pub", TestKey(2).PubFile());
                      *s = TestKey(2).Sign(kData, "rotated");
                      return "sig";
                  },
                  Refusal::kNone, ""},
        CheckCase{"NoSignatureFile",
                  [](const TempDir& d, std::string*) -> const char* {
                      Put(d, "key.pub", TestKey(1).PubFile());
                      return nullptr;
                  },
                  Refusal::kNoSignatureFile, "no signature file "},
        CheckCase{"OnlyMalformedKeys",
                  [](const TempDir& d, std::string* s) {
                      Put(d, "key.pub", "garbage\n");
                      *s = TestKey(1).Sign(kData, "c");
                      return "sig";
                  },
                  Refusal::kNoValidKey, "no valid key installed in "},
        CheckCase{"LegacySignature",
                  [](const TempDir& d, std::string* s) {
                      Put(d, "key.pub", TestKey(1).PubFile());
                      *s = TestKey(1).Sign(kData, "c", "Ed");
                      return "sig";
                  },
                  Refusal::kLegacyAlgorithm, "legacy signature (algorithm \"Ed\")"},
        CheckCase{"UnknownAlgorithm",
                  [](const TempDir& d, std::string* s) {
                      Put(d, "key.pub", TestKey(1).PubFile());
                      *s = TestKey(1).Sign(kData, "c", "XY");
                      return "sig";
                  },
                  Refusal::kMalformedSignature, "unknown algorithm 0x5859"},
        CheckCase{"SignedByAKeyNotInstalled",
                  [](const TempDir& d, std::string* s) {
                      Put(d, "key.pub", TestKey(1).PubFile());
                      *s = TestKey(3).Sign(kData, "c");
                      return "sig";
                  },
                  Refusal::kUnknownKeyId, "unknown key id A09080706050403"},
        CheckCase{"KeyWithTheRightIdButOtherMaterial",
                  [](const TempDir& d, std::string* s) {
                      Put(d, "key.pub", TestKey(1, 5).PubFile());
                      *s = TestKey(2, 5).Sign(kData, "c");
                      return "sig";
                  },
                  Refusal::kTrustedCommentForged, "trusted comment does not match"},
        CheckCase{"EditedTrustedComment",
                  [](const TempDir& d, std::string* s) {
                      Signed(d, s, TestKey(1), "version:V1.2.3");
                      *s = WithLine(*s, 3, "trusted comment: version:V9.9.9");
                      return "sig";
                  },
                  Refusal::kTrustedCommentForged,
                  "trusted comment does not match its signature (key id 807060504030201)"},
        CheckCase{"OtherData",
                  [](const TempDir& d, std::string* s) {
                      Put(d, "key.pub", TestKey(1).PubFile());
                      *s = TestKey(1).Sign(kData + "!", "c");
                      return "sig";
                  },
                  Refusal::kSignatureMismatch,
                  "signature does not match the package (key id 807060504030201)"},
        CheckCase{"TruncatedSignatureFile",
                  [](const TempDir& d, std::string* s) {
                      Signed(d, s, TestKey(1));
                      s->resize(s->size() / 2);
                      return "sig";
                  },
                  Refusal::kMalformedSignature, "malformed: "},
        CheckCase{"OversizedSignatureFile",
                  [](const TempDir& d, std::string* s) {
                      Signed(d, s, TestKey(1));
                      *s += std::string(20000, '\n');
                      return "sig";
                  },
                  Refusal::kMalformedSignature, "malformed: larger than 16384 bytes"},
        CheckCase{"SignatureFileThatIsADirectory",
                  [](const TempDir& d, std::string*) -> const char* {
                      Put(d, "key.pub", TestKey(1).PubFile());
                      EXPECT_EQ(mkdir(d.Path("pkg.minisig").c_str(), 0755), 0);
                      return nullptr;
                  },
                  Refusal::kUnreadableSignature, "unreadable: not a regular file"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(Check, AcceptsMinisignsOwnSignature) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("keys/m.pub"), kToolPub));
    ASSERT_TRUE(WriteFile(dir.Path("f.minisig"), kToolSig));
    static KeySet keys;
    load_key_dir(dir.Path("keys").c_str(), &keys, [](const char*, const char*) {});
    SignatureCheck check;
    ASSERT_TRUE(check.begin(keys, dir.Path("f.minisig").c_str())) << check.reason();
    check.update(kToolData, strlen(kToolData));
    EXPECT_TRUE(check.finish()) << check.reason();
    EXPECT_STREQ(check.key_id(), "E133414A4F89011F");
    EXPECT_STREQ(check.comment(), "my comment");
}

TEST(Check, RefusesMinisignsLegacySignature) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("keys/m.pub"), kToolPub));
    ASSERT_TRUE(WriteFile(dir.Path("f.minisig"), kToolLegacySig));
    static KeySet keys;
    load_key_dir(dir.Path("keys").c_str(), &keys, [](const char*, const char*) {});
    SignatureCheck check;
    EXPECT_FALSE(check.begin(keys, dir.Path("f.minisig").c_str()));
    EXPECT_EQ(check.refusal(), Refusal::kLegacyAlgorithm);
}

// ---- the package reader with a signature ----------------------------------

std::string Be32(uint32_t v) {
    std::string s(4, '\0');
    int_to_bytes(v, reinterpret_cast<uint8_t*>(&s[0]));
    return s;
}

// A zip of a one-section tree; with big, a member of 1.5 MiB that does not
// compress, so the copy takes gen_file's loop.
std::string Zip(bool big) {
    TempDir dir;
    EXPECT_TRUE(WriteFile(dir.Path("halvo_update/bill.list"), "[cfg@/etc]\na.conf\n"));
    std::string conf = "x=1\n";
    if (big) {
        conf.resize(1536 * 1024);
        randombytes_buf(&conf[0], conf.size());
    }
    EXPECT_TRUE(WriteFile(dir.Path("halvo_update/cfg/a.conf"), conf));
    zvk::test::ProgramOptions o;
    o.working_dir = dir.path();
    zvk::test::ProgramResult r =
        zvk::test::RunProgram({"zip", "-q", "-r", "out.zip", "halvo_update"}, o);
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    return ReadFileOr(dir.Path("out.zip"));
}

// Offsets of the regions of the package below.
constexpr size_t kKeyAt = 3;
constexpr size_t kBlockAt = 27 + 2;
constexpr size_t kBlockLen = 8;
constexpr size_t kHeaderAt = 27 + kBlockLen + 4;
constexpr size_t kArchiveAt = kHeaderAt + 16;

std::string Package(const std::string& zip) {
    return std::string("ZORVIK_HALV") + std::string("V1.2.3\0\0\0\0\0\0", 12) + Be32(kBlockLen) +
           "APPBLOCK" + Be32(16) + std::string("\x01\x01\x00\x00", 4) +
           Be32(static_cast<uint32_t>(zip.size())) + std::string("4.9.253\0", 8) + zip +
           "trailing bytes";
}

struct RegionCase {
    const char* name;
    std::function<size_t(const std::string& pkg)> flip_at;  // npos: leave the package alone
    bool big;
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

class SignedPackage : public ::testing::TestWithParam<RegionCase> {};

TEST_P(SignedPackage, OneFlippedByteAnywhereIsRefusedBeforeUnzip) {
    const RegionCase& c = GetParam();
    TempDir dir;
    const TestKey key(7);
    ASSERT_TRUE(WriteFile(dir.Path("keys/k.pub"), key.PubFile()));
    std::string pkg = Package(Zip(c.big));
    ASSERT_TRUE(WriteFile(dir.Path("pkg/Zorvik_Halvo_Update.bin.minisig"),
                          key.Sign(pkg, "timestamp:5\tversion:V1.2.3")));
    const size_t at = c.flip_at(pkg);
    if (at != std::string::npos) pkg[at] = static_cast<char>(pkg[at] ^ 0x01);
    ASSERT_TRUE(WriteFile(dir.Path("pkg/Zorvik_Halvo_Update.bin"), pkg));

    static KeySet keys;
    load_key_dir(dir.Path("keys").c_str(), &keys, [](const char*, const char*) {});
    const std::string stage = dir.Path("stage/");
    const zvk::test::LogMark log = MarkLog();
    const int result = read_signed_update_package(dir.Path("pkg").c_str(), stage.c_str(), keys);
    if (at == std::string::npos) {
        EXPECT_EQ(result, 0) << log.Since().text();
        EXPECT_TRUE(log.Since().Has("INFO  update_app [update_app/package.cpp:"));
        EXPECT_TRUE(log.Since().Has("package signature verified: key id " + key.Id() +
                                    ", trusted comment: timestamp:5\tversion:V1.2.3"))
            << log.Since().text();
        EXPECT_TRUE(FileExists(stage + "halvo_update/cfg/a.conf"));
        // The verdict comes between the copy and unzip.
        EXPECT_LT(log.Since().text().find("get vesk2_update.zip dest path"),
                  log.Since().text().find("package signature verified"));
        EXPECT_LT(log.Since().text().find("package signature verified"),
                  log.Since().text().find("unzip vesk2_update.zip to ["));
        return;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(log.Since().Count("package refused: "), 1) << log.Since().text();
    EXPECT_TRUE(log.Since().Has("ERROR update_app [update_app/package.cpp:"));
    EXPECT_TRUE(log.Since().Has("package refused: signature does not match the package (key id " +
                                key.Id() + ")"))
        << log.Since().text();
    EXPECT_FALSE(log.Since().Has("unzip")) << log.Since().text();
    EXPECT_FALSE(FileExists(stage + "halvo_update")) << "unpacked before the verdict";
}

INSTANTIATE_TEST_SUITE_P(
    Regions, SignedPackage,
    ::testing::Values(
        RegionCase{"Untouched", [](const std::string&) { return std::string::npos; }, false},
        RegionCase{"UntouchedThroughTheCopyLoop",
                   [](const std::string&) { return std::string::npos; }, true},
        RegionCase{"KeyField", [](const std::string&) { return kKeyAt; }, false},
        RegionCase{"UpdateAppBlock", [](const std::string&) { return kBlockAt; }, false},
        RegionCase{"HeaderKernelVersion", [](const std::string&) { return kHeaderAt + 4 + 8 + 2; },
                   false},
        RegionCase{"Archive", [](const std::string&) { return kArchiveAt + 40; }, false},
        RegionCase{"ArchiveBeyondTheFirstMiB",
                   [](const std::string&) { return kArchiveAt + 1048576 + 10; }, true},
        RegionCase{"TrailingBytes", [](const std::string& p) { return p.size() - 3; }, false}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return std::string(info.param.name); });

TEST(SignedPackage, RefusalBeforeTheCopyLeavesThePackageUnopened) {
    TempDir dir;
    const TestKey key(7);
    ASSERT_TRUE(WriteFile(dir.Path("keys/k.pub"), key.PubFile()));
    ASSERT_TRUE(WriteFile(dir.Path("pkg/Zorvik_Halvo_Update.bin"), Package(Zip(false))));
    static KeySet keys;
    load_key_dir(dir.Path("keys").c_str(), &keys, [](const char*, const char*) {});
    const zvk::test::LogMark log = MarkLog();
    EXPECT_EQ(read_signed_update_package(dir.Path("pkg").c_str(), dir.Path("stage/").c_str(), keys),
              -1);
    EXPECT_TRUE(log.Since().Has("package refused: no signature file " + dir.Path("pkg") +
                                "/Zorvik_Halvo_Update.bin.minisig"))
        << log.Since().text();
    EXPECT_FALSE(log.Since().Has("get vesk2_update.zip dest path")) << log.Since().text();
    EXPECT_FALSE(FileExists(dir.Path("stage"))) << "the staging directory was made";
}

TEST(SignedPackage, ContainerFaultsKeepTheirOwnMessages) {
    // A signed package whose header length is wrong fails where the
    // unsigned one fails, with the same line.
    TempDir dir;
    const TestKey key(7);
    ASSERT_TRUE(WriteFile(dir.Path("keys/k.pub"), key.PubFile()));
    std::string pkg = Package(Zip(false));
    pkg[kHeaderAt - 1] = 17;
    ASSERT_TRUE(WriteFile(dir.Path("pkg/Zorvik_Halvo_Update.bin"), pkg));
    ASSERT_TRUE(WriteFile(dir.Path("pkg/Zorvik_Halvo_Update.bin.minisig"), key.Sign(pkg, "c")));
    static KeySet keys;
    load_key_dir(dir.Path("keys").c_str(), &keys, [](const char*, const char*) {});
    const zvk::test::LogMark log = MarkLog();
    EXPECT_EQ(read_signed_update_package(dir.Path("pkg").c_str(), dir.Path("stage/").c_str(), keys),
              -1);
    EXPECT_TRUE(log.Since().Has("get_unzip_update_app: header content len mismatch1(17 16)"))
        << log.Since().text();
    EXPECT_FALSE(log.Since().Has("package refused")) << log.Since().text();
}

}  // namespace
