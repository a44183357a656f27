/*
 * Test cases enrol themselves during static initialisation: each TEST_CASE creates a static
 * Registrar that appends to one list, which the runner walks once main has started. The checks
 * don't throw or return a result; they report through fail, which raises one shared counter. The
 * runner therefore judges a case by comparing that counter before and after its body. Neither the
 * list nor the counter is locked, so checks belong on one thread.
 */
#pragma once

// A minimal test registry: TEST_CASE registers a function, CHECK records a
// failure without stopping the case, REQUIRE_THROWS_MSG checks both the
// exception type and its exact message. Each case is known by its file's
// group (test_random.cpp gives "random") and its name, so that one group or
// one case can be run alone (see main.cpp).

#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace harness {

struct Case {
    std::string group;
    // Only the pointer is kept, so the text must outlive the registry; the string literals given
    // to TEST_CASE do.
    const char* name;
    std::function<void()> body;
};

// "tests/cpp/test_random.cpp" -> "random": the file name without its folder,
// its "test_" prefix and its extension.
inline std::string group_of(const char* file) {
    std::string stem(file);
    const std::size_t slash = stem.find_last_of("/\\");
    if (slash != std::string::npos) stem.erase(0, slash + 1);
    // The folder has to be gone before this search, or a dot in a folder name would cut
    // "a.b/test_x" down to "a".
    const std::size_t dot = stem.rfind('.');
    if (dot != std::string::npos) stem.erase(dot);
    // Searching from position 0 matches a prefix only, so a later "test_" inside the name stays.
    if (stem.rfind("test_", 0) == 0) stem.erase(0, 5);
    return stem;
}

inline std::vector<Case>& registry() {
    // A function-local static is built on first use, so registrars in any source file find a live
    // list whatever the order of static initialisation.
    static std::vector<Case> cases;
    return cases;
}

inline int& failures() {
    static int count = 0;
    return count;
}

struct Registrar {
    Registrar(const char* file, const char* name, std::function<void()> body) {
        registry().push_back({group_of(file), name, std::move(body)});
    }
};

inline void fail(const char* file, int line, const std::string& what) {
    ++failures();
    std::cerr << file << ":" << line << ": " << what << "\n";
}

}  // namespace harness

// Pasting with ## does not expand its operands; the second level lets __LINE__ become a number
// first, giving names such as test_fn_42.
#define HARNESS_CAT2(a, b) a##b
#define HARNESS_CAT(a, b) HARNESS_CAT2(a, b)
// Ends on an open function header, so the braces written after the macro become the body.
#define TEST_CASE(name)                                                                                          \
    static void HARNESS_CAT(test_fn_, __LINE__)();                                                               \
    static harness::Registrar HARNESS_CAT(test_reg_, __LINE__)(__FILE__, name, HARNESS_CAT(test_fn_, __LINE__)); \
    static void HARNESS_CAT(test_fn_, __LINE__)()

#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) harness::fail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
    } while (0)

// The negated <= makes a NaN on either side fail, where a plain > would let it pass.
#define CHECK_CLOSE(a, b, tol)                                                                                   \
    do {                                                                                                         \
        const double va_ = (a), vb_ = (b);                                                                       \
        if (!(std::fabs(va_ - vb_) <= (tol)))                                                                    \
            harness::fail(__FILE__, __LINE__,                                                                    \
                          "CHECK_CLOSE(" #a ", " #b "): " + std::to_string(va_) + " vs " + std::to_string(vb_)); \
    } while (0)

// A type derived from the expected one is accepted too, since the catch is by reference. The
// catch-all also sets caught_, so a wrong type is reported once and not again as a missing
// exception.
#define REQUIRE_THROWS_MSG(expr, type, message)                                                \
    do {                                                                                       \
        bool caught_ = false;                                                                  \
        try {                                                                                  \
            (void)(expr);                                                                      \
        } catch (const type& e_) {                                                             \
            caught_ = true;                                                                    \
            if (std::string(e_.what()) != (message))                                           \
                harness::fail(__FILE__, __LINE__, std::string("wrong message: ") + e_.what()); \
        } catch (...) {                                                                        \
            caught_ = true;                                                                    \
            harness::fail(__FILE__, __LINE__, "wrong exception type from " #expr);             \
        }                                                                                      \
        if (!caught_) harness::fail(__FILE__, __LINE__, "no exception from " #expr);           \
    } while (0)
