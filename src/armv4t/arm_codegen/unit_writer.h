// Writer of the ahead-of-time translation: the function records of a code
// image become a fixed number of C translation units, a header declaring
// every host function, and the guest dispatch and name tables.
//
// Output is a pure function of the inputs (byte-for-byte deterministic).
// Files are written under a temporary name, compared with what is there, and
// moved over the final name only when they differ, so an unchanged
// translation does not trigger a rebuild.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/function_emitter.h"
#include "armv4t/arm_codegen/function_finder.h"

namespace ostrel {

inline constexpr unsigned kDefaultUnitCount = 16;
inline constexpr unsigned kMaxUnitCount = 256;

inline constexpr const char* kFunctionsHeaderName = "guest_functions.h";
inline constexpr const char* kTablesFileName = "guest_tables.cpp";

struct GeneratedFile {
    std::string name;  // file name inside the output folder
    std::string text;
};

struct TranslationInput {
    CodeImage image;
    const std::vector<FunctionRecord>* records = nullptr;
    const EntryKeySet* mod_hook_entries = nullptr;  // entries that test the mod hooks
    unsigned unit_count = kDefaultUnitCount;
};

struct TranslationSummary {
    uint64_t functions = 0;
    uint64_t thumb_functions = 0;
    uint64_t dispatch_entries = 0;
};

// "guest_unit_NN.c" (two digits, or three from 100 on).
std::string unit_file_name(unsigned index);

// Host function name of a record: "gf_" + its name.
std::string host_function_name(const FunctionRecord& record);

// Everything a unit starts with: a note and the include of the header.
std::string unit_prologue(unsigned index, unsigned unit_count);
// "void <name>(void)\n{\n" + body + "}\n\n".
void append_host_function(std::string& out, const std::string& host_name, const std::string& body);

// Builds the files: the header, unit_count units, the tables and the flag
// mask (kFlagMaskFileName, flag_liveness.h). Fails with a
// message when a record name is not [A-Za-z0-9_]+ or two records share a name.
bool generate_translation(const TranslationInput& input, std::vector<GeneratedFile>& files, TranslationSummary* summary,
                          std::string& error);

struct WriteResult {
    unsigned written = 0;
    unsigned unchanged = 0;
};

// Creates the folder when needed and writes each file, replacing a file only
// when its bytes differ.
bool write_generated_files(const std::string& dir, const std::vector<GeneratedFile>& files, WriteResult* result,
                           std::string& error);

}  // namespace ostrel
