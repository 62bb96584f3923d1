// SPDX-License-Identifier: MIT
// Finding the library, and judging whether the loader could load it.
//
// Built with:
//   AMBREL_LIBRARY_DIR  the library's directory: absolute, or relative to the directory holding this program
//   AMBREL_LOADER_LIB   what the loader expands $LIB to for programs like this one, when the library
//                       directory ends in it (empty otherwise): the LD_PRELOAD entry then says $LIB there,
//                       so that programs of the other ELF class each load a copy of their own

#include "ambrel.h"
#include "elf_reader.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ambrel {

namespace {

// The lexical form of an absolute path, without ".", ".." or repeated slashes. Only for paths whose
// directories are real (no symbolic links), where ".." means the parent.
std::string normal(const std::string& path)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const auto& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// The library's directory: as built in, or found from where this program really is. That is what
// /proc/self/exe says, or where /proc is not mounted (in a bare chroot, say) the path it was started by.
std::string library_directory()
{
    const std::string built_in = AMBREL_LIBRARY_DIR;
    if (built_in.front() == '/')
        return built_in;
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string directory;
    if (length > 0) {
        directory.assign(self, static_cast<size_t>(length));
    } else {
        const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
        if (started == nullptr || realpath(started, self) == nullptr)
            fail(failed, std::string("cannot find where ambrel is: /proc/self/exe: ") + std::strerror(errno));
        directory = self;
    }
    directory.erase(directory.rfind('/'));
    return normal(directory + "/" + built_in);
}

}  // namespace

std::string describe(unsigned char elf_class, uint16_t machine)
{
    return std::string(elf_class == ELFCLASS32 ? "32-bit " : "64-bit ") + elf::machine_name(machine);
}

std::string unusable(const std::string& path, unsigned char elf_class, unsigned char byte_order, uint16_t machine)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    struct stat status;
    elf::Facts facts;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular)
        facts = elf::read(elf::File(fd, static_cast<uint64_t>(status.st_size)));
    close(fd);
    if (!regular)
        return "not a regular file";
    if (!facts.elf)
        return status.st_size == 0 ? "an empty file" : "not an ELF file";
    if (facts.elf_class != elf_class || facts.machine != machine || facts.byte_order != byte_order)
        return "built for " + describe(facts.elf_class, facts.machine) +
               (facts.byte_order == ELFDATA2MSB ? " (big-endian)" : " (little-endian)") + ", not for " +
               describe(elf_class, machine) + (byte_order == ELFDATA2MSB ? " (big-endian)" : " (little-endian)");
    if (facts.type != ET_DYN || facts.executable_flag)
        return "not a shared object";
    if (!facts.headers_inside)
        return "truncated: its program headers or segments lie beyond the end of the file";
    return {};
}

Library find_library()
{
    Library library;
    const std::string directory = library_directory();
    library.path = directory + "/libambrel.so.0";
    library.entry = library.path;
    const std::string loader_lib = AMBREL_LOADER_LIB;
    const size_t tail = loader_lib.size() + 1;
    if (!loader_lib.empty() && directory.size() > tail &&
        directory.compare(directory.size() - tail, tail, "/" + loader_lib) == 0) {
        library.prefix = directory.substr(0, directory.size() - tail);
        library.entry = library.prefix + "/$LIB/libambrel.so.0";
    }
    // The loader splits LD_PRELOAD at spaces and colons, and expands $ORIGIN, $LIB and $PLATFORM in it:
    // such a path would name another file, or none.
    if (directory.find_first_of(" :$") != std::string::npos)
        fail(failed, "cannot use " + library.path + ": LD_PRELOAD cannot hold a path with a space, a colon or a $");
    const std::string why = unusable(library.path, __ehdr_start.e_ident[EI_CLASS], __ehdr_start.e_ident[EI_DATA],
                                     __ehdr_start.e_machine);
    if (!why.empty())
        fail(failed, "cannot use " + library.path + ": " + why);
    return library;
}

}  // namespace ambrel
