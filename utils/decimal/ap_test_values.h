// Decimal values as the tests write them: the form's bytes, parsed from text.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/decimal/ap.h"

namespace ap_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(const ap* x) {
    return Bytes(x, x + 2 + x[0]);
}

inline Bytes num(const std::string& text, int p = AP_MAX_DIGITS) {
    if (text == "invalid") return {0, 0x80};
    ap out[AP_MAX_BYTES];
    EXPECT_EQ(s_to_num(text.data(), text.size(), out, p, nullptr), 1) << text;
    return bytes(out);
}

inline const Bytes kZero{0, 0x81};
inline const Bytes kInvalid{0, 0x80};

}  // namespace ap_test
