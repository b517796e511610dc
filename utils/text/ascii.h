// ASCII character classes and case folding, the same under every host locale: a front end may
// have set any C locale, and keywords, numbers and names in configuration text are ASCII. Bytes
// of 0x80 and above belong to no class and never change case.
#pragma once
#include <cstddef>

namespace ascii {

constexpr bool is_space(char c) {  // the C locale's white space
    return c == ' ' || (c >= '\t' && c <= '\r');
}
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
constexpr bool is_alpha(char c) {
    return is_upper(c) || is_lower(c);
}
constexpr bool is_alnum(char c) {
    return is_alpha(c) || is_digit(c);
}
constexpr char to_upper(char c) {
    return is_lower(c) ? static_cast<char>(c - ('a' - 'A')) : c;
}
constexpr char to_lower(char c) {
    return is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c;
}
// Value of a digit or letter in bases up to 36; -1 for anything else.
constexpr int digit_value(char c) {
    if (is_digit(c)) return c - '0';
    if (is_lower(c)) return c - 'a' + 10;
    if (is_upper(c)) return c - 'A' + 10;
    return -1;
}
// Value of a hexadecimal digit; -1 for anything else.
constexpr int hex_value(char c) {
    int v = digit_value(c);
    return v < 16 ? v : -1;
}
constexpr bool is_xdigit(char c) {
    return hex_value(c) >= 0;
}

// strncasecmp with ASCII folding: the difference of the first unequal bytes (as lower case,
// unsigned) within n bytes, else 0.
constexpr int ncompare_nocase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(to_lower(a[i]));
        unsigned char y = static_cast<unsigned char>(to_lower(b[i]));
        if (x != y) return x - y;
        if (x == 0) return 0;
    }
    return 0;
}
constexpr int compare_nocase(const char* a, const char* b) {
    return ncompare_nocase(a, b, static_cast<size_t>(-1));
}
constexpr bool equal_nocase(const char* a, const char* b) {
    return compare_nocase(a, b) == 0;
}

}  // namespace ascii
