// SPDX-License-Identifier: MIT
// The command's ELF reader, on files built here byte by byte (both classes, both byte orders) and broken in
// the ways a hostile or damaged file can be, and on real objects. The reader must answer, never crash, and
// never read outside its input, which the sanitize preset checks. An input that the fuzzer finds to break
// it becomes a case in the table below (and a file in fuzz/regressions, which fuzz.elf replays). Nothing
// here calls vfork, so the checks run in the test process itself.
#include "damage.h"
#include "elf_reader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <glob.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A field of an ELF structure in each class: where it lies in the structure, and how wide it is.
struct Field {
    uint64_t offset;
    int width;
};
struct Fields {
    Field wide, narrow;  // ELFCLASS64, ELFCLASS32
};
#define FIELD(type, member)                                                                             \
    Fields { {offsetof(Elf64_##type, member), sizeof(Elf64_##type::member)},                             \
             {offsetof(Elf32_##type, member), sizeof(Elf32_##type::member)} }

// A small object written out field by field in the chosen class and byte order: an ELF header, program
// headers (PT_LOAD over the whole file, PT_INTERP, PT_DYNAMIC with DT_FLAGS_1), and section headers for
// a dynamic symbol table that imports vfork.
struct Image {
    bool wide = true;        // ELFCLASS64
    bool big = false;        // ELFDATA2MSB
    uint16_t type = ET_DYN;
    uint16_t machine = EM_X86_64;
    std::string interpreter = std::string("/lib/ld.so") + '\0';
    uint64_t flags_1 = DF_1_PIE;
    std::string symbol = "vfork";
    uint16_t symbol_section = SHN_UNDEF;
    // Changes applied to the finished bytes, each to a field: for breaking the file.
    std::vector<std::function<void(Image&, std::string&)>> damage;

    // Offsets of the parts, as laid out by bytes().
    uint64_t ehdr_size() const { return wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr); }
    uint64_t phdr_size() const { return wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr); }
    uint64_t shdr_size() const { return wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr); }
    uint64_t sym_size() const { return wide ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym); }
    uint64_t dyn_size() const { return wide ? sizeof(Elf64_Dyn) : sizeof(Elf32_Dyn); }
    uint64_t phoff() const { return ehdr_size(); }
    uint64_t interp_at() const { return phoff() + 3 * phdr_size(); }
    uint64_t dynamic_at() const { return interp_at() + interpreter.size(); }
    uint64_t dynsym_at() const { return dynamic_at() + 2 * dyn_size(); }
    uint64_t dynstr_at() const { return dynsym_at() + 2 * sym_size(); }
    std::string names() const { return std::string(1, '\0') + symbol + '\0'; }
    uint64_t shoff() const { return dynstr_at() + names().size(); }
    uint64_t size() const { return shoff() + 3 * shdr_size(); }
    uint64_t segment_at(int index) const { return phoff() + index * phdr_size(); }  // program header `index`
    uint64_t section_at(int index) const { return shoff() + index * shdr_size(); }  // section header `index`

    // Writes `value` into the field of the structure at `base`, in this image's class and byte order.
    void set(std::string& out, uint64_t base, Fields fields, uint64_t value) const
    {
        const Field field = wide ? fields.wide : fields.narrow;
        const uint64_t at = base + field.offset;
        if (out.size() < at + field.width)
            out.resize(at + field.width, '\0');
        for (int i = 0; i < field.width; ++i)
            out[at + (big ? field.width - 1 - i : i)] = static_cast<char>(value >> (8 * i));
    }

    std::string bytes()
    {
        std::string out(size(), '\0');
        std::memcpy(&out[0], ELFMAG, SELFMAG);
        out[EI_CLASS] = wide ? ELFCLASS64 : ELFCLASS32;
        out[EI_DATA] = big ? ELFDATA2MSB : ELFDATA2LSB;
        out[EI_VERSION] = EV_CURRENT;
        set(out, 0, FIELD(Ehdr, e_type), type);
        set(out, 0, FIELD(Ehdr, e_machine), machine);
        set(out, 0, FIELD(Ehdr, e_version), EV_CURRENT);
        set(out, 0, FIELD(Ehdr, e_phoff), phoff());
        set(out, 0, FIELD(Ehdr, e_shoff), shoff());
        set(out, 0, FIELD(Ehdr, e_ehsize), ehdr_size());
        set(out, 0, FIELD(Ehdr, e_phentsize), phdr_size());
        set(out, 0, FIELD(Ehdr, e_phnum), 3);
        set(out, 0, FIELD(Ehdr, e_shentsize), shdr_size());
        set(out, 0, FIELD(Ehdr, e_shnum), 3);
        segment(out, 0, PT_LOAD, 0, size());
        segment(out, 1, PT_INTERP, interp_at(), interpreter.size());
        segment(out, 2, PT_DYNAMIC, dynamic_at(), 2 * dyn_size());
        out.replace(interp_at(), interpreter.size(), interpreter);
        set(out, dynamic_at(), FIELD(Dyn, d_tag), DT_FLAGS_1);  // then DT_NULL
        set(out, dynamic_at(), FIELD(Dyn, d_un), flags_1);
        // Symbol 0 is the null symbol; symbol 1 is named at offset 1 of the names.
        set(out, dynsym_at() + sym_size(), FIELD(Sym, st_name), 1);
        set(out, dynsym_at() + sym_size(), FIELD(Sym, st_shndx), symbol_section);
        out.replace(dynstr_at(), names().size(), names());
        section(out, 1, SHT_DYNSYM, dynsym_at(), 2 * sym_size(), 2, sym_size());
        section(out, 2, SHT_STRTAB, dynstr_at(), names().size(), 0, 0);
        for (auto& change : damage)
            change(*this, out);
        return out;
    }

    // Program header `index`: type, offset and file size (the fields the reader uses).
    void segment(std::string& out, int index, uint32_t kind, uint64_t offset, uint64_t length) const
    {
        set(out, segment_at(index), FIELD(Phdr, p_type), kind);
        set(out, segment_at(index), FIELD(Phdr, p_offset), offset);
        set(out, segment_at(index), FIELD(Phdr, p_filesz), length);
    }
    void section(std::string& out, int index, uint32_t kind, uint64_t offset, uint64_t length, uint32_t link,
                 uint64_t entry) const
    {
        set(out, section_at(index), FIELD(Shdr, sh_type), kind);
        set(out, section_at(index), FIELD(Shdr, sh_offset), offset);
        set(out, section_at(index), FIELD(Shdr, sh_size), length);
        set(out, section_at(index), FIELD(Shdr, sh_link), link);
        set(out, section_at(index), FIELD(Shdr, sh_entsize), entry);
    }
};

elf::Facts read(const std::string& bytes) { return elf::read(elf::Bytes(bytes.data(), bytes.size())); }

// What an intact image says, in every class and byte order.
TEST(ElfReader, ReadsEveryClassAndByteOrder)
{
    for (bool wide : {true, false})
        for (bool big : {false, true}) {
            Image image;
            image.wide = wide;
            image.big = big;
            const elf::Facts facts = read(image.bytes());
            SCOPED_TRACE(std::string(wide ? "64" : "32") + "-bit " + (big ? "big" : "little") + "-endian");
            EXPECT_TRUE(facts.elf);
            EXPECT_EQ(facts.elf_class, wide ? ELFCLASS64 : ELFCLASS32);
            EXPECT_EQ(facts.byte_order, big ? ELFDATA2MSB : ELFDATA2LSB);
            EXPECT_EQ(facts.machine, EM_X86_64);
            EXPECT_EQ(facts.type, ET_DYN);
            EXPECT_TRUE(facts.headers_inside);
            EXPECT_TRUE(facts.has_interpreter);
            EXPECT_EQ(facts.interpreter, "/lib/ld.so");
            EXPECT_TRUE(facts.executable_flag);
            EXPECT_EQ(facts.vfork, elf::Vfork::imported);
        }
}

// Each case breaks one thing, and says what the reader must then answer. For both classes and byte orders.
struct Case {
    const char* name;
    std::function<void(Image&)> change;
    std::function<void(const elf::Facts&)> expect;
};

// change(IMAGE, BASE, FIELD(...), VALUE): sets the field of the structure that BASE(image) finds, once the
// image is written; without BASE, a field of the ELF header.
void change(Image& image, std::function<uint64_t(const Image&)> base, Fields field, uint64_t value)
{
    image.damage.push_back([=](Image& self, std::string& out) { self.set(out, base(self), field, value); });
}
void change(Image& image, Fields field, uint64_t value)
{
    change(image, [](const Image&) { return 0; }, field, value);
}
uint64_t symbol_1(const Image& image) { return image.dynsym_at() + image.sym_size(); }
uint64_t symbols(const Image& image) { return image.section_at(1); }
uint64_t names(const Image& image) { return image.section_at(2); }
uint64_t load(const Image& image) { return image.segment_at(0); }
uint64_t interp(const Image& image) { return image.segment_at(1); }
uint64_t dynamic(const Image& image) { return image.segment_at(2); }

const Case cases[] = {
    {"no vfork among the symbols", [](Image& i) { i.symbol = "vforks"; },
     [](const elf::Facts& f) { EXPECT_EQ(f.vfork, elf::Vfork::not_imported); }},
    {"vfork defined, not imported", [](Image& i) { i.symbol_section = 1; },
     [](const elf::Facts& f) { EXPECT_EQ(f.vfork, elf::Vfork::not_imported); }},
    {"a symbol named beyond its string table",
     [](Image& i) { change(i, symbol_1, FIELD(Sym, st_name), 0xfffffff0); },
     [](const elf::Facts& f) { EXPECT_EQ(f.vfork, elf::Vfork::not_imported); }},
    {"a name at the very end of the string table, unterminated",
     [](Image& i) {
         i.damage.push_back([](Image& s, std::string& out) { out[s.dynstr_at() + s.names().size() - 1] = 'x'; });
     },
     [](const elf::Facts& f) { EXPECT_EQ(f.vfork, elf::Vfork::not_imported); }},
    {"symbols of the wrong entry size",
     [](Image& i) { change(i, symbols, FIELD(Shdr, sh_entsize), 7); },
     [](const elf::Facts& f) { EXPECT_EQ(f.vfork, elf::Vfork::unknown); }},
    {"a symbol table that does not end on an entry",
     [](Image& i) { change(i, symbols, FIELD(Shdr, sh_size), 3 * 8 + 1); },
     [](const elf::Facts& f) { EXPECT_EQ(f.vfork, elf::Vfork::unknown); }},
    {"a symbol table reaching past the end, through an offset that wraps",
     [](Image& i) { change(i, symbols, FIELD(Shdr, sh_offset), ~0ull); },
     [](const elf::Facts& f) { EXPECT_EQ(f.vfork, elf::Vfork::unknown); }},
    {"names in a section that is no string table",
     [](Image& i) { change(i, names, FIELD(Shdr, sh_type), SHT_PROGBITS); },
     [](const elf::Facts& f) { EXPECT_EQ(f.vfork, elf::Vfork::unknown); }},
    {"names in a section that does not exist",
     [](Image& i) { change(i, symbols, FIELD(Shdr, sh_link), 99); },
     [](const elf::Facts& f) { EXPECT_EQ(f.vfork, elf::Vfork::unknown); }},
    {"section headers beyond the end",
     [](Image& i) { change(i, FIELD(Ehdr, e_shoff), 1 << 20); },
     [](const elf::Facts& f) { EXPECT_EQ(f.vfork, elf::Vfork::unknown); }},
    {"no section headers at all",
     [](Image& i) { change(i, FIELD(Ehdr, e_shnum), 0); },
     [](const elf::Facts& f) {
         EXPECT_EQ(f.vfork, elf::Vfork::unknown);
         EXPECT_TRUE(f.headers_inside);
     }},
    {"program headers beyond the end",
     [](Image& i) { change(i, FIELD(Ehdr, e_phoff), ~0ull - 8); },
     [](const elf::Facts& f) {
         EXPECT_FALSE(f.headers_inside);
         EXPECT_FALSE(f.has_interpreter);
     }},
    {"program headers of the wrong size",
     [](Image& i) { change(i, FIELD(Ehdr, e_phentsize), 33); },
     [](const elf::Facts& f) { EXPECT_FALSE(f.headers_inside); }},
    {"more program headers than e_phnum can count (PN_XNUM)",
     [](Image& i) { change(i, FIELD(Ehdr, e_phnum), PN_XNUM); },
     [](const elf::Facts& f) { EXPECT_FALSE(f.headers_inside); }},
    {"a segment reaching past the end of the file",
     [](Image& i) { change(i, load, FIELD(Phdr, p_filesz), 1 << 20); },
     [](const elf::Facts& f) {
         EXPECT_FALSE(f.headers_inside);
         EXPECT_EQ(f.interpreter, "/lib/ld.so");
     }},
    {"a segment whose offset and size wrap around",
     [](Image& i) {
         change(i, load, FIELD(Phdr, p_offset), 16);
         change(i, load, FIELD(Phdr, p_filesz), ~0ull - 8);
     },
     [](const elf::Facts& f) { EXPECT_FALSE(f.headers_inside); }},
    {"a loader path without its NUL", [](Image& i) { i.interpreter = "/lib/ld.so"; },
     [](const elf::Facts& f) {
         EXPECT_TRUE(f.has_interpreter);
         EXPECT_EQ(f.interpreter, "");
     }},
    {"a loader path with a NUL inside", [](Image& i) { i.interpreter = std::string("/lib\0/ld.so", 11) + '\0'; },
     [](const elf::Facts& f) { EXPECT_EQ(f.interpreter, ""); }},
    {"a loader path beyond the end",
     [](Image& i) { change(i, interp, FIELD(Phdr, p_offset), ~0ull); },
     [](const elf::Facts& f) {
         EXPECT_TRUE(f.has_interpreter);
         EXPECT_EQ(f.interpreter, "");
     }},
    {"no DF_1_PIE: a library", [](Image& i) { i.flags_1 = DF_1_NOW; },
     [](const elf::Facts& f) { EXPECT_FALSE(f.executable_flag); }},
    {"a dynamic section cut short before its flags",
     [](Image& i) { change(i, dynamic, FIELD(Phdr, p_filesz), 3); },
     [](const elf::Facts& f) { EXPECT_FALSE(f.executable_flag); }},
    {"a dynamic section beyond the end",
     [](Image& i) { change(i, dynamic, FIELD(Phdr, p_offset), ~0ull - 3); },
     [](const elf::Facts& f) { EXPECT_FALSE(f.executable_flag); }},
};

}  // namespace

