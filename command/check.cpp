// SPDX-License-Identifier: MIT
// --check: whether the library would be loaded into what running COMMAND starts, and if not why not. It
// runs none of COMMAND's code: the search asks the kernel to start each file, stopped before its first
// instruction, and what the kernel says there (the program started, secure execution) is
// judged here by the loaders' rules for LD_PRELOAD and /etc/ld.so.preload, which exec cannot show.

#include "ambrel.h"
#include "elf_reader.h"

#include <endian.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ambrel {

namespace {

// What the loader makes of $LIB for a program: the directory its loader lives in, relative to the root,
// which on Debian is lib/<multiarch>, or lib32 for libc6-i386.
std::string loader_lib_of(const std::string& interpreter)
{
    char real[PATH_MAX];
    if (realpath(interpreter.c_str(), real) == nullptr)
        return {};
    std::string directory = real;
    directory.erase(directory.rfind('/'));
    for (const char* root : {"/usr/", "/"})
        if (directory.rfind(root, 0) == 0)
            return directory.substr(std::strlen(root));
    return {};
}

// Whether this user namespace maps an ID that stat() gave: one it does not map shows as the overflow ID,
// which it does not map either. Where the map cannot be read, it is taken as mapped.
bool mapped(const char* map, unsigned long id)
{
    FILE* file = std::fopen(map, "re");
    bool found = file == nullptr;
    for (unsigned long inside, outside, count; file != nullptr && !found &&
                                               std::fscanf(file, "%lu %lu %lu", &inside, &outside, &count) == 3;)
        found = id >= inside && id - inside < count;
    if (file != nullptr)
        std::fclose(file);
    return found;
}

// A capability set in /proc/self/status ("CapInh:", "CapBnd:"), or 0.
uint64_t own_capabilities(const char* name)
{
    FILE* file = std::fopen("/proc/self/status", "re");
    uint64_t set = 0;
    for (char line[256]; file != nullptr && std::fgets(line, sizeof line, file) != nullptr;)
        if (std::strncmp(line, name, std::strlen(name)) == 0)
            set = std::strtoull(line + std::strlen(name), nullptr, 16);
    if (file != nullptr)
        std::fclose(file);
    return set;
}

// Whether a file's capabilities (security.capability, little-endian: its flags, then permitted and
// inheritable sets, their high halves from revision 2 on) give an unprivileged caller something: the
// effective flag, or a permitted set that the bounding set lets through, or an inheritable one the caller has.
bool capabilities_grant(const std::string& path)
{
    vfs_ns_cap_data data{};  // the largest revision's form
    const ssize_t length = getxattr(path.c_str(), "security.capability", &data, sizeof data);
    if (length < static_cast<ssize_t>(XATTR_CAPS_SZ_1))
        return length >= 0;
    const bool wide = length >= static_cast<ssize_t>(XATTR_CAPS_SZ_2);
    const auto set = [wide](uint32_t low, uint32_t high) {
        return le32toh(low) | (wide ? uint64_t{le32toh(high)} << 32 : 0);
    };
    const uint64_t permitted = set(data.data[0].permitted, data.data[1].permitted);
    const uint64_t inheritable = set(data.data[0].inheritable, data.data[1].inheritable);
    return (le32toh(data.magic_etc) & VFS_CAP_FLAGS_EFFECTIVE) != 0 ||
           ((permitted & own_capabilities("CapBnd:")) | (inheritable & own_capabilities("CapInh:"))) != 0;
}

// Whether exec makes the program run with more privileges than the caller, as the files say: the loader
// then ignores every LD_PRELOAD entry that holds a slash, as ours does. Empty if it does not, otherwise why.
// Where the kernel is asked, it says whether it does (AT_SECURE): this says why. Set-ID bits count where the
// mount allows them, no_new_privs does not forbid them and this user namespace maps the owner or group;
// file capabilities where the mount allows them, for a caller other than root.
std::string secure_execution(const std::string& path, const struct stat& status)
{
    struct statvfs mount;
    const bool nosuid = statvfs(path.c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID);
    if (!nosuid && prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
        const bool uid_bit = (status.st_mode & S_ISUID) && mapped("/proc/self/uid_map", status.st_uid);
        const bool gid_bit = (status.st_mode & S_ISGID) && mapped("/proc/self/gid_map", status.st_gid);
        if ((uid_bit ? status.st_uid : geteuid()) != getuid())
            return "set-user-ID user " + std::to_string(status.st_uid);
        if ((gid_bit ? status.st_gid : getegid()) != getgid())
            return "set-group-ID group " + std::to_string(status.st_gid);
    }
    if (!nosuid && getuid() != 0 && capabilities_grant(path))
        return "has file capabilities";
    return {};
}

// Loaders other than glibc's, by the start of their file name. musl's splits LD_PRELOAD at white space and
// colons, expands no $LIB, and reads no /etc/ld.so.preload.
const char* const musl_loader = "ld-musl-";
const char* const musl_separators = " \t\n\v\f\r:";  // isspace() and the colon

// The file glibc's loader reads for libraries to load into every program, secure-execution ones too.
const char* const preload_file = "/etc/ld.so.preload";

// The entries of /etc/ld.so.preload, split as glibc's loader splits them: a # starts a comment that runs
// to the end of the line; entries are separated by spaces, tabs, newlines and colons.
std::vector<std::string> preload_file_entries()
{
    std::vector<std::string> entries;
    FILE* file = std::fopen(preload_file, "re");
    if (file == nullptr)
        return entries;
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(file);
    for (size_t at = 0; (at = text.find('#', at)) != std::string::npos;)
        for (; at < text.size() && text[at] != '\n'; ++at)
            text[at] = ' ';
    for (auto& entry : split(text, " \t\n:"))
        if (!entry.empty())
            entries.push_back(entry);
    return entries;
}

// A path with the loader's $LIB, or ${LIB}, replaced by what it expands to.
std::string expand_lib(std::string entry, const std::string& lib)
{
    for (const char* token : {"${LIB}", "$LIB"})
        for (size_t at; (at = entry.find(token)) != std::string::npos;)
            entry.replace(at, std::strlen(token), lib);
    return entry;
}
bool has_lib(const std::string& entry) { return expand_lib(entry, "") != entry; }

// Whether the file a path names is the library, by whatever name: it calls itself libambrel.so.0.
const char* const soname = "libambrel.so.0";
bool is_library(const std::string& path) { return read_program(path).soname == soname; }

// Where glibc's loader is, on each machine Debian has (the paths programs name in PT_INTERP).
const char* const glibc_loaders[] = {
    "/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux.so.2", "/libx32/ld-linux-x32.so.2", "/lib/ld-linux-aarch64.so.1",
    "/lib/ld-linux-armhf.so.3", "/lib/ld-linux.so.3", "/lib/ld.so.1", "/lib32/ld.so.1", "/lib64/ld.so.1",
    "/lib/ld64.so.1", "/lib64/ld64.so.1", "/lib64/ld64.so.2", "/lib/ld-linux-riscv64-lp64d.so.1",
    "/lib64/ld-linux.so.2",
};

// A loader on this machine, and the programs it starts.
struct Loader {
    std::string path;
    elf::Facts facts;
    std::string lib;  // what it expands $LIB to
};
std::vector<Loader> loaders_here()
{
    std::vector<Loader> loaders;
    std::vector<std::string> seen;
    for (const char* path : glibc_loaders) {
        char real[PATH_MAX];
        if (realpath(path, real) == nullptr || std::find(seen.begin(), seen.end(), real) != seen.end())
            continue;
        seen.emplace_back(real);
        const elf::Facts facts = read_program(path);
        if (facts.elf && facts.glibc_loader)
            loaders.push_back({path, facts, loader_lib_of(path)});
    }
    return loaders;
}

// What --check found: "PATH: FINDING" lines, with the path shown().
struct Findings {
    std::vector<std::string> lines;
    void add(const std::string& path, const std::string& finding) { lines.push_back(shown(path) + ": " + finding); }
};

// Each loader on the machine that would find no copy of the library where a $LIB entry leads it: the
// library's own entry (the programs that COMMAND starts of that kind run unserved, after the loader's
// error), and an entry of /etc/ld.so.preload that names the library (every program of that kind prints the
// loader's error).
void loaders_without_copy(const Library& library, Findings& findings)
{
    struct Entry {
        std::string entry;
        bool own;  // the library's entry in LD_PRELOAD, else one of /etc/ld.so.preload
    };
    std::vector<Entry> entries;
    if (has_lib(library.entry))
        entries.push_back({library.entry, true});
    const auto loaders = loaders_here();
    for (const auto& entry : preload_file_entries())
        if (std::any_of(loaders.begin(), loaders.end(), [&entry](const Loader& loader) {
                return is_library(expand_lib(entry, loader.lib));
            }) || base_name(entry) == soname)
            entries.push_back({entry, false});
    for (const auto& [entry, own] : entries)
        for (const auto& loader : loaders) {
            const std::string file = expand_lib(entry, loader.lib);
            const std::string why =
                loader.lib.empty() && has_lib(entry)
                    ? "it does not say where $LIB leads"
                    : unusable(file, loader.facts.elf_class, loader.facts.byte_order, loader.facts.machine);
            if (!why.empty())
                findings.add(loader.path,
                             "finds no copy of the library for " + elf::kind(loader.facts.elf_class, loader.facts.machine) +
                                 " programs where " +
                                 (own ? "the library's entry in LD_PRELOAD" : std::string(preload_file) + "'s entry") + ", " +
                                 shown(entry) + ", leads it: " + shown(file) + ": " + why +
                                 (own ? " (those that COMMAND starts run unserved, after the loader's error)"
                                      : " (every one prints the loader's error)"));
        }
}

// The sanitizers' runtimes, by what their file names hold: their vfork intercepts the calls and passes them
// on to the next vfork in the loader's order (AddressSanitizer's, LeakSanitizer's, HWAddressSanitizer's), or
// to fork (ThreadSanitizer's), so that one ahead of the library takes none from it.
const char* const intercepting[] = {"libasan.so", "libtsan.so", "liblsan.so", "libhwasan.so", "libclang_rt."};
bool intercepts(const std::string& file)
{
    return std::any_of(std::begin(intercepting), std::end(intercepting),
                       [&file](const char* name) { return base_name(file).find(name) != std::string::npos; });
}

// The file a preloaded entry names for a program whose loader expands $LIB to `lib`: a path as it is; a
// bare name where the loader looks for libraries, LD_LIBRARY_PATH's directories first. Empty where the
// loader would find none, which it then passes over.
std::string preloaded_file(const std::string& entry, const std::string& lib, char* const* environment)
{
    if (entry.find('/') != std::string::npos)
        return expand_lib(entry, lib);
    const char* search = value_of(environment, "LD_LIBRARY_PATH");
    std::vector<std::string> directories = split(search != nullptr ? search : "", ":;");
    for (const char* directory : {"/", "/usr/"})
        directories.push_back(directory + lib);
    directories.insert(directories.end(), {"/lib", "/usr/lib"});
    for (const auto& directory : directories)
        if (!directory.empty() && access((expand_lib(directory, lib) + "/" + entry).c_str(), R_OK) == 0)
            return expand_lib(directory, lib) + "/" + entry;
    return {};
}

// Whether the library would be loaded into the program that exec starts, with the environment exec gets,
// and calls of vfork bound to it: the findings that say why, and the verdict.
struct Judgement {
    Findings findings;
    bool served = false;
};
Judgement judge(const Found& found, const Library& library, const Sanitizer& sanitizer, char* const* environment)
{
    Judgement judged;
    Findings& findings = judged.findings;
    const std::string& path = found.program;
    const elf::Facts& facts = found.facts;
    // Where the kernel was not asked, the verdict says so.
    const std::string read = found.asked ? "" : " (read from the files: the kernel was not asked)";
    const std::string kind = elf::kind(facts.elf_class, facts.machine) + " program";
    if (!facts.headers_inside) {
        findings.add(path, kind + ", malformed: its program headers or segments lie beyond the end of the file");
        findings.add(path, "not served" + read);
        return judged;
    }
    if (!facts.has_interpreter) {
        findings.add(path, kind + ", statically linked: no loader reads LD_PRELOAD");
        findings.add(path, "not served" + read);
        return judged;
    }
    const bool musl = base_name(facts.interpreter).rfind(musl_loader, 0) == 0;
    const std::string loader = facts.interpreter.empty() ? "a loader of a malformed name"
                               : facts.interpreter == path ? "the loader itself, run as a program"
                                                           : shown(facts.interpreter);
    findings.add(path, kind + ", started by " + loader +
                           (musl ? ", musl's loader: it splits LD_PRELOAD at white space and colons, expands no $LIB and reads no " +
                                       std::string(preload_file)
                                 : ""));

    bool served = true;
    struct stat status;
    const std::string privileges = stat(path.c_str(), &status) == 0 ? secure_execution(path, status) : std::string();
    const std::string ignored = musl ? "the loader ignores LD_PRELOAD" : "the loader ignores LD_PRELOAD entries with a slash";
    const bool secure = found.asked ? found.secure : !privileges.empty();
    if (found.asked && found.secure) {
        findings.add(path, (privileges.empty() ? "runs with privileges the caller lacks" : privileges) +
                               ": the kernel starts it in secure-execution mode (AT_SECURE): " + ignored);
        served = false;
    } else if (found.asked && !privileges.empty()) {
        findings.add(path, privileges + ", but the kernel gives it no privileges here (AT_SECURE is 0)");
    } else if (!privileges.empty()) {
        findings.add(path, privileges + ": for this user " + ignored);
        served = false;
    }

    // A program of another kind needs a copy of its own, which only an entry with $LIB can name.
    const auto own = __ehdr_start.e_ident;
    std::string copy = library.path;
    const std::string lib = loader_lib_of(facts.interpreter);
    if (musl) {
        std::string why;
        if (library.entry.find('$') != std::string::npos)
            why = shown(library.entry) + " names no file for it: $LIB is glibc's";
        else if (library.entry.find_first_of(musl_separators) != std::string::npos)
            why = shown(library.entry) + " names no file for it: musl's loader splits it at white space";
        else if (!(why = unusable(copy, facts.elf_class, facts.byte_order, facts.machine)).empty())
            why = shown(copy) + ": " + why;
        if (!why.empty()) {
            findings.add(path, "no copy of the library for it: " + why);
            served = false;
        }
    } else if (!native(facts)) {
        std::string why;
        if (library.prefix.empty()) {
            why = shown(library.entry) + " is for " + elf::kind(own[EI_CLASS], __ehdr_start.e_machine) + " programs alone";
        } else if (lib.empty()) {
            why = "its loader, which says where $LIB leads, is not on this system";
        } else {
            copy = expand_lib(library.entry, lib);
            why = unusable(copy, facts.elf_class, facts.byte_order, facts.machine);
            if (!why.empty())
                why = shown(copy) + ": " + why;
        }
        if (!why.empty()) {
            findings.add(path, "no copy of the library for it: " + why);
            served = false;
        }
    }

    // Calls of vfork bind to the first definition in the loader's order: the preloaded libraries in their
    // order, then what /etc/ld.so.preload lists, then the program's needed libraries. An entry ahead of the
    // library's that defines vfork takes the calls, unless it is a sanitizer's runtime (in secure-execution
    // mode the loader loads only bare names, and only set-user-ID files, which are not looked for here).
    bool shadowed = false;
    if (!secure) {
        const char* preload = value_of(environment, "LD_PRELOAD");
        for (const auto& entry : split(preload != nullptr ? preload : "", musl ? musl_separators : " :")) {
            if (entry == library.entry)
                break;
            const std::string file = entry.empty() ? std::string() : preloaded_file(entry, musl ? "" : lib, environment);
            if (file.empty())  // the loader passes it over
                continue;
            if (is_library(file))
                break;
            if (intercepts(file))
                continue;
            const elf::Facts preloaded = read_program(file);
            if (preloaded.defines_vfork && preloaded.elf_class == facts.elf_class && preloaded.machine == facts.machine &&
                preloaded.byte_order == facts.byte_order) {
                findings.add(path, "LD_PRELOAD's entry " + shown(entry) + ", ahead of the library's, defines vfork: calls of "
                                   "vfork bind to " + shown(file) + "'s, not the library's");
                shadowed = true;
                break;
            }
        }
    }

    // glibc's loader also loads what /etc/ld.so.preload lists, into every program, secure-execution ones too:
    // the library by any name, the file an entry names being what counts.
    if (!musl && !lib.empty()) {
        for (const auto& entry : preload_file_entries()) {
            const std::string file = expand_lib(entry, lib);
            if (file.find('$') == std::string::npos && is_library(file) &&
                unusable(file, facts.elf_class, facts.byte_order, facts.machine).empty()) {
                findings.add(path, std::string(preload_file) + " lists " + shown(entry) +
                                       (base_name(file) != soname ? ", the library by another name" : "") +
                                       ": the loader loads it into every program it starts, secure-execution ones too");
                served = true;
                copy = file;
                break;
            }
        }
    }
    // A program linked against the library loads it as it loads its other needed libraries, from where the
    // loader looks for them (the directories it trusts, in secure-execution mode), whatever LD_PRELOAD holds.
    if (!served && std::find(facts.needed.begin(), facts.needed.end(), soname) != facts.needed.end()) {
        findings.add(path, std::string("needs ") + soname + ": the loader loads it with the program's other libraries, "
                           "whatever LD_PRELOAD holds and in secure-execution mode too (where it finds none, the "
                           "program does not start)");
        served = true;
        copy = soname;
    }
    served = served && !shadowed;

    if (facts.vfork == elf::Vfork::imported)
        findings.add(path, served ? "imports vfork: its own calls of vfork would be served" : "imports vfork");
    else if (facts.vfork == elf::Vfork::not_imported)
        findings.add(path, "does not import vfork: only the libraries it loads and the programs it starts can call it");
    else
        findings.add(path, "has no readable dynamic symbol table: whether it imports vfork is unknown");
    if (!facts.spawners.empty()) {
        std::string names;
        for (const auto& name : facts.spawners)
            names += (names.empty() ? "" : ", ") + name;
        findings.add(path, "imports " + names + ": the children made by those are not served (the C library makes them "
                           "with clone(CLONE_VM|CLONE_VFORK), never through vfork)");
    }
    loaders_without_copy(library, findings);

    // AddressSanitizer's shared runtime, which insists on being the first library loaded: told not to.
    if (!sanitizer.runtime.empty())
        findings.add(sanitizer.preloaded ? path : sanitizer.program,
                     (sanitizer.preloaded ? "LD_PRELOAD holds " : "needs ") + shown(sanitizer.runtime) +
                         ", AddressSanitizer's runtime, which insists on being the first library loaded: " +
                         (sanitizer.caller_decides
                              ? "ASAN_OPTIONS sets " + std::string(link_order_flag) + " already, which ambrel leaves as it is"
                              : "ambrel adds " + std::string(link_order_flag) + "=0 to ASAN_OPTIONS, so that it runs where the library is first"));

    findings.add(path, served ? "served" + read + ": the loader would load " + shown(copy) : "not served" + read);
    judged.served = served;
    return judged;
}

}  // namespace

Verdict check(char* const* argv, const Library& library, std::FILE* out)
{
    // Exactly what running COMMAND would give exec.
    const Sanitizer sanitizer = insisting_runtime(program_for(argv[0]));
    Environment environment;
    environment_for(library, sanitizer, environment);
    if (!environment.problem.empty()) {
        say(out, argv[0], "running it would fail before exec: " + environment.problem);
        return {failed, environment.problem};
    }
    const Found found = find_command(argv, environment.variables.data(), environ);
    for (const auto& line : found.findings)
        std::fprintf(out, "%s\n", line.c_str());
    if (found.status == failed)
        return {failed, found.failure};
    if (found.status != 0)
        return {found.status, found.started_fails || found.status == unknown ? "" : shown(argv[0]) + ": " + std::strerror(found.error)};
    if (found.unreadable) {
        say(out, found.program, "this user may run it but not read it: whether the library would be loaded cannot be found out");
        return {unknown, ""};
    }
    const Judgement judged = judge(found, library, sanitizer, environment.variables.data());
    for (const auto& line : judged.findings.lines)
        std::fprintf(out, "%s\n", line.c_str());
    return {judged.served ? 0 : not_served, ""};
}

}  // namespace ambrel
