// SPDX-License-Identifier: MIT
// --check: whether the library would be loaded into what running COMMAND starts, and if not why not. It
// runs none of COMMAND's code: the search asks the kernel to start each file, stopped before its first
// instruction (search.cpp); what the loader then loads, and whose vfork the calls bind to, is the loader's
// (loader.cpp). Here that is judged: the verdict is one expression over the scope, and the findings beside
// it one table of rules. The exit status is decided here alone (verdict_of).

#include "ambrel.h"
#include "elf_reader.h"
#include "link_map.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace ambrel {

namespace {

// What --check found: "PATH: FINDING" lines, with the path shown().
struct Findings {
    std::vector<std::string> lines;
    void add(const std::string& path, const std::string& finding) { lines.push_back(shown(path) + ": " + finding); }
};

// Whether the library would be loaded into the program that exec starts, with the environment exec gets,
// and calls of vfork bound to it: the findings that say why, and the verdict.
struct Judgement {
    Findings findings;
    bool served = false;
    bool refused = false;  // the loader would refuse to start the program
};

// What the rules below judge: the program found, the library, the scope its loader loads.
struct Case {
    const Found& found;
    const Library& library;
    const Sanitizer& sanitizer;
    const Scope& scope;
    const std::vector<Note>& notes;  // the machine's loaders, of every kind
    bool secure;                     // secure-execution mode
    bool musl;
    bool served;
    const std::string& path() const { return found.program; }
    const Object* library_object() const { return scope.library < scope.objects.size() ? &scope.objects[scope.library] : nullptr; }
};

// The findings beside the verdict, each rule a row: what it says, where it has something to say.
using Rule = void (*)(const Case&, Findings&);
const Rule rules_of_the_findings[] = {
    // Why the library's own entry gives it no copy: for another kind of program, or musl's loader.
    [](const Case& c, Findings& out) {
        if (c.secure || c.library_object() != nullptr)
            return;
        if (const std::string why = library_copy_problem(c.found, c.library, c.musl); !why.empty())
            out.add(c.path(), "no copy of the library for it: " + why);
        else
            for (const auto& object : c.scope.objects)
                if (object.entry == c.library.entry && !object.left_out.empty() && object.origin.rfind("LD_PRELOAD", 0) == 0)
                    out.add(c.path(), "no copy of the library for it: " + shown(object.file) + ": " + object.left_out);
    },
    // What the loader said of the objects it could not preload, where the library is not loaded.
    [](const Case& c, Findings& out) {
        if (c.library_object() == nullptr)
            for (const auto& line : c.scope.said)
                out.add(c.path(), "its loader says: " + shown(line));
    },
    // An entry naming the library that the loader leaves out, but for LD_PRELOAD's own.
    [](const Case& c, Findings& out) {
        for (size_t i = 1; i < c.scope.objects.size(); ++i) {
            const Object& object = c.scope.objects[i];
            if (!object.left_out.empty() && c.scope.facts[i].soname == library_soname && !object.origin.empty() &&
                object.origin.rfind("LD_PRELOAD", 0) != 0 && object.origin != "needed")
                out.add(c.path(), object.origin + ": " + object.left_out);
        }
    },
    // How the library comes in where it does not come by LD_PRELOAD.
    [](const Case& c, Findings& out) {
        const Object* library = c.library_object();
        if (library != nullptr && library->origin.rfind(preload_file, 0) == 0)
            out.add(c.path(), std::string(preload_file) + " lists " + shown(library->entry) +
                                  (base_name(library->file) != library_soname ? ", the library by another name" : "") +
                                  ": the loader loads it into every program it starts, secure-execution ones too");
        else if (library != nullptr && library->origin == "needed")
            out.add(c.path(), std::string("needs ") + library_soname +
                                  ": the loader loads it with the program's other libraries, whatever LD_PRELOAD holds and in "
                                  "secure-execution mode too (where it finds none, the program does not start)");
    },
    // Another object ahead of the library whose vfork the calls bind to.
    [](const Case& c, Findings& out) {
        const Scope& scope = c.scope;
        if (scope.bound >= scope.objects.size() || scope.bound == scope.library)
            return;
        const Object& object = scope.objects[scope.bound];
        if (object.origin.rfind("LD_PRELOAD", 0) == 0)
            out.add(c.path(), object.origin + ", ahead of the library's, defines vfork: calls of vfork bind to " +
                                  shown(object.file) + "'s, not the library's");
        else
            out.add(c.path(), "calls of vfork bind to " + shown(object.file) + "'s, not the library's");
    },
    // Whether the program itself calls vfork.
    [](const Case& c, Findings& out) {
        const elf::Facts& facts = c.found.facts;
        if (facts.vfork == elf::Vfork::imported)
            out.add(c.path(), c.served ? "imports vfork: its own calls of vfork would be served" : "imports vfork");
        else if (facts.vfork == elf::Vfork::not_imported)
            out.add(c.path(), "does not import vfork: only the libraries it loads and the programs it starts can call it");
        else
            out.add(c.path(), "has no readable dynamic symbol table: whether it imports vfork is unknown");
    },
    // The functions that make children without vfork.
    [](const Case& c, Findings& out) {
        std::string names;
        for (const auto& name : c.found.facts.spawners)
            names += (names.empty() ? "" : ", ") + name;
        if (!names.empty())
            out.add(c.path(), "imports " + names + ": the children made by those are not served (the C library makes them "
                              "with clone(CLONE_VM|CLONE_VFORK), never through vfork)");
    },
    // The machine's loaders that find no copy where an entry leads them.
    [](const Case& c, Findings& out) {
        for (const auto& note : c.notes)
            out.add(note.path, note.finding);
    },
    // AddressSanitizer's shared runtime, which insists on being the first library loaded: told not to.
    [](const Case& c, Findings& out) {
        const Sanitizer& sanitizer = c.sanitizer;
        if (!sanitizer.runtime.empty())
            out.add(sanitizer.preloaded ? c.path() : sanitizer.program,
                    (sanitizer.preloaded ? "LD_PRELOAD holds " : "needs ") + shown(sanitizer.runtime) +
                        ", AddressSanitizer's runtime, which insists on being the first library loaded: " +
                        (sanitizer.caller_decides
                             ? "ASAN_OPTIONS sets " + std::string(link_order_flag) + " already, which ambrel leaves as it is"
                             : "ambrel adds " + std::string(link_order_flag) +
                                   "=0 to ASAN_OPTIONS, so that it runs where the library is first"));
    },
};

// What kind of program it is, who starts it, and whether it runs with privileges; false where nothing more
// is to be judged (a malformed or statically linked program).
bool describe(const Found& found, bool& secure, Findings& findings)
{
    const std::string& path = found.program;
    const elf::Facts& facts = found.facts;
    const std::string kind = elf::kind(facts.elf_class, facts.machine) + " program";
    const std::string read = found.asked ? "" : " (read from the files: the kernel was not asked)";
    if (!facts.headers_inside || !facts.has_interpreter) {
        findings.add(path, kind + (!facts.headers_inside
                                       ? ", malformed: its program headers or segments lie beyond the end of the file"
                                       : ", statically linked: no loader reads LD_PRELOAD"));
        findings.add(path, "not served" + read);
        return false;
    }
    const bool musl = musl_program(facts);
    const std::string loader = facts.interpreter.empty() ? "a loader of a malformed name"
                               : facts.interpreter == path ? "the loader itself, run as a program"
                                                           : shown(facts.interpreter);
    findings.add(path, kind + ", started by " + loader +
                           (musl ? ", musl's loader: it splits LD_PRELOAD at white space and colons, expands no $LIB and reads no " +
                                       std::string(preload_file)
                                 : ""));
    const std::string privileges = secure_execution(path);
    const std::string ignored = musl ? "the loader ignores LD_PRELOAD" : "the loader ignores LD_PRELOAD entries with a slash";
    secure = found.asked ? found.secure : !privileges.empty();
    if (found.asked && found.secure)
        findings.add(path, (privileges.empty() ? "runs with privileges the caller lacks" : privileges) +
                               ": the kernel starts it in secure-execution mode (AT_SECURE): " + ignored);
    else if (found.asked && !privileges.empty())
        findings.add(path, privileges + ", but the kernel gives it no privileges here (AT_SECURE is 0)");
    else if (!privileges.empty())
        findings.add(path, privileges + ": for this user " + ignored);
    return true;
}

Judgement judge(const Found& found, const Library& library, const Sanitizer& sanitizer)
{
    Judgement judged;
    Findings& findings = judged.findings;
    const std::string& path = found.program;
    bool secure = false;
    if (!describe(found, secure, findings))
        return judged;
    const Scope scope = scope_of(found, library, secure);
    if (!scope.asked.empty())
        findings.add(path, "its loader, asked, lists what it loads for it: " + std::to_string(scope.objects.size() - 1) +
                               " objects, in its lookup order");
    else
        findings.add(path, std::string("its loader is not asked (") +
                               (!found.asked ? "the kernel was not asked"
                                : secure     ? "secure-execution mode, where it lists nothing"
                                : musl_program(found.facts) ? "musl's"
                                                            : "not glibc's loader installed here, or audit libraries, whose code it would run") +
                               "): what it loads follows from its rules");
    if (!scope.missing.empty()) {
        for (const auto& name : scope.missing)
            findings.add(path, "needs " + shown(name) + ", which the loader finds nowhere: it refuses to start it (exits " +
                                   std::to_string(exit_status(End::not_found, 0)) + ")");
        judged.refused = true;
        return judged;
    }
    // The verdict: the library loaded, and every call bound to it, and no loader on the machine broken by an
    // /etc/ld.so.preload entry that names the library (every program it starts would print its error).
    bool broken = false;
    const std::vector<Note> notes = machine_notes(library, found, broken);
    const bool bound = scope.library < scope.objects.size() && scope.bound == scope.library;
    judged.served = bound && !broken;

    const Case judged_case{found, library, sanitizer, scope, notes, secure, musl_program(found.facts), bound};
    for (const Rule rule : rules_of_the_findings)
        rule(judged_case, findings);
    const std::string read = found.asked ? "" : " (read from the files: the kernel was not asked)";
    findings.add(path, judged.served ? "served" + read + ": the loader would load " + shown(scope.objects[scope.library].file)
                       : bound       ? "not served" + read + " as " + preload_file +
                                     " means: a loader on the machine finds no copy where its entry leads it (above)"
                                     : "not served" + read);
    return judged;
}

// --check's exit status, decided here alone: how the search ended short of a program (exit_status), a
// program this user cannot read (2), the loader refusing the program (127), or the verdict (0 served, 1 not).
Verdict verdict_of(const Found& found, const Judgement* judged, const char* name)
{
    if (found.end == End::own_failure)
        return {failed, found.failure};
    if (found.end != End::none)
        return {exit_status(found.end, found.signal),
                found.started_fails || found.end == End::not_followed ? "" : shown(name) + ": " + std::strerror(found.error)};
    if (judged == nullptr)
        return {unknown, ""};
    if (judged->refused)  // the loader refuses to start it, as it does for want of a library
        return {exit_status(End::not_found, 0), ""};
    return {judged->served ? 0 : not_served, ""};
}

}  // namespace

