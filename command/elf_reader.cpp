// SPDX-License-Identifier: MIT
#include "elf_reader.h"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace elf {

namespace {

// Whether [offset, offset + length) lies within `size`, in arithmetic that cannot overflow.
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// A table this reader copies whole into memory (symbols, their names) may be this large at most; a real
// program's are far smaller, and a forged size must not make the command allocate gigabytes.
constexpr uint64_t table_limit = 64 << 20;

struct Layout32 {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    using Dyn = Elf32_Dyn;
};
struct Layout64 {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Dyn = Elf64_Dyn;
};

template <class T>
T swapped(T value)
{
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(__builtin_bswap16(value));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(__builtin_bswap32(value));
    else
        return static_cast<T>(__builtin_bswap64(value));
}

template <class Layout>
class Reader {
public:
    Reader(const Input& input, bool swap) : input_(input), swap_(swap) {}

    // The structure at `offset`, or false if it does not lie within the input. Fields are read with `get`.
    template <class T>
    bool load(uint64_t offset, T& out) const { return input_.read(offset, &out, sizeof out); }
    template <class T>
    T get(T field) const { return swap_ ? swapped(field) : field; }

    void read(Facts& facts) const
    {
        typename Layout::Ehdr header;
        if (!load(0, header))
            return;
        facts.type = get(header.e_type);
        facts.machine = get(header.e_machine);
        read_segments(header, facts);
        read_symbols(header, facts);
    }

private:
    void read_segments(const typename Layout::Ehdr& header, Facts& facts) const
    {
        const uint64_t count = get(header.e_phnum);
        const uint64_t offset = get(header.e_phoff);
        // PN_XNUM (more headers than e_phnum can count) is left to the section headers, which the loader
        // never reads; such a file is not one it can load.
        if (count == PN_XNUM || (count > 0 && get(header.e_phentsize) != sizeof(typename Layout::Phdr)) ||
            !inside(offset, count * sizeof(typename Layout::Phdr), input_.size()))
            return;
        bool loads_inside = true;
        for (uint64_t i = 0; i < count; ++i) {
            typename Layout::Phdr segment;
            if (!load(offset + i * sizeof segment, segment))
                return;
            const uint64_t at = get(segment.p_offset);
            const uint64_t length = get(segment.p_filesz);
            const uint32_t type = get(segment.p_type);
            if (type == PT_LOAD && !inside(at, length, input_.size()))
                loads_inside = false;
            if (type == PT_INTERP && !facts.has_interpreter) {  // the kernel takes the first
                facts.has_interpreter = true;
                facts.interpreter = string_at(at, length);
            }
            if (type == PT_DYNAMIC)
                facts.executable_flag = flags_say_executable(at, length);
        }
        facts.headers_inside = loads_inside;
    }

    // Whether the dynamic section's DT_FLAGS_1 marks a position-independent executable, which the loader
    // refuses to load as a library.
    bool flags_say_executable(uint64_t offset, uint64_t length) const
    {
        using Dyn = typename Layout::Dyn;
        for (uint64_t at = 0; at + sizeof(Dyn) <= length; at += sizeof(Dyn)) {
            Dyn entry;
            if (!load(offset + at, entry))
                return false;
            const auto tag = get(entry.d_tag);
            if (tag == DT_NULL)
                return false;
            if (tag == DT_FLAGS_1)
                return (get(entry.d_un.d_val) & DF_1_PIE) != 0;
        }
        return false;
    }

    // The path in a PT_INTERP segment: the bytes up to its terminating NUL, which must be its last byte.
    std::string string_at(uint64_t offset, uint64_t length) const
    {
        if (length < 2 || length > 4096 || !inside(offset, length, input_.size()))
            return {};
        std::string text(static_cast<size_t>(length), '\0');
        if (!input_.read(offset, text.data(), text.size()) || text.back() != '\0')
            return {};
        text.pop_back();
        return text.find('\0') == std::string::npos ? text : std::string();
    }

