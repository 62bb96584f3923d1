// SPDX-License-Identifier: MIT
// What a loader loads into a program, in its lookup order, and which object's vfork the calls bind to.
// glibc's loader is asked (LD_TRACE_LOADED_OBJECTS: it lists the objects and exits, running none of their
// code) where the kernel mapped one installed here, by identity, outside secure-execution mode; elsewhere
// (secure-execution mode, musl's loader, tracing refused) the loaders' rules make the scope from the files:
// one row each, below. The binding is the loader's lookup and matching of versions over the scope, read
// from the objects' own symbol tables (elf_reader.cpp).

#include "ambrel.h"
#include "elf_reader.h"
#include "exec_rules.h"
#include "machines.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ambrel {

namespace {

// What the loader makes of $LIB for a program: the directory its loader lives in, relative to the root,
// which on Debian is lib/<multiarch>, or lib32 for libc6-i386.
std::string lib_of(const std::string& interpreter)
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

// The loaders' rules where the loader is not asked, one row each: how it splits LD_PRELOAD, whether it
// expands $LIB and reads /etc/ld.so.preload, and what it keeps of LD_PRELOAD in secure-execution mode.
struct LoaderRules {
    const char* name;
    std::vector<std::string> (*entries)(std::string_view);  // how it splits LD_PRELOAD
    bool expands_lib;
    bool reads_preload_file;
    bool keeps_bare_names_when_secure;  // glibc: bare names, found in its trusted places, set-user-ID files alone
};
const LoaderRules glibc_rules{"glibc's loader", rules::glibc_preload_entries, true, true, true};
const LoaderRules musl_rules{"musl's loader", rules::musl_preload_entries, false, false, false};
const char* const musl_loader = "ld-musl-";  // its file name's start

// Its cache of where the libraries in its trusted directories are, which ldconfig writes.
const char* const cache_file = "/etc/ld.so.cache";

std::string whole_file(const char* path)
{
    std::string text;
    FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, got);
    std::fclose(file);
    return text;
}

std::vector<std::string> preload_file_entries() { return rules::preload_file_entries(whole_file(preload_file)); }
std::string expand_lib(const std::string& entry, const std::string& lib) { return rules::expand_lib(entry, lib); }
bool has_lib(const std::string& entry) { return rules::has_lib(entry); }

// Whether the file a path names is the library, by whatever name: it calls itself libambrel.so.0.
constexpr const char* soname = library_soname;
bool is_library(const std::string& path) { return read_program(path, false).soname == soname; }

// The paths glibc's cache gives for a library's bare name, in its order ("glibc-ld.so.cache1.1": a header,
// then entries of flags, key, value, OS version and hardware capabilities, the strings at offsets from the
// file's start). Which of them suits a program the loader decides by the file itself, as is done here.
std::vector<std::string> cached(const std::string& name)
{
    const std::string text = whole_file(cache_file);
    static const char magic[] = "glibc-ld.so.cache1.1";
    std::vector<std::string> paths;
    const size_t start = text.find(magic);
    constexpr size_t header = sizeof magic - 1 + 4 * 8, entry = 24;
    if (start == std::string::npos || text.size() - start < header)
        return paths;
    uint32_t count;
    std::memcpy(&count, text.data() + start + sizeof magic - 1, sizeof count);
    const auto string_at = [&text](uint32_t offset) {
        return offset < text.size() ? std::string(text.c_str() + offset) : std::string();
    };
    for (size_t i = 0; i < count && start + header + (i + 1) * entry <= text.size(); ++i) {
        uint32_t key, value;
        std::memcpy(&key, text.data() + start + header + i * entry + 4, sizeof key);
        std::memcpy(&value, text.data() + start + header + i * entry + 8, sizeof value);
        if (string_at(key) == name)
            paths.push_back(string_at(value));
    }
    return paths;
}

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
    for (const auto& machine : machines::all())
    for (const char* path : machine.loaders) {
        char real[PATH_MAX];
        if (realpath(path, real) == nullptr || std::find(seen.begin(), seen.end(), real) != seen.end())
            continue;
        seen.emplace_back(real);
        const elf::Facts facts = read_program(path);
        if (facts.elf && facts.glibc_loader)
            loaders.push_back({path, facts, lib_of(path)});
    }
    return loaders;
}

// The installed glibc loader that is the file the kernel mapped, by identity; empty for none.
std::string trusted_loader(const Found& found)
{
    for (const auto& loader : loaders_here()) {
        struct stat status;
        if (stat(loader.path.c_str(), &status) == 0 && status.st_dev == found.interpreter_device &&
            status.st_ino == found.interpreter_inode)
            return loader.path;
    }
    return {};
}

