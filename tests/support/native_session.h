// One headless session of a native runner, as the native session tests run
// it: our environment minus every OSTREL_ variable, the back end's switch,
// then the caller's variables; output kept in `dir`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/native_backend.h"
#include "support/subprocess.h"

namespace ostrel_test {

// Runs `spec` (its args and any variables already in spec.env) on `backend`
// and checks that it ended well on that back end.
inline ProcessResult run_native_session(ProcessSpec spec, Backend backend, const std::string& dir,
                                        const std::vector<std::string>& env)
{
    std::vector<std::string> own = std::move(spec.env);
    spec.env = environment_without("OSTREL_");
    spec.env.insert(spec.env.end(), own.begin(), own.end());
    select_backend(backend, &spec.env);
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.dir = dir;
    spec.out_path = dir + "/stdout.txt";
    spec.err_path = dir + "/stderr.txt";
    spec.timeout = std::chrono::seconds(120);
    ProcessResult r = run_process(spec);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(backend_line(backend)), std::string::npos) << r.err;
    return r;
}

}  // namespace ostrel_test
