// SPDX-License-Identifier: MIT
// The few facts the ambrel command needs from an ELF file. The bytes come from files that anyone may have
// written, so the reader checks every offset, size and count against the input before using it.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace elf {

// Where the bytes come from: memory, or an open file read piece by piece.
class Input {
public:
    virtual ~Input() = default;
    virtual uint64_t size() const = 0;
    // Copies `length` bytes at `offset` into `out`; false unless the whole range lies within the input.
    virtual bool read(uint64_t offset, void* out, size_t length) const = 0;
};

class Bytes final : public Input {
public:
    Bytes(const void* data, size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* out, size_t length) const override;

private:
    const unsigned char* data_;
    size_t size_;
};

class File final : public Input {
public:
    File(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* out, size_t length) const override;

private:
    int fd_;
    uint64_t size_;
};

enum class Vfork { imported, not_imported, unknown };

// A symbol version, as the loader knows an index of an object's versions table (.gnu.version) by: the
// version the object needs under that index (.gnu.version_r), or defines (.gnu.version_d, its base
// version, which names the object, aside). None, an empty name and hash 0, for the local and global
// indexes (0 and 1) and any other the object names no version for.
struct Version {
    std::string name;
    uint32_t hash = 0;  // the name's hash as the file gives it, which the loader compares before the name
    bool operator==(const Version&) const = default;
};

// A dynamic symbol that defines vfork and that the loader's lookup matches by name: of a type it binds to,
// with a value (or thread-local, or absolute). The lookup judges its version first, then passes over one
// that is local or hidden (binding, visibility), and the rest of that object with it.
struct Definition {
    uint16_t index = VER_NDX_GLOBAL;         // its entry in .gnu.version, without the hidden bit
    bool hidden = false;                     // that entry's hidden bit: vfork@V, not the default vfork@@V
    Version version;                         // what `index` names
    unsigned char binding = STB_GLOBAL;      // STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE, STB_LOCAL
    unsigned char visibility = STV_DEFAULT;  // STV_*
    bool operator==(const Definition&) const = default;
};

// A reference to vfork, as the loader looks it up: an undefined vfork in an object's dynamic symbols, or
// dlsym's lookup of "vfork" (newest).
struct Reference {
    Version version;      // the version it asks for; none (hash 0) for an unversioned reference
    bool hidden = false;  // the hidden bit of its version's entry: then no unversioned definition will do
    bool newest = false;  // for the newest version, as dlsym asks, rather than the oldest, as an old program
    bool operator==(const Reference&) const = default;
};

struct Facts {
    bool elf = false;               // the ELF magic, with a class and byte order this reader knows
    unsigned char elf_class = 0;    // ELFCLASS32 or ELFCLASS64
    unsigned char byte_order = 0;   // ELFDATA2LSB or ELFDATA2MSB
    uint16_t machine = 0;           // EM_*
    uint16_t type = 0;              // ET_EXEC, ET_DYN, ...
    bool headers_inside = false;    // the program headers, and every segment they load, lie within the input
    bool executable_flag = false;   // flagged a position-independent executable (DF_1_PIE), not a library
    bool has_interpreter = false;   // a PT_INTERP segment: a dynamic loader starts the program
    std::string interpreter;        // that loader's path, empty if the segment is malformed
    std::string soname;             // the name a library gives itself (DT_SONAME), if it gives one
    std::vector<std::string> needed;  // the libraries it names as needed (DT_NEEDED), in order; at most 256
    bool glibc_loader = false;      // it is glibc's loader: it defines what only that loader defines
    Vfork vfork = Vfork::unknown;   // whether the dynamic symbol table holds an undefined vfork
    // Those of posix_spawn, posix_spawnp, system and popen that it holds undefined: functions that make
    // children without calling vfork.
    std::vector<std::string> spawners;