TEST(ElfReader, DamagedFilesGetAnswersNotCrashes)
{
    for (const Case& c : cases)
        for (bool wide : {true, false})
            for (bool big : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + (wide ? "64" : "32") + "-bit " + (big ? "big" : "little") +
                             "-endian");
                Image image;
                image.wide = wide;
                image.big = big;
                c.change(image);
                const elf::Facts facts = read(image.bytes());
                EXPECT_TRUE(facts.elf);
                c.expect(facts);
            }
}

TEST(ElfReader, EveryPrefixOfAFileIsReadSafely)
{
    for (bool wide : {true, false}) {
        Image image;
        image.wide = wide;
        const std::string whole = image.bytes();
        for (size_t length = 0; length < whole.size(); ++length) {
            const elf::Facts facts = read(whole.substr(0, length));
            EXPECT_EQ(facts.elf, length >= EI_NIDENT) << length;
            EXPECT_FALSE(facts.headers_inside && facts.vfork == elf::Vfork::imported) << length;
        }
    }
}

namespace {

std::string contents(const std::string& path)
{
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(got));
    if (fd >= 0)
        close(fd);
    return out;
}

// The facts of a file, read from the file and from its bytes in memory, which must agree.
elf::Facts read_both_ways(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    EXPECT_TRUE(fd >= 0 && fstat(fd, &status) == 0) << path;
    const elf::Facts from_file = elf::read(elf::File(fd, static_cast<uint64_t>(status.st_size)));
    close(fd);
    EXPECT_TRUE(from_file == read(contents(path))) << path;
    return from_file;
}

