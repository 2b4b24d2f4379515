// SPDX-License-Identifier: MIT
// Shared set-up and printing code of the two CAN bus tools.
#pragma once

#include <linux/can.h>

// One program's fixed description of the bus interface it uses,
// with the texts it reports when the socket set-up fails.
struct can_port {
    const char *ifname;         // at most 15 characters (IFNAMSIZ - 1)
    const char *socket_failed;  // the socket cannot be created
    const char *index_failed;   // the interface index lookup fails
    const char *bind_failed;    // the bind fails
};

// Runs "sudo ifconfig <ifname> down"; its exit status is ignored. A
// command ended by the user's interrupt (Ctrl-C) ends the program by that
// signal, here and in bring_up_can.
void bring_down_can(const can_port &port);

// Takes the interface down, sets 500 kbit/s nominal and 2 Mbit/s data
// bit rate with CAN FD on and brings it up, then brings it up again.
void bring_up_can(const can_port &port);

// From now on, until release_signals: SIGINT, SIGTERM, SIGHUP and SIGQUIT,
// and an interrupt that ends a set-up command, are held instead of ending
// the program at once, and an output that fails (SIGPIPE) ends nothing.
// For the end of a run that must not be cut short: a frame written may be
// on the bus, and only taking the interface down stops its controller
// from sending it again and again. A signal that the program was started
// with ignored stays ignored.
void hold_signals();

// Ends the program by the first signal held since hold_signals, if any.
void release_signals();

// Ends the program by the signal, with its default action, so that the
// shell sees the program ended by it and a script stops too.
void end_by_signal(int signal_number);

// Opens a raw CAN socket bound to the port's interface and returns its
// descriptor, or a negative value after reporting the failure on
// standard error.
int open_can(const can_port &port);

// Room for the eight data lines of a frame, "data[7] = 255\r\n" the longest.
constexpr int can_data_size = CAN_MAX_DLEN * static_cast<int>(sizeof "data[7] = 255\r\n");

// Writes all eight data lines of the frame, whatever its length code, into
// text and returns their length.
int format_can_data(char (&text)[can_data_size], const can_frame &frame);

// Prints all eight data bytes of the frame, whatever its length code.
void print_can_data(const can_frame &frame);
