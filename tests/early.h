// SPDX-License-Identifier: MIT
// What the early fixture's constructor saw when it called vfork before main.
#pragma once

#include <sys/types.h>

struct EarlyReport {
    const char* vfork_from;  // the object the call went to
    pid_t result;            // what vfork returned in the parent
    int child_status;        // the child's exit status, -1 if it could not be had
    int seen_after_child;    // what the parent reads of a variable the child wrote
};

extern "C" const EarlyReport* early_report();