// elf_reader [GTEST-OPTION]... LIBRARY PROGRAM [LIBC LIBC_VERSION LIBC_NOT_DEFAULT OWN_VERSION TWO_VERSIONS
// BESIDE_VERSION EXPORTING]: this build's library, a test program that calls vfork; the target's C library,
// the libraries whose vfork has the C library's version (as the default version, and not), one of its own,
// two of its own, and none beside a version of its own, and a program that exports its own vfork.
struct {
    std::string library, program;
    std::string libc, libc_version, libc_not_default, own_version, two_versions, beside_version, exporting;
} objects;

}  // namespace

TEST(ElfReader, RealObjects)
{
    if (objects.library.empty())
        GTEST_SKIP() << "needs the library and a test program named on the command line, as the test run does";
    const elf::Facts library = read_both_ways(objects.library);
    EXPECT_TRUE(library.elf && library.headers_inside);
    EXPECT_EQ(library.type, ET_DYN);
    EXPECT_FALSE(library.executable_flag);
    EXPECT_FALSE(library.has_interpreter);
    EXPECT_EQ(library.vfork, elf::Vfork::not_imported);
    const elf::Facts program = read_both_ways(objects.program);
    EXPECT_TRUE(program.elf && program.headers_inside && program.has_interpreter);
    EXPECT_FALSE(program.interpreter.empty());
    EXPECT_EQ(program.vfork, elf::Vfork::imported);
    EXPECT_EQ(program.machine, library.machine);
}

namespace {

// The needed libraries of a file's bytes, from memory and from a file, which must agree.
std::vector<std::string> needed_both_ways(const std::string& bytes)
{
    char path[] = "/tmp/elf_reader.XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const auto from_file = elf::needed(elf::File(fd, bytes.size()));
    close(fd);
    unlink(path);
    EXPECT_EQ(from_file, elf::needed(elf::Bytes(bytes.data(), bytes.size())));
    return from_file;
}

}  // namespace

