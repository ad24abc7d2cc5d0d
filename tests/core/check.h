// Minimal checking for the C++ core tests. A test file is a list of named cases:
//
//     CASE("equal keys keep their input order") { CHECK(sorted({1, 1}) == order({0, 1})); }
//     int main() { return run_cases(); }
//
// CHECK records a failure under the running case's name and goes on. run_cases runs every case in file order
// (an exception ends only its own case) and names each failed case at the end; it returns 1 if any failed.
#pragma once
#include <cstdio>
#include <exception>
#include <vector>

struct TestCase {
    const char* name;
    void (*body)();
};

inline std::vector<TestCase>& test_cases() {
    static std::vector<TestCase> cases;
    return cases;
}

inline const char*& current_case() {
    static const char* name = "(outside any case)";
    return name;
}

inline int& check_failures() {
    static int n = 0;
    return n;
}

struct CaseRegistration {
    CaseRegistration(const char* name, void (*body)()) { test_cases().push_back({name, body}); }
};

#define CHECK_JOIN2(a, b) a##b
#define CHECK_JOIN(a, b) CHECK_JOIN2(a, b)
#define CASE(name)                                                                                  \
    static void CHECK_JOIN(case_body_, __LINE__)();                                                 \
    static const CaseRegistration CHECK_JOIN(case_registration_, __LINE__){name,                    \
                                                                           CHECK_JOIN(case_body_, __LINE__)}; \
    static void CHECK_JOIN(case_body_, __LINE__)()

#define CHECK(cond)                                                                                  \
    do {                                                                                             \
        if (!(cond)) {                                                                               \
            std::fprintf(stderr, "%s:%d: [%s] CHECK failed: %s\n", __FILE__, __LINE__, current_case(), #cond); \
            ++check_failures();                                                                      \
        }                                                                                            \
    } while (0)

inline int run_cases() {
    std::vector<const char*> failed;
    for (const TestCase& c : test_cases()) {
        current_case() = c.name;
        const int before = check_failures();
        try {
            c.body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[%s] threw: %s\n", c.name, e.what());
            ++check_failures();
        } catch (...) {
            std::fprintf(stderr, "[%s] threw a non-standard exception\n", c.name);
            ++check_failures();
        }
        if (check_failures() != before) failed.push_back(c.name);
    }
    for (const char* name : failed) std::fprintf(stderr, "FAILED: %s\n", name);
    return failed.empty() ? 0 : 1;
}

// For a test file still written as one main(): returns 1 if any CHECK failed.
inline int check_report() {
    if (check_failures()) std::fprintf(stderr, "%d check(s) failed\n", check_failures());
    return check_failures() ? 1 : 0;
}
