// SPDX-License-Identifier: MIT
#include "read_back.h"

#include <cstdio>

namespace {

// The rates that the set-up commands ask for.
constexpr std::uint32_t nominal_rate = 500000;
constexpr std::uint32_t data_rate = 2000000;

// CAN's oscillator tolerance, in hundredths of a percent: ISO 11898-1 (as
// Bosch's CAN 2.0, part B, section 10, before it) lets a
// node's clock be off by at most 1.58 %, and that only with the most
// favourable bit timing; the timing that the kernel chooses, with a short
// synchronisation jump width, and CAN FD's data phase allow less. Two
// channels whose rates are farther apart cannot talk to each other.
constexpr std::uint32_t oscillator_tolerance = 158;
// The kernel sets the rate nearest to the one asked that the controller's
// clock can make, and refuses one more than 5.0 % off, reckoned in tenths
// of a percent, cut short (CAN_CALC_MAX_ERROR in
// drivers/net/can/dev/calc_bittiming.c): a rate farther off was not set
// by the set-up command at all, but left by an earlier configuration.
constexpr std::uint32_t kernel_limit_tenths = 50;

constexpr const char table_title[] =
    "== read back from the kernel, can0 and can1 as the set-up commands left them ==\n";
constexpr const char rate_not_set[] =
    "%s runs a %s of %u bit/s, not %u: its set-up command did not set it";
constexpr const char rates_apart[] = "can0 and can1 run %ss too far apart to talk: %u and %u bit/s";
constexpr const char rate_warning[] =
    "warning: %s %s a %s of %u bit/s, %u.%02u %% off the %u asked (a %u Hz clock cannot "
    "make it exactly): channels clocked alike talk, nodes at exactly %u bit/s may not (CAN "
    "allows clocks %u.%02u %% apart at best)\n";
constexpr const char state_warning[] =
    "warning: %s is %s: its controller has met errors on the bus\n";
constexpr const char non_iso_warning[] =
    "warning: %s runs non-ISO CAN FD, which only nodes in that mode too understand\n";
constexpr const char one_shot_warning[] =
    "warning: %s is one-shot: a frame that meets an error is not sent again\n";

// How far the rate is from another, in hundredths of a percent of the other.
std::uint32_t deviation(std::uint32_t rate, std::uint32_t other)
{
    std::uint64_t difference = rate > other ? rate - other : other - rate;
    return static_cast<std::uint32_t>(difference * 10000 / other);
}

void rate_cell(bool set, const can_bittiming &timing, char *text, std::size_t size)
{
    if (set)
        std::snprintf(text, size, "%u (sample point %u.%u%%)", timing.bitrate,
                      timing.sample_point / 10, timing.sample_point % 10);
    else
        std::snprintf(text, size, "none set");
}

// The read-back, as a few aligned lines: what the kernel has for each.
void show_links(const check_record &record)
{
    constexpr int rows = 8;
    constexpr std::size_t cell_size = 48;
    char cells[2][rows][cell_size];
    for (int i = 0; i < 2; i++) {
        const link_state &link = record.links[i];
        std::snprintf(cells[i][0], cell_size, "%s", !link.found ? "gone" : link.up ? "up" : "down");
        std::snprintf(cells[i][1], cell_size, "%s",
                      link.is_can ? can_state_name(link.can_state) : "-");
        std::snprintf(cells[i][2], cell_size, "%s%s",
                      (link.ctrlmode.flags & CAN_CTRLMODE_FD) != 0 ? "on" : "off",
                      link.fd_capable ? "" : " (classic CAN controller)");
        rate_cell(link.has_bittiming, link.bittiming, cells[i][3], cell_size);
        rate_cell(link.has_data_bittiming, link.data_bittiming, cells[i][4], cell_size);
        std::snprintf(cells[i][5], cell_size, "%u Hz", link.clock);
        mode_names(link.ctrlmode.flags, cells[i][6], cell_size);
        if (link.has_error_counters)
            std::snprintf(cells[i][7], cell_size, "tx %u, rx %u", link.error_counters.txerr,
                          link.error_counters.rxerr);
        else
            std::snprintf(cells[i][7], cell_size, "-");
    }
    const char *const names[rows] = {"link",          "state", "CAN FD", "bit rate",
                                     "data bit rate", "clock", "modes",  "error counters"};
    std::fputs(table_title, stdout);
    std::printf("%-16s%-34s%s\n", "", interfaces[0], interfaces[1]);
    for (int row = 0; row < rows; row++)
        std::printf("%-16s%-34s%s\n", names[row], cells[0][row], cells[1][row]);
}

// What is wrong with the interface as set up, or nullptr.
const char *link_problem(const link_state &link)
{
    if (!link.found)
        return "is gone";
    if (!link.is_can)
        return "is no CAN controller with bit timing";
    if (!link.fd_capable)
        return "has a classic CAN controller, which cannot run CAN FD";
    if (!link.up)
        return "is down";
    if ((link.ctrlmode.flags & CAN_CTRLMODE_FD) == 0)
        return "runs with CAN FD off";
    if (!link.has_bittiming)
        return "has no bit rate set";
    if ((link.ctrlmode.flags & CAN_CTRLMODE_LOOPBACK) != 0)
        return "loopback is on: its frames need no other node";
    if ((link.ctrlmode.flags & CAN_CTRLMODE_PRESUME_ACK) != 0)
        return "presume-ack is on: it takes its frames as sent unacknowledged";
    if ((link.ctrlmode.flags & CAN_CTRLMODE_LISTENONLY) != 0)
        return "listen-only is on: it acknowledges and sends nothing";
    return nullptr;
}

// Whether this is the stage's first problem, which the caller then
// writes; later ones are not told.
bool first_problem(stage &result)
{
    bool first = result.passed;
    result.passed = false;
    return first;
}

// Judges one rate of both interfaces against the one asked; a deviation
// that is no failure is a warning.
void judge_rate(check_record &record, const char *what, bool data_phase, std::uint32_t asked)
{
    std::uint32_t rates[2];
    for (int i = 0; i < 2; i++) {
        const link_state &link = record.links[i];
        bool set = data_phase ? link.has_data_bittiming : link.has_bittiming;
        rates[i] = !set ? 0 : data_phase ? link.data_bittiming.bitrate : link.bittiming.bitrate;
    }
    // Both at the same rate, one warning for both.
    bool alike = rates[0] == rates[1];
    for (int i = 0; i < 2; i++) {
        std::uint32_t off = deviation(rates[i], asked);
        if (rates[i] == 0 || off == 0)
            continue;
        if (off / 10 > kernel_limit_tenths && first_problem(record.read_back))
            std::snprintf(record.read_back.problem, sizeof record.read_back.problem, rate_not_set,
                          interfaces[i], what, rates[i], asked);
        else if (off / 10 <= kernel_limit_tenths && !(alike && i == 1))
            std::printf(rate_warning, alike ? "can0 and can1" : interfaces[i],
                        alike ? "run" : "runs", what, rates[i], off / 100, off % 100, asked,
                        record.links[i].clock, asked, oscillator_tolerance / 100,
                        oscillator_tolerance % 100);
    }
    if (rates[0] != 0 && rates[1] != 0 && deviation(rates[0], rates[1]) > oscillator_tolerance &&
        first_problem(record.read_back))
        std::snprintf(record.read_back.problem, sizeof record.read_back.problem, rates_apart, what,
                      rates[0], rates[1]);
}

}  // namespace

