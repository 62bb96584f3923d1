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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ambrel {

namespace {

// The lexical form of an absolute path, without ".", ".." or repeated slashes. Only for paths whose
// directories are real (no symbolic links), where ".." means the parent.
std::string normal(const std::string& path)
{
    std::string out;
    for (const auto& name : split(path, "/")) {
        if (name == "..")
            out.erase(std::min(out.size(), out.rfind('/')));
        else if (!name.empty() && name != ".")
            out.append("/").append(name);
    }
    return out.empty() ? "/" : out;
}

// The library's directory: as built in, or found from where this program really is. That is the file the
// kernel says is mapped where this program's own ELF header is: /proc/self/exe, where the kernel started
// this program, but the loader, were this program started by the loader run as a program ("ld.so
// /usr/bin/ambrel ..."). Where /proc is not mounted (in a bare chroot, say), it is the path it was started
// by, which the loader run as a program puts in AT_EXECFN too.
std::string library_directory()
{
    const std::string built_in = AMBREL_LIBRARY_DIR;
    if (built_in.front() == '/')
        return built_in;
    // The kernel started this program itself where it mapped a loader for it (AT_BASE); the loader run as
    // a program has none. Then the file mapped there is found in all of /proc/self/maps, which costs more
    // than the rest of the command's start.
    const bool by_kernel = getauxval(AT_BASE) != 0;
    std::string directory;
    char self[PATH_MAX];
    const ssize_t length = by_kernel ? readlink("/proc/self/exe", self, sizeof self - 1) : -1;
    if (length > 0)
        directory.assign(self, static_cast<size_t>(length));
    else
        directory = mapped_file("self", reinterpret_cast<uintptr_t>(&__ehdr_start));
    if (directory.empty() || directory.front() != '/') {
        const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
        if (started == nullptr || realpath(started, self) == nullptr)
            fail(failed, std::string("cannot find where ambrel is: /proc/self/maps: ") + std::strerror(errno));
        directory = self;
    }
    directory.erase(directory.rfind('/'));
    return normal(directory + "/" + built_in);
}

// A library file, opened and judged by the ELF reader: open, and why it cannot be used (empty if the rules
// find no reason). Where opening or reading it failed for want of this process's resources (open files,
// memory), `error` says which: that is no fault of the library's.
struct Examined {
    int fd = -1;
    std::string why;
    int error = 0;
    uint64_t span = 0;  // the addresses its segments take, which the loader maps at once
};

// Whether an errno value says that this process ran out of something, rather than that a file is wrong.
bool resource(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Opens without waiting (a FIFO in the library's place would block until a writer came) and reads the
// file only if it is a regular one.
Examined examine(const std::string& path, unsigned char elf_class, unsigned char byte_order, uint16_t machine,
                 elf::Rules rules)
{
    Examined file;
    file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (file.fd < 0 || fstat(file.fd, &status) != 0) {
        const int error = errno;
        file.why = std::strerror(error);
        file.error = resource(error) ? error : 0;
    } else if (!S_ISREG(status.st_mode)) {
        file.why = "not a regular file";
    } else if (status.st_size == 0) {
        file.why = "an empty file";
    } else {
        const elf::Facts facts = elf::read(elf::File(file.fd, static_cast<uint64_t>(status.st_size)));
        file.span = facts.load_span;
        file.why = elf::refusal(facts, elf_class, byte_order, machine, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), rules);
    }
    return file;
}

// Whether this process could map `size` bytes more now, private and writable as a library's data is: the
// kernel's own answer, from a mapping made and unmade at once. Where it could not, a loader that failed to
// map the library's segments ran into this process's limits, not into a fault of the library.
bool room_for(uint64_t size)
{
    if (size == 0 || size > SIZE_MAX)
        return true;  // nothing to map, or more than any process could: the library's own fault
    void* const at = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED)
        return false;
    munmap(at, static_cast<size_t>(size));
    return true;
}

// Loads the library into this process as the loader would load it into COMMAND, and unloads it again: the
// loader judges every field and every dependency, and says why it cannot load it, in its own words. It
// runs nothing doing so, as the library holds no code that runs when loaded or unloaded (examined before),
// and what it loads is gone when this process is replaced by COMMAND. It is loaded by its path (a
// /proc/self/fd name would make a debugger of this process open that name in its own), and the file mapped
// must be the one just examined: one put in its place since is refused.
//
// This program's own namespace holds what a C program's does: the C library and the loader, and what
// LD_PRELOAD brought, as it will bring it to COMMAND. The C++ runtime is linked into this program, and
// exports nothing: a library that needs a symbol only that runtime defines is refused, as a program without
// it would refuse it.
//
// Returns why it cannot be used, or nothing; `error` is set where the loader failed for want of this
// process's resources (open files, memory) rather than for a fault of the library.
std::string trial_load(const Examined& file, const std::string& path, int& error)
{
    const std::string& name = path;
    void* const handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* said = dlerror();
        std::string why = said != nullptr ? said : "the loader cannot load it";
        if (why.compare(0, name.size() + 2, name + ": ") == 0)
            why.erase(0, name.size() + 2);
        // Where a system call failed, the loader ends its message with the error's text; where it could not
        // map a segment, it says so without one, and the kernel is asked whether this process has the room.
        for (const int cause : {EMFILE, ENFILE, ENOMEM}) {
            const std::string text = std::string(": ") + std::strerror(cause);
            if (why.size() > text.size() && why.compare(why.size() - text.size(), text.size(), text) == 0)
                error = cause;
        }
        const std::string unmapped = "failed to map segment from shared object";
        if (why.size() >= unmapped.size() && why.compare(why.size() - unmapped.size(), unmapped.size(), unmapped) == 0 &&
            !room_for(file.span))
            error = ENOMEM;
        return why;
    }
    link_map* loaded = nullptr;
    struct stat examined;
    dev_t device = 0;
    ino_t inode = 0;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &loaded) == 0 && loaded != nullptr && fstat(file.fd, &examined) == 0 &&
        mapped_identity("self", static_cast<uint64_t>(loaded->l_addr), device, inode) &&
        (device != examined.st_dev || inode != examined.st_ino)) {
        dlclose(handle);
        return "it was replaced while it was being judged";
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
    int error = file.error;
    if (why.empty())
        why = trial_load(file, library.path, error);
    if (file.fd >= 0)
        close(file.fd);
    // Short of open files or memory, the library cannot be judged: that says nothing about the library.
    if (error != 0) {
        const std::string limit = limit_behind(error);
        fail(failed, "cannot check " + shown(library.path) + (limit.empty() ? "" : " within " + limit) + ": " +
                         std::strerror(error));
    }
    if (!why.empty())
        fail(failed, "cannot use " + shown(library.path) + ": " + why);
    return library;
}

}  // namespace ambrel