// A bare name, found where glibc's loader finds one for a program whose loader expands $LIB to `lib`:
// LD_LIBRARY_PATH's directories (not in secure-execution mode), its cache, its trusted directories; a file of
// the program's kind (elf_class, machine). In secure-execution mode LD_PRELOAD's names count only where the
// file is set-user-ID. Empty where it finds none.
std::string found_bare(const std::string& name, const std::string& lib, const elf::Facts& program, char* const* environment,
                       bool secure, bool set_user_id_only)
{
    std::vector<std::string> candidates;
    const char* search = secure ? nullptr : last_value(environment, "LD_LIBRARY_PATH");
    for (const auto& directory : split(search != nullptr ? search : "", ":;"))
        if (!directory.empty())
            candidates.push_back(expand_lib(directory, lib) + "/" + name);
    for (const auto& path : cached(name))
        candidates.push_back(path);
    for (const char* directory : {"/", "/usr/"})
        candidates.push_back(directory + lib + "/" + name);
    for (const char* directory : {"/lib/", "/usr/lib/"})
        candidates.push_back(directory + name);
    for (const auto& candidate : candidates) {
        struct stat status;
        if (stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || access(candidate.c_str(), R_OK) != 0)
            continue;
        const elf::Facts facts = read_program(candidate, false);
        if (facts.elf_class != program.elf_class || facts.machine != program.machine)
            continue;  // the loader passes over a library of another kind
        if (set_user_id_only && !(status.st_mode & S_ISUID))
            continue;
        return candidate;
    }
    return {};
}

