// SPDX-License-Identifier: MIT
// Run once when the tests are configured, to ask this machine whether it runs the target's programs: those
// that cannot run here are reported as skipped rather than failed.
#include <cstdio>

int main()
{
    std::puts("runs");
}
