// SPDX-License-Identifier: MIT
// make_seeds OUTDIR FILE...: the fuzzer's seed corpus. Each real object as it is, cut short at the points where
// the reader's structures end (its ELF header, its program headers, half of it, all but its last byte), and
// with single bits flipped across its headers, tables and names.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: make_seeds OUTDIR FILE...\n", stderr);
        return 2;
    }
    const std::string out = argv[1];
    int written = 0;
    auto write = [&](const std::string& bytes) {
        std::ofstream(out + "/seed-" + std::to_string(written++), std::ios::binary) << bytes;
    };
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (whole.empty())
            continue;
        write(whole);
        // The fuzzer makes no input over 1 MiB: a larger object (a C library) is a seed as it is, and gives
        // its headers cut short; the smaller ones give the rest.
        const bool large = whole.size() > (1 << 20);
        for (size_t length : {size_t{16}, size_t{52}, size_t{64}, size_t{64 + 4 * 56}, whole.size() / 2, whole.size() - 1})
            if (length < whole.size() && (!large || length < 4096))
                write(whole.substr(0, length));
        if (large)
            continue;
        // A flip every so often through the whole file, at a position and bit that vary with the step.
        const size_t step = whole.size() / 24 + 1;
        for (size_t at = 0, n = 0; at < whole.size(); at += step, ++n) {
            std::string flipped = whole;
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << (n % 8)));
            write(flipped);
        }
    }
    std::printf("%d seeds in %s\n", written, out.c_str());
    return 0;
}
