// SPDX-License-Identifier: MIT
// libFuzzer target for the command's ELF reader. The same bytes, read from memory and from a file, must
// give the same facts, and the facts must hold together; crashes, leaks, undefined behaviour and reads
// outside the input (AddressSanitizer) are failures too.
#include "elf_reader.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

int memory_file()
{
    static const int fd = memfd_create("elf_fuzz", MFD_CLOEXEC);
    require(fd >= 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const elf::Facts facts = elf::read(elf::Bytes(data, size));

    const int fd = memory_file();
    require(ftruncate(fd, 0) == 0);
    for (size_t done = 0; done < size;) {
        const ssize_t wrote = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        require(wrote > 0);
        done += static_cast<size_t>(wrote);
    }
    require(facts == elf::read(elf::File(fd, size)));
    const auto needed = elf::needed(elf::Bytes(data, size));
    require(needed == elf::needed(elf::File(fd, size)));
    require(needed.size() <= 256);
    for (const auto& name : needed)
        require(!name.empty() && name.size() < 4096 && name.find('\0') == std::string::npos);

    if (!facts.elf)
        require(facts == elf::Facts());
    require(facts.has_interpreter || facts.interpreter.empty());
    require(facts.interpreter.find('\0') == std::string::npos && facts.interpreter.size() < 4096);
    // The vforks of a table it could read, each kept to the limit; the rule judges any, naming this object
    // (the only one in its scope) or none, and none where it defines no vfork.
    require(facts.vfork != elf::Vfork::unknown ||
            (facts.vfork_definitions.empty() && facts.vfork_references.empty() && !facts.symbol_versions));
    require(facts.vfork_definitions.size() <= 256 && facts.vfork_references.size() <= 256);
    require((facts.vfork == elf::Vfork::imported) == !facts.vfork_references.empty());
    elf::Reference dlsym;
    dlsym.newest = true;
    std::vector<elf::Reference> references = facts.vfork_references;
    references.insert(references.end(), {elf::Reference(), dlsym});
    for (const elf::Reference& reference : references) {
        const size_t bound = elf::binding({&facts}, reference);
        require(bound == elf::npos || (bound == 0 && !facts.vfork_definitions.empty()));
    }
    // A verdict for every input, and none that lets through what the reader could not read.
    const std::string why = elf::refusal(facts, ELFCLASS64, ELFDATA2LSB, EM_X86_64, 4096, elf::Rules::loader);
    require(!why.empty() || (facts.elf && facts.headers_inside && facts.has_load && facts.has_dynamic &&
                             facts.defines_vfork && !facts.load_time_code));
    return 0;
}
