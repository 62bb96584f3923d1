// SPDX-License-Identifier: MIT
// What the command takes from the C++ runtime, which is linked into it: memory, and the errors the runtime
// would throw. The command is built without exceptions, so where the runtime would throw, the command ends
// as its own failure instead (out of memory: exit 125, never an abort).
//
// These definitions also keep the runtime's exception machinery out of the program: nothing here throws,
// so the linker takes neither the runtime's operator new nor its __throw_* functions, nor what those would
// pull in after them (std::random_device, whose open is not open64 in a 32-bit program).

#include "ambrel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// A logic error of the command's own (a position beyond a string's end, say): a fault in the command.
[[noreturn]] void internal_verror(const char* format, std::va_list arguments)
{
    std::fflush(stdout);
    std::fputs("ambrel: internal error: ", stderr);
    std::vfprintf(stderr, format, arguments);
    std::fputc('\n', stderr);
    std::exit(ambrel::failed);
}
[[noreturn]] void internal_error(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    internal_verror(format, arguments);
}

void* allocate(std::size_t size)
{
    void* memory = std::malloc(size != 0 ? size : 1);
    if (memory == nullptr)
        ambrel::out_of_memory();
    return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

// Every function of the runtime's functexcept.o, so that none of it is linked in.
namespace std {
void __throw_bad_alloc() { ambrel::out_of_memory(); }
void __throw_bad_array_new_length() { ambrel::out_of_memory(); }
void __throw_length_error(const char*) { ambrel::out_of_memory(); }  // more than any memory could hold
void __throw_bad_exception() { internal_error("bad exception"); }
void __throw_bad_cast() { internal_error("bad cast"); }
void __throw_bad_typeid() { internal_error("bad typeid"); }
void __throw_logic_error(const char* what) { internal_error("%s", what); }
void __throw_domain_error(const char* what) { internal_error("%s", what); }
void __throw_invalid_argument(const char* what) { internal_error("%s", what); }
void __throw_out_of_range(const char* what) { internal_error("%s", what); }
void __throw_runtime_error(const char* what) { internal_error("%s", what); }
void __throw_range_error(const char* what) { internal_error("%s", what); }
void __throw_overflow_error(const char* what) { internal_error("%s", what); }
void __throw_underflow_error(const char* what) { internal_error("%s", what); }
void __throw_out_of_range_fmt(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    internal_verror(format, arguments);
}
}  // namespace std

// The strings' code, compiled here without exceptions: the runtime's own copy catches them, which would
// link its exception machinery in (the unwinder, the demangler, an emergency pool allocated at start).
template class std::basic_string<char>;
