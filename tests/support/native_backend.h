// The two back ends a native runner can run a session on, as the native
// session tests name and select them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ostrel_test {

enum class Backend { kNative, kInterpreted };

inline const char* backend_name(Backend b)
{
    return b == Backend::kNative ? "native" : "interpreted";
}

inline void PrintTo(Backend b, std::ostream* os)
{
    *os << backend_name(b);
}

// The line a session prints on standard error for the back end it ran on.
inline const char* backend_line(Backend b)
{
    return b == Backend::kNative ? "cpu_backend=static-recompiled\n"
                                 : "cpu_backend=interpreter (OSTREL_FORCE_INTERP)\n";
}

// Adds what makes a native runner use `b` to a session's environment.
inline void select_backend(Backend b, std::vector<std::string>* env)
{
    if (b == Backend::kInterpreted) env->emplace_back("OSTREL_FORCE_INTERP=1");
}

}  // namespace ostrel_test
