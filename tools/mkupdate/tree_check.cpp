// Checks an update tree before it is packed, reading the bill list with the
// service's own parser and then looking at the tree the way the installers
// will.

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "bill_list.h"
#include "install.h"
#include "mkupdate.h"
#include "util/unique_fd.h"

namespace mkupdate {
namespace {

bool exists(const std::string& path, struct stat* st) { return lstat(path.c_str(), st) == 0; }

std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return names;
    while (struct dirent* de = readdir(d.get()))
        if (std::string(de->d_name) != "." && std::string(de->d_name) != "..")
            names.push_back(de->d_name);
    std::sort(names.begin(), names.end());
    return names;
}

const char* const kKnownSections[] = {"firmware", "bin", "lib", "cfg", "data"};

bool name_is(const std::shared_ptr<update_item_info>& item, const char* name) {
    return strcmp(item->name, name) == 0;
}

// What a path is on the sample device, whose trees are layered: a
// directory in any of them is a directory.
enum class device_kind { MISSING, DIRECTORY, OTHER };

device_kind kind_on_device(const std::vector<std::string>& trees, const std::string& path) {
    device_kind kind = device_kind::MISSING;
    for (const auto& t : trees) {
        struct stat st;
        if (stat((t + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) return device_kind::DIRECTORY;
        kind = device_kind::OTHER;
    }
    return kind;
}

std::string parent_of(const std::string& path) {
    size_t slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.find_last_of('/', slash);
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// A destination that is not a directory on the sample device: what the
// camera's installer does with it.
void check_destination(const st_section& s, int line, const std::vector<std::string>& trees,
                       const std::function<void(finding::severity_t, int, std::string)>& add) {
    const std::string dst = s.dst_path;
    if (trees.empty() || dst.empty() || dst[0] != '/' || s.mContents.empty()) return;
    const device_kind kind = kind_on_device(trees, dst);
    if (kind == device_kind::DIRECTORY) return;
    const size_t n = s.mContents.size();
    const std::string count = std::to_string(n) + " entries";
    const std::string first = s.mContents.front()->name;
    const std::string where = "destination " + dst;
    if (kind == device_kind::OTHER) {
        if (n > 1)
            add(finding::WARNING, line,
                where + " is a file on the sample device: on the camera each of the " + count +
                    " replaces it in turn and only the last stays");
        else
            add(finding::INFO, line,
                where + " is a file on the sample device: on the camera \"" + first +
                    "\" replaces it");
        return;
    }
    if (n > 1) {
        add(finding::WARNING, line,
            where +
                " is not a directory on the sample device: on the camera the service "
                "creates it (mode 0755, with its parents) before copying the " +
                count);
        return;
    }
    const std::string parent = parent_of(dst);
    if (kind_on_device(trees, parent) != device_kind::DIRECTORY)
        add(finding::WARNING, line,
            where + " and its parent " + parent +
                " are not on the sample device: on the camera the copy of \"" + first +
                "\" fails unless " + parent + " exists there (result " +
                std::to_string(find_installer(s.cname).result) + ")");
    else
        add(finding::WARNING, line,
            where + " is not on the sample device: on the camera \"" + first +
                "\" is copied to that name, unless " + dst + " is a directory there");
}

}  // namespace

std::vector<finding> check_tree(const std::string& tree,
                                const std::vector<std::string>& device_trees) {
    std::vector<finding> out;
    auto add = [&](finding::severity_t sev, int line, std::string text) {
        out.push_back({sev, line, std::move(text)});
    };
    const std::string root = tree + "/" + update_pkg::kTreeDir;
    const std::string bill = root + "/" + update_pkg::kBillListName;

    struct stat st;
    if (!exists(root, &st) || !S_ISDIR(st.st_mode)) {
        add(finding::ERROR, 0, root + " is not a directory");
        return out;
    }
    UniqueFile fp(fopen(bill.c_str(), "rbe"));
    if (!fp) {
        add(finding::ERROR, 0, bill + " missing: the service ends with result 22");
        return out;
    }

    section_list sections;
    bill_list_trace trace;
    int r = parse_bill_list(fp.get(), sections, &trace);
    for (const auto& n : trace.notes)
        add(n.fatal ? finding::ERROR : finding::WARNING, n.line, n.text);
    if (r != 0) {
        if (!has_errors(out))
            add(finding::ERROR, 0, "no section header: the service ends with result 22");
        else
            add(finding::ERROR, 0, "the service rejects this bill list: result 22");
        return out;
    }

    std::set<std::string> listed;  // "section/entry" as the installers read them
    for (size_t i = 0; i < sections.size(); ++i) {
        const st_section& s = *sections[i];
        const int line = trace.section_lines[i];
        const std::string cname = s.cname;
        const section_installer& inst = find_installer(s.cname);

        if (!inst.name) {
            for (const char* known : kKnownSections)
                if (strcasecmp(known, s.cname) == 0)
                    add(finding::WARNING, line,
                        "section \"" + cname +
                            "\" is installed by the default installer: names are "
                            "case-sensitive, \"" +
                            known + "\" is meant?");
        }
        if (s.dst_path[0] == '\0' && !s.mContents.empty())
            add(finding::ERROR, line,
                "section \"" + cname + "\" has an empty destination: its copies fail (result " +
                    std::to_string(inst.result) + ")");
        else if (s.dst_path[0] != '/' && s.dst_path[0] != '\0')
            add(finding::WARNING, line,
                std::string("destination \"") + s.dst_path +
                    "\" is relative: it depends on the service's working directory");

        check_destination(s, line, device_trees, add);

        for (size_t j = 0; j < s.mContents.size(); ++j) {
            const std::string name = s.mContents[j]->name;
            const int eline = trace.entry_lines[i][j];
            listed.insert(cname + "/" + name);
            if (name.find("..") != std::string::npos)
                add(finding::WARNING, eline,
                    "entry \"" + name + "\" reaches outside its section directory");
            if (!exists(root + "/" + cname + "/" + name, &st))
                add(finding::ERROR, eline,
                    "entry \"" + name + "\" of section \"" + cname + "\" missing from the tree (" +
                        update_pkg::kTreeDir + "/" + cname + "/" + name +
                        "): the service would skip it");
        }

        if (cname == update_pkg::kFirmwareSection) {
            for (const char* req : update_pkg::kFirmwareRequired) {
                bool named = std::any_of(s.mContents.begin(), s.mContents.end(),
                                         [&](const auto& item) { return name_is(item, req); });
                bool present = exists(root + "/" + cname + "/" + req, &st) && S_ISREG(st.st_mode);
                if (!named || !present)
                    add(finding::ERROR, line,
                        std::string("firmware section ") + (named ? "names" : "does not name") +
                            " " + req + (present ? "" : ", which is not in the tree") +
                            ": the service ends with result 23");
            }
        }
    }

    // Files that ride along but are never installed are usually a slip.
    std::set<std::string> section_names;
    for (const auto& s : sections) section_names.insert(s->cname);
    for (const auto& sec : section_names)
        for (const auto& name : dir_names(root + "/" + sec))
            if (!listed.count(sec + "/" + name) && !(sec == "bin" && name == "upgrade"))
                add(finding::WARNING, 0,
                    std::string(update_pkg::kTreeDir) + "/" + sec + "/" + name +
                        " is not listed in bill.list: it is packed but not installed");

    if (exists(root + "/bin/upgrade", &st))
        add(finding::INFO, 0,
            std::string(update_pkg::kTreeDir) +
                "/bin/upgrade replaces /usr/local/bin/upgrade before the firmware step");
    return out;
}

bool has_errors(const std::vector<finding>& findings) {
    return std::any_of(findings.begin(), findings.end(),
                       [](const finding& f) { return f.severity == finding::ERROR; });
}

void print_findings(const std::vector<finding>& findings, std::ostream& out) {
    static const char* const kSeverity[] = {"note", "warning", "error"};
    for (const auto& f : findings) {
        out << "bill.list";
        if (f.line > 0) out << ":" << f.line;
        out << ": " << kSeverity[f.severity] << ": " << f.text << "\n";
    }
}

}  // namespace mkupdate