    // The dynamic symbol table is found through the section headers; a file without them (or with
    // malformed ones) leaves the answer unknown.
    void read_symbols(const typename Layout::Ehdr& header, Facts& facts) const
    {
        const uint64_t count = get(header.e_shnum);
        const uint64_t offset = get(header.e_shoff);
        if (count == 0 || get(header.e_shentsize) != sizeof(typename Layout::Shdr) ||
            !inside(offset, count * sizeof(typename Layout::Shdr), input_.size()))
            return;
        for (uint64_t i = 0; i < count; ++i) {
            typename Layout::Shdr section;
            if (!load(offset + i * sizeof section, section))
                return;
            if (get(section.sh_type) != SHT_DYNSYM)
                continue;
            typename Layout::Shdr names;
            const uint64_t link = get(section.sh_link);
            if (link >= count || !load(offset + link * sizeof names, names) || get(names.sh_type) != SHT_STRTAB)
                return;
            facts.vfork = find_vfork(section, names);
            return;
        }
        facts.vfork = Vfork::not_imported;  // no dynamic symbols at all
    }

    Vfork find_vfork(const typename Layout::Shdr& symbols, const typename Layout::Shdr& names) const
    {
        using Sym = typename Layout::Sym;
        const uint64_t size = get(symbols.sh_size);
        std::vector<Sym> table;
        std::vector<char> text;
        if (get(symbols.sh_entsize) != sizeof(Sym) || size % sizeof(Sym) != 0 || !fetch(get(symbols.sh_offset), size, table) ||
            !fetch(get(names.sh_offset), get(names.sh_size), text))
            return Vfork::unknown;
        static constexpr char wanted[] = "vfork";
        for (const Sym& symbol : table) {
            const uint64_t name = get(symbol.st_name);
            if (get(symbol.st_shndx) == SHN_UNDEF && inside(name, sizeof wanted, text.size()) &&
                std::memcmp(text.data() + name, wanted, sizeof wanted) == 0)
                return Vfork::imported;
        }
        return Vfork::not_imported;
    }

    // Copies a whole table of `size` bytes at `offset` into `out`.
    template <class T>
    bool fetch(uint64_t offset, uint64_t size, std::vector<T>& out) const
    {
        if (size > table_limit || !inside(offset, size, input_.size()))
            return false;
        out.resize(static_cast<size_t>(size / sizeof(T)));
        return input_.read(offset, out.data(), out.size() * sizeof(T));
    }

    const Input& input_;
    bool swap_;
};

}  // namespace

bool Bytes::read(uint64_t offset, void* out, size_t length) const
{
    if (!inside(offset, length, size_))
        return false;
    if (length > 0)
        std::memcpy(out, data_ + offset, length);
    return true;
}

bool File::read(uint64_t offset, void* out, size_t length) const
{
    if (!inside(offset, length, size_))
        return false;
    auto* at = static_cast<char*>(out);
    while (length > 0) {
        const ssize_t got = pread(fd_, at, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)  // an error, or the file shrank since it was measured
            return false;
        at += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<size_t>(got);
    }
    return true;
}

Facts read(const Input& input)
{
    Facts facts;
    unsigned char ident[EI_NIDENT];
    if (!input.read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return facts;
    const unsigned char elf_class = ident[EI_CLASS];
    const unsigned char byte_order = ident[EI_DATA];
    if ((elf_class != ELFCLASS32 && elf_class != ELFCLASS64) ||
        (byte_order != ELFDATA2LSB && byte_order != ELFDATA2MSB))
        return facts;
    facts.elf = true;
    facts.elf_class = elf_class;
    facts.byte_order = byte_order;
    const bool swap = (byte_order == ELFDATA2LSB) != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    if (elf_class == ELFCLASS32)
        Reader<Layout32>(input, swap).read(facts);
    else
        Reader<Layout64>(input, swap).read(facts);
    return facts;
}

std::string machine_name(uint16_t machine)
{
    static const struct {
        uint16_t machine;
        const char* name;
    } names[] = {
        {EM_386, "x86"},     {EM_X86_64, "x86-64"},  {EM_ARM, "ARM"},   {EM_AARCH64, "AArch64"},
        {EM_PPC, "PowerPC"}, {EM_PPC64, "PowerPC64"}, {EM_MIPS, "MIPS"}, {EM_RISCV, "RISC-V"},
        {EM_S390, "S/390"},  {EM_SH, "SuperH"},
    };
    for (const auto& known : names)
        if (known.machine == machine)
            return known.name;
    return "machine " + std::to_string(machine);
}

}  // namespace elf
