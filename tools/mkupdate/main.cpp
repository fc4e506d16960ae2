// mkupdate: packs an update tree into the camera's update package.
//
//   mkupdate TREE -o Zorvik_Halvo_Update.bin [field options]
//   mkupdate TREE                  check only
//   mkupdate --inspect FILE        show a package's fields, entries, bill list
//
// TREE holds "halvo_update/bill.list" and one directory per section.
// Exit status: 0 done, 1 the tree or package has errors, 2 usage or I/O.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "mkupdate.h"

namespace {

std::string basename_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Packs an update tree into the camera's update package, after checking it the "
        "way the update service will read it."};
    std::string tree, out_path, inspect_path;
    mkupdate::container_fields fields;
    bool werror = false;

    app.add_option("tree", tree, "directory holding halvo_update/bill.list and the sections")
        ->check(CLI::ExistingDirectory);
    app.add_option("-o,--output", out_path,
                   "package file to write (the camera looks for " +
                       std::string(update_pkg::kPackageName) + ")");
    app.add_option("--inspect", inspect_path, "show what a package holds")
        ->check(CLI::ExistingFile);
    app.add_option("--key", fields.key, "key field, at most 11 bytes")->capture_default_str();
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
    app.add_flag("--werror", werror, "treat warnings as errors");
    CLI11_PARSE(app, argc, argv);

    if (!inspect_path.empty()) {
        if (!tree.empty() || !out_path.empty()) {
            std::cerr << "mkupdate: --inspect takes no tree and no output\n";
            return 2;
        }
        mkupdate::package_info info;
        std::string err;
        bool ok = mkupdate::read_package(inspect_path, &info, &err);
        if (ok) mkupdate::print_package(info, std::cout);
        if (!ok) {
            std::cerr << "mkupdate: " << inspect_path << ": " << err << "\n";
            return 1;
        }
        return 0;
    }
    if (tree.empty()) {
        std::cerr << "mkupdate: a tree to pack (or --inspect FILE) is required\n" << app.help();
        return 2;
    }

    auto findings = mkupdate::check_tree(tree);
    mkupdate::print_findings(findings, std::cerr);
    bool failed = mkupdate::has_errors(findings) ||
                  (werror && std::any_of(findings.begin(), findings.end(), [](const auto& f) {
                       return f.severity == mkupdate::finding::WARNING;
                   }));
    if (failed) {
        std::cerr << "mkupdate: " << tree << ": not packed\n";
        return 1;
    }
    if (out_path.empty()) {
        std::cerr << "mkupdate: " << tree << ": ok\n";
        return 0;
    }
    if (basename_of(out_path) != update_pkg::kPackageName)
        std::cerr << "mkupdate: warning: the camera looks for " << update_pkg::kPackageName
                  << ", not " << basename_of(out_path) << "\n";

    std::string err;
    if (!mkupdate::write_package(tree, out_path, fields, &err)) {
        std::cerr << "mkupdate: " << err << "\n";
        return 2;
    }
    std::cerr << "mkupdate: wrote " << out_path << "\n";
    return 0;
}
