#pragma once
#include <string>

namespace lumasift::testing {

// A 64-digit hex text of one repeated digit: a stand-in content digest.
inline std::string hex64(char digit) { return std::string(64, digit); }

}  // namespace lumasift::testing
