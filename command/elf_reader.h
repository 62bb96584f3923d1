// SPDX-License-Identifier: MIT
// The few facts the ambrel command needs from an ELF file. The bytes come from files that anyone may have
// written, so the reader checks every offset, size and count against the input before using it.
#pragma once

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
    Vfork vfork = Vfork::unknown;   // whether the dynamic symbol table holds an undefined vfork
    // Those of posix_spawn, posix_spawnp, system and popen that it holds undefined: functions that make
    // children without calling vfork.
    std::vector<std::string> spawners;
};

Facts read(const Input& input);

// "x86-64", "32-bit PowerPC", ...; "machine N" for one this reader has no name for.
std::string machine_name(uint16_t machine);

}  // namespace elf