Verdict check(char* const* argv, const Library& library, std::FILE* out)
{
    // Exactly what running COMMAND would give exec; ASAN_OPTIONS as it would be for the program found.
    Environment environment;
    environment_for(library, Sanitizer{}, environment);
    if (!environment.problem.empty()) {
        say(out, argv[0], "running it would fail before exec: " + environment.problem);
        return {failed, environment.problem};
    }
    const Found found = find_command(argv, environment.variables.data(), environ, true);
    for (const auto& line : found.findings)
        std::fprintf(out, "%s\n", line.c_str());
    if (found.end != End::none)
        return verdict_of(found, nullptr, argv[0]);
    if (found.unreadable) {
        say(out, found.program, "this user may run it but not read it: whether the library would be loaded cannot be found out");
        return verdict_of(found, nullptr, argv[0]);
    }
    const Sanitizer sanitizer = insisting_runtime(found.program, found.facts.needed);
    if (!sanitizer.runtime.empty()) {
        environment_for(library, sanitizer, environment);
        if (!environment.problem.empty()) {
            say(out, argv[0], "running it would fail before exec: " + environment.problem);
            return {failed, environment.problem};
        }
    }
    const Judgement judged = judge(found, library, sanitizer);
    for (const auto& line : judged.findings.lines)
        std::fprintf(out, "%s\n", line.c_str());
    return verdict_of(found, &judged, argv[0]);
}

