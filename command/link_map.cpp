// SPDX-License-Identifier: MIT
// A running process's link map, read as a debugger reads it: the auxiliary vector says where the program's
// headers are; their PT_DYNAMIC segment is its dynamic section, whose DT_DEBUG entry the loader points at
// its r_debug; r_map there is the first link_map, and l_next each following one. Where the loader was run
// as a program, the program the kernel started is the loader itself, whose r_debug is its symbol _r_debug.
//
// Everything is read in the process's ELF class, which may not be this one's, and the machine's byte order,
// through /proc/PID/mem, which the kernel opens only for a user who could trace the process. The process
// runs on meanwhile and may end or change its list at any point, so every read is bounded and checked, and
// the walk stops after a fixed number of objects.
#include "link_map.h"

#include "elf_reader.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace ambrel {

namespace {

// Read in each word size, the right one is the one whose entry types are all small up to AT_NULL. (For a
// 32-bit process the kernel may give more than the vector: it measures it in its own words.)
constexpr uint64_t largest_type = 1024;  // AT_* values are below 64 today
template <class Word>
bool read_auxv(const std::string& bytes, Auxv& auxv)
{
    auxv.entries.clear();
    const size_t pair = 2 * sizeof(Word);
    for (size_t at = 0; at + pair <= bytes.size(); at += pair) {
        Word type, value;
        std::memcpy(&type, bytes.data() + at, sizeof type);
        std::memcpy(&value, bytes.data() + at + sizeof type, sizeof value);
        if (type >= largest_type)
            return false;
        auxv.entries.emplace_back(type, value);
        if (type == AT_NULL) {
            auxv.word = sizeof(Word);
            return true;
        }
    }
    return false;
}

constexpr size_t most_objects = 4096;       // more is a loop in l_next, or a list rewritten under the walk
constexpr uint64_t most_entries = 4096;     // program headers, dynamic entries, section headers
constexpr uint64_t most_symbols = 1 << 20;  // bytes of the loader's dynamic symbols, and of their names

// The structures of each ELF class. r_debug and link_map as <link.h> has them, up to what is read here:
// r_debug's r_map follows an int, aligned to a word.
template <class W, class E, class P, class S, class Y, class D>
struct Class {
    using Word = W;
    using Ehdr = E;
    using Phdr = P;
    using Shdr = S;
    using Sym = Y;
    using Dyn = D;
    struct RDebug {
        int32_t r_version;
        alignas(sizeof(W)) W r_map;
    };
    struct LinkMap {
        W l_addr, l_name, l_ld, l_next;
    };
};
using Wide = Class<uint64_t, Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn>;
using Narrow = Class<uint32_t, Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn>;
// As the process lays them out, whatever this one would (a 32-bit x86 program aligns 64-bit words to 4).
static_assert(offsetof(Wide::RDebug, r_map) == 8 && offsetof(Narrow::RDebug, r_map) == 4);

template <class Phdr>
const Phdr* find(const std::vector<Phdr>& headers, uint32_t type)
{
    for (const auto& header : headers)
        if (header.p_type == type)
            return &header;
    return nullptr;
}

// One process's files in /proc, its memory, and why the reading stopped.
class Process {
public:
    explicit Process(pid_t pid) : proc("/proc/" + std::to_string(pid) + "/") {}
    ~Process()
    {
        if (mem >= 0)
            close(mem);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool fail(const std::string& reason, int number)
    {
        why = reason;
        error = number;
        return false;
    }
    // A failure of a system call on /proc/PID/NAME, in the words of what it means here. The kernel refuses
    // a process that this one could not trace: another user's, or where Yama's ptrace_scope allows only
    // a tracer's descendants, one that is not.
    bool failed(const char* name, int number)
    {
        if (number == ENOENT || number == ESRCH)
            return fail("no such process", ESRCH);
        if (number == EACCES || number == EPERM)
            return fail(std::string("this user may not trace it: ") + proc + name + ": " + std::strerror(number),
                        number);
        return fail(proc + name + ": " + std::strerror(number), number);
    }

    // Copies `length` bytes at `address` of the process's memory, whole; false, with why, otherwise.
    bool read(uint64_t address, void* out, size_t length, const char* what)
    {
        auto* to = static_cast<char*>(out);
        while (length > 0) {
            const ssize_t got = pread(mem, to, length, static_cast<off_t>(address));
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0)  // the process has no memory any more: it has ended
                return fail("no such process", ESRCH);
            if (got < 0)
                return fail(std::string("cannot read ") + what + ": " + std::strerror(errno), errno);
            to += got;
            length -= static_cast<size_t>(got);
            address += static_cast<uint64_t>(got);
        }
        return true;
    }
    template <class T>
    bool get(uint64_t address, T& out, const char* what)
    {
        return read(address, &out, sizeof out, what);
    }
    // `count` structures of `size` bytes each, which must be T's.
    template <class T>
    bool get(uint64_t address, uint64_t count, uint64_t size, std::vector<T>& out, const char* what)
    {
        if (size != sizeof(T) || count == 0 || count > most_entries)
            return fail(std::string(what) + " are malformed", EINVAL);
        out.resize(static_cast<size_t>(count));
        return read(address, out.data(), out.size() * sizeof(T), what);
    }
    // A string ended by a NUL at `address`, of less than PATH_MAX bytes; read a page at a time, so that one
    // that ends just before an unmapped page is read.
    bool string(uint64_t address, std::string& text, const char* what)
    {
        constexpr uint64_t page = 4096;
        char piece[page];
        for (text.clear(); text.size() < PATH_MAX; address += page - address % page) {
            const size_t length = static_cast<size_t>(page - address % page);
            if (!read(address, piece, length, what))
                return false;
            const void* end = std::memchr(piece, '\0', length);
            text.append(piece, end != nullptr ? static_cast<const char*>(end) - piece : length);
            if (end != nullptr && text.size() < PATH_MAX)
                return true;
        }
        return fail(std::string(what) + " is longer than PATH_MAX", ENAMETOOLONG);
    }

