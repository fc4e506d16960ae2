#pragma once
// Check reports: when a condition fails, one report goes to standard error
// (no line end) and execution continues.
//   CHECK_NE(a, b) failed<va, vb>(file:function:line)

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

template <typename T>
inline std::string ToString(const T&) {
    return "unknown_obj";
}
inline std::string ToString(int v) { return std::to_string(v); }
inline std::string ToString(std::nullptr_t) { return "null"; }
template <typename T>
inline std::string ToString(T* p) {
    if (p == nullptr) return "null";
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", static_cast<const void*>(p));
    return buf;
}
template <typename T>
inline std::string ToString(const std::shared_ptr<T>& p) {
    return ToString(p.get());
}
template <typename T>
inline std::string ToString(const std::unique_ptr<T>& p) {
    return ToString(p.get());
}

// The expressions are stringified here, in the macros the caller names:
// passed on to a helper macro they would arrive macro-expanded, and the
// report must show them as written.
#define ZVK_CHECK_REPORT_(op, a, b, a_text, b_text)                                              \
    fprintf(stderr, op "(%s, %s) failed<%s, %s>(%s:%s:%d)", a_text, b_text, ToString(a).c_str(), \
            ToString(b).c_str(), __FILE__, __func__, __LINE__)

#define CHECK_EQ(a, b)                                                  \
    do {                                                                \
        if (!((a) == (b))) ZVK_CHECK_REPORT_("CHECK_EQ", a, b, #a, #b); \
    } while (0)

#define CHECK_NE(a, b)                                                  \
    do {                                                                \
        if (!((a) != (b))) ZVK_CHECK_REPORT_("CHECK_NE", a, b, #a, #b); \
    } while (0)