int check_process(pid_t pid, std::FILE* out)
{
    const std::string process = std::to_string(pid);
    std::vector<std::string> objects;
    std::string why;
    int error = 0;
    if (!linked_objects(pid, objects, why, error))
        fail(failed, "process " + process + ": cannot be read: " + why);
    // The names are the process's own: a relative one is relative to its working directory.
    for (auto& file : objects)
        if (!file.empty() && file[0] != '/')
            file = "/proc/" + process + "/cwd/" + file;
    Scope scope;
    for (const auto& file : objects)
        scope.objects.push_back({scope.objects.empty() ? "" : "loaded", "", file, ""});
    judge_scope(scope, read_program(objects[0]));
    say(out, process, "runs " + shown(objects[0]) + ", with " + std::to_string(objects.size() - 1) +
                          " objects loaded, as its link map lists them");
    if (scope.library == objects.size())
        say(out, process, "the library is not among them");
    else if (scope.bound != scope.library && scope.bound < objects.size())
        say(out, process, "calls of vfork bind to " + shown(objects[scope.bound]) + "'s, not the library's");
    const bool served = scope.library < objects.size() && scope.bound == scope.library;
    say(out, process, served ? "served: calls of vfork bind to " + shown(objects[scope.library]) + "'s" : "not served");
    return served ? 0 : not_served;
}

}  // namespace ambrel
