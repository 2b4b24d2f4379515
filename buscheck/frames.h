// SPDX-License-Identifier: MIT
// The CAN FD frames that buscheck sends between can0 and can1 itself, and
// the controllers' error frames that it collects meanwhile.
#pragma once

#include <cstddef>

// How one CAN FD frame fared: sent on one interface, received on the other.
struct fd_crossing {
    bool opened;             // both sockets could be opened and bound
    bool written;            // written to the sending interface
    int send_error;          // errno of a write that failed, or 0
    bool confirmed;          // the sending controller reported it sent
    bool received;           // the other interface received a frame of that identifier
    bool bit_rate_switched;  // it came with the bit-rate switch
    bool same_bytes;         // its length and 64 data bytes are those sent
    char problem[160];       // what went wrong, for the stage's line; empty when nothing
};

// Sends one CAN FD frame with bit-rate switch and 64 data bytes (its
// identifier and bytes are the direction's own) on from_ifname and waits,
// one second at most, until its controller has reported it sent and
// to_ifname has received it; stops waiting when interrupted() says so.
void cross_fd_frame(const char *from_ifname, const char *to_ifname, int direction,
                    fd_crossing &crossing);

// What the controllers' error frames told, per interface, since
// start_error_watch.
struct error_tally {
    unsigned no_ack;  // no acknowledgement
    unsigned bus_off;
    unsigned error_passive;  // changes to error-passive
    unsigned error_warning;  // changes to error-warning
    unsigned bit_errors;
    unsigned stuff_errors;
    unsigned form_errors;
    unsigned crc_errors;
    unsigned arbitration_lost;
    unsigned overflows;  // the controller's receive or send buffer overflowed
    unsigned other;      // bus errors of another kind, transceiver, timeouts
    unsigned frames;     // error frames in all
};

// Opens a socket that receives every CAN interface's error frames and no
// data frame; false, with errno set, when it cannot.
bool start_error_watch(int &descriptor);

// Reads the error frames that have come since into the tallies of can0
// (index 0) and can1 (index 1), and closes the socket.
void collect_error_frames(int descriptor, int can0_index, int can1_index,
                          error_tally (&tallies)[2]);

// Writes the tally as a list ("no acknowledgement 12, error-passive 1"),
// or "none".
void describe_errors(const error_tally &tally, char *text, std::size_t size);
