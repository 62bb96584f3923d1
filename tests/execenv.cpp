// SPDX-License-Identifier: MIT
// execenv [VAR=VALUE]... -- PROGRAM [ARG]...: runs PROGRAM with exactly the environment given, in that
// order, duplicates included, which env(1) cannot make.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<char*> environment;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at)
        environment.push_back(argv[at]);
    environment.push_back(nullptr);
    if (at + 1 >= argc) {
        std::fputs("usage: execenv [VAR=VALUE]... -- PROGRAM [ARG]...\n", stderr);
        return 2;
    }
    execve(argv[at + 1], argv + at + 1, environment.data());
    std::perror(argv[at + 1]);
    return 127;
}