// The libraries a file names as needed, as the loader finds them: through DT_STRTAB's address, mapped to
// the file by the PT_LOAD that holds it. The library needs the C library alone; a program, the C library
// among others. Where the names cannot be read as the loader would read them, none or fewer are given, and
// never more than the file names, whatever part of it is there.
TEST(ElfReader, NeededLibraries)
{
    if (objects.library.empty())
        GTEST_SKIP() << "needs the library and a test program named on the command line, as the test run does";
    const std::string library = contents(objects.library);
    const auto names = needed_both_ways(library);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("libc.so.6", 0), 0u) << names[0];
    const auto program = needed_both_ways(contents(objects.program));
    EXPECT_NE(std::find_if(program.begin(), program.end(), [](const std::string& n) { return n.rfind("libc.so.6", 0) == 0; }),
              program.end());

    const struct {
        const char* name;
        void (*change)(std::string&);
        size_t left;  // names left of the library's one
    } changes[] = {
        {"as built", [](std::string&) {}, 1},
        {"DT_STRTAB at an address no PT_LOAD holds",
         [](std::string& b) { damage::dynamic_entry(b, DT_STRTAB).d_un.d_ptr = ~ElfW(Addr){0} - 4096; }, 0},
        {"DT_NEEDED beyond DT_STRSZ",
         [](std::string& b) { damage::dynamic_entry(b, DT_NEEDED).d_un.d_val = damage::dynamic_entry(b, DT_STRSZ).d_un.d_val; }, 0},
        {"DT_STRSZ ending inside the name, before its NUL",
         [](std::string& b) { damage::dynamic_entry(b, DT_STRSZ).d_un.d_val = damage::dynamic_entry(b, DT_NEEDED).d_un.d_val + 3; }, 0},
        {"no PT_DYNAMIC", [](std::string& b) { damage::segment(b, PT_DYNAMIC)->p_type = PT_NULL; }, 0},
        {"DT_NEEDED after DT_NULL", [](std::string& b) { damage::dynamic_entry(b, DT_NEEDED).d_tag = DT_NULL; }, 0},
    };
    for (const auto& change : changes) {
        std::string bytes = library;
        change.change(bytes);
        EXPECT_EQ(needed_both_ways(bytes).size(), change.left) << change.name;
    }
    for (size_t length = 0; length < library.size(); length += 7) {
        const auto part = elf::needed(elf::Bytes(library.data(), length));
        EXPECT_TRUE(part.empty() || part == names) << length;
    }
}

namespace {

// An input that claims to be `claimed` bytes long: an image, then filler to the end, dynamic entries that
// are not DT_NULL. It counts the reads made of it.
class Forged final : public elf::Input {
public:
    Forged(std::string image, uint64_t claimed) : image_(std::move(image)), claimed_(claimed) {}
    uint64_t size() const override { return claimed_; }
    bool read(uint64_t offset, void* out, size_t length) const override
    {
        ++reads;
        if (offset > claimed_ || length > claimed_ - offset)
            return false;
        auto* bytes = static_cast<unsigned char*>(out);
        for (size_t i = 0; i < length; ++i) {
            const uint64_t at = offset + i;
            bytes[i] = at < image_.size() ? static_cast<unsigned char>(image_[at]) : (at % 8 == 0 ? DT_DEBUG : 0);
        }
        return true;
    }
    mutable uint64_t reads = 0;

private:
    std::string image_;
    uint64_t claimed_;
};

}  // namespace

// Whatever sizes and counts a hostile file's headers claim, it is read in a bounded number of reads: here a
// PT_DYNAMIC of 256 MiB with no DT_NULL, 65534 program headers, 65534 section headers, in a file of 1 GiB.
TEST(ElfReader, HostileSizesCostABoundedNumberOfReads)
{
    const struct {
        const char* name;
        void (*change)(Image&);
    } forgeries[] = {
        {"a PT_DYNAMIC of 256 MiB",
         [](Image& i) {
             change(i, dynamic, FIELD(Phdr, p_offset), i.size());
             change(i, dynamic, FIELD(Phdr, p_filesz), 256 << 20);
         }},
        {"65534 program headers",
         [](Image& i) {
             change(i, FIELD(Ehdr, e_phnum), 0xfffe);
             change(i, FIELD(Ehdr, e_phoff), i.size());
         }},
        {"65534 section headers",
         [](Image& i) {
             change(i, FIELD(Ehdr, e_shnum), 0xfffe);
             change(i, FIELD(Ehdr, e_shoff), i.size());
         }},
    };
    for (const auto& forgery : forgeries)
        for (bool wide : {true, false}) {
            Image image;
            image.wide = wide;
            forgery.change(image);
            const Forged input(image.bytes(), uint64_t{1} << 30);
            const elf::Facts facts = elf::read(input);
            std::printf("%s, %s-bit: %llu reads\n", forgery.name, wide ? "64" : "32",
                        static_cast<unsigned long long>(input.reads));
            EXPECT_TRUE(facts.elf) << forgery.name;
            EXPECT_LE(input.reads, 16u) << forgery.name << (wide ? ", 64-bit" : ", 32-bit");
            input.reads = 0;
            EXPECT_TRUE(elf::needed(input).empty()) << forgery.name;
            EXPECT_LE(input.reads, 16u) << forgery.name << ", its needed libraries" << (wide ? ", 64-bit" : ", 32-bit");
        }
}

namespace {

std::string native_verdict(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0)
        return "cannot open";
    const elf::Facts facts = elf::read(elf::File(fd, static_cast<uint64_t>(status.st_size)));
    close(fd);
    const elf::Facts library = read(contents(objects.library));
    return elf::refusal(facts, library.elf_class, library.byte_order, library.machine,
                        static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), elf::Rules::loader);
}

