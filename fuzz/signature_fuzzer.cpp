// The signature and public-key file parsers, and the check of a package
// against a signature file, fed arbitrary files.
//
// Each input is parsed as a public key file and as a signature file, then
// taken as the signature file of a small package ("hello\n") and checked
// with the camera's code against one installed key (made by minisign -G;
// the committed seed "minisign_signature" is minisign's own signature of
// that package, so the accepting path is reachable).
//
// What is checked besides "no crash, no sanitizer report":
//  - a parsed public key is the input's second line decoded, and writing
//    it out again parses back to the same key;
//  - a parsed signature's trusted comment is the third line without its
//    prefix, within its bound, without a line end or NUL;
//  - a refusal always comes with a reason, and the verdict agrees with
//    libsodium asked directly: accepted exactly when the file parses as a
//    prehashed signature by the installed key's id whose trusted comment
//    and package signature both verify;
//  - the comment made printable for the log holds no control character
//    but the tab.

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "signature.h"

namespace {

// minisign -G -W: key id E133414A4F89011F.
const char kInstalledKey[] =
    "untrusted comment: minisign public key E133414A4F89011F\n"
    "RWQfAYlPSkEz4R80PaMyMBmcWsAj5RGWB1F6Aecf0v+dFrppoDC2ksGu\n";
const char kPackage[] = "hello\n";

std::string g_sig_path;
KeySet g_keys;
PublicKey g_key;

// Line n (0-based) of the input as the parsers split it: up to "\n", one
// "\r" before it dropped.
std::string line_of(const uint8_t* data, size_t size, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        const void* nl = memchr(data + at, '\n', size - at);
        if (nl == nullptr) return "";
        at = static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) + 1;
    }
    const void* nl = memchr(data + at, '\n', size - at);
    size_t end = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) : size;
    std::string line(reinterpret_cast<const char*>(data + at), end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string b64(const uint8_t* bin, size_t len) {
    char out[256];
    sodium_bin2base64(out, sizeof(out), bin, len, sodium_base64_VARIANT_ORIGINAL);
    return out;
}

void check_public_key(const uint8_t* data, size_t size) {
    PublicKey key;
    char why[256];
    why[0] = '\0';
    if (!parse_public_key(reinterpret_cast<const char*>(data), size, &key, why, sizeof(why))) {
        FUZZ_CHECK(why[0] != '\0' && strlen(why) < sizeof(why), "refused without a reason");
        return;
    }
    uint8_t blob[42];
    memcpy(blob, "Ed", 2);
    memcpy(blob + 2, key.key_id, 8);
    memcpy(blob + 10, key.key, 32);
    const std::string line2 = b64(blob, sizeof(blob));
    FUZZ_CHECK(line_of(data, size, 1) == line2, "the key is not the second line decoded");
    const std::string again = "untrusted comment: again\n" + line2 + "\n";
    PublicKey back;
    FUZZ_CHECK(parse_public_key(again.data(), again.size(), &back, why, sizeof(why)),
               "a key written out again does not parse: %s", why);
    FUZZ_CHECK(memcmp(&back, &key, sizeof(key)) == 0, "a key written out again differs");
}

// The verdict worked out with libsodium directly.
bool independent_verdict(const Signature& sig) {
    if (memcmp(sig.algorithm, "ED", 2) != 0) return false;
    if (memcmp(sig.key_id, g_key.key_id, 8) != 0) return false;
    std::string bound(reinterpret_cast<const char*>(sig.sig), 64);
    bound.append(sig.trusted_comment, sig.trusted_comment_len);
    if (crypto_sign_verify_detached(sig.global_sig,
                                    reinterpret_cast<const unsigned char*>(bound.data()),
                                    bound.size(), g_key.key) != 0)
        return false;
    uint8_t h[64];
    crypto_generichash(h, sizeof(h), reinterpret_cast<const unsigned char*>(kPackage),
                       strlen(kPackage), nullptr, 0);
    return crypto_sign_verify_detached(sig.sig, h, sizeof(h), g_key.key) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!signature_crypto_init()) abort();
    std::string root = zvk_fuzz::make_scratch_dir("signature");
    g_sig_path = root + "/Zorvik_Halvo_Update.bin.minisig";
    const std::string keys = root + "/keys";
    if (mkdir(keys.c_str(), 0755) != 0) abort();
    zvk_fuzz::write_whole_file(keys + "/installed.pub",
                               reinterpret_cast<const uint8_t*>(kInstalledKey),
                               sizeof(kInstalledKey) - 1);
    load_key_dir(keys.c_str(), &g_keys, [](const char* path, const char* why) {
        fprintf(stderr, "%s: %s\n", path, why);
        abort();
    });
    if (g_keys.count != 1) abort();
    g_key = g_keys.keys[0];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_public_key(data, size);

    static Signature sig;
    char why[256];
    why[0] = '\0';
    const bool parsed =
        parse_signature(reinterpret_cast<const char*>(data), size, &sig, why, sizeof(why));
    if (parsed) {
        const std::string line3 = line_of(data, size, 2);
        FUZZ_CHECK(line3.compare(0, 17, "trusted comment: ") == 0, "no trusted comment prefix");
        FUZZ_CHECK(line3.substr(17) == std::string(sig.trusted_comment, sig.trusted_comment_len),
                   "the trusted comment is not the third line");
        FUZZ_CHECK(sig.trusted_comment_len <= update_sig::kMaxTrustedComment, "comment too long");
        FUZZ_CHECK(sig.trusted_comment[sig.trusted_comment_len] == '\0', "comment not terminated");
    } else {
        FUZZ_CHECK(why[0] != '\0', "refused without a reason");
    }

    // The text as the file reader would hand it over (read_small_file has
    // its own unit tests): no file system in the loop.
    SignatureCheck check;
    bool ok =
        check.begin_text(g_keys, reinterpret_cast<const char*>(data), size, g_sig_path.c_str());
    if (ok) {
        check.update(kPackage, 3);
        check.update(kPackage + 3, strlen(kPackage) - 3);
        ok = check.finish();
    }
    FUZZ_CHECK(ok == (check.refusal() == Refusal::kNone), "verdict and refusal disagree");
    if (!ok)
        FUZZ_CHECK(check.reason()[0] != '\0', "refusal %d without a reason",
                   static_cast<int>(check.refusal()));
    const bool want = parsed && size <= update_sig::kMaxSignatureFile && independent_verdict(sig);
    FUZZ_CHECK(ok == want, "verdict %d, libsodium says %d (refusal: %s)", ok, want, check.reason());
    for (const char* p = check.comment(); *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7f), "control character 0x%02x for the log",
                   c);
    }
    return 0;
}