// Each loader on the machine that would find no copy of the library where a $LIB entry leads it: the
// library's own entry (the programs that COMMAND starts of that kind run unserved, after the loader's
// error), and an entry of /etc/ld.so.preload that names the library (every program of that kind prints the
// loader's error, and `broken` is set: the machine is not served as that entry means it to be).
void loaders_without_copy(const Library& library, char* const* environment, std::vector<Note>& notes, bool& broken)
{
    struct Entry {
        std::string entry;
        bool own;  // the library's entry in LD_PRELOAD, else one of /etc/ld.so.preload
    };
    const auto loaders = loaders_here();
    std::vector<Entry> entries;
    if (has_lib(library.entry))
        entries.push_back({library.entry, true});
    for (const auto& entry : preload_file_entries())
        if (base_name(entry) == soname || std::any_of(loaders.begin(), loaders.end(), [&](const Loader& loader) {
                return entry.find('/') != std::string::npos && is_library(expand_lib(entry, loader.lib));
            }))
            entries.push_back({entry, false});
    for (const auto& [entry, own] : entries)
        for (const auto& loader : loaders) {
            const bool bare = entry.find('/') == std::string::npos;
            const std::string file =
                bare ? found_bare(entry, loader.lib, loader.facts, environment, false, false) : expand_lib(entry, loader.lib);
            const std::string why =
                loader.lib.empty() && has_lib(entry) ? "it does not say where $LIB leads"
                : bare && file.empty()               ? "no file of that name where it looks for libraries"
                                                     : unusable(file, loader.facts.elf_class, loader.facts.byte_order,
                                                                loader.facts.machine);
            if (why.empty())
                continue;
            notes.push_back({loader.path,
                         "finds no copy of the library for " + elf::kind(loader.facts.elf_class, loader.facts.machine) +
                             " programs where " +
                             (own ? "the library's entry in LD_PRELOAD" : std::string(preload_file) + "'s entry") + ", " +
                             shown(entry) + ", leads it: " + (bare && file.empty() ? shown(entry) : shown(file)) + ": " + why +
                             (own ? " (those that COMMAND starts run unserved, after the loader's error)"
                                  : " (every one prints the loader's error)")});
            broken |= !own;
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

// The object whose vfork calls bind to, by the loader's lookup and its matching of versions: for each
// reference that an object in the scope makes, for one at the C library's own version of vfork, as a
// program calling it makes, and for dlsym's, which takes the newest. A sanitizer's runtime, whose vfork
// passes the call on, is passed over. The library's index where every one binds to the library; otherwise
// the object one binds to instead, or the scope's size for none.
size_t bound_object(const std::vector<Object>& scope, const std::vector<elf::Facts>& facts, size_t library)
{
    std::vector<const elf::Facts*> lookup;
    std::vector<elf::Reference> references;
    for (size_t i = 0; i < scope.size(); ++i) {
        const bool in = scope[i].left_out.empty();
        const bool passes_on = facts[i].vfork_intercepted || (i > 0 && intercepts(scope[i].file));
        lookup.push_back(in && !passes_on ? &facts[i] : nullptr);
        if (!in)
            continue;
        references.insert(references.end(), facts[i].vfork_references.begin(), facts[i].vfork_references.end());
        if (i > 0 && facts[i].soname.rfind("libc.so", 0) == 0)
            for (const auto& definition : facts[i].vfork_definitions)
                if (!definition.hidden)
                    references.push_back({definition.version, false, false});
    }
    references.push_back({{}, false, true});  // dlsym's, which a program or a library may look vfork up with
    for (const auto& reference : references) {
        const size_t at = elf::binding(lookup, reference);
        if (at != library)
            return at == elf::npos ? scope.size() : at;
    }
    return library;
}

// Why the library's own entry gives the program no copy of the library, as the files say: for musl, an entry
// with $LIB or white space; for a program of another kind, an entry without $LIB, or no copy where it leads.
std::string copy_problem(const Found& found, const Library& library, bool musl, const std::string& lib)
{
    const elf::Facts& facts = found.facts;
    const auto own = __ehdr_start.e_ident;
    std::string copy = library.path;
    if (musl) {
        if (library.entry.find('$') != std::string::npos)
            return shown(library.entry) + " names no file for it: $LIB is glibc's";
        if (library.entry.find_first_of(rules::musl_preload_separators) != std::string::npos)
            return shown(library.entry) + " names no file for it: musl's loader splits it at white space";
    } else if (!native(facts)) {
        if (library.prefix.empty())
            return shown(library.entry) + " is for " + elf::kind(own[EI_CLASS], __ehdr_start.e_machine) + " programs alone";
        if (lib.empty())
            return "its loader, which says where $LIB leads, is not on this system";
        copy = expand_lib(library.entry, lib);
    } else {
        return {};
    }
    const std::string why = unusable(copy, facts.elf_class, facts.byte_order, facts.machine);
    return why.empty() ? std::string() : shown(copy) + ": " + why;
}

// The scope as the loader's rules make it, read from the files: the program, LD_PRELOAD's entries, those of
// /etc/ld.so.preload, the program's own needed libraries (of which only the library matters here).
std::vector<Object> modelled_scope(const Found& found, const Library& library, const LoaderRules& loader,
                                   const std::string& lib, bool secure, char* const* environment)
{
    const elf::Facts& program = found.facts;
    std::vector<Object> scope{{"", "", found.program, ""}};
    const auto place = [&](const std::string& origin, const std::string& entry, bool from_environment) {
        Object object{origin + " " + shown(entry), entry, "", ""};
        const bool bare = entry.find('/') == std::string::npos;
        if (entry == library.entry && !(object.left_out = copy_problem(found, library, !loader.expands_lib, lib)).empty()) {
            object.file = library.path;
        } else if (!loader.expands_lib && entry.find('$') != std::string::npos) {
            object.left_out = "it names no file for it: $LIB is glibc's";
        } else if (secure && from_environment && (!bare || !loader.keeps_bare_names_when_secure)) {
            object.left_out = "the loader ignores it in secure-execution mode";
        } else if (bare) {
            object.file = found_bare(entry, lib, program, environment, secure, secure && from_environment);
            if (object.file.empty())
                object.left_out = secure && from_environment
                                      ? "no set-user-ID file of that name where the loader trusts it"
                                      : "no file of that name where the loader looks for libraries";
        } else {
            object.file = loader.expands_lib ? expand_lib(entry, lib) : entry;
            const elf::Facts preloaded = read_program(object.file, false);
            if (access(object.file.c_str(), R_OK) != 0)
                object.left_out = std::strerror(errno);
            else if (!preloaded.elf || preloaded.elf_class != program.elf_class || preloaded.machine != program.machine ||
                     preloaded.byte_order != program.byte_order)
                object.left_out = "not a library for it";
        }
        scope.push_back(object);
    };
    const char* preload = last_value(environment, "LD_PRELOAD");
    for (const auto& entry : loader.entries(preload != nullptr ? preload : ""))
        place("LD_PRELOAD's entry", entry, true);
    if (loader.reads_preload_file)
        for (const auto& entry : preload_file_entries())
            place(std::string(preload_file) + "'s entry", entry, false);
    // A needed library the files cannot place (found through the program's own run path, say) is loaded
    // all the same, or the program does not start.
    for (const auto& name : program.needed)
        if (name == soname) {
            place("needed", name, false);
            if (!scope.back().left_out.empty())
                scope.back() = {"needed", name, library.path, ""};
        }
    return scope;
}


// Whether the loader would load audit libraries, whose code it runs as it loads the others, listing or not:
// LD_AUDIT, the loader's --audit, or the program's own DT_AUDIT.
bool audited(const Found& found, char* const* environment)
{
    return last_value(environment, "LD_AUDIT") != nullptr || found.facts.names_audit ||
           std::find(found.given.begin(), found.given.end(), "--audit") != found.given.end();
}

// Asks the loader to list what it loads for the program, with the exec that started it and the
// environment that exec had (less what would change the listing or have it relocate, running code): false
// where it did not list it (it was not let run, or did not end in time).
bool ask_loader(const Found& found, const std::string& loader, Listing& listing)
{
    std::vector<std::string> environment;
    for (const auto& variable : found.environment)
        if (variable.rfind("LD_WARN=", 0) != 0 && variable.rfind("LD_VERBOSE=", 0) != 0 &&
            variable.rfind("LD_TRACE_", 0) != 0 && variable.rfind("LD_BIND_NOW=", 0) != 0)
            environment.push_back(variable);
    environment.push_back("LD_TRACE_LOADED_OBJECTS=1");
    std::vector<char*> argv, envp;
    for (const auto& argument : found.given)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const auto& variable : environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const Started again = list_loaded(found.executed, argv.data(), envp.data(), loader, listing);
    if (!again.limit.empty())
        fail(failed, "cannot ask the loader what it loads for " + shown(found.program) + ": " + again.limit);
    return listing.asked && listing.finished;
}

// The listed objects as a scope: each that an LD_PRELOAD entry names is said to come from it.
std::vector<Object> listed_scope(const Found& found, const std::vector<std::string>& files, const std::string& lib,
                                 char* const* environment)
{
    std::vector<Object> scope{{"", "", found.program, ""}};
    const char* preload = last_value(environment, "LD_PRELOAD");
    const auto entries = rules::glibc_preload_entries(preload != nullptr ? preload : "");
    for (const auto& file : files) {
        Object object{"", "", file, ""};
        for (const auto& entry : entries)
            if (entry == base_name(file) || same_file(expand_lib(entry, lib), file))
                object = {"LD_PRELOAD's entry " + shown(entry), entry, file, ""};
        scope.push_back(object);
    }
    return scope;
}

}  // namespace

std::string loader_lib_of(const std::string& interpreter) { return lib_of(interpreter); }

std::string library_copy_problem(const Found& found, const Library& library, bool musl)
{
    return copy_problem(found, library, musl, musl ? std::string() : lib_of(found.facts.interpreter));
}

bool is_library_file(const std::string& path) { return is_library(path); }

bool musl_program(const elf::Facts& facts) { return base_name(facts.interpreter).rfind(musl_loader, 0) == 0; }

Scope scope_of(const Found& found, const Library& library, bool secure)
{
    // The environment of the exec that started the program: ambrel's, or what env made of it.
    std::vector<char*> variables;
    for (const auto& variable : found.environment)
        variables.push_back(const_cast<char*>(variable.c_str()));
    variables.push_back(nullptr);
    char* const* environment = variables.data();
    Scope scope;
    const bool musl = musl_program(found.facts);
    const std::string lib = musl ? std::string() : lib_of(found.facts.interpreter);
    const std::string loader = found.asked && !secure && !audited(found, environment) ? trusted_loader(found) : std::string();
    Listing listing;
    if (!loader.empty() && ask_loader(found, loader, listing)) {
        scope.asked = loader;
        std::vector<std::string> files;
        rules::loaded_objects(listing.listed, files, scope.missing);
        scope.objects = listed_scope(found, files, lib, environment);
        for (const auto& line : split(listing.said, "\n"))
            if (line.find("cannot be preloaded") != std::string::npos)
                scope.said.push_back(line);
    } else {
        scope.objects = modelled_scope(found, library, musl ? musl_rules : glibc_rules, lib, secure, environment);
    }
    judge_scope(scope, found.facts);
    return scope;
}

void judge_scope(Scope& scope, const elf::Facts& program)
{
    scope.facts.clear();
    scope.library = scope.objects.size();
    for (size_t i = 0; i < scope.objects.size(); ++i) {
        scope.facts.push_back(i == 0 ? program : read_program(scope.objects[i].file));
        if (i > 0 && scope.objects[i].left_out.empty() && scope.facts[i].soname == soname && scope.library == scope.objects.size())
            scope.library = i;
    }
    scope.bound = bound_object(scope.objects, scope.facts, scope.library);
}

std::vector<Note> machine_notes(const Library& library, const Found& found, bool& broken)
{
    std::vector<char*> variables;
    for (const auto& variable : found.environment)
        variables.push_back(const_cast<char*>(variable.c_str()));
    variables.push_back(nullptr);
    std::vector<Note> notes;
    loaders_without_copy(library, variables.data(), notes, broken);
    return notes;
}

}  // namespace ambrel
