// SPDX-License-Identifier: MIT
#include "elf_reader.h"
#include "machines.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace elf {

namespace {

// Whether [offset, offset + length) lies within `size`, in arithmetic that cannot overflow.
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// A table this reader copies whole into memory (headers, symbols, their names) may be this large at most; a
// real program's are far smaller, and a forged size must not make the command allocate gigabytes.
constexpr uint64_t table_limit = 64 << 20;
// A dynamic section has a few dozen entries, a loader's path and a library's name a few dozen bytes: more
// is not read.
constexpr uint64_t dynamic_entries_limit = 4096;
constexpr uint64_t interpreter_limit = 4096;
constexpr uint64_t name_limit = 4096;
// A program names a handful of needed libraries: no more are read.
constexpr size_t needed_limit = 256;
// A symbol's entry in the versions table: its version's index, and the bit that hides it.
constexpr uint16_t version_index = 0x7fff, version_hidden = 0x8000;
// A real object defines or needs a few dozen versions, and holds one vfork: past these, no more are read.
constexpr size_t versions_limit = 4096;
constexpr size_t vfork_symbols_limit = 256;
// What glibc's loader alone defines, which a program links to only through it.
constexpr std::string_view glibc_loader_symbol = "_rtld_global_ro";
// Functions that make children without calling vfork.
const char* const spawner_names[] = {"posix_spawn", "posix_spawnp", "system", "popen"};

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
    Reader(const Input& input, bool swap, bool symbols) : input_(input), swap_(swap), symbols_(symbols) {}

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
        facts.version = get(header.e_version);
        read_segments(header, facts);
        if (symbols_)
            read_symbols(header, facts);
    }

