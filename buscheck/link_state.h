// SPDX-License-Identifier: MIT
// What the kernel tells of a CAN interface through rtnetlink: whether it
// is up, its bit timing as applied, its controller's clock, modes and
// state, and its counters.
#pragma once

#include <cstdint>

#include <linux/can/netlink.h>

// The counters that move when an interface sends, receives or meets errors.
struct link_counters {
    std::uint64_t rx_packets;
    std::uint64_t tx_packets;
    std::uint64_t rx_errors;
    std::uint64_t tx_errors;
    std::uint64_t rx_dropped;
    can_device_stats can;  // bus errors, state changes, arbitration lost, restarts
};

struct link_state {
    bool found;               // the kernel has the interface
    bool up;                  // administratively up
    bool is_can;              // a CAN device with bit timing (not vcan or vxcan)
    bool fd_capable;          // its controller can run a CAN FD data phase
    bool has_bittiming;       // a nominal bit rate is set
    bool has_data_bittiming;  // a data bit rate is set
    bool has_error_counters;  // the driver tells its error counters
    can_bittiming bittiming;
    can_bittiming data_bittiming;
    std::uint32_t clock;      // the controller's clock, Hz
    std::uint32_t can_state;  // enum can_state
    can_ctrlmode ctrlmode;
    can_berr_counter error_counters;
    link_counters counters;
};

// Reads the interface's state into state. False, with errno set, when the
// kernel could not be asked; a missing interface is no failure: found is
// then false.
bool read_link_state(const char *ifname, link_state &state);

// The name of a CAN state, as ip shows it ("ERROR-ACTIVE", "STOPPED", ...).
const char *can_state_name(std::uint32_t can_state);