    // What the loader checks before it maps a library, and what it needs to find in one.
    unsigned char ident_version = 0;   // EI_VERSION
    unsigned char os_abi = 0;          // EI_OSABI
    unsigned char abi_version = 0;     // EI_ABIVERSION
    bool ident_padding_zero = false;   // the identification bytes after EI_ABIVERSION are all zero
    uint32_t version = 0;              // e_version
    bool phentsize_ok = false;         // e_phentsize is the class's size of a program header
    bool has_load = false;             // a PT_LOAD segment
    uint64_t load_skew = 0;            // every PT_LOAD's p_vaddr - p_offset, ORed: its low bits must be clear
    uint64_t load_span = 0;            // from the lowest PT_LOAD's address to the highest one's end, which
                                       // the loader maps at once; UINT64_MAX where that overflows
    bool has_dynamic = false;          // a PT_DYNAMIC segment of nonzero size
    bool load_time_code = false;       // DT_INIT, DT_FINI, DT_INIT_ARRAY, DT_FINI_ARRAY or DT_PREINIT_ARRAY
    bool names_audit = false;          // DT_AUDIT or DT_DEPAUDIT: audit libraries, whose code the loader runs
    bool defines_vfork = false;        // the dynamic symbols define a vfork the loader would bind calls to
    bool vfork_versioned = false;      // ... or one it would not, as it has a symbol version of its own

    // Which object's vfork a reference binds to: see `binding`. Read with the symbols (`vfork` not unknown).
    bool symbol_versions = false;  // the loader reads its symbols' versions: a versions table for the
                                   // dynamic symbols, and versions it needs or defines, which it indexes
    std::vector<Definition> vfork_definitions;  // in the table's order, as the lookup takes them; at most 256
    std::vector<Reference> vfork_references;    // its undefined vforks (one, in a real object); at most 256
    bool vfork_intercepted = false;  // a sanitizer's runtime is in it (its interceptors, its hooks), whose vfork
                                     // passes each call on to the next vfork in the lookup order

    bool operator==(const Facts&) const = default;  // every field: the fuzzer's "the same facts"
};

// Reads the facts with a bounded number of reads of the input, whatever sizes and counts its headers claim:
// each table is read whole, and only up to a limit.
Facts read(const Input& input);

// The same without the symbol tables, which cost the most to read: all but what they say (vfork's imports,
// definitions and references, the spawners, whether it is glibc's loader).
Facts read_headers(const Input& input);

// The libraries the file names as needed (its dynamic section's DT_NEEDED entries), in order and as it
// names them: read(input).needed, without reading the symbol tables. Empty where it names none, or where
// they cannot be read.
std::vector<std::string> needed(const Input& input);

// The loader's rules for a library, and this program's own, judged on the facts.
enum class Rules {
    clear,   // those that give a clear reason: an ELF shared object of the right kind, with program headers
             // of its class's size, whole; no code that runs when it is loaded or unloaded (our own rule);
             // no vfork of a symbol version of its own, which the trial load's dlsym would find but calls do
             // not bind to. The loader judges the rest in a trial
    loader,  // those and the header rules of glibc's loader, and a vfork it would bind calls to: for a copy
             // that no trial load in this program can judge
};
// Why the loader would not load a library with these facts into a program of the given class, byte order
// and machine, whose pages are `page_size` bytes; empty if it would.
std::string refusal(const Facts& facts, unsigned char elf_class, unsigned char byte_order, uint16_t machine,
                    uint64_t page_size, Rules rules);

// The index in `scope` (objects in the loader's lookup order: the program first) of the object whose vfork
// `reference` binds to, by glibc 2.36's rules, or npos where none defines one it accepts. Each object is
// judged alone, in order: the first to hold a vfork the reference takes is the one, whatever follows. A
// null entry, an object that could not be read, is passed over. Not judged here: LD_DYNAMIC_WEAK, under
// which a weak definition yields to a later global one, and an object's own DT_SYMBOLIC scope.
constexpr size_t npos = static_cast<size_t>(-1);
size_t binding(const std::vector<const Facts*>& scope, const Reference& reference);

// A machine's name: "x86-64", "PowerPC", ...; "machine N" for one this reader has no name for.
std::string machine_name(uint16_t machine);
// A kind of program or library: "64-bit x86-64"; with a byte order (ELFDATA2LSB or ELFDATA2MSB) given,
// "64-bit x86-64 (little-endian)".
std::string kind(unsigned char elf_class, uint16_t machine, unsigned char byte_order = ELFDATANONE);

}  // namespace elf
