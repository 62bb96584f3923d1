// SPDX-License-Identifier: MIT
// The machines table. The loaders are the paths that Debian's programs of each ABI name in PT_INTERP, as
// readelf shows them for programs built with Debian's cross compilers (tests/exec_rules.cpp checks, in each
// preset, that the test program's own is listed).

#include "machines.h"

#include <elf.h>

#include <algorithm>

namespace ambrel::machines {

namespace {

const char* const x86_64_loaders[] = {"/lib64/ld-linux-x86-64.so.2", "/libx32/ld-linux-x32.so.2"};
const char* const x86_loaders[] = {"/lib/ld-linux.so.2"};
const char* const aarch64_loaders[] = {"/lib/ld-linux-aarch64.so.1"};
const char* const arm_loaders[] = {"/lib/ld-linux-armhf.so.3", "/lib/ld-linux.so.3"};  // hard float, soft float
const char* const ppc64_loaders[] = {"/lib64/ld64.so.2", "/lib64/ld64.so.1"};          // little-endian, big-endian
const char* const ppc_loaders[] = {"/lib/ld.so.1"};
// o32, n32, n64; Release 6 (whose floating point follows IEEE 754-2008 on NaNs) names its own.
const char* const mips_loaders[] = {"/lib/ld.so.1",
                            "/lib32/ld.so.1",
                            "/lib64/ld.so.1",
                            "/lib/ld-linux-mipsn8.so.1",
                            "/lib32/ld-linux-mipsn8.so.1",
                            "/lib64/ld-linux-mipsn8.so.1"};
const char* const riscv_loaders[] = {"/lib/ld-linux-riscv64-lp64d.so.1"};
const char* const s390_loaders[] = {"/lib/ld64.so.1", "/lib/ld.so.1"};  // 64-bit, 31-bit
const char* const sparc64_loaders[] = {"/lib64/ld-linux.so.2"};
const char* const sparc_loaders[] = {"/lib/ld-linux.so.2"};
const char* const alpha_loaders[] = {"/lib/ld-linux.so.2"};
const char* const parisc_loaders[] = {"/lib/ld.so.1"};
const char* const m68k_loaders[] = {"/lib/ld.so.1"};
const char* const superh_loaders[] = {"/lib/ld-linux.so.2"};
const char* const arc_loaders[] = {"/lib/ld-linux-arc.so.2"};

const Machine table[] = {
    {EM_X86_64, "x86-64", EM_386, x86_64_loaders},
    {EM_386, "x86", EM_NONE, x86_loaders},
    {EM_AARCH64, "AArch64", EM_ARM, aarch64_loaders},
    {EM_ARM, "ARM", EM_NONE, arm_loaders},
    {EM_PPC64, "PowerPC64", EM_PPC, ppc64_loaders},
    {EM_PPC, "PowerPC", EM_NONE, ppc_loaders},
    {EM_MIPS, "MIPS", EM_MIPS, mips_loaders},
    {EM_RISCV, "RISC-V", EM_NONE, riscv_loaders},
    {EM_S390, "S/390", EM_S390, s390_loaders},
    {EM_SPARCV9, "SPARC V9", EM_SPARC, sparc64_loaders},
    {EM_SPARC, "SPARC", EM_NONE, sparc_loaders},
    {EM_ALPHA, "Alpha", EM_NONE, alpha_loaders},
    {EM_PARISC, "PA-RISC", EM_PARISC, parisc_loaders},
    {EM_68K, "m68k", EM_NONE, m68k_loaders},
    {EM_SH, "SuperH", EM_NONE, superh_loaders},
    {EM_ARCV2, "ARC", EM_NONE, arc_loaders},
};

}  // namespace

std::span<const Machine> all() { return table; }

const Machine* find(uint16_t machine)
{
    const auto row = std::find_if(std::begin(table), std::end(table), [machine](const Machine& m) { return m.machine == machine; });
    return row != std::end(table) ? row : nullptr;
}

std::string name(uint16_t machine)
{
    const Machine* row = find(machine);
    return row != nullptr ? row->name : "machine " + std::to_string(machine);
}

bool partners(uint16_t one, uint16_t other)
{
    const auto names = [](uint16_t machine, uint16_t partner) {
        const Machine* row = find(machine);
        return row != nullptr && row->partner == partner;
    };
    return one == other || names(one, other) || names(other, one);
}

uint16_t widest(uint16_t machine)
{
    const auto row = std::find_if(std::begin(table), std::end(table), [machine](const Machine& m) { return m.partner == machine; });
    return row != std::end(table) ? row->machine : machine;
}

std::span<const char* const> loaders(uint16_t machine)
{
    const Machine* row = find(machine);
    return row != nullptr ? row->loaders : std::span<const char* const>();
}

bool is_loader(uint16_t machine, std::string_view path)
{
    const auto paths = loaders(machine);
    return std::any_of(paths.begin(), paths.end(), [path](const char* loader) { return path == loader; });
}

bool is_loader(std::string_view path)
{
    return std::any_of(std::begin(table), std::end(table), [path](const Machine& m) { return is_loader(m.machine, path); });
}

}  // namespace ambrel::machines
