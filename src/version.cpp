/*
 * Fixes the three version macros as namespace constants and joins them with dots, so 1, 2 and 3
 * give "1.2.3".
 */
#include "dravena/version.hpp"

namespace dravena {

const int version_major = DRAVENA_VERSION_MAJOR;
const int version_minor = DRAVENA_VERSION_MINOR;
const int version_patch = DRAVENA_VERSION_PATCH;

std::string version_string() {
    return std::to_string(version_major) + "." + std::to_string(version_minor) + "." + std::to_string(version_patch);
}

}  // namespace dravena
