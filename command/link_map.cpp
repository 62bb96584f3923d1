// SPDX-License-Identifier: MIT
// A running process's link map, read as a debugger reads it: the auxiliary vector says where the program's
// headers are; their PT_DYNAMIC segment is its dynamic section, whose DT_DEBUG entry the loader points at
// its r_debug; r_map there is the first link_map, and l_next each following one. Where the loader was run
// as a program, the program the kernel started is the loader itself, whose r_debug is its symbol _r_debug.
//
// Everything is read in the process's word size (it may be of the other ELF class) and the machine's byte
// order, through /proc/PID/mem, which the kernel opens only for a user who could trace the process. The
// process runs on meanwhile and may end or change its list at any point, so every read is bounded and
// checked, and the walk stops after a fixed number of objects.
#include "link_map.h"

#include "elf_reader.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

constexpr size_t most_objects = 4096;   // more is a loop in l_next, or a list rewritten under the walk
constexpr size_t most_headers = 4096;   // program headers, dynamic entries, section headers
constexpr uint64_t most_symbols = 1 << 20;  // bytes of the loader's dynamic symbols and their names

// A program header, in either class.
struct Segment {
    uint32_t type;
    uint64_t offset, vaddr, filesz, memsz;
};
template <class Phdr>
std::vector<Segment> segments_of(const std::string& bytes)
{
    std::vector<Segment> segments;
    for (size_t at = 0; at + sizeof(Phdr) <= bytes.size(); at += sizeof(Phdr)) {
        Phdr header;
        std::memcpy(&header, bytes.data() + at, sizeof header);
        segments.push_back({header.p_type, header.p_offset, header.p_vaddr, header.p_filesz, header.p_memsz});
    }
    return segments;
}

const Segment* find(const std::vector<Segment>& segments, uint32_t type)
{
    for (const auto& segment : segments)
        if (segment.type == type)
            return &segment;
    return nullptr;
}

