// Signing packages with a minisign secret key, the camera's verdict on a
// signed package, and what --inspect shows of a signature. The verdict
// comes from the service's own check (update_app/signature.h).
//
// A minisign secret key file is two lines, the second base64 of 158 bytes:
//
//   "Ed" | KDF ("Sc" scrypt, or two zero bytes: not encrypted) | "B2"
//   | salt (32) | opslimit (8, little-endian) | memlimit (8, little-endian)
//   | key id (8) | Ed25519 secret key (64) | checksum (32)
//
// When encrypted, the last 104 bytes are XORed with as many bytes of
// scrypt (libsodium's crypto_pwhash_scryptsalsa208sha256) of the password
// with that salt and those limits. The checksum is BLAKE2b-256 of "Ed" |
// key id | secret key; minisign leaves it zero in keys it writes without a
// password.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "mkupdate.h"
#include "signature.h"
#include "util/unique_fd.h"

namespace mkupdate {
namespace {

constexpr size_t kSecretBlobLen = 158;
constexpr size_t kSaltLen = 32;
constexpr size_t kKeynumSkLen = 104;  // key id, secret key, checksum
constexpr size_t kChecksumLen = 32;
constexpr size_t kMaxSecretKeyFile = 4096;
constexpr size_t kMaxPassword = 1024;
// minisign's own keys ask for 1 GiB; a file asking for more is refused
// rather than taking the build machine's memory.
constexpr uint64_t kMaxMemlimit = 1ull << 30;
constexpr uint64_t kMaxOpslimit = 1ull << 32;
constexpr size_t kStreamBuf = 1 << 20;

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::string b64(const uint8_t* bin, size_t len) {
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), bin, len, sodium_base64_VARIANT_ORIGINAL);
    out.resize(strlen(out.c_str()));
    return out;
}

// The lines of a small text file, without "\n" and a "\r" before it.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool read_file_bounded(const std::string& path, size_t max, std::string* text, std::string* err) {
    std::vector<char> buf(max);
    size_t len = 0;
    int e = read_small_file(path.c_str(), buf.data(), buf.size(), &len);
    if (e != 0) {
        char problem[128];
        *err = path + ": " + small_file_problem(e, max, problem, sizeof(problem));
        return false;
    }
    text->assign(buf.data(), len);
    sodium_memzero(buf.data(), buf.size());
    return true;
}

// Asks on the controlling terminal, without echo.
bool password_from_terminal(const std::string& prompt, std::string* password, std::string* err) {
    UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    const int fd = tty.get();
    if (fd < 0) {
        *err =
            "the secret key is encrypted and there is no terminal to ask for its password on: "
            "use --password-file FILE";
        return false;
    }
    struct termios old_mode;
    const bool is_tty = tcgetattr(fd, &old_mode) == 0;
    if (is_tty) {
        struct termios quiet = old_mode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        (void)tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    (void)!write(fd, prompt.data(), prompt.size());
    std::string line;
    char c;
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        if (line.size() == kMaxPassword) {
            ok = false;
            continue;
        }
        line += c;
    }
    if (is_tty) (void)tcsetattr(fd, TCSAFLUSH, &old_mode);
    (void)!write(fd, "\n", 1);
    if (!ok) {
        sodium_memzero(&line[0], line.size());
        *err = "password longer than " + std::to_string(kMaxPassword) + " bytes";
        return false;
    }
    *password = line;
    sodium_memzero(&line[0], line.size());
    return true;
}

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(sk, sizeof(sk)); }

