#pragma once
// The bill list: the update's sections, their destinations and entries, in
// installation order. Read by the service and, with the notes below, by the
// package builder's check.

#include <cstdio>
#include <string>
#include <vector>

#include "update/update_util.h"

// What the parser noticed on a line. The service only logs; the package
// builder shows these to whoever builds a package.
struct bill_list_note {
    enum kind_t {
        DROPPED_BEFORE_HEADER,  // entry line before any section header
        HEADER_WITHOUT_AT,      // "[...]" without "@": ignored
        BLANKS_REMOVED,         // blanks inside a name are dropped
        HASH_NOT_COMMENT,       // "#" after leading blanks: taken as an entry
        LINE_SPLIT,             // longer than 1023 characters: read in pieces
        NAME_TOO_LONG,          // does not fit its field: the list is rejected
    };
    kind_t kind;
    int line;    // 1-based line of the file
    bool fatal;  // the service rejects the whole bill list
    std::string text;
};

// Where the parser found things, for tools that point at lines.
struct bill_list_trace {
    std::vector<bill_list_note> notes;
    std::vector<int> section_lines;             // per section this call appended
    std::vector<std::vector<int>> entry_lines;  // per such section, per entry
};

bool check_require_exist(const char* mount_point, section_list& section_list);
int parse_sections(section_list& sections, const char* fn);
// The parser itself, on an open stream. trace may be null.
int parse_bill_list(FILE* fp, section_list& sections, bill_list_trace* trace);
void str_trim(char* pStr);