// Whether the loader, in a process of its own, loads the file and finds vfork defined in it, as a
// program's call would find it (dlsym would take an undefined symbol with an address too).
bool loader_serves(const std::string& path)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        void* vfork = handle != nullptr ? dlsym(handle, "vfork") : nullptr;
        Dl_info info{};
        link_map* defined_in = nullptr;
        link_map* library = nullptr;
        ElfW(Sym)* symbol = nullptr;
        _exit(vfork != nullptr && dladdr1(vfork, &info, reinterpret_cast<void**>(&defined_in), RTLD_DL_LINKMAP) != 0 &&
                      dlinfo(handle, RTLD_DI_LINKMAP, &library) == 0 && defined_in == library &&
                      dladdr1(vfork, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) != 0 &&
                      symbol != nullptr && symbol->st_shndx != SHN_UNDEF
                  ? 0
                  : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The reader's verdict by the loader's rules, which --check gives a copy of another class, against the
// loader's own on this build's library damaged in each way: they agree, but where the command refuses
// what the loader would run (load-time code) and where the reader cannot see (other files).
TEST(ElfReader, JudgesDamagedLibrariesAsTheLoaderDoes)
{
    if (objects.library.empty())
        GTEST_SKIP() << "needs the library named on the command line, as the test run does";
#ifdef AMBREL_EMULATED
    // The rules stand in for the loader of the machine that runs the command; under qemu-user the trial
    // loads would be the emulated loader's (which dies of SIGBUS on one of them under qemu-ppc).
    GTEST_SKIP() << "the trial loads would run in the emulated loader, not a machine's own";
#endif
    const std::string library = contents(objects.library);
    char directory[] = "/tmp/elf_reader.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::printf("%-24s %-34s %s\n", "damage", "loader (trial load)", "reader (the loader's rules)");
    for (const damage::Damage& d : damage::all) {
        std::string bytes = library;
        d.apply(bytes);
        const std::string path = std::string(directory) + "/" + d.name + ".so";
        std::ofstream(path, std::ios::binary) << bytes;
        const std::string why = native_verdict(path);
        const bool served = d.runs_code || loader_serves(path);
        std::printf("%-24s %-34s %s\n", d.name,
                    d.runs_code ? "would serve, running its code" : served ? "serves" : "does not serve",
                    why.empty() ? "usable" : ("refused: " + why).c_str());
        if (d.runs_code) {
            EXPECT_NE(why, "") << d.name << ": code that runs when loaded is refused";
        } else if (d.beyond_reader == nullptr) {
            EXPECT_EQ(why.empty(), served) << d.name << ": " << d.what << ": " << why;
        }
        unlink(path.c_str());
    }
    rmdir(directory);
}

namespace {

// The hash of a version's name, as the ELF gABI defines it and the linker writes it beside the name.
uint32_t version_hash(std::string_view name)
{
    uint32_t hash = 0;
    for (const unsigned char c : name) {
        hash = (hash << 4) + c;
        const uint32_t high = hash & 0xf0000000;
        hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

elf::Version version(const char* name) { return {name, version_hash(name)}; }

// A definition of vfork: unversioned (the global index), or of a version under an index.
elf::Definition unversioned(unsigned char binding = STB_GLOBAL, unsigned char visibility = STV_DEFAULT)
{
    return {VER_NDX_GLOBAL, false, {}, binding, visibility};
}
elf::Definition versioned(uint16_t index, const char* name, bool hidden = false)
{
    return {index, hidden, version(name), STB_GLOBAL, STV_DEFAULT};
}

elf::Facts object(std::vector<elf::Definition> definitions, bool symbol_versions = true)
{
    elf::Facts facts;
    facts.symbol_versions = symbol_versions;
    facts.vfork_definitions = std::move(definitions);
    return facts;
}

}  // namespace

// glibc's rule for which object a reference's vfork binds to, on a scope of the program (which defines
// none), an object, and the C library after it, whose weak vfork@@GLIBC_2.2.5 takes every reference. Each
// row gives the object's vfork definitions and where four references bind: an old program's unversioned
// one, a program's for GLIBC_2.2.5, one for GLIBC_2.2.5 whose version entry is hidden, and dlsym's; O is
// the object, C the C library.
TEST(ElfBinding, GlibcsVersionRules)
{
    const struct {
        const char* name;
        elf::Facts object;
        const char* binds;  // old program, GLIBC_2.2.5, GLIBC_2.2.5 hidden, dlsym
    } rows[] = {
        {"unversioned, in an object without versions", object({unversioned()}, false), "OOOO"},
        {"unversioned", object({unversioned()}), "OOCO"},
        {"of the local index", object({{VER_NDX_LOCAL, false, {}, STB_GLOBAL, STV_DEFAULT}}), "OOCO"},
        {"vfork@@GLIBC_2.2.5", object({versioned(2, "GLIBC_2.2.5")}), "OOOO"},
        {"vfork@GLIBC_2.2.5, not the default", object({versioned(2, "GLIBC_2.2.5", true)}), "OOOC"},
        {"vfork@@OTHER_1", object({versioned(2, "OTHER_1")}), "OCCO"},
        {"vfork@@OTHER_2, a second version", object({versioned(3, "OTHER_2")}), "OCCO"},
        {"vfork@OTHER_2, a second version, not the default", object({versioned(3, "OTHER_2", true)}), "CCCC"},
        {"vfork@@OTHER_2, then vfork@OTHER_1", object({versioned(3, "OTHER_2"), versioned(2, "OTHER_1", true)}), "OCCO"},
        {"vfork@@OTHER_2 and vfork@@OTHER_3", object({versioned(3, "OTHER_2"), versioned(4, "OTHER_3")}), "CCCC"},
        {"vfork@@OTHER_1, then an unversioned one", object({versioned(2, "OTHER_1"), unversioned()}), "OOCO"},
        {"weak", object({unversioned(STB_WEAK)}), "OOCO"},
        {"unique", object({unversioned(STB_GNU_UNIQUE)}), "OOCO"},
        {"protected", object({unversioned(STB_GLOBAL, STV_PROTECTED)}), "OOCO"},
        {"hidden", object({unversioned(STB_GLOBAL, STV_HIDDEN)}), "CCCC"},
        {"internal", object({unversioned(STB_GLOBAL, STV_INTERNAL)}), "CCCC"},
        {"local", object({unversioned(STB_LOCAL)}), "CCCC"},
        {"hidden, then a default one", object({unversioned(STB_GLOBAL, STV_HIDDEN), unversioned()}), "CCCC"},
        {"none", object({}), "CCCC"},
    };
    elf::Reference old_program, program{version("GLIBC_2.2.5")}, hidden{version("GLIBC_2.2.5"), true}, dlsym;
    dlsym.newest = true;
    const elf::Reference* references[] = {&old_program, &program, &hidden, &dlsym};
    elf::Facts weak_libc = object({versioned(2, "GLIBC_2.2.5")});
    weak_libc.vfork_definitions[0].binding = STB_WEAK;
    const elf::Facts program_object = object({});
    for (const auto& row : rows)
        for (size_t column = 0; column < 4; ++column) {
            const size_t bound = elf::binding({&program_object, &row.object, &weak_libc}, *references[column]);
            EXPECT_EQ(bound, row.binds[column] == 'O' ? 1u : 2u) << row.name << ", reference " << column;
        }

    // The program first; an object that could not be read passed over; none where nothing takes it.
    const elf::Facts own = object({unversioned()}), other = object({versioned(2, "OTHER_1")});
    EXPECT_EQ(elf::binding({&own, &other, &weak_libc}, program), 0u);
    EXPECT_EQ(elf::binding({nullptr, &weak_libc}, program), 1u);
    EXPECT_EQ(elf::binding({&program_object, &other}, program), elf::npos);
    EXPECT_EQ(elf::binding({}, dlsym), elf::npos);
    // The version's hash and name must both match; one with no hash is none, whatever its name.
    const elf::Facts wrong_hash = object({{2, false, {"GLIBC_2.2.5", 1}, STB_GLOBAL, STV_DEFAULT}}),
                     no_hash = object({{2, false, {"OTHER_1", 0}, STB_GLOBAL, STV_DEFAULT}});
    EXPECT_EQ(elf::binding({&wrong_hash, &weak_libc}, program), 1u);
    EXPECT_EQ(elf::binding({&no_hash, &weak_libc}, program), 0u);
    EXPECT_EQ(elf::binding({&no_hash, &weak_libc}, hidden), 1u);
    // The one other version an object holds is taken there, ahead of an unversioned vfork later in the scope.
    const elf::Facts second = object({versioned(3, "OTHER_2")});
    EXPECT_EQ(elf::binding({&program_object, &second, &own}, old_program), 1u);
    EXPECT_EQ(elf::binding({&program_object, &other, &own}, dlsym), 1u);
}

namespace {

elf::Facts read_path(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        if (fd >= 0)
            close(fd);
        return {};
    }
    const elf::Facts facts = elf::read(elf::File(fd, static_cast<uint64_t>(status.st_size)));
    close(fd);
    return facts;
}

}  // namespace

// The versions of vfork in objects the compiler and the linker made: each read as the linker wrote it,
// from the file and from memory alike, and the hash beside each name the gABI's (which the table above
// relies on).
TEST(ElfReader, VersionsOfRealObjects)
{
    if (objects.libc.empty())
        GTEST_SKIP() << "needs the C library and the versioned fixtures on the command line, as the test run gives them"
                     << " where this machine runs the target's programs";
    const elf::Facts libc = read_both_ways(objects.libc);
    ASSERT_TRUE(libc.symbol_versions);
    const auto by_default = std::find_if(libc.vfork_definitions.begin(), libc.vfork_definitions.end(),
                                         [](const elf::Definition& d) { return !d.hidden; });
    ASSERT_NE(by_default, libc.vfork_definitions.end()) << "the C library defines no default vfork";
    const elf::Version libc_version = by_default->version;
    std::printf("the C library's vfork: %s (index %u)\n", libc_version.name.c_str(), by_default->index);
    for (const elf::Definition& d : libc.vfork_definitions) {
        EXPECT_EQ(d.version.hash, version_hash(d.version.name)) << d.version.name;
        EXPECT_GT(d.index, VER_NDX_GLOBAL);
    }

    const elf::Facts program = read_both_ways(objects.program);
    EXPECT_TRUE(program.symbol_versions);
    EXPECT_TRUE(program.vfork_definitions.empty());
    ASSERT_EQ(program.vfork_references.size(), 1u);
    EXPECT_EQ(program.vfork_references[0], (elf::Reference{libc_version}));

    const elf::Facts library = read_both_ways(objects.library);
    EXPECT_TRUE(library.vfork_references.empty());
    EXPECT_EQ(library.vfork_definitions, std::vector<elf::Definition>{unversioned()});
    EXPECT_TRUE(library.defines_vfork);
    EXPECT_FALSE(library.vfork_versioned);

    const elf::Facts exporting = read_both_ways(objects.exporting);
    EXPECT_EQ(exporting.vfork_definitions, std::vector<elf::Definition>{unversioned()});
    EXPECT_TRUE(exporting.vfork_references.empty());
    EXPECT_TRUE(exporting.has_interpreter);

    const struct {
        const std::string& path;
        std::vector<elf::Definition> definitions;  // under the first version the library defines (2), or the next
        bool defines_vfork;  // unversioned, to the checks that judge a library by the trial load
    } libraries[] = {
        {objects.libc_version, {{2, false, libc_version, STB_GLOBAL, STV_DEFAULT}}, false},
        {objects.libc_not_default, {{2, true, libc_version, STB_GLOBAL, STV_DEFAULT}}, false},
        {objects.own_version, {versioned(2, "OTHER_1")}, false},
        {objects.two_versions, {versioned(3, "OTHER_2"), versioned(2, "OTHER_1", true)}, false},
        {objects.beside_version, {unversioned()}, true},  // the base version, which names the library, not its own
    };
    for (const auto& expected : libraries) {
        const elf::Facts facts = read_both_ways(expected.path);
        EXPECT_TRUE(facts.symbol_versions) << expected.path;
        auto definitions = facts.vfork_definitions;  // in whatever order the linker put them
        std::sort(definitions.begin(), definitions.end(), [](auto& a, auto& b) { return a.index > b.index; });
        EXPECT_EQ(definitions, expected.definitions) << expected.path;
        EXPECT_EQ(facts.defines_vfork, expected.defines_vfork) << expected.path;
        EXPECT_NE(facts.vfork_versioned, expected.defines_vfork) << expected.path;
    }
}

// Every C library on this machine, of any class, byte order and processor (the cross compilers' among them,
// where they are installed), defines vfork under versions of its own, each with its name's hash.
TEST(ElfReader, VersionsOfEveryCLibraryHere)
{
    glob_t found{};
    for (const char* pattern : {"/lib/*-linux-gnu*/libc.so.6*", "/lib32/libc.so.6", "/usr/*-linux-gnu*/lib/libc.so.6*"})
        glob(pattern, found.gl_pathc > 0 ? GLOB_APPEND : 0, nullptr, &found);
    if (found.gl_pathc == 0)
        GTEST_SKIP() << "no C library found where Debian puts them";
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        const std::string path = found.gl_pathv[i];
        const elf::Facts facts = read_both_ways(path);
        std::printf("%-48s %s %s:", path.c_str(), elf::kind(facts.elf_class, facts.machine, facts.byte_order).c_str(),
                    facts.symbol_versions ? "versions" : "no versions");
        for (const elf::Definition& d : facts.vfork_definitions)
            std::printf(" vfork%s%s (%u)", d.hidden ? "@" : "@@", d.version.name.c_str(), d.index);
        std::printf("\n");
        EXPECT_TRUE(facts.symbol_versions) << path;
        EXPECT_FALSE(facts.vfork_definitions.empty()) << path;
        for (const elf::Definition& d : facts.vfork_definitions) {
            EXPECT_EQ(d.version.name.rfind("GLIBC_", 0), 0u) << path << ": " << d.version.name;
            EXPECT_EQ(d.version.hash, version_hash(d.version.name)) << path << ": " << d.version.name;
            EXPECT_GT(d.index, VER_NDX_GLOBAL) << path;
        }
    }
    globfree(&found);
}

namespace {

// Each vernaux of a file's needed versions, in its bytes (of this program's class and byte order).
std::vector<ElfW(Vernaux)*> needed_versions(std::string& bytes)
{
    std::vector<ElfW(Vernaux)*> out;
    const ElfW(Shdr)* needs = damage::section(bytes, SHT_GNU_verneed);
    size_t at = needs->sh_offset;
    for (unsigned n = 0; n < needs->sh_info; ++n) {
        auto* need = reinterpret_cast<ElfW(Verneed)*>(&bytes[at]);
        size_t aux = at + need->vn_aux;
        for (unsigned k = 0; k < need->vn_cnt; ++k) {
            out.push_back(reinterpret_cast<ElfW(Vernaux)*>(&bytes[aux]));
            aux += out.back()->vna_next;
        }
        at += need->vn_next;
    }
    return out;
}
ElfW(Verdef)* defined_version(std::string& bytes, int skip)
{
    size_t at = damage::section(bytes, SHT_GNU_verdef)->sh_offset;
    for (; skip > 0; --skip)
        at += reinterpret_cast<ElfW(Verdef)*>(&bytes[at])->vd_next;
    return reinterpret_cast<ElfW(Verdef)*>(&bytes[at]);
}

}  // namespace

// The version tables of real objects damaged: their chains are followed within their sections and no further
// than their counts, and what cannot be read names no version. On the library with two versions of vfork
// (its own definitions: the base, OTHER_1, OTHER_2) and the test program (whose reference needs the C
// library's version); every prefix of the library, too, read safely.
TEST(ElfReader, DamagedVersionTables)
{
    if (objects.two_versions.empty())
        GTEST_SKIP() << "needs the versioned fixtures on the command line, as the test run gives them";
    const std::string library = contents(objects.two_versions), program = contents(objects.program);
    const elf::Facts libc = read_path(objects.libc);
    const elf::Version libc_version = libc.vfork_definitions.at(0).version;
    const std::vector<elf::Definition> both = {versioned(3, "OTHER_2"), versioned(2, "OTHER_1", true)},
                                       unnamed = {{3, false, {}, STB_GLOBAL, STV_DEFAULT}, {2, true, {}, STB_GLOBAL, STV_DEFAULT}};
    const struct {
        const char* name;
        bool of_program;
        void (*change)(std::string&);
        bool symbol_versions;
        std::vector<elf::Definition> definitions;  // sorted, of the library
        elf::Reference reference;                   // of the program
    } changes[] = {
        {"as built", false, [](std::string&) {}, true, both, {}},
        {"no versions table", false,
         [](std::string& b) { damage::section(b, SHT_GNU_versym)->sh_type = SHT_PROGBITS; }, false,
         {unversioned(), unversioned()}, {}},
        {"versions table beyond the end", false,
         [](std::string& b) { damage::section(b, SHT_GNU_versym)->sh_offset = b.size(); }, false,
         {unversioned(), unversioned()}, {}},
        {"no defined versions counted", false,
         [](std::string& b) { damage::section(b, SHT_GNU_verdef)->sh_info = 0; }, true, unnamed, {}},
        {"no versions counted, defined or needed", false,
         [](std::string& b) {
             damage::section(b, SHT_GNU_verdef)->sh_info = 0;
             damage::section(b, SHT_GNU_verneed)->sh_info = 0;
         },
         false, unnamed, {}},
        {"defined versions ending after the base", false, [](std::string& b) { defined_version(b, 0)->vd_next = 0; },
         true, unnamed, {}},
        {"defined versions counted past their chain's end", false,
         [](std::string& b) { damage::section(b, SHT_GNU_verdef)->sh_info = 1000; }, true, both, {}},
        {"a defined version's name beyond its section", false,
         [](std::string& b) { defined_version(b, 1)->vd_aux = damage::section(b, SHT_GNU_verdef)->sh_size; }, true,
         {versioned(3, "OTHER_2"), {2, true, {}, STB_GLOBAL, STV_DEFAULT}}, {}},
        {"a defined version's next beyond its section", false,
         [](std::string& b) { defined_version(b, 1)->vd_next = 1 << 20; }, true,
         {{3, false, {}, STB_GLOBAL, STV_DEFAULT}, versioned(2, "OTHER_1", true)}, {}},
        {"as built", true, [](std::string&) {}, false, {}, {libc_version}},
        {"the needed versions hidden", true,
         [](std::string& b) {
             for (auto* version : needed_versions(b))
                 version->vna_other |= 0x8000;
         },
         false, {}, {libc_version, true}},
        {"no needed versions counted", true, [](std::string& b) { damage::section(b, SHT_GNU_verneed)->sh_info = 0; },
         false, {}, {}},
        {"needed versions beyond the end", true,
         [](std::string& b) { damage::section(b, SHT_GNU_verneed)->sh_offset = b.size() - 4; }, false, {}, {}},
        {"needed versions without their hash: none", true,
         [](std::string& b) {
             for (auto* version : needed_versions(b))
                 version->vna_hash = 0;
         },
         false, {}, {}},
        {"needed versions named beyond the strings", true,
         [](std::string& b) {
             for (auto* version : needed_versions(b))
                 version->vna_name = 0x7fffffff;
         },
         false, {}, {{"", libc_version.hash}}},
    };
    for (const auto& change : changes) {
        std::string bytes = change.of_program ? program : library;
        change.change(bytes);
        const elf::Facts facts = read(bytes);
        if (change.of_program) {
            ASSERT_EQ(facts.vfork_references.size(), 1u) << change.name;
            EXPECT_EQ(facts.vfork_references[0], change.reference) << change.name << ": " << facts.vfork_references[0].version.name;
            continue;
        }
        EXPECT_EQ(facts.symbol_versions, change.symbol_versions) << change.name;
        auto definitions = facts.vfork_definitions;
        std::sort(definitions.begin(), definitions.end(), [](auto& a, auto& b) { return a.index > b.index; });
        EXPECT_EQ(definitions, change.definitions) << change.name;
    }
    for (size_t length = 0; length < library.size(); ++length) {
        const elf::Facts facts = read(library.substr(0, length));
        EXPECT_LE(facts.vfork_definitions.size(), 2u) << length;
    }
}

namespace {

// The objects the loader has loaded into this process, in the order of its list of them, which for those
// loaded at start (the program, what LD_PRELOAD names, what they need) is the lookup order of the global
// scope; each read by the reader from its file. The program's file is /proc/self/exe; an object without
// one (the vDSO) is not read.
struct Loaded {
    std::vector<const link_map*> maps;
    std::vector<std::string> paths;
    std::vector<elf::Facts> facts;
};

Loaded loaded()
{
    Loaded out;
    link_map* map = nullptr;
    void* self = dlopen(nullptr, RTLD_NOW);
    if (self == nullptr || dlinfo(self, RTLD_DI_LINKMAP, &map) != 0)
        return out;
    for (; map != nullptr; map = map->l_next) {
        const std::string path = map->l_name[0] != '\0' ? map->l_name : out.maps.empty() ? "/proc/self/exe" : "";
        out.maps.push_back(map);
        out.paths.push_back(path);
        out.facts.push_back(path.empty() ? elf::Facts() : read_path(path));
    }
    return out;
}

const link_map* holder(const void* address)
{
    Dl_info info{};
    link_map* map = nullptr;
    return address != nullptr && dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 ? map
                                                                                                            : nullptr;
}

}  // namespace

// The rule, on the objects this process loaded as they lie in its files, against the loader that loaded
// them: the object whose vfork the program's own reference and dlsym's lookup bound to is the one that
// binding names. The suite runs this with nothing preloaded, and with each library of a versioned vfork, the
// library, and two of them together, preloaded.
TEST(ElfBinding, NamesTheObjectTheLoaderBound)
{
    const Loaded objects_here = loaded();
    ASSERT_GE(objects_here.maps.size(), 2u);
    std::vector<const elf::Facts*> scope;
    for (const elf::Facts& facts : objects_here.facts)
        scope.push_back(facts.elf ? &facts : nullptr);
    ASSERT_NE(scope[0], nullptr) << "cannot read the program";
    // What LD_PRELOAD names comes next (after the vDSO, which has no file), or the test would not test what
    // it says.
    if (const char* preload = std::getenv("LD_PRELOAD"); preload != nullptr && *preload != '\0') {
        const std::string first(preload, std::strcspn(preload, ": "));
        const size_t next = std::find(scope.begin() + 1, scope.end(), nullptr) == scope.begin() + 1 ? 2 : 1;
        ASSERT_LT(next, scope.size());
        char* wanted = realpath(first.c_str(), nullptr);
        char* found = realpath(objects_here.paths[next].c_str(), nullptr);
        EXPECT_TRUE(wanted != nullptr && found != nullptr && std::strcmp(wanted, found) == 0)
            << "LD_PRELOAD names " << first << ", and the loader loaded " << objects_here.paths[next] << " next";
        std::free(wanted);
        std::free(found);
    }
    // A program built with AddressSanitizer holds its runtime, which defines vfork: the link bound the
    // program's calls to that, and every lookup here binds to it first.
    const bool defines_own = !scope[0]->vfork_definitions.empty();
    ASSERT_EQ(scope[0]->vfork_references.size(), defines_own ? 0u : 1u) << "the program's reference to vfork";
    elf::Reference dlsym_lookup;
    dlsym_lookup.newest = true;
    struct Lookup {
        const char* what;
        const void* address;
        elf::Reference reference;
    };
    std::vector<Lookup> lookups = {{"dlsym", dlsym(RTLD_DEFAULT, "vfork"), dlsym_lookup}};
    if (!defines_own)
        lookups.push_back({"the program's reference", reinterpret_cast<const void*>(&vfork), scope[0]->vfork_references[0]});
    for (const auto& lookup : lookups) {
        const link_map* bound = holder(lookup.address);
        const size_t named = elf::binding(scope, lookup.reference);
        const auto at = std::find(objects_here.maps.begin(), objects_here.maps.end(), bound);
        std::printf("%-24s (%s): the loader bound %s, the rule names %s\n", lookup.what,
                    lookup.reference.version.hash != 0 ? lookup.reference.version.name.c_str() : "unversioned",
                    at != objects_here.maps.end() ? objects_here.paths[at - objects_here.maps.begin()].c_str() : "nothing",
                    named != elf::npos ? objects_here.paths[named].c_str() : "nothing");
        ASSERT_NE(at, objects_here.maps.end()) << lookup.what << ": the loader bound it to no object it lists";
        EXPECT_EQ(named, static_cast<size_t>(at - objects_here.maps.begin())) << lookup.what;
    }
    if (defines_own)
        GTEST_SKIP() << "this program defines vfork (a sanitizer's runtime does), which every lookup here binds to";
}

// The program that exports its vfork, run, binds dlsym's lookup there to itself, as the rule says of a scope
// with it first.
TEST(ElfBinding, ExportingProgramBindsItsOwn)
{
    if (objects.exporting.empty())
        GTEST_SKIP() << "needs the exporting program on the command line, as the test run gives it";
#ifdef AMBREL_EMULATED
    GTEST_SKIP() << "the program would start outside the emulator";
#endif
    const elf::Facts program = read_path(objects.exporting), libc = read_path(objects.libc);
    elf::Reference dlsym_lookup;
    dlsym_lookup.newest = true;
    EXPECT_EQ(elf::binding({&program, &libc}, dlsym_lookup), 0u);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        alarm(20);
        execl(objects.exporting.c_str(), objects.exporting.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the program failed: " << status;
    ASSERT_FALSE(said.empty());
    said.pop_back();
    char* bound = realpath(said.c_str(), nullptr);
    char* program_path = realpath(objects.exporting.c_str(), nullptr);
    EXPECT_TRUE(bound != nullptr && program_path != nullptr && std::strcmp(bound, program_path) == 0)
        << "the loader bound dlsym's vfork in " << said;
    std::free(bound);
    std::free(program_path);
}

TEST(ElfReader, NotElf)
{
    for (const std::string& bytes : {std::string(), std::string("\177ELF"), std::string("#!/bin/sh\n"),
                                    std::string("\177ELF\003\001\001", 7) + std::string(64, '\0')})
        EXPECT_FALSE(read(bytes).elf) << bytes;
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc == 3 || argc == 10)
        objects.library = argv[1], objects.program = argv[2];
    if (argc == 10)
        objects.libc = argv[3], objects.libc_version = argv[4], objects.libc_not_default = argv[5],
        objects.own_version = argv[6], objects.two_versions = argv[7], objects.beside_version = argv[8],
        objects.exporting = argv[9];
    return RUN_ALL_TESTS();
}
