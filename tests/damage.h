// SPDX-License-Identifier: MIT
// Ways to damage this build's library, each made by changing bytes of the real file: the fields glibc's
// loader checks, what it needs to find in the library, and what the command's own rules refuse. The reader's
// unit tests and the command's tests (through the `damage` program) judge each one beside the loader.
#pragma once

#include <link.h>

#include <cstring>
#include <string>

namespace damage {

// The native structures of the library's bytes (the library is this build's, so of this program's class).
inline ElfW(Ehdr)& header(std::string& b) { return *reinterpret_cast<ElfW(Ehdr)*>(&b[0]); }
// Finds the program header of the given type after passing over `skip` earlier matches, and
// returns a pointer into `b`, so an edit through it changes the file's bytes and resizing the
// string invalidates it. nullptr means that too few headers match, which the loops over PT_LOAD
// below use as their end.
inline ElfW(Phdr)* segment(std::string& b, uint32_t type, int skip = 0)
{
    auto* all = reinterpret_cast<ElfW(Phdr)*>(&b[header(b).e_phoff]);
    // `skip` is only decremented on a header of the right type. With skip = 1, the first match
    // compares 1 with 0 and is passed over, and the second compares 0 and is returned.
    for (int i = 0; i < header(b).e_phnum; ++i)
        if (all[i].p_type == type && skip-- == 0)
            return &all[i];
    return nullptr;
}
// Takes the first section of the type, which is enough for SHT_DYNSYM, as an object holds at most
// one.
inline ElfW(Shdr)* section(std::string& b, uint32_t type)
{
    auto* all = reinterpret_cast<ElfW(Shdr)*>(&b[header(b).e_shoff]);
    for (int i = 0; i < header(b).e_shnum; ++i)
        if (all[i].sh_type == type)
            return &all[i];
    return nullptr;
}
// Where `text` (with its NUL) starts in the dynamic string table.
inline size_t dynamic_string(std::string& b, const char* text)
{
    const ElfW(Shdr)* symbols = section(b, SHT_DYNSYM);
    // A library can hold several string tables, so the right one is reached through the symbol
    // table's sh_link, an index into the section headers, and not by its type.
    const ElfW(Shdr)* names = reinterpret_cast<ElfW(Shdr)*>(&b[header(b).e_shoff]) + symbols->sh_link;
    const std::string table = b.substr(names->sh_offset, names->sh_size);
    // The NUL in the search keeps "vfork" from matching the start of "vforks". The result is an
    // offset in the file, so callers edit characters directly: 8 past the start of "libc.so.6" is
    // its final 6.
    return names->sh_offset + table.find(std::string(text) + '\0');
}
inline ElfW(Sym)& dynamic_symbol(std::string& b, const char* name)
{
    const ElfW(Shdr)* symbols = section(b, SHT_DYNSYM);
    auto* table = reinterpret_cast<ElfW(Sym)*>(&b[symbols->sh_offset]);
    const size_t at = dynamic_string(b, name);
    const ElfW(Shdr)* names = reinterpret_cast<ElfW(Shdr)*>(&b[header(b).e_shoff]) + symbols->sh_link;
    // st_name counts from the start of the string table while `at` counts from the start of the
    // file, so the table's own offset is added before they are compared.
    for (size_t i = 0; i < symbols->sh_size / sizeof(ElfW(Sym)); ++i)
        if (names->sh_offset + table[i].st_name == at)
            return table[i];
    // Entry 0 is the reserved null symbol, returned when no name matches.
    return table[0];
}
// Gives the first entry with the tag, by reference, so that callers can change its tag or value in
// place. The file must still have its PT_DYNAMIC.
inline ElfW(Dyn)& dynamic_entry(std::string& b, ElfW(Sxword) tag)
{
    auto* entry = reinterpret_cast<ElfW(Dyn)*>(&b[segment(b, PT_DYNAMIC)->p_offset]);
    // DT_NULL is the only bound on this walk, and is itself the entry returned when the tag is
    // absent.
    while (entry->d_tag != tag && entry->d_tag != DT_NULL)
        ++entry;
    return *entry;
}

struct Damage {
    // Doubles as a command-line argument, the first word of a listing line and part of a file
    // name, so it must be unique and hold no space or slash.
    const char* name;
    const char* what;
    // May resize or replace the whole string, as the truncating entries do. Callers pass a fresh
    // copy of the library, so damages never add up.
    void (*apply)(std::string& bytes);
    // What the loader would do, where no trial load is made: this one has code that it would run.
    bool runs_code = false;
    // Why the ELF reader, which reads one file, cannot match the loader here; nullptr where it can.
    const char* beyond_reader = nullptr;
};

// The unchanged "good" entry is the control: reader and loader must both accept it.
inline const Damage all[] = {
    {"good", "the library as built", [](std::string&) {}},
    {"os-abi-freebsd", "EI_OSABI FreeBSD", [](std::string& b) { b[EI_OSABI] = ELFOSABI_FREEBSD; }},
    {"os-abi-gnu", "EI_OSABI GNU", [](std::string& b) { b[EI_OSABI] = ELFOSABI_GNU; }},
    {"abi-version-1", "EI_ABIVERSION 1 (System V)", [](std::string& b) { b[EI_ABIVERSION] = 1; }},
    {"abi-version-gnu-3", "EI_ABIVERSION 3 (GNU)",
     [](std::string& b) { b[EI_OSABI] = ELFOSABI_GNU, b[EI_ABIVERSION] = 3; }},
    {"abi-version-gnu-4", "EI_ABIVERSION 4 (GNU)",
     [](std::string& b) { b[EI_OSABI] = ELFOSABI_GNU, b[EI_ABIVERSION] = 4; }},
    {"ident-version-0", "EI_VERSION 0", [](std::string& b) { b[EI_VERSION] = 0; }},
    {"ident-padding", "nonzero identification padding", [](std::string& b) { b[EI_NIDENT - 1] = 1; }},
    {"version-0", "e_version 0", [](std::string& b) { header(b).e_version = 0; }},
    {"phentsize", "e_phentsize one too large", [](std::string& b) { ++header(b).e_phentsize; }},
    {"phnum-huge", "e_phnum 65534, far beyond the file", [](std::string& b) { header(b).e_phnum = 0xfffe; }},
    {"load-misaligned", "a PT_LOAD whose address is 16 bytes off its offset",
     [](std::string& b) { segment(b, PT_LOAD, 1)->p_vaddr += 16; }},
    {"load-align-incongruent", "a PT_LOAD at offset = address mod the page, not mod its p_align",
     [](std::string& b) {
         // An address 0x1000 above its offset gets p_align 0x2000: the two still agree modulo a
         // 0x1000 page, but not modulo 0x2000. Where the difference is zero no alignment could set
         // them apart, so that segment is left alone.
         for (int i = 0; ElfW(Phdr)* load = segment(b, PT_LOAD, i); ++i)
             if (load->p_vaddr != load->p_offset)
                 load->p_align = 2 * (load->p_vaddr - load->p_offset);
     }},
    {"no-load", "no PT_LOAD (each retyped PT_NULL)",
     [](std::string& b) {
         // Retyping a header removes it from the search, so the same call finds the next one and
         // the loop ends when none is left.
         while (ElfW(Phdr)* load = segment(b, PT_LOAD))
             load->p_type = PT_NULL;
     }},
    {"no-dynamic", "no PT_DYNAMIC (retyped PT_NULL)", [](std::string& b) { segment(b, PT_DYNAMIC)->p_type = PT_NULL; }},
    {"dynamic-empty", "a PT_DYNAMIC of size 0", [](std::string& b) { segment(b, PT_DYNAMIC)->p_filesz = 0; }},
    {"dynamic-huge", "a PT_DYNAMIC claiming 256 MiB", [](std::string& b) { segment(b, PT_DYNAMIC)->p_filesz = 256 << 20; }},
    {"needs-missing", "needs a library that is not there (libc.so.9)",
     [](std::string& b) { b[dynamic_string(b, "libc.so.6") + 8] = '9'; },
     false, "dependencies are found by the loader's search, which reads other files"},
    {"no-vfork", "defines wfork, no vfork", [](std::string& b) { b[dynamic_string(b, "vfork")] = 'w'; }},
    {"vfork-weak", "vfork a weak symbol",
     [](std::string& b) { auto& s = dynamic_symbol(b, "vfork"); s.st_info = static_cast<unsigned char>(STB_WEAK << 4 | (s.st_info & 0xf)); }},
    {"vfork-hidden", "vfork of hidden visibility", [](std::string& b) { dynamic_symbol(b, "vfork").st_other = STV_HIDDEN; }},
    {"vfork-undefined", "vfork undefined (imported)", [](std::string& b) { dynamic_symbol(b, "vfork").st_shndx = SHN_UNDEF; }},
    {"init", "a DT_INIT (the DT_SONAME entry retagged)",
     [](std::string& b) {
         // The reference is kept because a second search for DT_SONAME would miss the entry once
         // it is retagged.
         ElfW(Dyn)& entry = dynamic_entry(b, DT_SONAME);
         entry.d_tag = DT_INIT;
         // The old value was an offset into the string table. A symbol's value is, like DT_INIT's,
         // an address relative to where the library is loaded, so the entry now points at real
         // code.
         entry.d_un.d_ptr = dynamic_symbol(b, "vfork").st_value;
     },
     true},
    {"fini-array", "a DT_FINI_ARRAY (the DT_SONAME entry retagged)",
     [](std::string& b) { dynamic_entry(b, DT_SONAME).d_tag = DT_FINI_ARRAY; }, true},
    {"memsz-large", "its last PT_LOAD 64 MiB larger in memory than in the file (zero-filled)",
     [](std::string& b) {
         ElfW(Phdr)* last = nullptr;
         for (int i = 0; ElfW(Phdr)* load = segment(b, PT_LOAD, i); ++i)
             last = load;
         // Loadable segments are in ascending address order, so the last can grow without
         // overlapping another. p_filesz stays as it was, which makes the added 67108864 bytes
         // zero-filled memory.
         last->p_memsz += 64 << 20;
     }},
    {"wrong-class", "the other ELF class", [](std::string& b) { b[EI_CLASS] = b[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64; }},
    {"wrong-order", "the other byte order", [](std::string& b) { b[EI_DATA] = b[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB; }},
    {"wrong-machine", "another machine",
     [](std::string& b) { header(b).e_machine = header(b).e_machine == EM_S390 ? EM_PPC : EM_S390; }},
    {"truncated", "cut to half its size", [](std::string& b) { b.resize(b.size() / 2); }},
    {"truncated-headers", "cut inside its program headers", [](std::string& b) { b.resize(100); }},
    {"empty", "an empty file", [](std::string& b) { b.clear(); }},
    {"text", "a text file", [](std::string& b) { b = "not a library\n"; }},
};

}  // namespace damage
