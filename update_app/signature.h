#pragma once
// Signed update packages: minisign's file formats, the camera's key
// directory, and the check of one package against them. Shared by the
// service (which feeds the package through the check while copying the
// archive out) and the package builder (which signs, and gives the same
// verdict on the host).
//
// A signature file ("Zorvik_Halvo_Update.bin.minisig") is four lines:
//
//   untrusted comment: <text, not covered by any signature>
//   base64("ED" | key id (8) | Ed25519 signature of BLAKE2b-512(package) (64))
//   trusted comment: <text>
//   base64(Ed25519 signature of (the 64 signature bytes | the trusted comment text))
//
// A public key file ("*.pub") is two lines:
//
//   untrusted comment: <text>
//   base64("Ed" | key id (8) | Ed25519 public key (32))
//
// Only prehashed signatures ("ED") are accepted: the legacy form ("Ed")
// signs the package itself and would need all of it in memory at once.
// The key id is shown as minisign shows it: the eight bytes read as a
// little-endian number, in upper-case hex without leading zeros
// ("E133414A4F89011F", "F3A6021C54DD554").
//
// Nothing here logs or runs a program; failures come back as a reason the
// caller writes where it writes things.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace update_sig {

constexpr const char* kSignatureSuffix = ".minisig";
constexpr const char* kKeySuffix = ".pub";

constexpr size_t kAlgorithmLen = 2;
constexpr size_t kKeyIdLen = 8;
constexpr size_t kPublicKeyLen = 32;
constexpr size_t kSignatureLen = 64;
constexpr size_t kHashLen = 64;  // BLAKE2b-512
static_assert(kPublicKeyLen == crypto_sign_PUBLICKEYBYTES, "Ed25519 public key");
static_assert(kSignatureLen == crypto_sign_BYTES, "Ed25519 signature");
static_assert(kHashLen <= crypto_generichash_BYTES_MAX, "BLAKE2b-512");

// Bounds on what outside files may hold; every file is measured against
// them before a byte of it is read.
constexpr size_t kMaxUntrustedComment = 1024;
constexpr size_t kMaxTrustedComment = 8192;
constexpr size_t kMaxSignatureFile = 16384;
constexpr size_t kMaxKeyFile = 2048;
// Keys the camera holds at once, and *.pub names it looks at.
constexpr size_t kMaxKeys = 16;
constexpr size_t kMaxKeyFiles = 64;

// A reason, always NUL-terminated; long enough for a path and an OS error.
constexpr size_t kReasonLen = 1280;

}  // namespace update_sig

struct PublicKey {
    uint8_t key_id[update_sig::kKeyIdLen];
    uint8_t key[update_sig::kPublicKeyLen];
};

struct Signature {
    uint8_t algorithm[update_sig::kAlgorithmLen];  // "ED" or the legacy "Ed"
    uint8_t key_id[update_sig::kKeyIdLen];
    uint8_t sig[update_sig::kSignatureLen];
    char trusted_comment[update_sig::kMaxTrustedComment + 1];  // NUL-terminated
    size_t trusted_comment_len;
    uint8_t global_sig[update_sig::kSignatureLen];
};

// Parsers of a whole file's text. On failure they return false with the
// reason in why (a short phrase such as "line 2 is not base64 of 74
// bytes") and leave *out unspecified. A line may end in "\r\n".
bool parse_public_key(const char* text, size_t len, PublicKey* out, char* why, size_t why_size);
bool parse_signature(const char* text, size_t len, Signature* out, char* why, size_t why_size);

// Reads a whole regular file of at most max bytes into buf (which holds
// max bytes). Returns 0, or an errno value: the open's or read's own,
// EFBIG when the file is larger than max, EINVAL when it is not a regular
// file (a FIFO or device is never opened for a blocking read).
int read_small_file(const char* path, char* buf, size_t max, size_t* len);
// read_small_file()'s failure in words: "larger than MAX bytes", "not a
// regular file", or the system's text for the error. Returns buf.
const char* small_file_problem(int err, size_t max, char* buf, size_t size);

