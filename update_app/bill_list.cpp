// The bill list names the update's sections in installation order:
//
//   # comment (first column only)
//   [name@destination]
//   entry
//   entry
//
// Blanks, CRs and LFs are removed anywhere in a line, so a name never
// holds a blank. Lines are read 1023 characters at a time; a longer line
// arrives in pieces and each piece counts as a line of its own.

#include "bill_list.h"

#include <cstring>
#include <memory>

#include "fs_util.h"
#include "log/log_wrapper.h"
#include "util/unique_fd.h"

namespace {

constexpr size_t kLineBufSize = 1024;

void add_note(bill_list_trace* trace, bill_list_note::kind_t kind, int line, bool fatal,
              std::string text) {
    if (trace) trace->notes.push_back({kind, line, fatal, std::move(text)});
}

// A name that does not fit its field would be installed under a shortened,
// wrong name: the whole list is refused instead.
bool fits(const char* what, size_t len, size_t field, int line_no, bill_list_trace* trace) {
    if (len < field) return true;
    ZLOG(6, UPDATE_APP_TAG,
         "bill.list line %d: %s of %zu characters exceeds %zu, bill.list rejected", line_no, what,
         len, field - 1);
    add_note(trace, bill_list_note::NAME_TOO_LONG, line_no, true,
             std::string(what) + " of " + std::to_string(len) + " characters exceeds " +
                 std::to_string(field - 1));
    return false;
}

// Lengths are checked before; the bound stays as a second line of defence.
void copy_field(char* field, size_t size, const char* text) {
    size_t len = strnlen(text, size - 1);
    memcpy(field, text, len);
    field[len] = '\0';
}

}  // namespace

void str_trim(char* pStr) {
    if (!pStr) return;
    char* out = pStr;
    for (const char* in = pStr; *in; ++in) {
        if (*in != ' ' && *in != '\r' && *in != '\n') *out++ = *in;
    }
    *out = '\0';
}

int parse_bill_list(FILE* fp, section_list& sections, bill_list_trace* trace) {
    const size_t first_new = sections.size();
    std::shared_ptr<st_section> current;
    char buf[kLineBufSize];
    int line_no = 0;
    bool at_line_start = true;

    while (fgets(buf, sizeof(buf), fp)) {
        if (at_line_start) ++line_no;
        size_t len = strlen(buf);
        bool whole_line_end = len > 0 && buf[len - 1] == '\n';
        if (!at_line_start || (!whole_line_end && !feof(fp)))
            add_note(trace, bill_list_note::LINE_SPLIT, line_no, false,
                     "longer than 1023 characters: read in pieces, each taken as a line");
        at_line_start = whole_line_end;

        if (whole_line_end) buf[--len] = '\0';
        if (buf[0] == '#') continue;

        bool had_blank = strchr(buf, ' ') != nullptr;
        size_t lead = strspn(buf, " \r");
        bool hash_after_blanks = lead > 0 && buf[lead] == '#';
        std::string raw(buf);
        str_trim(buf);
        if (buf[0] == '\0' || buf[0] == '\n' || buf[0] == ' ' || buf[0] == '\r') continue;

        len = strlen(buf);
        if (buf[0] == '[' && buf[len - 1] == ']') {
            buf[len - 1] = '\0';
            char* at = strchr(buf, '@');
            if (!at) {
                add_note(trace, bill_list_note::HEADER_WITHOUT_AT, line_no, false,
                         std::string("header ") + raw +
                             " has no \"@\": ignored, its entries go to the section before");
                continue;
            }
            *at = '\0';
            const char* name = buf + 1;
            const char* dest = at + 1;
            if (!fits("section name", strlen(name), sizeof(st_section::cname), line_no, trace) ||
                !fits("destination", strlen(dest), sizeof(st_section::dst_path), line_no, trace)) {
                sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(first_new),
                               sections.end());
                return -1;
            }
            auto section = std::make_shared<st_section>();
            copy_field(section->cname, sizeof(section->cname), name);
            copy_field(section->dst_path, sizeof(section->dst_path), dest);
            ZLOG(3, UPDATE_APP_TAG, "section name [%s], dest name: [%s]", section->cname,
                 section->dst_path);
            sections.push_back(section);
            current = section;
            if (trace) {
                trace->section_lines.push_back(line_no);
                trace->entry_lines.emplace_back();
            }
            if (had_blank)
                add_note(trace, bill_list_note::BLANKS_REMOVED, line_no, false,
                         "blanks removed: \"" + raw + "\" read as \"[" + name + "@" + dest + "]\"");
            continue;
        }

        if (!current) {
            add_note(trace, bill_list_note::DROPPED_BEFORE_HEADER, line_no, false,
                     std::string("entry ") + buf + " comes before any section header: dropped");
            continue;
        }
        if (!fits("entry", len, sizeof(update_item_info::name), line_no, trace)) {
            sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(first_new),
                           sections.end());
            return -1;
        }
        auto item = std::make_shared<update_item_info>();
        copy_field(item->name, sizeof(item->name), buf);
        ZLOG(3, UPDATE_APP_TAG, "section [%s] add item[%s]", current->cname, item->name);
        current->mContents.push_back(item);
        if (trace) trace->entry_lines.back().push_back(line_no);
        if (hash_after_blanks)
            add_note(trace, bill_list_note::HASH_NOT_COMMENT, line_no, false,
                     std::string("\"#\" not in the first column: ") + buf +
                         " is an entry, not a comment");
        else if (had_blank)
            add_note(trace, bill_list_note::BLANKS_REMOVED, line_no, false,
                     "blanks removed: \"" + raw + "\" read as \"" + buf + "\"");
    }

    ZLOG(3, UPDATE_APP_TAG, "sections size: %d", static_cast<int>(sections.size()));
    return sections.empty() ? -1 : 0;
}

int parse_sections(section_list& sections, const char* fn) {
    UniqueFile fp(fopen(fn, "rbe"));
    if (!fp) return -1;
    return parse_bill_list(fp.get(), sections, nullptr);
}

bool check_require_exist(const char* mount_point, section_list& section_list) {
    char path[1024] = {0};
    (void)snprintf(path, sizeof(path), "%s/%s", mount_point, "halvo_update/bill.list");
    ZLOG(3, UPDATE_APP_TAG, "bill.list abs path: %s", path);
    if (!path_exists(path)) {
        ZLOG(6, UPDATE_APP_TAG, "bill.list not exist, check failed...");
        return false;
    }
    if (parse_sections(section_list, path) != 0) {
        ZLOG(6, UPDATE_APP_TAG, "parse bill.list failed, please check bill.list...");
        return false;
    }
    ZLOG(3, UPDATE_APP_TAG, "check bill.list success...");
    return true;
}
