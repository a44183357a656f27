// The portable form of the lanes engine's kernels: the element-wise operations
// as the compiler lowers them for any processor.
#include <cstddef>
#include <cstdint>

#include "pathint/lanes.hpp"

namespace dravena::lanes::portable {
#include "pathint/lanes_kernel.inc"
}  // namespace dravena::lanes::portable
