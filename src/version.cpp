#include "dravena/version.hpp"

namespace dravena {

std::string version_string() {
    return std::to_string(version_major) + "." + std::to_string(version_minor) + "." +
           std::to_string(version_patch);
}

}  // namespace dravena
