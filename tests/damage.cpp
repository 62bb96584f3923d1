// SPDX-License-Identifier: MIT
// damage LIBRARY: lists the ways of damaging it (damage.h), one a line: NAME, then "runs-code" or "-", then
// what it is. damage LIBRARY NAME OUT: writes the library so damaged to OUT.
#include "damage.h"

#include <cstdio>
#include <fstream>
#include <iterator>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fputs("usage: damage LIBRARY [NAME OUT]\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string library((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (library.size() < sizeof(ElfW(Ehdr))) {
        std::fprintf(stderr, "damage: cannot read %s\n", argv[1]);
        return 1;
    }
    for (const damage::Damage& d : damage::all) {
        if (argc == 2) {
            std::printf("%s %s %s\n", d.name, d.runs_code ? "runs-code" : "-", d.what);
        } else if (std::string(argv[2]) == d.name) {
            std::string bytes = library;
            d.apply(bytes);
            std::ofstream(argv[3], std::ios::binary) << bytes;
            return 0;
        }
    }
    if (argc == 4)
        std::fprintf(stderr, "damage: no damage named %s\n", argv[2]);
    return argc == 2 ? 0 : 1;
}
