#pragma once

#include <string>

namespace dravena {

// The library version. The numbers are compiled into the core from the
// package metadata, the one place where the version is written.
extern const int version_major;
extern const int version_minor;
extern const int version_patch;

// "major.minor.patch" in plain decimal.
std::string version_string();

}  // namespace dravena