bool load_secret_key(const std::string& path, const std::string& password_file, SecretKey* key,
                     std::string* err) {
    if (!signature_crypto_init()) {
        *err = "libsodium cannot be initialised";
        return false;
    }
    std::string text;
    if (!read_file_bounded(path, kMaxSecretKeyFile, &text, err)) return false;
    std::vector<std::string> lines = lines_of(text);
    sodium_memzero(&text[0], text.size());
    if (lines.size() < 2 || lines[0].rfind("untrusted comment: ", 0) != 0) {
        *err = path + ": not a minisign secret key file";
        return false;
    }
    uint8_t blob[kSecretBlobLen];
    size_t got = 0;
    if (sodium_base642bin(blob, sizeof(blob), lines[1].data(), lines[1].size(), nullptr, &got,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        got != sizeof(blob)) {
        sodium_memzero(&lines[1][0], lines[1].size());
        *err = path + ": line 2 is not base64 of " + std::to_string(kSecretBlobLen) + " bytes";
        return false;
    }
    sodium_memzero(&lines[1][0], lines[1].size());
    struct Wipe {
        uint8_t* p;
        size_t n;
        ~Wipe() { sodium_memzero(p, n); }
    } wipe{blob, sizeof(blob)};

    const uint8_t* alg = blob;
    const uint8_t* kdf = blob + 2;
    const uint8_t* chk_alg = blob + 4;
    const uint8_t* salt = blob + 6;
    const uint64_t opslimit = le64(blob + 6 + kSaltLen);
    const uint64_t memlimit = le64(blob + 6 + kSaltLen + 8);
    uint8_t* keynum_sk = blob + 6 + kSaltLen + 16;
    if (memcmp(alg, "Ed", 2) != 0 || memcmp(chk_alg, "B2", 2) != 0) {
        *err = path + ": not an Ed25519 minisign secret key";
        return false;
    }
    const bool encrypted = memcmp(kdf, "Sc", 2) == 0;
    if (!encrypted && memcmp(kdf, "\0\0", 2) != 0) {
        *err = path + ": unknown key derivation 0x" + std::to_string(kdf[0]) + "," +
               std::to_string(kdf[1]);
        return false;
    }
    if (encrypted) {
        if (opslimit > kMaxOpslimit || memlimit > kMaxMemlimit) {
            *err = path + ": scrypt limits beyond what minisign uses (memlimit " +
                   std::to_string(memlimit) + ", opslimit " + std::to_string(opslimit) + ")";
            return false;
        }
        std::string password;
        if (!password_file.empty()) {
            if (!read_file_bounded(password_file, kMaxPassword + 2, &password, err)) return false;
            // The first line is the password.
            size_t nl = password.find('\n');
            if (nl != std::string::npos) password.resize(nl);
            if (!password.empty() && password.back() == '\r') password.pop_back();
        } else if (!password_from_terminal("Password for " + path + ": ", &password, err)) {
            return false;
        }
        uint8_t stream[kKeynumSkLen];
        int r = crypto_pwhash_scryptsalsa208sha256(stream, sizeof(stream), password.data(),
                                                   password.size(), salt, opslimit,
                                                   static_cast<size_t>(memlimit));
        sodium_memzero(&password[0], password.size());
        if (r != 0) {
            sodium_memzero(stream, sizeof(stream));
            *err = path + ": scrypt failed (not enough memory?)";
            return false;
        }
        for (size_t i = 0; i < kKeynumSkLen; ++i) keynum_sk[i] ^= stream[i];
        sodium_memzero(stream, sizeof(stream));
    }
    const uint8_t* key_id = keynum_sk;
    const uint8_t* sk = keynum_sk + update_sig::kKeyIdLen;
    const uint8_t* chk = sk + crypto_sign_SECRETKEYBYTES;

    static const uint8_t kZero[kChecksumLen] = {0};
    if (encrypted || memcmp(chk, kZero, kChecksumLen) != 0) {
        uint8_t want[kChecksumLen];
        crypto_generichash_state st;
        crypto_generichash_init(&st, nullptr, 0, sizeof(want));
        crypto_generichash_update(&st, alg, 2);
        crypto_generichash_update(&st, key_id, update_sig::kKeyIdLen);
        crypto_generichash_update(&st, sk, crypto_sign_SECRETKEYBYTES);
        crypto_generichash_final(&st, want, sizeof(want));
        if (sodium_memcmp(want, chk, kChecksumLen) != 0) {
            *err = path + (encrypted ? ": wrong password (or a damaged key file)"
                                     : ": checksum does not match (damaged key file)");
            return false;
        }
    }
    // The secret key's second half is its public key: they must agree.
    uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk2[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk2, sk);
    const bool consistent = sodium_memcmp(sk2, sk, sizeof(sk2)) == 0;
    sodium_memzero(sk2, sizeof(sk2));
    if (!consistent) {
        *err = path + ": damaged secret key";
        return false;
    }
    memcpy(key->key_id, key_id, update_sig::kKeyIdLen);
    memcpy(key->sk, sk, crypto_sign_SECRETKEYBYTES);
    return true;
}

std::string default_trusted_comment(const std::string& package_file, const std::string& version,
                                    time_t when) {
    std::string base = package_file.substr(package_file.find_last_of('/') + 1);
    return "timestamp:" + std::to_string(static_cast<long long>(when)) + "\tfile:" + base +
           "\tversion:" + version + "\thashed";
}

bool sign_package(const std::string& package, const SecretKey& key,
                  const std::string& trusted_comment, std::string* err) {
    if (trusted_comment.size() > update_sig::kMaxTrustedComment ||
        trusted_comment.find_first_of("\r\n") != std::string::npos ||
        trusted_comment.find('\0') != std::string::npos) {
        *err = "the trusted comment must be one line of at most " +
               std::to_string(update_sig::kMaxTrustedComment) + " bytes";
        return false;
    }
    UniqueFile in(fopen(package.c_str(), "rbe"));
    if (!in) {
        *err = "cannot open " + package + ": " + strerror(errno);
        return false;
    }
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, update_sig::kHashLen);
    std::vector<uint8_t> buf(kStreamBuf);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), in.get())) > 0)
        crypto_generichash_update(&st, buf.data(), n);
    if (ferror(in.get())) {
        *err = "reading " + package + " failed";
        return false;
    }
    uint8_t digest[update_sig::kHashLen];
    crypto_generichash_final(&st, digest, sizeof(digest));

    uint8_t blob[2 + update_sig::kKeyIdLen + update_sig::kSignatureLen];
    memcpy(blob, "ED", 2);
    memcpy(blob + 2, key.key_id, update_sig::kKeyIdLen);
    uint8_t* sig = blob + 2 + update_sig::kKeyIdLen;
    crypto_sign_detached(sig, nullptr, digest, sizeof(digest), key.sk);

    std::vector<uint8_t> bound(sig, sig + update_sig::kSignatureLen);
    bound.insert(bound.end(), trusted_comment.begin(), trusted_comment.end());
    uint8_t global[update_sig::kSignatureLen];
    crypto_sign_detached(global, nullptr, bound.data(), bound.size(), key.sk);

    char id[17];
    format_key_id(key.key_id, id);
    const std::string text = std::string("untrusted comment: signature from mkupdate, key ") + id +
                             "\n" + b64(blob, sizeof(blob)) +
                             "\ntrusted comment: " + trusted_comment + "\n" +
                             b64(global, sizeof(global)) + "\n";

    // Written aside and renamed: a reader never sees half a signature.
    const std::string sig_path = package + update_sig::kSignatureSuffix;
    const std::string tmp = sig_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            (void)remove(tmp.c_str());
            *err = "cannot write " + tmp;
            return false;
        }
    }
    if (rename(tmp.c_str(), sig_path.c_str()) != 0) {
        *err = "cannot rename " + tmp + " to " + sig_path + ": " + strerror(errno);
        (void)remove(tmp.c_str());
        return false;
    }
    return true;
}

