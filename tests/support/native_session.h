// One headless session of a native runner, as the native session tests run
// it: our environment minus every OSTREL_ variable, the back end's switch,
// then the caller's variables; output kept in `dir`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/cart_image.h"
#include "support/native_backend.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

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

// A native runner, its cartridge and the test BIOS copied into the test's
// folder (as "runner", "<cart>.gba" and "bios.bin").
class NativeRunnerTest : public TempDirTest {
protected:
    void copy_in(const std::string& runner, const std::string& cart, const std::string& bios)
    {
        program_ = at("runner");
        std::filesystem::copy_file(runner, program_);
        rom_ = at(cart + ".gba");
        std::filesystem::copy_file(cart_image(cart), rom_);
        bios_ = at("bios.bin");
        std::filesystem::copy_file(bios, bios_);
    }

    // The runner with both images and their digests, for `frames` frames.
    std::vector<std::string> session_args(int frames) const
    {
        return {program_,
                "--rom",
                rom_,
                "--rom-sha1",
                sha1_hex(read(rom_)),
                "--bios",
                bios_,
                "--bios-sha1",
                sha1_hex(read(bios_)),
                "--frames",
                std::to_string(frames)};
    }

    std::string program_, rom_, bios_;
};

}  // namespace ostrel_test
