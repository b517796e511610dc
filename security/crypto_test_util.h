// Hexadecimal helpers and a reproducible source of random bytes for the crypto tests.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace crypto_test {

// Takes two digits at a time: "0aff" gives 0x0a and 0xff. An odd last digit is dropped, and a pair
// that does not read as a number makes std::stoul throw.
inline std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::vector<uint8_t>& v) {
    return hex(v.data(), v.size());
}

inline std::vector<uint8_t> random_bytes(std::mt19937_64& gen, size_t n) {
    std::vector<uint8_t> v(n);
    // Keeps the low 8 bits of one draw per byte, so the same seed gives the same bytes.
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

}  // namespace crypto_test
