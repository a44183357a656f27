#pragma once

#include <string>

namespace dravena {

inline constexpr int version_major = 0;
inline constexpr int version_minor = 3;
inline constexpr int version_patch = 0;

// "major.minor.patch" in plain decimal.
std::string version_string();

}  // namespace dravena