    const std::string proc;  // "/proc/PID/"
    int mem = -1;
    std::string why;
    int error = 0;
};

// Where the program's DT_DEBUG entry says r_debug is; on MIPS, whose dynamic section is read-only, the
// loader writes it at the address that DT_MIPS_RLD_MAP_REL (relative to that entry) or DT_MIPS_RLD_MAP
// gives instead.
template <class Elf>
bool r_debug_of_program(Process& process, const typename Elf::Phdr& dynamic, uint64_t bias, uint64_t& r_debug)
{
    using Dyn = typename Elf::Dyn;
    const uint64_t start = bias + dynamic.p_vaddr;
    std::vector<Dyn> entries;
    if (!process.get(start, std::min<uint64_t>(dynamic.p_memsz / sizeof(Dyn), most_entries), sizeof(Dyn), entries,
                     "the program's dynamic entries"))
        return false;
    bool found = false;
    for (const Dyn& entry : entries) {
        if (entry.d_tag == DT_NULL)
            break;
#if defined(__mips__)
        if (entry.d_tag == DT_MIPS_RLD_MAP_REL || entry.d_tag == DT_MIPS_RLD_MAP) {
            // The relative offset may be negative: the sum wraps in the process's word.
            const uint64_t at = start + static_cast<uint64_t>(&entry - entries.data()) * sizeof(Dyn);
            const typename Elf::Word map = entry.d_tag == DT_MIPS_RLD_MAP ? entry.d_un.d_val : at + entry.d_un.d_val;
            typename Elf::Word pointer;
            if (!process.get(map, pointer, "the loader's r_debug pointer"))
                return false;
            r_debug = pointer;
            found = true;
            break;
        }
#endif
        if (entry.d_tag == DT_DEBUG) {
            r_debug = entry.d_un.d_ptr;
            found = true;
        }
    }
    if (!found)
        return process.fail("no DT_DEBUG entry: the loader keeps no link map for the program", ENOENT);
    return r_debug != 0 || process.fail("its link map is not yet set up: the loader has not run", EAGAIN);
}

// The loader's dynamic symbols _r_debug and _dl_argv, from its file's section headers; false where its
// file has neither.
template <class Elf>
bool loader_symbols(const elf::Input& file, const typename Elf::Ehdr& header, uint64_t& r_debug, uint64_t& argv)
{
    using Shdr = typename Elf::Shdr;
    using Sym = typename Elf::Sym;
    std::vector<Shdr> sections(static_cast<size_t>(std::min<uint64_t>(header.e_shnum, most_entries)));
    if (header.e_shentsize != sizeof(Shdr) ||
        !file.read(header.e_shoff, sections.data(), sections.size() * sizeof(Shdr)))
        return false;
    r_debug = argv = 0;
    for (const Shdr& symbols : sections) {
        if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= sections.size())
            continue;
        const Shdr& names = sections[symbols.sh_link];
        std::vector<Sym> table(static_cast<size_t>(std::min<uint64_t>(symbols.sh_size, most_symbols) / sizeof(Sym)));
        std::string text(static_cast<size_t>(std::min<uint64_t>(names.sh_size, most_symbols)), '\0');
        if (!file.read(symbols.sh_offset, table.data(), table.size() * sizeof(Sym)) ||
            !file.read(names.sh_offset, text.data(), text.size()))
            return false;
        for (const Sym& symbol : table) {
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= text.size())
                continue;
            const char* name = text.c_str() + symbol.st_name;
            if (std::strcmp(name, "_r_debug") == 0)
                r_debug = symbol.st_value;
            else if (std::strcmp(name, "_dl_argv") == 0)
                argv = symbol.st_value;
        }
    }
    return r_debug != 0;
}