// What is read of one process, and why the reading stopped.
class Process {
public:
    explicit Process(pid_t pid) : proc_("/proc/" + std::to_string(pid) + "/") {}
    ~Process()
    {
        if (mem_ >= 0)
            close(mem_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool list(std::vector<std::string>& objects);
    std::string why;
    int error = 0;

private:
    bool fail(const std::string& reason, int number)
    {
        why = reason;
        error = number;
        return false;
    }
    // A failure of a system call on /proc/PID/NAME, in the words of what it means here.
    bool failed(const char* name, int number)
    {
        if (number == ENOENT || number == ESRCH)
            return fail("no such process", ESRCH);
        if (number == EACCES || number == EPERM)
            return fail(std::string("not this user's to read: ") + proc_ + name + ": " + std::strerror(number),
                        number);
        return fail(proc_ + name + ": " + std::strerror(number), number);
    }
    // Copies `length` bytes at `address` of the process's memory, whole; false, with why, otherwise.
    bool read(uint64_t address, void* out, size_t length, const char* what);
    bool word(uint64_t address, uint64_t& value, const char* what);
    // A string ended by a NUL at `address`, of at most PATH_MAX bytes with the NUL.
    bool string(uint64_t address, std::string& text, const char* what);
    bool segments(uint64_t address, uint64_t count, uint64_t size, std::vector<Segment>& out, const char* what);
    bool r_debug_of_program(const std::vector<Segment>& headers, uint64_t bias, uint64_t& r_debug);
    bool r_debug_of_loader(uint64_t at_phdr, std::string& program, uint64_t& r_debug);
    uint64_t vdso_end(uint64_t vdso);

    std::string proc_;
    unsigned word_ = 0;
    int mem_ = -1;
};

bool Process::read(uint64_t address, void* out, size_t length, const char* what)
{
    auto* to = static_cast<char*>(out);
    while (length > 0) {
        const ssize_t got = pread(mem_, to, length, static_cast<off_t>(address));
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

bool Process::word(uint64_t address, uint64_t& value, const char* what)
{
    if (word_ == 8)
        return read(address, &value, sizeof value, what);
    uint32_t narrow;
    if (!read(address, &narrow, sizeof narrow, what))
        return false;
    value = narrow;
    return true;
}

bool Process::string(uint64_t address, std::string& text, const char* what)
{
    text.clear();
    // A page at a time, so that a name that ends just before an unmapped page is read.
    constexpr uint64_t page = 4096;
    char piece[page];
    while (text.size() < PATH_MAX) {
        const size_t length = static_cast<size_t>(page - address % page);
        if (!read(address, piece, length, what))
            return false;
        const void* end = std::memchr(piece, '\0', length);
        text.append(piece, end ? static_cast<const char*>(end) - piece : length);
        if (end != nullptr)
            return text.size() < PATH_MAX || fail(std::string(what) + " is longer than PATH_MAX", ENAMETOOLONG);
        address += length;
    }
    return fail(std::string(what) + " is longer than PATH_MAX", ENAMETOOLONG);
}

bool Process::segments(uint64_t address, uint64_t count, uint64_t size, std::vector<Segment>& out, const char* what)
{
    const uint64_t expected = word_ == 8 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (size != expected || count == 0 || count > most_headers)
        return fail(std::string(what) + " are malformed", EINVAL);
    std::string bytes(static_cast<size_t>(count * size), '\0');
    if (!read(address, bytes.data(), bytes.size(), what))
        return false;
    out = word_ == 8 ? segments_of<Elf64_Phdr>(bytes) : segments_of<Elf32_Phdr>(bytes);
    return true;
}

// Where the program's DT_DEBUG entry says r_debug is; on MIPS, whose dynamic section is read-only, the
// loader writes it at the address that DT_MIPS_RLD_MAP_REL (relative to that entry) or DT_MIPS_RLD_MAP
// gives instead.
bool Process::r_debug_of_program(const std::vector<Segment>& headers, uint64_t bias, uint64_t& r_debug)
{
    const Segment* dynamic = find(headers, PT_DYNAMIC);
    const uint64_t entry = 2 * uint64_t{word_};
    if (dynamic == nullptr || dynamic->memsz / entry == 0)
        return fail("statically linked: no loader", ENOENT);
    const uint64_t count = std::min<uint64_t>(dynamic->memsz / entry, most_headers);
    const uint64_t start = bias + dynamic->vaddr;
    std::string bytes(static_cast<size_t>(count * entry), '\0');
    if (!read(start, bytes.data(), bytes.size(), "the program's dynamic section"))
        return false;
    bool found = false;
    for (uint64_t at = 0; at < bytes.size(); at += entry) {
        int64_t tag;
        uint64_t value;
        if (word_ == 8) {
            Elf64_Dyn dyn;
            std::memcpy(&dyn, bytes.data() + at, sizeof dyn);
            tag = dyn.d_tag;
            value = dyn.d_un.d_val;
        } else {
            Elf32_Dyn dyn;
            std::memcpy(&dyn, bytes.data() + at, sizeof dyn);
            tag = dyn.d_tag;
            value = dyn.d_un.d_val;
        }
        if (tag == DT_NULL)
            break;
#if defined(__mips__)
        if (tag == DT_MIPS_RLD_MAP_REL || tag == DT_MIPS_RLD_MAP) {
            const uint64_t map = tag == DT_MIPS_RLD_MAP ? value : start + at + value;
            if (!word(map, r_debug, "the loader's r_debug pointer"))
                return false;
            found = true;
            break;
        }
#endif
        if (tag == DT_DEBUG) {
            r_debug = value;
            found = true;
        }
    }
    if (!found)
        return fail("no DT_DEBUG entry: the loader keeps no link map for the program", ENOENT);
    return r_debug != 0 || fail("its link map is not yet set up: the loader has not run", EAGAIN);
}

// The loader run as a program (ld.so PROG): its own symbols say where its r_debug is, and where the
// arguments it runs the program with are, of which the first is that program (or what --argv0 gave). Read
// from its file, /proc/PID/exe: the in-memory dynamic section is relocated or not, depending on the
// processor.
bool Process::r_debug_of_loader(uint64_t at_phdr, std::string& program, uint64_t& r_debug)
{
    const int fd = open((proc_ + "exe").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        const int number = errno;
        if (fd >= 0)
            close(fd);
        return failed("exe", number);
    }
    const elf::File file(fd, static_cast<uint64_t>(status.st_size));
    // The fields of the headers used here, in either class.
    uint64_t phoff = 0, shoff = 0, shnum = 0, shentsize = 0, phnum = 0, phentsize = 0;
    bool ok;
    if (word_ == 8) {
        Elf64_Ehdr header{};
        ok = file.read(0, &header, sizeof header) && header.e_ident[EI_CLASS] == ELFCLASS64;
        phoff = header.e_phoff, shoff = header.e_shoff, shnum = header.e_shnum, shentsize = header.e_shentsize;
        phnum = header.e_phnum, phentsize = header.e_phentsize;
    } else {
        Elf32_Ehdr header{};
        ok = file.read(0, &header, sizeof header) && header.e_ident[EI_CLASS] == ELFCLASS32;
        phoff = header.e_phoff, shoff = header.e_shoff, shnum = header.e_shnum, shentsize = header.e_shentsize;
        phnum = header.e_phnum, phentsize = header.e_phentsize;
    }
    struct Section {
        uint32_t type, link;
        uint64_t offset, size;
    };
    std::vector<Section> sections;
    const uint64_t shdr = word_ == 8 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    ok = ok && shentsize == shdr && shnum <= most_headers;
    for (uint64_t index = 0; ok && index < shnum; ++index) {
        if (word_ == 8) {
            Elf64_Shdr section{};
            ok = file.read(shoff + index * shdr, &section, sizeof section);
            sections.push_back({section.sh_type, section.sh_link, section.sh_offset, section.sh_size});
        } else {
            Elf32_Shdr section{};
            ok = file.read(shoff + index * shdr, &section, sizeof section);
            sections.push_back({section.sh_type, section.sh_link, section.sh_offset, section.sh_size});
        }
    }
    // The dynamic symbols' values, by name, of those asked for.
    uint64_t r_debug_value = 0, argv_value = 0;
    for (const auto& symbols : sections) {
        if (!ok || symbols.type != SHT_DYNSYM || symbols.link >= sections.size())
            continue;
        const Section& names = sections[symbols.link];
        std::string table(static_cast<size_t>(std::min(symbols.size, most_symbols)), '\0');
        std::string text(static_cast<size_t>(std::min(names.size, most_symbols)), '\0');
        ok = file.read(symbols.offset, table.data(), table.size()) && file.read(names.offset, text.data(), text.size());
        const size_t size = word_ == 8 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
        for (size_t at = 0; ok && at + size <= table.size(); at += size) {
            uint64_t name, value;
            uint16_t section;
            if (word_ == 8) {
                Elf64_Sym symbol;
                std::memcpy(&symbol, table.data() + at, sizeof symbol);
                name = symbol.st_name, value = symbol.st_value, section = symbol.st_shndx;
            } else {
                Elf32_Sym symbol;
                std::memcpy(&symbol, table.data() + at, sizeof symbol);
                name = symbol.st_name, value = symbol.st_value, section = symbol.st_shndx;
            }
            if (section == SHN_UNDEF || name >= text.size())
                continue;
            const char* named = text.c_str() + name;
            if (std::strcmp(named, "_r_debug") == 0)
                r_debug_value = value;
            else if (std::strcmp(named, "_dl_argv") == 0)
                argv_value = value;
        }
    }
    std::vector<Segment> headers;
    if (ok && phentsize == (word_ == 8 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr))) {
        std::string bytes(static_cast<size_t>(std::min(phnum, uint64_t{most_headers}) * phentsize), '\0');
        if (file.read(phoff, bytes.data(), bytes.size()))
            headers = word_ == 8 ? segments_of<Elf64_Phdr>(bytes) : segments_of<Elf32_Phdr>(bytes);
    }
    close(fd);
    if (!ok || r_debug_value == 0)
        return fail("statically linked: no loader", ENOENT);
    // The kernel put the program headers where the segment that holds them in the file is loaded.
    const Segment* holding = nullptr;
    for (const auto& segment : headers)
        if (segment.type == PT_LOAD && segment.offset <= phoff && phoff - segment.offset < segment.filesz)
            holding = &segment;
    if (holding == nullptr || argv_value == 0)
        return fail("the loader runs a program that it does not name", ENOENT);
    const uint64_t bias = at_phdr - (holding->vaddr + (phoff - holding->offset));
    r_debug = bias + r_debug_value;
    // Until the loader has found the program, there are no arguments yet.
    uint64_t argv = 0, argv0 = 0;
    if (!word(bias + argv_value, argv, "the loader's arguments") ||
        (argv != 0 && !word(argv, argv0, "the loader's arguments")))
        return false;
    return argv0 == 0 ? fail("its link map is not yet set up: the loader has not run", EAGAIN)
                      : string(argv0, program, "the program the loader runs");
}

// The end of the vDSO that starts at `vdso`, as its own headers in memory say; `vdso` where they cannot be
// read.
uint64_t Process::vdso_end(uint64_t vdso)
{
    uint64_t phoff = 0, phnum = 0, phentsize = 0;
    bool ok;
    if (word_ == 8) {
        Elf64_Ehdr header{};
        ok = read(vdso, &header, sizeof header, "the vDSO");
        phoff = header.e_phoff, phnum = header.e_phnum, phentsize = header.e_phentsize;
    } else {
        Elf32_Ehdr header{};
        ok = read(vdso, &header, sizeof header, "the vDSO");
        phoff = header.e_phoff, phnum = header.e_phnum, phentsize = header.e_phentsize;
    }
    std::vector<Segment> headers;
    if (!ok || !segments(vdso + phoff, phnum, phentsize, headers, "the vDSO's program headers"))
        return vdso;
    // Its segments lie as they are linked, from the first one's address at `vdso`.
    uint64_t first = UINT64_MAX, end = 0;
    for (const auto& segment : headers)
        if (segment.type == PT_LOAD) {
            first = std::min(first, segment.vaddr);
            end = std::max(end, segment.vaddr + segment.memsz);
        }
    return first < end ? vdso + (end - first) : vdso;
}

bool Process::list(std::vector<std::string>& objects)
{
    std::string bytes;
    int fd = open((proc_ + "auxv").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed("auxv", errno);
    char buffer[4096];
    ssize_t got = 0;
    while (bytes.size() < 65536 && ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
        if (got > 0)
            bytes.append(buffer, static_cast<size_t>(got));
    const int number = errno;
    close(fd);
    if (got < 0)
        return failed("auxv", number);
    if (bytes.empty())  // no memory of its own: a process that has ended, or a kernel thread
        return fail("no such process", ESRCH);
    const Auxv auxv = auxv_entries(bytes);
    word_ = auxv.word;
    uint64_t at_phdr = 0, at_phnum = 0, at_phent = 0, vdso = 0;
    for (const auto& [type, value] : auxv.entries) {
        at_phdr = type == AT_PHDR ? value : at_phdr;
        at_phnum = type == AT_PHNUM ? value : at_phnum;
        at_phent = type == AT_PHENT ? value : at_phent;
        vdso = type == AT_SYSINFO_EHDR ? value : vdso;
    }
    if (word_ == 0 || at_phdr == 0)
        return fail(proc_ + "auxv: no program headers in the auxiliary vector", EINVAL);

    char exe[PATH_MAX];
    const ssize_t length = readlink((proc_ + "exe").c_str(), exe, sizeof exe);
    if (length < 0)
        return failed("exe", errno);
    if (static_cast<size_t>(length) == sizeof exe)
        return fail(proc_ + "exe: longer than PATH_MAX", ENAMETOOLONG);
    std::string program(exe, static_cast<size_t>(length));
    mem_ = open((proc_ + "mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem_ < 0)
        return failed("mem", errno);

    std::vector<Segment> headers;
    if (!segments(at_phdr, at_phnum, at_phent, headers, "the program headers"))
        return false;
    const Segment* self = find(headers, PT_PHDR);
    uint64_t r_debug = 0;
    if (find(headers, PT_DYNAMIC) == nullptr)
        return fail("statically linked: no loader", ENOENT);
    if (find(headers, PT_INTERP) == nullptr) {
        if (!r_debug_of_loader(at_phdr, program, r_debug))
            return false;
    } else if (self == nullptr) {
        return fail("no PT_PHDR: where the program is loaded is unknown", ENOEXEC);
    } else if (!r_debug_of_program(headers, at_phdr - self->vaddr, r_debug)) {
        return false;
    }

    // r_debug: int r_version, then the pointer r_map, aligned to a word.
    int32_t version;
    uint64_t map;
    if (!read(r_debug, &version, sizeof version, "r_debug") || !word(r_debug + word_, map, "r_debug"))
        return false;
    if (version == 0 || map == 0)
        return fail("its link map is not yet set up: the loader has not run", EAGAIN);
    // Each link_map begins l_addr, l_name, l_ld, l_next, each a word.
    const uint64_t vdso_until = vdso != 0 ? vdso_end(vdso) : 0;
    for (size_t count = 0; map != 0; ++count) {
        if (count == most_objects)
            return fail("its link map does not end within " + std::to_string(most_objects) + " objects", ELOOP);
        uint64_t name, dynamic, next;
        if (!word(map + word_, name, "a link_map") || !word(map + 2 * word_, dynamic, "a link_map") ||
            !word(map + 3 * word_, next, "a link_map"))
            return false;
        if (count == 0) {
            objects.push_back(program);
        } else if (dynamic < vdso || dynamic >= vdso_until) {
            std::string object;
            if (name != 0 && !string(name, object, "an object's name"))
                return false;
            objects.push_back(object);
        }
        map = next;
    }
    return true;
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
    const bool ok = process.list(objects);
    // Where it is read all the same, what stopped an optional read (the vDSO's headers) is no failure.
    why = ok ? std::string() : process.why;
    error = ok ? 0 : process.error;
    if (!ok)
        objects.clear();
    return ok;
}

}  // namespace ambrel
