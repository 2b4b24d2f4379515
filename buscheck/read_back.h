// SPDX-License-Identifier: MIT
// The read-back: what the kernel applied to can0 and can1, shown in a few
// aligned lines and judged: would the board talk to another node as set up?
#pragma once

#include <cstddef>
#include <cstdint>

#include "check_record.h"

// Shows the links of the record and judges them into its read-back
// stage; a deviation that is no failure is a warning line.
void judge_links(check_record &record);

// The names of the modes among flags, separated by blanks, or "-".
const char *mode_names(std::uint32_t flags, char *text, std::size_t size);