// "E133414A4F89011F": at most 16 characters and the terminator.
void format_key_id(const uint8_t key_id[update_sig::kKeyIdLen], char out[17]);

// The trusted comment with control characters but the tab shown as "?", for a log
// line or a terminal; cut to fit out.
void printable_comment(const char* text, size_t len, char* out, size_t out_size);

// Prepares libsodium once per process. It never asks the kernel to wait
// for randomness: the service runs right after boot, when that wait can
// be long, and checking a signature needs none. False when libsodium
// cannot be used.
bool signature_crypto_init();

// ---- The camera's keys ----------------------------------------------------

struct KeySet {
    char dir[256];  // where they were loaded from, for messages
    PublicKey keys[update_sig::kMaxKeys];
    size_t count;
    // At least one *.pub name was found, usable or not: packages must be
    // signed. A set with key_files but no keys refuses every package.
    bool key_files;
};

// Called for every *.pub that is left out, with its path and why.
using KeySkipped = std::function<void(const char* path, const char* why)>;

// Loads every file whose name ends in ".pub" in dir, in name order. One
// that cannot be read or parsed, or repeats a key id already loaded, is
// reported and skipped. A directory that does not exist holds no keys; one
// that exists but cannot be listed counts as holding key files, none of
// them usable, so a broken key store never turns checking off.
void load_key_dir(const char* dir, KeySet* keys, const KeySkipped& skipped);
// One key file into an empty set (the package builder's --key FILE).
bool load_key_file(const char* path, KeySet* keys, char* why, size_t why_size);

// ---- Checking one package -------------------------------------------------

enum class Refusal {
    kNone,
    kNoValidKey,            // key files installed, none of them usable
    kNoSignatureFile,       // PACKAGE.minisig does not exist
    kUnreadableSignature,   // exists but cannot be read
    kMalformedSignature,    // read, but not a signature file
    kLegacyAlgorithm,       // "Ed": not prehashed
    kUnknownKeyId,          // no installed key has the signature's id
    kTrustedCommentForged,  // the trusted comment's own signature fails
    kSignatureMismatch,     // the package's bytes are not what was signed
    kCryptoUnavailable,     // libsodium could not be initialised
};

// One package against a key set. begin() decides everything that needs no
// package byte (signature file, algorithm, key, trusted comment); then
// every byte of the package goes through update(), in file order; finish()
// gives the verdict. After a refusal the check stays refused.
class SignatureCheck {
public:
    SignatureCheck();
    ~SignatureCheck();
    SignatureCheck(const SignatureCheck&) = delete;
    SignatureCheck& operator=(const SignatureCheck&) = delete;

    bool begin(const KeySet& keys, const char* signature_path);
    // The same for a signature file's text already in memory;
    // signature_path only names it in the reason of a refusal.
    bool begin_text(const KeySet& keys, const char* text, size_t len, const char* signature_path);
    void update(const void* data, size_t size);
    bool finish();

    Refusal refusal() const { return refusal_; }
    const Signature& signature() const { return sig_; }
    // The signature's key id in hex (after a successful parse).
    const char* key_id() const { return key_id_; }
    // The trusted comment made printable (after a successful parse).
    const char* comment() const { return comment_; }
    // The reason of a refusal as one line: "no signature file /data/...".
    const char* reason() const { return reason_; }

private:
    bool start(const KeySet& keys);
    bool check_text(const KeySet& keys, const char* text, size_t len, const char* signature_path);
    bool refuse(Refusal why, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    crypto_generichash_state hash_;
    Signature sig_;
    PublicKey key_;
    Refusal refusal_ = Refusal::kNone;
    bool begun_ = false;
    bool finished_ = false;
    char key_id_[17] = {0};
    char comment_[512] = {0};
    char reason_[update_sig::kReasonLen] = {0};
};