// The loader run as a program (ld.so PROG): its own symbols say where its r_debug is, and where the
// arguments it runs the program with are, of which the first is that program (or what --argv0 gave). They
// are read from its file, /proc/PID/exe: the dynamic section in memory is relocated or not, depending on the
// processor.
template <class Elf>
bool r_debug_of_loader(Process& process, uint64_t at_phdr, std::string& program, uint64_t& r_debug)
{
    using Phdr = typename Elf::Phdr;
    const int fd = open((process.proc + "exe").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        const int number = errno;
        if (fd >= 0)
            close(fd);
        return process.failed("exe", number);
    }
    const elf::File file(fd, static_cast<uint64_t>(status.st_size));
    typename Elf::Ehdr header{};
    uint64_t r_debug_value = 0, argv_value = 0;
    const bool loader = file.read(0, &header, sizeof header) &&
                        header.e_ident[EI_CLASS] == (sizeof(typename Elf::Word) == 8 ? ELFCLASS64 : ELFCLASS32) &&
                        loader_symbols<Elf>(file, header, r_debug_value, argv_value);
    std::vector<Phdr> headers(static_cast<size_t>(std::min<uint64_t>(header.e_phnum, most_entries)));
    const bool headers_read = header.e_phentsize == sizeof(Phdr) &&
                              file.read(header.e_phoff, headers.data(), headers.size() * sizeof(Phdr));
    close(fd);
    if (!loader)
        return process.fail("statically linked: no loader", ENOENT);
    // The kernel put the program headers where the segment that holds them in the file is loaded.
    const Phdr* holding = nullptr;
    for (const Phdr& segment : headers)
        if (segment.p_type == PT_LOAD && segment.p_offset <= header.e_phoff &&
            header.e_phoff - segment.p_offset < segment.p_filesz)
            holding = &segment;
    if (!headers_read || holding == nullptr || argv_value == 0)
        return process.fail("the loader runs a program that it does not name", ENOENT);
    const uint64_t bias = at_phdr - (holding->p_vaddr + (header.e_phoff - holding->p_offset));
    r_debug = bias + r_debug_value;
    // Until the loader has found the program, there are no arguments yet.
    typename Elf::Word argv = 0, argv0 = 0;
    if (!process.get(bias + argv_value, argv, "the loader's arguments") ||
        (argv != 0 && !process.get(argv, argv0, "the loader's arguments")))
        return false;
    return argv0 == 0 ? process.fail("its link map is not yet set up: the loader has not run", EAGAIN)
                      : process.string(argv0, program, "the program the loader runs");
}

// The end of the vDSO that starts at `vdso`, as its own headers in memory say; `vdso` where they cannot be
// read. Its segments lie as they are linked, from the first one's address at `vdso`.
template <class Elf>
uint64_t vdso_end(Process& process, uint64_t vdso)
{
    typename Elf::Ehdr header;
    std::vector<typename Elf::Phdr> headers;
    if (!process.get(vdso, header, "the vDSO") ||
        !process.get(vdso + header.e_phoff, header.e_phnum, header.e_phentsize, headers, "the vDSO's headers"))
        return vdso;
    uint64_t first = UINT64_MAX, end = 0;
    for (const auto& segment : headers)
        if (segment.p_type == PT_LOAD) {
            first = std::min<uint64_t>(first, segment.p_vaddr);
            end = std::max<uint64_t>(end, segment.p_vaddr + segment.p_memsz);
        }
    return first < end ? vdso + (end - first) : vdso;
}

// What the auxiliary vector says of the program.
struct Start {
    uint64_t phdr = 0, phnum = 0, phent = 0, vdso = 0;
};

