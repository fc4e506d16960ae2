// minisign signature and public key files, the camera's key directory, and
// the check of one package (see signature.h for the formats).

#include "signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace {

using namespace update_sig;

constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";
constexpr uint8_t kPrehashed[kAlgorithmLen] = {'E', 'D'};
constexpr uint8_t kLegacy[kAlgorithmLen] = {'E', 'd'};
constexpr size_t kSignatureBlobLen = kAlgorithmLen + kKeyIdLen + kSignatureLen;  // 74
constexpr size_t kKeyBlobLen = kAlgorithmLen + kKeyIdLen + kPublicKeyLen;        // 42

void set_why(char* why, size_t why_size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void set_why(char* why, size_t why_size, const char* fmt, ...) {
    if (why == nullptr || why_size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(why, why_size, fmt, ap);
    va_end(ap);
}

// One line of a file's text, without its "\n" and a "\r" before that.
struct Line {
    const char* text;
    size_t len;
};

// Splits text into lines. Fails on a NUL byte (no text format here has
// one) and when there are more than max_lines lines that are not empty.
bool split_lines(const char* text, size_t len, Line* lines, size_t max_lines, size_t* count,
                 char* why, size_t why_size) {
    if (memchr(text, '\0', len) != nullptr) {
        set_why(why, why_size, "holds a NUL byte");
        return false;
    }
    size_t n = 0;
    size_t at = 0;
    while (at < len) {
        const char* start = text + at;
        const char* nl = static_cast<const char*>(memchr(start, '\n', len - at));
        size_t line_len = nl ? static_cast<size_t>(nl - start) : len - at;
        at += line_len + (nl ? 1 : 0);
        if (line_len > 0 && start[line_len - 1] == '\r') --line_len;
        if (n == max_lines) {
            // Only empty lines may follow the last one.
            if (line_len != 0) {
                set_why(why, why_size, "text after line %zu", max_lines);
                return false;
            }
            continue;
        }
        lines[n++] = Line{start, line_len};
    }
    *count = n;
    return true;
}

bool starts_with(const Line& line, const char* prefix, size_t prefix_len) {
    return line.len >= prefix_len && memcmp(line.text, prefix, prefix_len) == 0;
}

bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Strict standard base64 with padding, exactly `want` bytes, nothing else
// on the line. The alphabet is checked here first: libsodium's decoder
// (1.0.18) takes some bytes above 0x7f for base64 digits, so one key or
// signature would otherwise have many spellings.
bool decode_line(const Line& line, uint8_t* out, size_t want) {
    for (size_t i = 0; i < line.len; ++i)
        if (!base64_char(line.text[i])) return false;
    size_t got = 0;
    if (sodium_base642bin(out, want, line.text, line.len, nullptr, &got, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return got == want;
}

bool check_untrusted(const Line& line, char* why, size_t why_size) {
    if (!starts_with(line, kUntrustedPrefix, sizeof(kUntrustedPrefix) - 1)) {
        set_why(why, why_size, "line 1 does not begin with \"%s\"", kUntrustedPrefix);
        return false;
    }
    if (line.len - (sizeof(kUntrustedPrefix) - 1) > kMaxUntrustedComment) {
        set_why(why, why_size, "untrusted comment longer than %zu bytes", kMaxUntrustedComment);
        return false;
    }
    return true;
}

// What every minisign file begins with: "untrusted comment: ..." and a line
// of base64 holding blob_len bytes; n lines in all, kind names the file.
bool read_head(const char* text, size_t len, Line* lines, size_t n, const char* kind, uint8_t* blob,
               size_t blob_len, char* why, size_t why_size) {
    size_t count = 0;
    if (!split_lines(text, len, lines, n, &count, why, why_size)) return false;
    if (count < n) {
        set_why(why, why_size, "%zu line(s), a %s file has %zu", count, kind, n);
        return false;
    }
    if (!check_untrusted(lines[0], why, why_size)) return false;
    if (!decode_line(lines[1], blob, blob_len)) {
        set_why(why, why_size, "line 2 is not base64 of %zu bytes", blob_len);
        return false;
    }
    return true;
}

// The service's own randomness source for libsodium (see
// signature_crypto_init): getrandom() without waiting, else /dev/urandom.
// Nothing in checking or signing draws from it; libsodium itself takes a
// few bytes at start for the canaries of its guarded allocations.
void nowait_random_buf(void* const buf, const size_t size) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    size_t left = size;
    while (left > 0) {
        ssize_t n = getrandom(p, left, GRND_NONBLOCK);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (left == 0) return;
    UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    while (fd.valid() && left > 0) {
        ssize_t n = read(fd.get(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    fd.reset();
    // No source at all: randomness nobody can have is never made up.
    if (left > 0) abort();
}

uint32_t nowait_random() {
    uint32_t r;
    nowait_random_buf(&r, sizeof(r));
    return r;
}

uint32_t nowait_uniform(const uint32_t upper) {
    if (upper < 2) return 0;
    // Rejection sampling: drop the values that would make the modulo uneven.
    const uint32_t min = (1u + ~upper) % upper;
    uint32_t r;
    do r = nowait_random();
    while (r < min);
    return r % upper;
}

const char* nowait_name() { return "update_app-nowait"; }

randombytes_implementation g_nowait_random = {nowait_name,    nowait_random,     nullptr,
                                              nowait_uniform, nowait_random_buf, nullptr};

}  // namespace

bool parse_public_key(const char* text, size_t len, PublicKey* out, char* why, size_t why_size) {
    Line lines[2];
    uint8_t blob[kKeyBlobLen];
    if (!read_head(text, len, lines, 2, "public key", blob, sizeof(blob), why, why_size))
        return false;
    if (memcmp(blob, kLegacy, kAlgorithmLen) != 0) {
        set_why(why, why_size, "key algorithm 0x%02x%02x, not \"Ed\"", blob[0], blob[1]);
        return false;
    }
    memcpy(out->key_id, blob + kAlgorithmLen, kKeyIdLen);
    memcpy(out->key, blob + kAlgorithmLen + kKeyIdLen, kPublicKeyLen);
    return true;
}

bool parse_signature(const char* text, size_t len, Signature* out, char* why, size_t why_size) {
    Line lines[4];
    uint8_t blob[kSignatureBlobLen];
    if (!read_head(text, len, lines, 4, "signature", blob, sizeof(blob), why, why_size))
        return false;
    memcpy(out->algorithm, blob, kAlgorithmLen);
    memcpy(out->key_id, blob + kAlgorithmLen, kKeyIdLen);
    memcpy(out->sig, blob + kAlgorithmLen + kKeyIdLen, kSignatureLen);

    const Line& trusted = lines[2];
    constexpr size_t kPrefixLen = sizeof(kTrustedPrefix) - 1;
    if (!starts_with(trusted, kTrustedPrefix, kPrefixLen)) {
        set_why(why, why_size, "line 3 does not begin with \"%s\"", kTrustedPrefix);
        return false;
    }
    const size_t comment_len = trusted.len - kPrefixLen;
    if (comment_len > kMaxTrustedComment) {
        set_why(why, why_size, "trusted comment longer than %zu bytes", kMaxTrustedComment);
        return false;
    }
    memcpy(out->trusted_comment, trusted.text + kPrefixLen, comment_len);
    out->trusted_comment[comment_len] = '\0';
    out->trusted_comment_len = comment_len;

    if (!decode_line(lines[3], out->global_sig, kSignatureLen)) {
        set_why(why, why_size, "line 4 is not base64 of %zu bytes", kSignatureLen);
        return false;
    }
    return true;
}

int read_small_file(const char* path, char* buf, size_t max, size_t* len) {
    // O_NONBLOCK: a FIFO put in the key's or the signature's place must not
    // hold the service in open(); it is refused below as not a regular file.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return errno;

    struct stat st;
    if (fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max) return EFBIG;

    // The size is checked again while reading: the file may grow meanwhile.
    size_t total = 0;
    for (;;) {
        char extra;
        char* dst = total < max ? buf + total : &extra;
        size_t want = total < max ? max - total : 1;
        ssize_t n = read(fd.get(), dst, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        if (total == max) return EFBIG;
        total += static_cast<size_t>(n);
    }
    *len = total;
    return 0;
}

const char* small_file_problem(int err, size_t max, char* buf, size_t size) {
    if (err == EFBIG)
        (void)snprintf(buf, size, "larger than %zu bytes", max);
    else if (err == EINVAL)
        (void)snprintf(buf, size, "not a regular file");
    else
        (void)snprintf(buf, size, "%s", strerror(err));
    return buf;
}

void format_key_id(const uint8_t key_id[kKeyIdLen], char out[17]) {
    uint64_t n = 0;
    for (size_t i = kKeyIdLen; i-- > 0;) n = (n << 8) | key_id[i];
    // minisign's own spelling: no leading zeros ("F3A6021C54DD554").
    (void)snprintf(out, 17, "%" PRIX64, n);
}

void printable_comment(const char* text, size_t len, char* out, size_t out_size) {
    if (out_size == 0) return;
    size_t n = std::min(len, out_size - 1);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A tab stays (minisign's own comments are tab-separated); other
        // control characters could steer a terminal that shows the log.
        out[i] = ((c < 0x20 && c != '\t') || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    out[n] = '\0';
}

bool signature_crypto_init() {
    // sodium_init() would seed its own generator with a getrandom() that
    // waits until the kernel's pool is ready: right after boot on a
    // camera without a hardware generator, that can be minutes. Installed
    // once, before sodium_init(), as libsodium requires.
    static const bool ready = [] {
        (void)randombytes_set_implementation(&g_nowait_random);
        return sodium_init() >= 0;
    }();
    return ready;
}

// ---- Keys -----------------------------------------------------------------

namespace {

// path of name in dir, with one "/" between them.
void join_path(const char* dir, const char* name, char* out, size_t out_size) {
    size_t dlen = strlen(dir);
    const char* sep = (dlen > 0 && dir[dlen - 1] == '/') ? "" : "/";
    (void)snprintf(out, out_size, "%s%s%s", dir, sep, name);
}

bool ends_with(const char* s, const char* suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

// Reads and parses one key file; why says what is wrong with it.
bool read_key(const char* path, PublicKey* key, char* why, size_t why_size) {
    char text[kMaxKeyFile];
    size_t len = 0;
    int err = read_small_file(path, text, sizeof(text), &len);
    if (err != 0) {
        char problem[128];
        set_why(why, why_size, "%s%s", err == EFBIG || err == EINVAL ? "" : "unreadable: ",
                small_file_problem(err, kMaxKeyFile, problem, sizeof(problem)));
        return false;
    }
    char parse_why[256] = {0};
    if (!parse_public_key(text, len, key, parse_why, sizeof(parse_why))) {
        set_why(why, why_size, "malformed: %s", parse_why);
        return false;
    }
    return true;
}

void init_key_set(const char* dir, KeySet* keys) {
    memset(keys, 0, sizeof(*keys));
    (void)snprintf(keys->dir, sizeof(keys->dir), "%s", dir);
}

}  // namespace

void load_key_dir(const char* dir, KeySet* keys, const KeySkipped& skipped) {
    init_key_set(dir, keys);
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir), closedir);
    if (!d) {
        int err = errno;
        // No directory (or a path through a file): no keys, no checking,
        // the camera as it always was.
        if (err == ENOENT || err == ENOTDIR) return;
        keys->key_files = true;
        char why[256];
        (void)snprintf(why, sizeof(why), "cannot list the key directory: %s", strerror(err));
        skipped(dir, why);
        return;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) {
                int err = errno;
                keys->key_files = true;
                char why[256];
                (void)snprintf(why, sizeof(why), "listing the key directory failed: %s",
                               strerror(err));
                skipped(dir, why);
            }
            break;
        }
        if (ends_with(e->d_name, kKeySuffix)) names.emplace_back(e->d_name);
    }
    if (names.empty()) return;
    keys->key_files = true;
    std::sort(names.begin(), names.end());

    for (size_t i = 0; i < names.size(); ++i) {
        char path[512];
        join_path(dir, names[i].c_str(), path, sizeof(path));
        if (i >= kMaxKeyFiles || keys->count == kMaxKeys) {
            char why[64];
            (void)snprintf(why, sizeof(why), "more than %zu keys installed", kMaxKeys);
            skipped(path, why);
            continue;
        }
        PublicKey key;
        char why[kReasonLen];
        if (!read_key(path, &key, why, sizeof(why))) {
            skipped(path, why);
            continue;
        }
        const PublicKey* same = nullptr;
        for (size_t k = 0; k < keys->count; ++k)
            if (memcmp(keys->keys[k].key_id, key.key_id, kKeyIdLen) == 0) same = &keys->keys[k];
        if (same != nullptr) {
            char id[17];
            format_key_id(key.key_id, id);
            (void)snprintf(why, sizeof(why), "key id %s already loaded from an earlier file", id);
            skipped(path, why);
            continue;
        }
        keys->keys[keys->count++] = key;
    }
}

bool load_key_file(const char* path, KeySet* keys, char* why, size_t why_size) {
    init_key_set(path, keys);
    keys->key_files = true;
    if (!read_key(path, &keys->keys[0], why, why_size)) return false;
    keys->count = 1;
    return true;
}

// ---- The check --------------------------------------------------------------

SignatureCheck::SignatureCheck() {
    memset(&sig_, 0, sizeof(sig_));
    memset(&key_, 0, sizeof(key_));
    memset(&hash_, 0, sizeof(hash_));
}

SignatureCheck::~SignatureCheck() { sodium_memzero(&hash_, sizeof(hash_)); }

bool SignatureCheck::refuse(Refusal why, const char* fmt, ...) {
    refusal_ = why;
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(reason_, sizeof(reason_), fmt, ap);
    va_end(ap);
    return false;
}

// What both ways in check before the signature's text: the library, and a
// key to check against (a broken key store is named before a missing
// signature file).
bool SignatureCheck::start(const KeySet& keys) {
    begun_ = true;
    if (refusal_ != Refusal::kNone) return false;
    if (!signature_crypto_init())
        return refuse(Refusal::kCryptoUnavailable, "the signature library cannot be initialised");
    if (keys.count == 0)
        return refuse(Refusal::kNoValidKey, "no valid key installed in %s", keys.dir);
    return true;
}

bool SignatureCheck::begin(const KeySet& keys, const char* signature_path) {
    if (!start(keys)) return false;
    char text[kMaxSignatureFile];
    size_t len = 0;
    int err = read_small_file(signature_path, text, sizeof(text), &len);
    if (err == ENOENT)
        return refuse(Refusal::kNoSignatureFile, "no signature file %s", signature_path);
    if (err == EFBIG)
        return refuse(Refusal::kMalformedSignature,
                      "signature file %s malformed: larger than %zu bytes", signature_path,
                      kMaxSignatureFile);
    if (err == EINVAL)
        return refuse(Refusal::kUnreadableSignature,
                      "signature file %s unreadable: not a regular file", signature_path);
    if (err != 0)
        return refuse(Refusal::kUnreadableSignature, "signature file %s unreadable: %s",
                      signature_path, strerror(err));
    return check_text(keys, text, len, signature_path);
}

bool SignatureCheck::begin_text(const KeySet& keys, const char* text, size_t len,
                                const char* signature_path) {
    return start(keys) && check_text(keys, text, len, signature_path);
}

bool SignatureCheck::check_text(const KeySet& keys, const char* text, size_t len,
                                const char* signature_path) {
    if (len > kMaxSignatureFile)
        return refuse(Refusal::kMalformedSignature,
                      "signature file %s malformed: larger than %zu bytes", signature_path,
                      kMaxSignatureFile);

    char why[256] = {0};
    if (!parse_signature(text, len, &sig_, why, sizeof(why)))
        return refuse(Refusal::kMalformedSignature, "signature file %s malformed: %s",
                      signature_path, why);
    format_key_id(sig_.key_id, key_id_);
    printable_comment(sig_.trusted_comment, sig_.trusted_comment_len, comment_, sizeof(comment_));

    if (memcmp(sig_.algorithm, kLegacy, kAlgorithmLen) == 0)
        return refuse(Refusal::kLegacyAlgorithm,
                      "legacy signature (algorithm \"Ed\") in %s: only prehashed \"ED\" signatures "
                      "are accepted",
                      signature_path);
    if (memcmp(sig_.algorithm, kPrehashed, kAlgorithmLen) != 0)
        return refuse(Refusal::kMalformedSignature,
                      "signature file %s malformed: unknown algorithm 0x%02x%02x", signature_path,
                      sig_.algorithm[0], sig_.algorithm[1]);

    const PublicKey* found = nullptr;
    for (size_t k = 0; k < keys.count && k < kMaxKeys; ++k)
        if (memcmp(keys.keys[k].key_id, sig_.key_id, kKeyIdLen) == 0) found = &keys.keys[k];
    if (found == nullptr) return refuse(Refusal::kUnknownKeyId, "unknown key id %s", key_id_);
    key_ = *found;

    // The trusted comment is bound to this very signature: checked before
    // any package byte is read, so an edited comment costs no copy.
    uint8_t global[kSignatureLen + kMaxTrustedComment];
    memcpy(global, sig_.sig, kSignatureLen);
    memcpy(global + kSignatureLen, sig_.trusted_comment, sig_.trusted_comment_len);
    if (crypto_sign_verify_detached(sig_.global_sig, global,
                                    kSignatureLen + sig_.trusted_comment_len, key_.key) != 0)
        return refuse(Refusal::kTrustedCommentForged,
                      "trusted comment does not match its signature (key id %s)", key_id_);

    if (crypto_generichash_init(&hash_, nullptr, 0, kHashLen) != 0)
        return refuse(Refusal::kCryptoUnavailable, "BLAKE2b-512 cannot be started");
    return true;
}

void SignatureCheck::update(const void* data, size_t size) {
    if (!begun_ || refusal_ != Refusal::kNone || size == 0) return;
    (void)crypto_generichash_update(&hash_, static_cast<const unsigned char*>(data), size);
}

bool SignatureCheck::finish() {
    if (!begun_) return refuse(Refusal::kCryptoUnavailable, "the check was never begun");
    if (refusal_ != Refusal::kNone) return false;
    if (finished_) return true;
    finished_ = true;
    uint8_t digest[kHashLen];
    if (crypto_generichash_final(&hash_, digest, sizeof(digest)) != 0)
        return refuse(Refusal::kCryptoUnavailable, "BLAKE2b-512 cannot be finished");
    if (crypto_sign_verify_detached(sig_.sig, digest, sizeof(digest), key_.key) != 0)
        return refuse(Refusal::kSignatureMismatch,
                      "signature does not match the package (key id %s)", key_id_);
    return true;
}
