// SPDX-License-Identifier: MIT
// Run at configure time under LD_DEBUG=libs with LD_LIBRARY_PATH=/nonexistent/$LIB: the loader's search
// path shows how this machine's loader expands the token for the target's programs.
int main() { return 0; }
