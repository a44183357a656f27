#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "harness.hpp"

// dravena_core_tests [--list] [--group GROUP] [SUBSTRING ...]
//
// With no argument every case runs. A SUBSTRING keeps the cases whose full
// name "group/name" contains it (several keep the union); --group keeps one
// file's cases by its exact group name (ctest runs one group per entry).
// --list prints the full names of the kept cases and runs none. A selection
// that keeps nothing is an error, so that a misspelt filter cannot pass.

namespace {

int usage(const char* program) {
    std::cerr << "usage: " << program << " [--list] [--group GROUP] [SUBSTRING ...]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool list = false;
    std::string group;
    std::vector<std::string> substrings;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0) {
            list = true;
        } else if (std::strcmp(argv[i], "--group") == 0) {
            if (i + 1 == argc) return usage(argv[0]);
            group = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(argv[0]);
            return 0;
        } else if (argv[i][0] == '-') {
            std::cerr << "unknown option " << argv[i] << "\n";
            return usage(argv[0]);
        } else {
            substrings.emplace_back(argv[i]);
        }
    }

    std::vector<const harness::Case*> selected;
    for (const harness::Case& c : harness::registry()) {
        const std::string full = c.group + "/" + c.name;
        bool keep = group.empty() || c.group == group;
        if (keep && !substrings.empty()) {
            keep = false;
            for (const std::string& s : substrings) keep = keep || full.find(s) != std::string::npos;
        }
        if (keep) selected.push_back(&c);
    }
    if (selected.empty()) {
        std::cerr << "no test case matches the selection (--list shows the names)\n";
        return 2;
    }
    if (list) {
        for (const harness::Case* c : selected) std::cout << c->group << "/" << c->name << "\n";
        return 0;
    }

    int passed = 0;
    int failed = 0;
    for (const harness::Case* c : selected) {
        const int before = harness::failures();
        try {
            c->body();
        } catch (const std::exception& e) {
            harness::fail(__FILE__, __LINE__, std::string(c->name) + ": unexpected exception: " + e.what());
        }
        if (harness::failures() == before) {
            ++passed;
        } else {
            ++failed;
            std::cerr << "FAILED: " << c->group << "/" << c->name << "\n";
        }
    }
    std::cout << "core: " << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}
