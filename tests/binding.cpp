// SPDX-License-Identifier: MIT
// Which vfork a program gets: the library's wherever the library stands ahead of the C library, and the C
// library's where the library is only opened with dlopen. Opening and closing it runs and prints nothing.
#include "early.h"
#include "isolated.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using isolated::require;

namespace {

std::string object_holding(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return "(no object)";
    return info.dli_fname;
}

bool is_library(const std::string& path)
{
    const std::string name = "/libambrel.so.0";
    return path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0;
}

std::string loader_error()
{
    const char* text = dlerror();
    return text != nullptr ? text : "no reason given";
}

// The program's own reference, the one that its calls of vfork go through.
const void* program_vfork() { return reinterpret_cast<const void*>(&vfork); }

}  // namespace

ISOLATED_TEST(Binding, ProgramsVforkResolvesIntoTheLibrary)
{
    const std::string holder = object_holding(program_vfork());
    require(is_library(holder), "the program's vfork resolves into " + holder);
}

// What the loader runs when it maps or unmaps an object is named in the object's dynamic section.
bool names_code_to_run(const link_map* object)
{
    for (const ElfW(Dyn)* entry = object->l_ld; entry->d_tag != DT_NULL; ++entry)
        switch (entry->d_tag) {
        case DT_INIT:
        case DT_FINI:
        case DT_INIT_ARRAY:
        case DT_FINI_ARRAY:
        case DT_PREINIT_ARRAY:
            return true;
        }
    return false;
}

ISOLATED_TEST(Dlopen, OpeningAndClosingRunsAndPrintsNothingAndLeavesProgramsVforkAlone)
{
    const char* path = std::getenv("AMBREL_UNDER_TEST");
    if (path == nullptr)
        isolated::skip("needs AMBREL_UNDER_TEST, the path of the library, as the test run sets it");
    isolated::Capture output;
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    require(handle != nullptr, "dlopen: " + loader_error());
    link_map* object = nullptr;
    require(dlinfo(handle, RTLD_DI_LINKMAP, &object) == 0, "dlinfo: " + loader_error());
    require(!names_code_to_run(object), "the library names code for the loader to run");
    const void* own = dlsym(handle, "vfork");
    require(own != nullptr && is_library(object_holding(own)), "the opened library does not define vfork");
    const std::string holder = object_holding(program_vfork());
    require(holder.find("/libc.so.") != std::string::npos,
            "the program's vfork resolves into " + holder + ", not the C library");
    require(dlclose(handle) == 0, "dlclose: " + loader_error());
    require(output.text().empty(), "opening and closing printed: " + output.text());
}

namespace {

int count_lines(const char* path)
{
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return -1;
    int lines = 0;
    for (int c; (c = std::fgetc(file)) != EOF;)
        lines += c == '\n';
    std::fclose(file);
    return lines;
}

}  // namespace

ISOLATED_TEST_WITHIN(Dlopen, AThousandCyclesPrintNothingAndLeakNoDescriptorOrMapping, 120)
{
    const char* path = std::getenv("AMBREL_UNDER_TEST");
    if (path == nullptr)
        isolated::skip("needs AMBREL_UNDER_TEST, the path of the library, as the test run sets it");
    isolated::Capture output;
    // One cycle first, so that whatever the loader keeps for good (its caches) is there before counting.
    void* first = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    require(first != nullptr && dlclose(first) == 0, "the first cycle failed: " + loader_error());
    const int descriptors = isolated::count_entries("/proc/self/fd");
    const int mappings = count_lines("/proc/self/maps");
    for (int cycle = 0; cycle < 1000; ++cycle) {
        void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        require(handle != nullptr, "dlopen, cycle " + std::to_string(cycle) + ": " + loader_error());
        require(dlclose(handle) == 0, "dlclose, cycle " + std::to_string(cycle) + ": " + loader_error());
    }
    require(isolated::count_entries("/proc/self/fd") == descriptors, "descriptors leaked");
    require(count_lines("/proc/self/maps") == mappings, "mappings leaked");
    require(output.text().empty(), "the cycles printed: " + output.text());
}

// The library needs no initialisation: a vfork made by another library's constructor, before main, is
// already its own. Runs with the early fixture loaded.
ISOLATED_TEST(Early, VforkFromAConstructorBeforeMainIsAlreadyServed)
{
    auto report = reinterpret_cast<decltype(&early_report)>(dlsym(RTLD_DEFAULT, "early_report"));
    require(report != nullptr, "needs libearly.so loaded");
    const EarlyReport& early = *report();
    require(is_library(early.vfork_from), std::string("the constructor's vfork went to ") + early.vfork_from);
    require(early.result > 0, "the constructor's vfork returned " + std::to_string(early.result));
    require(early.child_status == 5, "the constructor's child ended with " + std::to_string(early.child_status));
    require(early.seen_after_child == 0, "the constructor's child wrote into its parent's memory");
}
