// Function emitter: the body text of one host function for one guest
// function record (resume switch, entry hooks, labels, per-instruction
// comments and blocks, fall-through). Valid as C and as C++.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "armv4t/arm_codegen/function_finder.h"
#include "armv4t/arm_codegen/insn_emitter.h"

namespace ostrel {

// The guest code image a function is read from.
struct CodeImage {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint32_t base = 0;  // guest address of data[0]
};

// Optional inputs; a null pointer means "none".
struct FunctionEmitOptions {
    const KnownEntryMap* known_entries = nullptr;
    const AddressSet* thumb_alu_imm_sites = nullptr;
    const EntryKeySet* mod_hook_entries = nullptr;
    // The fall-through calls the next function by name when it is a known
    // entry (the translated image; overlays dispatch it, so that a stale
    // record is not entered).
    bool direct_fall_through = false;
};

// Decisions of the analysis pass that shape the branch text.
struct FunctionAnalysis {
    AddressSet labels;           // addresses that get an L_XXXXXXXX label (besides interior entries)
    AddressSet idle_backedges;   // backward branches whose loop has no effect beyond register writes
    AddressSet returning_bx;     // BX instructions that return
    ProbedCallMap probed_calls;  // BL sites whose callee discards the return address
};

FunctionAnalysis analyse_function(const FunctionRecord& record, const CodeImage& image);

// The body text, ending with the fall-through. Never fails: what cannot be
// translated becomes a call that stops the program when it runs.
std::string emit_function(const FunctionRecord& record, const CodeImage& image,
                          const FunctionEmitOptions& options = {});
std::string emit_function(const FunctionRecord& record, const uint8_t* image, uint64_t image_size, uint32_t image_base,
                          const KnownEntryMap* known_entries, const AddressSet* thumb_alu_imm_sites,
                          const EntryKeySet* mod_hook_entries);

// Writes the same text to an open stream.
void emit_function_to_file(std::FILE* file, const FunctionRecord& record, const CodeImage& image,
                           const FunctionEmitOptions& options = {});
void emit_function_to_file(std::FILE* file, const FunctionRecord& record, const uint8_t* image, uint64_t image_size,
                           uint32_t image_base, const KnownEntryMap* known_entries,
                           const AddressSet* thumb_alu_imm_sites, const EntryKeySet* mod_hook_entries);

// True when, on every path from target, R14 is overwritten before anything
// reads it: a BL there never returns through its link and is a jump.
bool callee_discards_lr(const uint8_t* image, uint64_t image_size, uint32_t image_base, uint32_t target, bool thumb);

// Appends printf-formatted text.
__attribute__((format(printf, 2, 3))) void text_appendf(std::string& text, const char* format, ...);

}  // namespace ostrel
