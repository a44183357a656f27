/*
 * Draws one 32-bit seed from the standard library's random device.
 */
#include "dravena/random.hpp"

namespace dravena {

std::uint32_t device_seed() {
    std::random_device device("default");
    return static_cast<std::uint32_t>(device());
}

}  // namespace dravena