private:
    void read_segments(const typename Layout::Ehdr& header, Facts& facts) const
    {
        using Phdr = typename Layout::Phdr;
        const uint64_t count = get(header.e_phnum);
        facts.phentsize_ok = count == 0 || get(header.e_phentsize) == sizeof(Phdr);
        // PN_XNUM (more headers than e_phnum can count) is left to the section headers, which the loader
        // never reads; such a file is not one it can load.
        std::vector<Phdr> segments;
        if (count == PN_XNUM || !facts.phentsize_ok || !fetch(get(header.e_phoff), count * sizeof(Phdr), segments))
            return;
        bool loads_inside = true;
        uint64_t lowest = UINT64_MAX, highest = 0;
        const Phdr* dynamic = nullptr;
        for (const Phdr& segment : segments) {
            const uint64_t at = get(segment.p_offset);
            const uint64_t length = get(segment.p_filesz);
            const uint32_t type = get(segment.p_type);
            if (type == PT_LOAD) {
                loads_inside &= inside(at, length, input_.size());
                facts.has_load = true;
                facts.load_skew |= get(segment.p_vaddr) - at;
                const uint64_t start = get(segment.p_vaddr), size = get(segment.p_memsz);
                lowest = std::min(lowest, start);
                highest = std::max(highest, size <= UINT64_MAX - start ? start + size : UINT64_MAX);
            }
            if (type == PT_INTERP && !facts.has_interpreter) {  // the kernel takes the first
                facts.has_interpreter = true;
                facts.interpreter = string_at(at, length);
            }
            if (type == PT_DYNAMIC)  // the loader takes the last
                dynamic = &segment;
        }
        facts.headers_inside = loads_inside;
        facts.load_span = highest == UINT64_MAX ? UINT64_MAX : highest > lowest ? highest - lowest : 0;
        if (dynamic != nullptr) {
            facts.has_dynamic = get(dynamic->p_filesz) > 0;
            read_dynamic(get(dynamic->p_offset), get(dynamic->p_filesz), segments, facts);
        }
    }

    // From the dynamic section, up to its DT_NULL: whether DT_FLAGS_1 marks a position-independent
    // executable, which the loader refuses to load as a library, whether any code runs at load or unload
    // time, and the names in its string table (DT_STRTAB, an address that a loaded segment places in the
    // file, DT_STRSZ long): the name the object gives itself (DT_SONAME) and the libraries it needs
    // (DT_NEEDED), as the loader finds them.
    void read_dynamic(uint64_t offset, uint64_t length, const std::vector<typename Layout::Phdr>& segments,
                      Facts& facts) const
    {
        using Dyn = typename Layout::Dyn;
        if (offset > input_.size())
            return;
        const uint64_t readable = std::min({length, input_.size() - offset, dynamic_entries_limit * sizeof(Dyn)});
        std::vector<Dyn> entries;
        if (!fetch(offset, readable - readable % sizeof(Dyn), entries))
            return;
        uint64_t strings = 0, strings_size = 0, soname = 0;
        bool has_strings = false, has_soname = false;
        std::vector<uint64_t> needed;
        for (const Dyn& entry : entries) {
            const auto tag = get(entry.d_tag);
            if (tag == DT_NULL)
                break;
            if (tag == DT_AUDIT || tag == DT_DEPAUDIT)
                facts.names_audit = true;
            if (tag == DT_FLAGS_1)
                facts.executable_flag = (get(entry.d_un.d_val) & DF_1_PIE) != 0;
            if (tag == DT_INIT || tag == DT_FINI || tag == DT_INIT_ARRAY || tag == DT_FINI_ARRAY ||
                tag == DT_PREINIT_ARRAY)
                facts.load_time_code = true;
            if (tag == DT_STRTAB)
                strings = get(entry.d_un.d_ptr), has_strings = true;
            if (tag == DT_STRSZ)
                strings_size = get(entry.d_un.d_val);
            if (tag == DT_SONAME)
                soname = get(entry.d_un.d_val), has_soname = true;
            if (tag == DT_NEEDED && needed.size() < needed_limit)
                needed.push_back(get(entry.d_un.d_val));
        }
        const auto holder = std::find_if(segments.begin(), segments.end(), [&](const typename Layout::Phdr& segment) {
            return get(segment.p_type) == PT_LOAD && strings >= get(segment.p_vaddr) &&
                   strings - get(segment.p_vaddr) < get(segment.p_filesz);
        });
        if (!has_strings || holder == segments.end())
            return;
        const uint64_t start = get(holder->p_offset) + (strings - get(holder->p_vaddr));
        // The name at `index` of the table, ended by a NUL within it; empty where there is none.
        const auto name = [&](uint64_t index) -> std::string {
            if (index >= strings_size || start > input_.size() || index >= input_.size() - start)
                return {};
            const uint64_t at = start + index;
            std::string text(static_cast<size_t>(std::min({name_limit, strings_size - index, input_.size() - at})), '\0');
            const size_t end = input_.read(at, text.data(), text.size()) ? text.find('\0') : std::string::npos;
            return end != std::string::npos ? text.substr(0, end) : std::string();
        };
        if (has_soname)
            facts.soname = name(soname);
        for (const uint64_t index : needed)
            if (const std::string library = name(index); !library.empty())
                facts.needed.push_back(library);
    }

    // The path in a PT_INTERP segment: the bytes up to its terminating NUL, which must be its last byte.
    std::string string_at(uint64_t offset, uint64_t length) const
    {
        if (length < 2 || length > interpreter_limit || !inside(offset, length, input_.size()))
            return {};
        std::string text(static_cast<size_t>(length), '\0');
        if (!input_.read(offset, text.data(), text.size()) || text.back() != '\0')
            return {};
        text.pop_back();
        return text.find('\0') == std::string::npos ? text : std::string();
    }

    // The dynamic symbol table is found through the section headers; a file without them (or with
    // malformed ones) leaves the answer unknown. It is read once, with its names and versions.
    void read_symbols(const typename Layout::Ehdr& header, Facts& facts) const
    {
        using Shdr = typename Layout::Shdr;
        using Sym = typename Layout::Sym;
        const uint64_t count = get(header.e_shnum);
        std::vector<Shdr> sections;
        if (count == 0 || get(header.e_shentsize) != sizeof(Shdr) ||
            !fetch(get(header.e_shoff), count * sizeof(Shdr), sections))
            return;
        for (const Shdr& section : sections) {
            if (get(section.sh_type) != SHT_DYNSYM)
                continue;
            const uint64_t link = get(section.sh_link);
            if (link >= count || get(sections[link].sh_type) != SHT_STRTAB)
                return;
            const uint64_t size = get(section.sh_size);
            std::vector<Sym> table;
            std::vector<char> text;
            if (get(section.sh_entsize) != sizeof(Sym) || size % sizeof(Sym) != 0 ||
                !fetch(get(section.sh_offset), size, table) ||
                !fetch(get(sections[link].sh_offset), get(sections[link].sh_size), text))
                return;
            // The symbols' versions, in the table that names the symbol table as its link, if any.
            std::vector<uint16_t> versions;
            bool has_versions = false;
            const uint64_t symbols_index = static_cast<uint64_t>(&section - sections.data());
            for (const Shdr& table_of_versions : sections)
                if (get(table_of_versions.sh_type) == SHT_GNU_versym && get(table_of_versions.sh_link) == symbols_index) {
                    has_versions = fetch(get(table_of_versions.sh_offset), get(table_of_versions.sh_size), versions);
                    if (!has_versions)
                        versions.clear();
                }
            const Versions named = read_versions(sections, text);
            facts.symbol_versions = has_versions && named.highest > 0;
            facts.vfork = Vfork::not_imported;
            for (size_t index = 0; index < table.size(); ++index)
                read_symbol(table[index], index < versions.size() ? get(versions[index]) : VER_NDX_GLOBAL, text, named, facts);
            // In the order the findings name them, whatever the table's.
            std::vector<std::string> spawners;
            for (const char* name : spawner_names)
                if (std::find(facts.spawners.begin(), facts.spawners.end(), name) != facts.spawners.end())
                    spawners.push_back(name);
            facts.spawners = spawners;
            return;
        }
        facts.vfork = Vfork::not_imported;  // no dynamic symbols at all
    }

    // The versions an object needs and defines, by the index its versions table gives them, as glibc's
    // loader lists them (dl-version.c): the needed ones, then the defined ones but the base, each over any
    // before it of the same index; and the highest index of either, without which it reads no versions at
    // all. Found through the first section of each kind, their names in the dynamic string table; each
    // chain is followed by its offsets within its section, no further than its count.
    struct Versions {
        struct Entry {
            uint16_t index;
            Version version;
            bool hidden;  // a needed version's hidden bit
        };
        std::vector<Entry> entries;
        uint16_t highest = 0;

        void name(uint16_t index, Version version, const bool* hidden)
        {
            highest = std::max(highest, index);
            const auto known = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.index == index; });
            if (known != entries.end()) {
                known->version = std::move(version);
                if (hidden != nullptr)
                    known->hidden = *hidden;
            } else if (entries.size() < versions_limit) {
                entries.push_back({index, std::move(version), hidden != nullptr && *hidden});
            }
        }
        const Entry* find(uint16_t index) const
        {
            const auto known = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.index == index; });
            return known != entries.end() ? &*known : nullptr;
        }
    };

    Versions read_versions(const std::vector<typename Layout::Shdr>& sections, const std::vector<char>& text) const
    {
        Versions versions;
        const auto string = [&](uint64_t at) -> std::string {
            if (at >= text.size())
                return {};
            const size_t length = strnlen(text.data() + at, std::min<uint64_t>(text.size() - at, name_limit));
            return at + length < text.size() && text[at + length] == '\0' ? std::string(text.data() + at, length)
                                                                           : std::string();
        };
        // Each entry of a chain visited, needed or defined, is one step, of at most versions_limit in all.
        size_t steps = 0;
        const auto each = [&](uint32_t kind, auto&& visit) {
            const auto section = std::find_if(sections.begin(), sections.end(),
                                              [&](const typename Layout::Shdr& s) { return get(s.sh_type) == kind; });
            std::vector<unsigned char> bytes;
            if (section == sections.end() || !fetch(get(section->sh_offset), get(section->sh_size), bytes))
                return;
            uint64_t at = 0;
            for (uint64_t count = get(section->sh_info); count > 0 && steps < versions_limit; --count, ++steps) {
                const uint64_t next = visit(bytes, at);
                if (next == 0)
                    break;
                at += next;
            }
        };
        // The structure at `at` of a section's bytes, if it lies within them.
        const auto take = [&](const std::vector<unsigned char>& bytes, uint64_t at, auto& out) {
            if (!inside(at, sizeof out, bytes.size()))
                return false;
            std::memcpy(&out, bytes.data() + at, sizeof out);
            return true;
        };
        each(SHT_GNU_verneed, [&](const std::vector<unsigned char>& bytes, uint64_t at) -> uint64_t {
            Elf64_Verneed need;  // laid out alike in both classes, as are the others
            if (!take(bytes, at, need))
                return 0;
            uint64_t aux = at + get(need.vn_aux);
            for (unsigned left = get(need.vn_cnt); left > 0 && steps < versions_limit; --left, ++steps) {
                Elf64_Vernaux version;
                if (!take(bytes, aux, version))
                    break;
                const uint16_t other = get(version.vna_other);
                const bool hidden = (other & version_hidden) != 0;
                versions.name(other & version_index, {string(get(version.vna_name)), get(version.vna_hash)}, &hidden);
                if (get(version.vna_next) == 0)
                    break;
                aux += get(version.vna_next);
            }
            return get(need.vn_next);
        });
        each(SHT_GNU_verdef, [&](const std::vector<unsigned char>& bytes, uint64_t at) -> uint64_t {
            Elf64_Verdef definition;
            Elf64_Verdaux first;
            if (!take(bytes, at, definition))
                return 0;
            const uint16_t index = get(definition.vd_ndx) & version_index;
            versions.highest = std::max(versions.highest, index);
            if ((get(definition.vd_flags) & VER_FLG_BASE) == 0 && take(bytes, at + get(definition.vd_aux), first))
                versions.name(index, {string(get(first.vda_name)), get(definition.vd_hash)}, nullptr);
            return get(definition.vd_next);
        });
        return versions;
    }

    // What one symbol tells: whether it imports vfork or a spawn function, or defines vfork as the loader
    // binds to a definition: global or weak (a preloaded library's weak definition serves as well as a global
    // one), not hidden, at a nonzero address, of a type it binds to, and of no version of its own: programs
    // ask for the C library's, which an unversioned definition satisfies and another version does not. Each
    // vfork is kept too, defined or referenced, with its version, for `binding`.
    void read_symbol(const typename Layout::Sym& symbol, uint16_t version, const std::vector<char>& text,
                     const Versions& named, Facts& facts) const
    {
        const uint64_t at = get(symbol.st_name);
        if (at >= text.size())
            return;
        const char* name = text.data() + at;
        const size_t length = strnlen(name, text.size() - at);
        if (length == text.size() - at)  // not ended within the table
            return;
        const std::string_view symbol_name(name, length);
        const bool undefined = get(symbol.st_shndx) == SHN_UNDEF;
        // A sanitizer's runtime, in the object or linked into it, whose vfork passes the call on: its
        // interceptors, or the hooks it looks for (gcc's -static-libasan exports vfork and the hooks alone).
        if (symbol_name == "__interceptor_vfork" || symbol_name.substr(0, 12) == "__sanitizer_")
            facts.vfork_intercepted = true;
        if (undefined) {
            if (symbol_name == "vfork") {
                facts.vfork = Vfork::imported;
                // The loader asks for the version its index names (none: unversioned), with the hidden bit
                // of the needed version's entry.
                const auto* entry = facts.symbol_versions ? named.find(version & version_index) : nullptr;
                if (facts.vfork_references.size() < vfork_symbols_limit)
                    facts.vfork_references.push_back(entry != nullptr && entry->version.hash != 0
                                                         ? Reference{entry->version, entry->hidden}
                                                         : Reference{});
            }
            for (const char* spawner : spawner_names)
                if (symbol_name == spawner &&
                    std::find(facts.spawners.begin(), facts.spawners.end(), spawner) == facts.spawners.end())
                    facts.spawners.push_back(spawner);
            return;
        }
        if (symbol_name == glibc_loader_symbol)
            facts.glibc_loader = true;
        if (symbol_name != "vfork")
            return;
        const unsigned bind = ELF64_ST_BIND(symbol.st_info), kind = ELF64_ST_TYPE(symbol.st_info),
                       visibility = ELF64_ST_VISIBILITY(symbol.st_other);  // the same in both classes
        // What the lookup matches by name (dl-lookup.c, check_match): a value, or a thread-local or absolute
        // symbol, of a type that defines code or data.
        const bool matched = (get(symbol.st_value) != 0 || get(symbol.st_shndx) == SHN_ABS || kind == STT_TLS) &&
                             (kind == STT_FUNC || kind == STT_NOTYPE || kind == STT_OBJECT || kind == STT_GNU_IFUNC ||
                              kind == STT_COMMON || kind == STT_TLS);
        if (!matched)
            return;
        const uint16_t index = version & version_index;
        const auto* entry = named.find(index);
        if (facts.vfork_definitions.size() < vfork_symbols_limit)
            facts.vfork_definitions.push_back({index, (version & version_hidden) != 0,
                                               entry != nullptr ? entry->version : Version{},
                                               static_cast<unsigned char>(bind), static_cast<unsigned char>(visibility)});
        const bool bound = (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
                           (visibility == STV_DEFAULT || visibility == STV_PROTECTED);
        const bool versioned = (version & version_hidden) != 0 || index > VER_NDX_GLOBAL;  // hidden, or its own
        facts.defines_vfork |= bound && !versioned;
        facts.vfork_versioned |= bound && versioned;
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
    bool symbols_;  // whether to read the symbol tables too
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

namespace {

// Reads the facts, with the symbol tables or without them: they cost the most to read, and a program's
// needed libraries, which the command reads of every program it starts, do not need them.
Facts read_facts(const Input& input, bool symbols)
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
    facts.ident_version = ident[EI_VERSION];
    facts.os_abi = ident[EI_OSABI];
    facts.abi_version = ident[EI_ABIVERSION];
    facts.ident_padding_zero = std::all_of(ident + EI_ABIVERSION + 1, ident + EI_NIDENT, [](unsigned char c) { return c == 0; });
    const bool swap = (byte_order == ELFDATA2LSB) != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    if (elf_class == ELFCLASS32)
        Reader<Layout32>(input, swap, symbols).read(facts);
    else
        Reader<Layout64>(input, swap, symbols).read(facts);
    return facts;
}

}  // namespace

Facts read(const Input& input) { return read_facts(input, true); }

Facts read_headers(const Input& input) { return read_facts(input, false); }

std::vector<std::string> needed(const Input& input) { return read_facts(input, false).needed; }

std::string refusal(const Facts& facts, unsigned char elf_class, unsigned char byte_order, uint16_t machine,
                    uint64_t page_size, Rules rules)
{
    if (!facts.elf)
        return "not an ELF file";
    if (facts.elf_class != elf_class || facts.machine != machine || facts.byte_order != byte_order)
        return "built for " + kind(facts.elf_class, facts.machine, facts.byte_order) + ", not for " +
               kind(elf_class, machine, byte_order);
    if (facts.type != ET_DYN || facts.executable_flag)
        return "not a shared object";
    if (!facts.phentsize_ok)
        return "ELF file's phentsize not the expected size";
    if (!facts.headers_inside)
        return "truncated: its program headers or segments lie beyond the end of the file";
    if (facts.load_time_code)
        return "it has code that runs when it is loaded or unloaded (DT_INIT, DT_FINI or their arrays)";
    // The trial load's dlsym would find such a vfork; a program's call, which names the C library's version,
    // does not bind to it.
    if (facts.vfork_versioned && !facts.defines_vfork)
        return "its vfork has a symbol version of its own, which calls that ask for the C library's do not bind to";
    if (rules == Rules::clear)
        return {};
    // glibc's rules, in its words. The GNU OS ABI allows the ABI versions its loader knows, below
    // LIBC_ABI_MAX (unique symbols, indirect functions, absolute symbols).
    constexpr unsigned char libc_abi_max = 4;  // glibc 2.36
    static const struct {
        bool (*broken)(const Facts&, uint64_t page_size);
        const char* reason;
    } rules_of_the_loader[] = {
        {[](const Facts& f, uint64_t) { return f.ident_version != EV_CURRENT; },
         "ELF file version ident does not match current one"},
        {[](const Facts& f, uint64_t) { return f.os_abi != ELFOSABI_SYSV && f.os_abi != ELFOSABI_GNU; },
         "ELF file OS ABI invalid"},
        {[](const Facts& f, uint64_t) { return f.abi_version != 0 && (f.os_abi != ELFOSABI_GNU || f.abi_version >= libc_abi_max); },
         "ELF file ABI version invalid"},
        {[](const Facts& f, uint64_t) { return !f.ident_padding_zero; }, "nonzero padding in e_ident"},
        {[](const Facts& f, uint64_t) { return f.version != EV_CURRENT; }, "ELF file version does not match current one"},
        {[](const Facts& f, uint64_t page) { return (f.load_skew & (page - 1)) != 0; },
         "ELF load command address/offset not page-aligned"},
        {[](const Facts& f, uint64_t) { return !f.has_dynamic; }, "object file has no dynamic section"},
        {[](const Facts& f, uint64_t) { return !f.has_load; }, "object file has no loadable segments"},
        {[](const Facts& f, uint64_t) { return !f.defines_vfork; }, "it defines no vfork that calls could bind to"},
    };
    for (const auto& rule : rules_of_the_loader)
        if (rule.broken(facts, page_size))
            return rule.reason;
    return {};
}

namespace {

// How glibc's lookup (dl-lookup.c, check_match) judges one definition of a name for a reference: it takes
// it, passes it over, or (for an unversioned reference) counts it as another version, one of which it may
// take once the object holds nothing it takes. An object that reads no versions satisfies every reference.
// A versioned reference takes its own version, or an unversioned definition unless either is hidden. An
// unversioned one takes the first two versions (the base, and the oldest the object defines: what an old
// program was linked against), or for dlsym the base alone.
enum class Match { takes, passes, counts };

Match match(const Facts& object, const Definition& definition, const Reference& reference)
{
    if (!object.symbol_versions)
        return Match::takes;
    if (reference.version.hash != 0) {
        const bool same = definition.version.hash == reference.version.hash && definition.version.name == reference.version.name;
        return same || !(reference.hidden || definition.version.hash != 0 || definition.hidden) ? Match::takes
                                                                                                  : Match::passes;
    }
    if (definition.index >= (reference.newest ? 2 : 3))
        return definition.hidden ? Match::passes : Match::counts;
    return Match::takes;
}

}  // namespace

size_t binding(const std::vector<const Facts*>& scope, const Reference& reference)
{
    for (size_t at = 0; at < scope.size(); ++at) {
        if (scope[at] == nullptr)
            continue;
        const Definition* taken = nullptr;
        const Definition* other = nullptr;  // the first version counted
        size_t others = 0;
        for (const Definition& definition : scope[at]->vfork_definitions) {
            const Match judged = match(*scope[at], definition, reference);
            if (judged == Match::takes) {
                taken = &definition;
                break;
            }
            if (judged == Match::counts && others++ == 0)
                other = &definition;
        }
        if (taken == nullptr && others == 1)  // one other version: no ambiguity
            taken = other;
        // Then a local or hidden one leaves the object; a weak one binds as a global one does (unless
        // LD_DYNAMIC_WEAK is set), and a unique one is this object's on its first lookup.
        if (taken != nullptr && taken->binding != STB_LOCAL && taken->visibility != STV_HIDDEN &&
            taken->visibility != STV_INTERNAL)
            return at;
    }
    return npos;
}

std::string kind(unsigned char elf_class, uint16_t machine, unsigned char byte_order)
{
    static const char* const orders[] = {"", " (little-endian)", " (big-endian)"};  // none, ELFDATA2LSB, ELFDATA2MSB
    return std::string(elf_class == ELFCLASS32 ? "32-bit " : "64-bit ") + machine_name(machine) +
           (byte_order <= ELFDATA2MSB ? orders[byte_order] : "");
}

std::string machine_name(uint16_t machine) { return ambrel::machines::name(machine); }

}  // namespace elf