template <class Elf>
bool objects_of(Process& process, const Start& start, std::string program, std::vector<std::string>& objects)
{
    using Phdr = typename Elf::Phdr;
    std::vector<Phdr> headers;
    if (!process.get(start.phdr, start.phnum, start.phent, headers, "the program headers"))
        return false;
    const Phdr* dynamic = find(headers, PT_DYNAMIC);
    const Phdr* self = find(headers, PT_PHDR);
    uint64_t r_debug = 0;
    if (dynamic == nullptr)
        return process.fail("statically linked: no loader", ENOENT);
    if (find(headers, PT_INTERP) == nullptr) {
        if (!r_debug_of_loader<Elf>(process, start.phdr, program, r_debug))
            return false;
    } else if (self == nullptr) {
        return process.fail("no PT_PHDR: where the program is loaded is unknown", ENOEXEC);
    } else if (!r_debug_of_program<Elf>(process, *dynamic, start.phdr - self->p_vaddr, r_debug)) {
        return false;
    }

    typename Elf::RDebug debug;
    if (!process.get(r_debug, debug, "r_debug"))
        return false;
    if (debug.r_version == 0 || debug.r_map == 0)
        return process.fail("its link map is not yet set up: the loader has not run", EAGAIN);
    // The first object is the program; the vDSO is the one whose dynamic section lies in it.
    const uint64_t vdso_until = start.vdso != 0 ? vdso_end<Elf>(process, start.vdso) : 0;
    uint64_t at = debug.r_map;
    for (size_t count = 0; at != 0; ++count) {
        typename Elf::LinkMap map;
        if (count == most_objects)
            return process.fail("its link map does not end within " + std::to_string(most_objects) + " objects",
                                ELOOP);
        if (!process.get(at, map, "a link_map"))
            return false;
        if (count == 0) {
            objects.push_back(program);
        } else if (map.l_ld < start.vdso || map.l_ld >= vdso_until) {
            std::string object;
            if (map.l_name != 0 && !process.string(map.l_name, object, "an object's name"))
                return false;
            objects.push_back(object);
        }
        at = map.l_next;
    }
    return true;
}

bool list(Process& process, std::vector<std::string>& objects)
{
    const int fd = open((process.proc + "auxv").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return process.failed("auxv", errno);
    std::string bytes;
    char buffer[4096];
    ssize_t got = 0;
    while (bytes.size() < 65536 && ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
        if (got > 0)
            bytes.append(buffer, static_cast<size_t>(got));
    const int number = errno;
    close(fd);
    if (got < 0)
        return process.failed("auxv", number);
    if (bytes.empty())  // no memory of its own: a process that has ended, or a kernel thread
        return process.fail("no such process", ESRCH);
    const Auxv auxv = auxv_entries(bytes);
    Start start;
    for (const auto& [type, value] : auxv.entries) {
        start.phdr = type == AT_PHDR ? value : start.phdr;
        start.phnum = type == AT_PHNUM ? value : start.phnum;
        start.phent = type == AT_PHENT ? value : start.phent;
        start.vdso = type == AT_SYSINFO_EHDR ? value : start.vdso;
    }
    if (auxv.word == 0 || start.phdr == 0)
        return process.fail(process.proc + "auxv: no program headers in the auxiliary vector", EINVAL);

    char exe[PATH_MAX];
    const ssize_t length = readlink((process.proc + "exe").c_str(), exe, sizeof exe);
    if (length < 0)
        return process.failed("exe", errno);
    if (static_cast<size_t>(length) == sizeof exe)
        return process.fail(process.proc + "exe: longer than PATH_MAX", ENAMETOOLONG);
    process.mem = open((process.proc + "mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (process.mem < 0)
        return process.failed("mem", errno);
    const std::string program(exe, static_cast<size_t>(length));
    return auxv.word == 8 ? objects_of<Wide>(process, start, program, objects)
                          : objects_of<Narrow>(process, start, program, objects);
}

}  // namespace

Auxv auxv_entries(const std::string& bytes)
{
    Auxv auxv;
    if (!read_auxv<uint64_t>(bytes, auxv) && !read_auxv<uint32_t>(bytes, auxv))
        auxv = {};
    return auxv;
}

bool linked_objects(pid_t pid, std::vector<std::string>& objects, std::string& why, int& error)
{
    objects.clear();
    Process process(pid);
    const bool ok = list(process, objects);
    // Where the list is read all the same, what stopped an optional read (the vDSO's headers) is no failure.
    why = ok ? std::string() : process.why;
    error = ok ? 0 : process.error;
    if (!ok)
        objects.clear();
    return ok;
}

}  // namespace ambrel