void judge_links(check_record &record)
{
    show_links(record);
    stage &result = record.read_back;
    result.passed = true;
    for (int i = 0; i < 2; i++) {
        const char *problem = link_problem(record.links[i]);
        if (problem != nullptr && first_problem(result))
            std::snprintf(result.problem, sizeof result.problem, "%s %s", interfaces[i], problem);
    }
    judge_rate(record, "bit rate", false, nominal_rate);
    judge_rate(record, "data bit rate", true, data_rate);
    for (int i = 0; i < 2; i++) {
        const link_state &link = record.links[i];
        if (link.up &&
            (link.can_state == CAN_STATE_ERROR_WARNING ||
             link.can_state == CAN_STATE_ERROR_PASSIVE || link.can_state == CAN_STATE_BUS_OFF))
            std::printf(state_warning, interfaces[i], can_state_name(link.can_state));
        if ((link.ctrlmode.flags & CAN_CTRLMODE_FD_NON_ISO) != 0)
            std::printf(non_iso_warning, interfaces[i]);
        if ((link.ctrlmode.flags & CAN_CTRLMODE_ONE_SHOT) != 0)
            std::printf(one_shot_warning, interfaces[i]);
    }
}

const char *mode_names(std::uint32_t flags, char *text, std::size_t size)
{
    const struct {
        std::uint32_t flag;
        const char *name;
    } modes[] = {
        {CAN_CTRLMODE_LOOPBACK, "loopback"},
        {CAN_CTRLMODE_LISTENONLY, "listen-only"},
        {CAN_CTRLMODE_PRESUME_ACK, "presume-ack"},
        {CAN_CTRLMODE_ONE_SHOT, "one-shot"},
        {CAN_CTRLMODE_3_SAMPLES, "triple-sampling"},
        {CAN_CTRLMODE_FD_NON_ISO, "fd-non-iso"},
        {CAN_CTRLMODE_BERR_REPORTING, "berr-reporting"},
        {CAN_CTRLMODE_CC_LEN8_DLC, "cc-len8-dlc"},
        {CAN_CTRLMODE_TDC_AUTO, "tdc-auto"},
        {CAN_CTRLMODE_TDC_MANUAL, "tdc-manual"},
    };
    std::size_t length = 0;
    text[0] = '\0';
    for (const auto &mode : modes) {
        if ((flags & mode.flag) == 0 || length >= size)
            continue;
        int written =
            std::snprintf(text + length, size - length, "%s%s", length > 0 ? " " : "", mode.name);
        if (written > 0)
            length += static_cast<std::size_t>(written);
    }
    if (length == 0)
        std::snprintf(text, size, "-");
    return text;
}
