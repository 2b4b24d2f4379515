// SPDX-License-Identifier: MIT
// What buscheck shows when a check failed: the controllers' error frames,
// how the interfaces' counters grew, and one line of what that usually
// means.
#pragma once

#include "check_record.h"

void show_diagnosis(const check_record &record);
