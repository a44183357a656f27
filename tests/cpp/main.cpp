#include "harness.hpp"

int main() {
    int passed = 0;
    int failed = 0;
    for (const harness::Case& c : harness::registry()) {
        const int before = harness::failures();
        try {
            c.body();
        } catch (const std::exception& e) {
            harness::fail(__FILE__, __LINE__, std::string(c.name) + ": unexpected exception: " + e.what());
        }
        if (harness::failures() == before) {
            ++passed;
        } else {
            ++failed;
            std::cerr << "FAILED: " << c.name << "\n";
        }
    }
    std::cout << "core: " << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}
