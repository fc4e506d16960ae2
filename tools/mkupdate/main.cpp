// mkupdate: packs an update tree into the camera's update package.
//
//   mkupdate TREE -o Zorvik_Halvo_Update.bin [field options]
//   mkupdate TREE                  check only
//   mkupdate --inspect FILE        show a package's fields, digest, entries, bill list, signature
//   mkupdate TREE -o FILE --sign SECRET_KEY [--password-file F]   pack and sign
//   mkupdate --verify FILE --key PUBLIC_KEY|KEY_DIR               the camera's verdict
//
// TREE holds "halvo_update/bill.list" and one directory per section.
// Exit status: kExitOk, kExitRefused, kExitUsage below.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "mkupdate.h"

namespace {

constexpr int kExitOk = 0;
// The tree has errors (not packed), the package given to --inspect
// cannot be read as the service would read it, or the camera would refuse
// the package given to --verify.
constexpr int kExitRefused = 1;
// Wrong options or arguments, a file that could not be written, or a key
// that could not be read.
constexpr int kExitUsage = 2;

const char* const kExitCodes =
    "Exit status:\n"
    "  0  packed (or, without -o, the tree passed the check); --inspect read the package;\n"
    "     --verify: the camera would accept the signature\n"
    "  1  the tree has errors and was not packed (without --no-check), or --inspect\n"
    "     could not read the package the way the camera reads it, or --verify: the\n"
    "     camera would refuse the package\n"
    "  2  usage error (unknown option, missing or extra argument, a field too long),\n"
    "     the package could not be written or read, a key could not be read or\n"
    "     unlocked, or a --verify key directory holds no *.pub\n";

std::string basename_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Said so that nobody takes such a package for a good one.
void warn_unchecked(size_t errors, std::ostream& err) {
    const char* const rule = "mkupdate: ****************************************************\n";
    err << rule << "mkupdate: WARNING: --no-check: packing despite " << errors
        << " error(s) above.\n"
        << "mkupdate: WARNING: on the camera this package fails or installs the wrong\n"
        << "mkupdate: WARNING: thing. Use it only to try a failure on the simulated camera.\n"
        << rule;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Packs an update tree into the camera's update package, after checking it the "
        "way the update service will read it."};
    app.footer(kExitCodes);
    std::string tree, out_path, inspect_path, sign_key, password_file, verify_path;
    std::vector<std::string> device_trees;
    mkupdate::container_fields fields;
    bool werror = false;
    bool no_check = false;

    app.add_option("tree", tree, "directory holding halvo_update/bill.list and the sections")
        ->check(CLI::ExistingDirectory);
    app.add_option("-o,--output", out_path,
                   "package file to write (the camera looks for " +
                       std::string(update_pkg::kPackageName) + ")");
    app.add_option("--inspect", inspect_path, "show what a package holds, with its SHA-256")
        ->check(CLI::ExistingFile);
    CLI::Option* key_opt =
        app.add_option("--key", fields.key,
                       "key field, at most 11 bytes; with --verify: the public key file or key "
                       "directory to check with")
            ->capture_default_str();
    app.add_option("--version", fields.version, "version field, at most 12 bytes")
        ->capture_default_str();
    app.add_option("--app-block", fields.app_block_file, "file to carry as the update-app block");
    app.add_option("--cid", fields.cid, "header cid byte")->capture_default_str();
    app.add_option("--mid", fields.mid, "header mid byte")->capture_default_str();
    app.add_option("--type", fields.update_type, "header update type byte")->capture_default_str();
    app.add_option("--encrypt", fields.encrypt, "header encrypt byte")->capture_default_str();
    app.add_option("--kernel-version", fields.kernel_version,
                   "header kernel version, at most 8 bytes")
        ->capture_default_str();
    app.add_option("--device-tree", device_trees,
                   "sample device root (repeatable, layered): warn about destinations that are "
                   "not directories there")
        ->check(CLI::ExistingDirectory);
    app.add_flag("--werror", werror, "treat warnings as errors");
    app.add_flag("--no-check", no_check,
                 "pack even when the check finds errors (a package meant to fail)");
    app.add_option("--sign", sign_key,
                   "minisign secret key (minisign -G): write the package's signature beside it, "
                   "as FILE.minisig")
        ->check(CLI::ExistingFile);
    app.add_option("--password-file", password_file,
                   "file whose first line is the password of an encrypted --sign key (otherwise "
                   "it is asked for on the terminal)")
        ->check(CLI::ExistingFile);
    app.add_option("--verify", verify_path,
                   "the verdict a camera holding --key gives on FILE and FILE.minisig")
        ->check(CLI::ExistingFile);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help is not an error; everything else the parser refuses is a
        // usage error, whatever CLI11's own code for it.
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    if (!verify_path.empty()) {
        if (!tree.empty() || !out_path.empty() || !inspect_path.empty() || key_opt->count() == 0) {
            std::cerr
                << "mkupdate: --verify FILE takes --key PUBLIC_KEY|KEY_DIR and nothing else\n";
            return kExitUsage;
        }
        static KeySet keys;
        if (!mkupdate::load_verify_keys(fields.key, &keys, std::cerr)) return kExitUsage;
        mkupdate::VerifyOutcome v = mkupdate::verify_package(verify_path, keys);
        if (v.io_error) {
            std::cerr << "mkupdate: " << v.reason << "\n";
            return kExitUsage;
        }
        if (!v.verified) {
            std::cerr << "mkupdate: " << verify_path << ": refused: " << v.reason << "\n";
            return kExitRefused;
        }
        std::cout << verify_path << ": signature verified: key id " << v.key_id
                  << ", trusted comment: " << v.trusted_comment << "\n";
        return kExitOk;
    }
    if (!inspect_path.empty()) {
        if (!tree.empty() || !out_path.empty()) {
            std::cerr << "mkupdate: --inspect takes no tree and no output\n";
            return kExitUsage;
        }
        mkupdate::package_info info;
        std::string err;
        if (!mkupdate::read_package(inspect_path, &info, &err)) {
            std::cerr << "mkupdate: " << inspect_path << ": " << err << "\n";
            return kExitRefused;
        }
        mkupdate::print_package(info, std::cout);
        mkupdate::print_signature(inspect_path, std::cout);
        return kExitOk;
    }
    if (tree.empty()) {
        std::cerr << "mkupdate: a tree to pack (or --inspect FILE) is required\n" << app.help();
        return kExitUsage;
    }

