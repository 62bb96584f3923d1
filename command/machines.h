// SPDX-License-Identifier: MIT
// The processors the command knows, one row each: what messages call them, which 32-bit machine a 64-bit
// kernel of theirs also runs, and where glibc's loader is for their programs on Debian (the path they name
// in PT_INTERP). A new processor is a row in machines.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ambrel::machines {

struct Machine {
    uint16_t machine;    // EM_*
    const char* name;    // in messages: "x86-64", "PowerPC", ...
    // The 32-bit machine that a 64-bit kernel of this one also runs (EM_386 for EM_X86_64); itself where one
    // number covers both classes (S/390, MIPS, PA-RISC); EM_NONE where it has none.
    uint16_t partner;
    std::span<const char* const> loaders;  // glibc's loader for each of its ABIs
};

std::span<const Machine> all();
// The row of a machine, or nullptr.
const Machine* find(uint16_t machine);
// Its name in messages, "machine N" where it has no row.
std::string name(uint16_t machine);
// Whether a 64-bit kernel of one of the two runs the other's programs too: the same machine, or partners.
bool partners(uint16_t one, uint16_t other);
// The 64-bit machine whose kernel runs this one's programs: the row that names it its partner, else itself.
uint16_t widest(uint16_t machine);
// The loaders of a machine's programs (none for a machine without a row).
std::span<const char* const> loaders(uint16_t machine);
// Whether a path is one of the loaders of that machine's programs; of any machine's.
bool is_loader(uint16_t machine, std::string_view path);
bool is_loader(std::string_view path);

}  // namespace ambrel::machines