bool load_verify_keys(const std::string& key_path, KeySet* keys, std::ostream& err) {
    struct stat st;
    if (stat(key_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        load_key_dir(key_path.c_str(), keys, [&](const char* path, const char* why) {
            err << "mkupdate: key " << path << " skipped: " << why << "\n";
        });
        if (!keys->key_files) {
            err << "mkupdate: " << key_path
                << " holds no *.pub file: a camera with this key directory checks no "
                   "signature\n";
            return false;
        }
        return true;
    }
    char why[update_sig::kReasonLen];
    if (!load_key_file(key_path.c_str(), keys, why, sizeof(why))) {
        err << "mkupdate: key " << key_path << ": " << why << "\n";
        return false;
    }
    return true;
}

VerifyOutcome verify_package(const std::string& package, const KeySet& keys) {
    VerifyOutcome v;
    SignatureCheck check;
    const std::string sig_path = package + update_sig::kSignatureSuffix;
    if (check.begin(keys, sig_path.c_str())) {
        UniqueFile in(fopen(package.c_str(), "rbe"));
        if (!in) {
            v.io_error = true;
            v.reason = "cannot open " + package + ": " + strerror(errno);
            return v;
        }
        std::vector<uint8_t> buf(kStreamBuf);
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), in.get())) > 0) check.update(buf.data(), n);
        if (ferror(in.get())) {
            v.io_error = true;
            v.reason = "reading " + package + " failed";
            return v;
        }
        v.verified = check.finish();
    }
    v.reason = check.reason();
    v.key_id = check.key_id();
    v.trusted_comment = check.comment();
    return v;
}

void print_signature(const std::string& package, std::ostream& out) {
    const std::string sig_path = package + update_sig::kSignatureSuffix;
    std::vector<char> text(update_sig::kMaxSignatureFile);
    size_t len = 0;
    int e = read_small_file(sig_path.c_str(), text.data(), text.size(), &len);
    if (e == ENOENT) {
        out << "signature:        none (" << sig_path << " missing)\n";
        return;
    }
    out << "signature:        " << sig_path << "\n";
    if (e != 0) {
        char problem[128];
        out << "  unreadable:     "
            << small_file_problem(e, update_sig::kMaxSignatureFile, problem, sizeof(problem))
            << "\n";
        return;
    }
    std::unique_ptr<Signature> sig(new Signature());
    char why[256] = {0};
    if (!parse_signature(text.data(), len, sig.get(), why, sizeof(why))) {
        out << "  malformed:      " << why << "\n";
        return;
    }
    const bool prehashed = memcmp(sig->algorithm, "ED", 2) == 0;
    const bool legacy = memcmp(sig->algorithm, "Ed", 2) == 0;
    char id[17];
    format_key_id(sig->key_id, id);
    std::vector<char> comment(sig->trusted_comment_len + 1);
    printable_comment(sig->trusted_comment, sig->trusted_comment_len, comment.data(),
                      comment.size());
    out << "  algorithm:      " << static_cast<char>(sig->algorithm[0])
        << static_cast<char>(sig->algorithm[1])
        << (prehashed ? " (Ed25519 over BLAKE2b-512 of the package)"
            : legacy  ? " (legacy Ed25519 over the whole package: the camera refuses it)"
                      : " (unknown: the camera refuses it)")
        << "\n"
        << "  key id:         " << id << "\n"
        << "  trusted comment: " << comment.data() << "\n";
}

}  // namespace mkupdate
