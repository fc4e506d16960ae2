// The bill-list parser, fed arbitrary files.
//
// Each input is written to a scratch file and read by parse_sections(), as
// check_require_exist() does with the extracted tree's bill list. The
// sections and entries it produces are compared with a second reading of
// the same bytes done here from the format's rules (update_app/bill_list.cpp
// has them at its top):
//
//   - the file is taken in pieces as fgets() with a 1024-byte buffer hands
//     them out: up to a line feed, or 1023 bytes; a NUL ends a piece's text;
//   - a final line feed is dropped; "#" in the first column is a comment;
//   - every ' ', '\r' and '\n' is removed; what is left empty is skipped;
//   - "[name@dest]" opens a section (split at the first '@'), "[...]"
//     without '@' is ignored, anything else is an entry of the current
//     section, dropped while there is none;
//   - a name of 64 or more, a destination or entry of 256 or more
//     characters rejects the whole list (-1), and the sections this call
//     appended are taken back out;
//   - the result is 0 when the list handed in is non-empty afterwards.
//
// Half of the inputs start with one section already in the list (the
// parser appends and never clears), which must come through untouched.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bill_list.h"
#include "fuzz_support.h"

namespace {

std::string g_path;

struct Section {
    std::string name, dest;
    std::vector<std::string> entries;
};

// Returns false when the list is rejected.
bool model_parse(const uint8_t* d, size_t n, std::vector<Section>* out) {
    size_t pos = 0;
    bool have_current = false;
    while (pos < n) {
        // One fgets(buf, 1024): up to and including '\n', at most 1023 bytes.
        size_t end = pos;
        while (end < n && end - pos < 1023) {
            if (d[end++] == '\n') break;
        }
        std::string piece(reinterpret_cast<const char*>(d + pos), end - pos);
        pos = end;
        piece = piece.substr(0, piece.find('\0'));  // the C string stops at a NUL

        if (!piece.empty() && piece.back() == '\n') piece.pop_back();
        if (!piece.empty() && piece[0] == '#') continue;
        std::string line;
        for (char c : piece)
            if (c != ' ' && c != '\r' && c != '\n') line += c;
        if (line.empty()) continue;

        if (line[0] == '[' && line.back() == ']') {
            line.pop_back();
            size_t at = line.find('@');
            if (at == std::string::npos) continue;
            Section s;
            s.name = line.substr(1, at - 1);
            s.dest = line.substr(at + 1);
            if (s.name.size() >= sizeof(st_section::cname) ||
                s.dest.size() >= sizeof(st_section::dst_path))
                return false;
            out->push_back(s);
            have_current = true;
            continue;
        }
        if (!have_current) continue;
        if (line.size() >= sizeof(update_item_info::name)) return false;
        out->back().entries.push_back(line);
    }
    return true;
}

// The text of a fixed char field, which must end inside the field.
std::string field_text(const char* field, size_t size, const char* what) {
    const size_t len = strnlen(field, size);
    FUZZ_CHECK(len < size, "%s not NUL-terminated within its %zu bytes", what, size);
    return std::string(field, len);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No logger: the parser logs every line, and formatting those lines
    // costs more than the parsing. Field termination is checked below.
    g_path = zvk_fuzz::make_scratch_dir("bill_list") + "/bill.list";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvk_fuzz::write_whole_file(g_path, data, size);

    section_list sections;
    const bool prefilled = size % 2 == 1;
    std::shared_ptr<st_section> earlier;
    if (prefilled) {
        earlier = std::make_shared<st_section>();
        strcpy(earlier->cname, "earlier");
        strcpy(earlier->dst_path, "/earlier");
        earlier->mContents.push_back(std::make_shared<update_item_info>());
        strcpy(earlier->mContents.back()->name, "kept");
        sections.push_back(earlier);
    }

    const int result = parse_sections(sections, g_path.c_str());

    std::vector<Section> want;
    const bool accepted = model_parse(data, size, &want);
    if (!accepted) want.clear();
    const size_t first = prefilled ? 1 : 0;
    const int want_result = accepted && first + want.size() > 0 ? 0 : -1;

    FUZZ_CHECK(result == want_result, "result %d, expected %d", result, want_result);
    FUZZ_CHECK(sections.size() == first + want.size(), "%zu sections, expected %zu",
               sections.size(), first + want.size());
    if (prefilled) {
        FUZZ_CHECK(sections[0] == earlier && strcmp(earlier->cname, "earlier") == 0 &&
                       earlier->mContents.size() == 1 &&
                       strcmp(earlier->mContents[0]->name, "kept") == 0,
                   "the section handed in was changed");
    }
    for (size_t i = 0; i < want.size(); ++i) {
        const st_section& got = *sections[first + i];
        const Section& w = want[i];
        const std::string name = field_text(got.cname, sizeof(got.cname), "cname");
        const std::string dest = field_text(got.dst_path, sizeof(got.dst_path), "dst_path");
        FUZZ_CHECK(name == w.name, "section %zu named [%s], expected [%s]", i, name.c_str(),
                   w.name.c_str());
        FUZZ_CHECK(dest == w.dest, "section %zu goes to [%s], expected [%s]", i, dest.c_str(),
                   w.dest.c_str());
        FUZZ_CHECK(got.mContents.size() == w.entries.size(), "section %zu has %zu entries, not %zu",
                   i, got.mContents.size(), w.entries.size());
        for (size_t j = 0; j < w.entries.size(); ++j) {
            FUZZ_CHECK(got.mContents[j] != nullptr, "section %zu entry %zu is null", i, j);
            const std::string entry =
                field_text(got.mContents[j]->name, sizeof(got.mContents[j]->name), "entry");
            FUZZ_CHECK(entry == w.entries[j], "section %zu entry %zu is [%s], expected [%s]", i, j,
                       entry.c_str(), w.entries[j].c_str());
        }
    }
    return 0;
}
