// SPDX-License-Identifier: MIT
// What buscheck found: one record for its stages' lines, its diagnosis
// and its hint.
#pragma once

#include "children.h"
#include "frames.h"
#include "link_state.h"

constexpr const char *const interfaces[2] = {"can0", "can1"};

// Whether a stage passed, and if not, why, in a few words.
struct stage {
    bool passed;
    char problem[200];
};

struct check_record {
    check_processes processes;  // buslisten, busemit, buscheck's own commands
    int indexes[2];             // of can0 and can1
    link_counters before[2];
    link_counters after[2];
    block_watch watch;     // for busemit's block in buslisten's output
    bool listened;         // buslisten listened on can0
    bool listener_ended;   // and ended by itself before it was stopped
    bool block_printed;    // buslisten printed busemit's block
    bool emitted;          // busemit ended with 0
    bool incomplete_send;  // busemit printed "Send  frame incompletely!"
    link_state links[2];   // read back while both were up
    bool links_read;
    bool can1_set_up;          // buscheck set can1 up itself
    fd_crossing crossings[2];  // can1 to can0, can0 to can1
    error_tally errors[2];
    stage classic;
    stage read_back;
    stage fd[2];
};
