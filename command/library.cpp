// SPDX-License-Identifier: MIT
// Finding the library, and judging whether the loader could load it: the loader itself judges, in a trial
// load, the copy this program uses; the ELF reader, by the loader's rules, a copy for programs of another kind.
//
// Built with:
//   AMBREL_LIBRARY_DIR  the library's directory: absolute, or relative to the directory holding this program
//   AMBREL_LOADER_LIB   what the loader expands $LIB to for programs like this one, when the library
//                       directory ends in it (empty otherwise): the LD_PRELOAD entry then says $LIB there,
//                       so that programs of the other ELF class each load a copy of their own

#include "ambrel.h"
#include "elf_reader.h"

#include <dlfcn.h>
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
    for (const auto& part : split(path, "/")) {
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    std::string out;
    for (const auto& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// The library's directory: as built in, or found from where this program really is. That is the file the
// kernel says is mapped where this program's own ELF header is: /proc/self/exe would name the loader, were
// this program started by the loader run as a program ("ld.so /usr/bin/ambrel ..."). Where /proc is not
// mounted (in a bare chroot, say), it is the path it was started by, which the loader run as a program
// puts in AT_EXECFN too.
std::string library_directory()
{
    const std::string built_in = AMBREL_LIBRARY_DIR;
    if (built_in.front() == '/')
        return built_in;
    std::string directory = mapped_file("self", reinterpret_cast<uintptr_t>(&__ehdr_start));
    if (directory.empty() || directory.front() != '/') {
        char self[PATH_MAX];
        const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
        if (started == nullptr || realpath(started, self) == nullptr)
            fail(failed, std::string("cannot find where ambrel is: /proc/self/maps: ") + std::strerror(errno));
        directory = self;
    }
    directory.erase(directory.rfind('/'));
    return normal(directory + "/" + built_in);
}

// A library file, opened and judged by the ELF reader: open, and why it cannot be used (empty if the rules
// find no reason).
struct Examined {
    int fd = -1;
    std::string why;
};

// Opens without waiting (a FIFO in the library's place would block until a writer came) and reads the
// file only if it is a regular one.
Examined examine(const std::string& path, unsigned char elf_class, unsigned char byte_order, uint16_t machine,
                 elf::Rules rules)
{
    Examined file;
    file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (file.fd < 0 || fstat(file.fd, &status) != 0)
        file.why = std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        file.why = "not a regular file";
    else if (status.st_size == 0)
        file.why = "an empty file";
    else
        file.why = elf::refusal(elf::read(elf::File(file.fd, static_cast<uint64_t>(status.st_size))), elf_class,
                                byte_order, machine, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), rules);
    return file;
}

// Loads the library into this process as the loader would load it into COMMAND, and unloads it again: the
// loader judges every field and every dependency, and says why it cannot load it, in its own words. It
// runs nothing doing so, as the library holds no code that runs when loaded or unloaded (examined before),
// and what it loads is gone when this process is replaced by COMMAND. It opens the file just examined
// again through /proc/self/fd, so that a file put in its place since is not what is judged; where /proc is
// not mounted, by its path.
//
// It loads it in a namespace of its own, where nothing but the library and what it needs is loaded: in
// this program's own, a symbol that only this program's C++ runtime defines would be found, which a
// program without that runtime would lack. A new namespace finds the loader, as any library, by its name
// in the library directories; where it cannot load it from there (a bare chroot, an emulator's tree), or
// any other dependency this process has loaded already, the trial is made in this process's namespace.
// Returns why it cannot be used, or nothing.
std::string trial_load(int fd, const std::string& path)
{
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    if (access(name.c_str(), R_OK) != 0)
        name = path;
    const auto loader_said = [&name] {
        const char* error = dlerror();
        std::string why = error != nullptr ? error : "the loader cannot load it";
        if (why.compare(0, name.size() + 2, name + ": ") == 0)
            why.erase(0, name.size() + 2);
        return why;
    };
    void* handle = dlmopen(LM_ID_NEWLM, name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // "NAME: cannot open shared object file", "NAME: wrong ELF class", ...: a dependency it could not load.
        const std::string why = loader_said();
        const size_t end = why.find(": ");
        void* const loaded = end == std::string::npos ? nullptr
                                                      : dlopen(why.substr(0, end).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (loaded == nullptr)
            return why;
        dlclose(loaded);
        handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return loader_said();
    }
    // dlsym looks in the library's dependencies too: the vfork found must be the library's own. It also
    // takes an undefined symbol with an address, to which a program's call would not bind.
    void* const vfork = dlsym(handle, "vfork");
    Dl_info info{};
    link_map* defined_in = nullptr;
    link_map* library = nullptr;
    ElfW(Sym)* symbol = nullptr;
    std::string why;
    if (vfork == nullptr || dladdr1(vfork, &info, reinterpret_cast<void**>(&defined_in), RTLD_DL_LINKMAP) == 0 ||
        dlinfo(handle, RTLD_DI_LINKMAP, &library) != 0 || defined_in != library ||
        dladdr1(vfork, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 || symbol == nullptr ||
        symbol->st_shndx == SHN_UNDEF)
        why = std::string("it does not define vfork") +
              (vfork != nullptr && defined_in != library && info.dli_fname != nullptr
                   ? std::string(": the loader finds it in ") + info.dli_fname
                   : "");
    dlclose(handle);
    return why;
}

}  // namespace

std::string unusable(const std::string& path, unsigned char elf_class, unsigned char byte_order, uint16_t machine)
{
    const Examined file = examine(path, elf_class, byte_order, machine, elf::Rules::loader);
    if (file.fd >= 0)
        close(file.fd);
    return file.why;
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
        fail(failed, "cannot use " + shown(library.path) + ": LD_PRELOAD cannot hold a path with a space, a colon or a $");
    const Examined file = examine(library.path, __ehdr_start.e_ident[EI_CLASS], __ehdr_start.e_ident[EI_DATA],
                                  __ehdr_start.e_machine, elf::Rules::clear);
    std::string why = file.why;
    if (why.empty())
        why = trial_load(file.fd, library.path);
    if (file.fd >= 0)
        close(file.fd);
    if (!why.empty())
        fail(failed, "cannot use " + shown(library.path) + ": " + why);
    return library;
}

}  // namespace ambrel