    auto findings = mkupdate::check_tree(tree, device_trees);
    mkupdate::print_findings(findings, std::cerr);
    const size_t errors =
        static_cast<size_t>(std::count_if(findings.begin(), findings.end(), [&](const auto& f) {
            return f.severity == mkupdate::finding::ERROR ||
                   (werror && f.severity == mkupdate::finding::WARNING);
        }));
    if (errors > 0 && !(no_check && !out_path.empty())) {
        std::cerr << "mkupdate: " << tree << ": not packed\n";
        return kExitRefused;
    }
    if (out_path.empty()) {
        if (!sign_key.empty()) {
            std::cerr << "mkupdate: --sign needs the package to write (-o FILE)\n";
            return kExitUsage;
        }
        std::cerr << "mkupdate: " << tree << ": ok\n";
        return kExitOk;
    }
    // The key is unlocked before anything is written: a wrong password
    // leaves no unsigned package behind.
    mkupdate::SecretKey secret;
    if (!sign_key.empty()) {
        std::string err;
        if (!mkupdate::load_secret_key(sign_key, password_file, &secret, &err)) {
            std::cerr << "mkupdate: " << err << "\n";
            return kExitUsage;
        }
    }
    if (errors > 0) warn_unchecked(errors, std::cerr);
    if (basename_of(out_path) != update_pkg::kPackageName)
        std::cerr << "mkupdate: warning: the camera looks for " << update_pkg::kPackageName
                  << ", not " << basename_of(out_path) << "\n";

    std::string err;
    if (!mkupdate::write_package(tree, out_path, fields, &err)) {
        std::cerr << "mkupdate: " << err << "\n";
        return kExitUsage;
    }
    std::cerr << "mkupdate: wrote " << out_path << "\n";

    // A signature of whatever was there before can only be wrong now.
    const std::string sig_path = out_path + update_sig::kSignatureSuffix;
    if (sign_key.empty()) {
        if (remove(sig_path.c_str()) == 0)
            std::cerr << "mkupdate: removed " << sig_path << " (it signed an earlier package)\n";
        return kExitOk;
    }
    const std::string comment =
        mkupdate::default_trusted_comment(out_path, fields.version, time(nullptr));
    if (!mkupdate::sign_package(out_path, secret, comment, &err)) {
        std::cerr << "mkupdate: " << err << "\n";
        (void)remove(out_path.c_str());
        (void)remove(sig_path.c_str());
        return kExitUsage;
    }
    char id[17];
    format_key_id(secret.key_id, id);
    std::cerr << "mkupdate: wrote " << sig_path << " (key id " << id << ", trusted comment \""
              << comment << "\")\n";
    return kExitOk;
}
