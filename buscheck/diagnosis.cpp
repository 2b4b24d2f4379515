// SPDX-License-Identifier: MIT
#include "diagnosis.h"

#include <cstdio>

#include <sys/wait.h>

#include "read_back.h"

namespace {

// Heads what show_diagnosis prints: each interface's error frames, the counter table and the hint
// line follow under it.
constexpr const char title[] = "== what the controllers told during the check ==\n";
// Controllers report bus errors (a missing acknowledgement, bit, stuff,
// form and CRC errors) as error frames only with berr-reporting on, which
// the set-up commands leave as it was; changes of state always.
constexpr const char error_frames[] = "error frames on %s: %s\n";
// Printed before the one hint that write_hint chooses; show_diagnosis adds the line end, which no
// hint text carries.
constexpr const char hint_line[] = "what that usually means: ";

// In these texts a lone %s takes the names that links_with wrote: "can0", "can1" or "can0 and
// can1".
constexpr const char classic_only_hint[] =
    "%s has a classic CAN controller only, which cannot run the CAN FD data phase (ip -details "
    "link show lists no dbitrate for it)";
constexpr const char down_hint[] =
    "%s did not come up with the set-up commands: their own messages above say why (sudo "
    "refused, or the driver refused the timing)";
constexpr const char fd_off_hint[] =
    "CAN FD is off on %s: the set-up command did not switch it on; its own message above says why";
// Takes four strings: the faking modes of both interfaces, the interfaces that have one, then
// twice the interface that first_faking picks for the two commands.
constexpr const char mode_hint[] =
    "%s was left on %s by an earlier ip command, which the set-up commands do not clear: sudo ip "
    "link set %s down; sudo ip link set %s type can loopback off presume-ack off listen-only off";
constexpr const char timing_hint[] =
    "the bit timing is not what the set-up commands ask for: they did not set it (sudo refused, "
    "or the driver did); their own messages above say why";
constexpr const char not_listening_hint[] =
    "buslisten never listened on can0: its own messages above say why";
constexpr const char listener_ended_hint[] =
    "buslisten ended while busemit ran: its own messages above say why";
constexpr const char emitter_hint[] = "busemit could not use can1: its own messages above say why";
// Chosen both for counted missing acknowledgements and for a first CAN FD frame that was written
// without error yet neither confirmed nor received while the classic frames failed too.
constexpr const char no_ack_hint[] =
    "nothing acknowledged the frames: check the wiring (CAN_H to CAN_H, CAN_L to CAN_L), the 120 "
    "ohm terminating resistor at each end of the bus, and that the other channel is up and not "
    "listen-only";
constexpr const char bit_errors_hint[] =
    "CRC, stuff, form or bit errors: the two channels' bit timing or clocks do not match (compare "
    "the rates and clocks above), or the bus is disturbed";
constexpr const char apart_hint[] =
    "frames were reported sent, so some node acknowledged them, but the other channel received "
    "none: can0 and can1 are not on one bus";
// Chosen only once every earlier cause is ruled out and the classic frames passed.
constexpr const char data_phase_hint[] =
    "classic frames cross but CAN FD frames do not: the data phase's bit timing (its sample "
    "point, transmitter delay compensation) or a transceiver too slow for 2 Mbit/s";
constexpr const char output_hint[] = "the programs' output above shows what each printed";

// Growth of a counter between the two read-backs; a smaller after is taken as a counter that
// started again from zero, so after itself is the growth: before 900 and after 40 give 40, not an
// unsigned wrap near 2^64.
std::uint64_t grown(std::uint64_t after, std::uint64_t before)
{
    return after >= before ? after - before : after;
}

// How far the interfaces' counters grew during the check, in a few
// aligned lines.
void show_counters(const check_record &record)
{
    // One row per counter line; 48 bytes hold two 20-digit unsigned 64-bit numbers with ", "
    // between them and the terminator, 43 bytes.
    constexpr int rows = 6;
    constexpr std::size_t cell_size = 48;
    // Indexed as cells[interface][row], interface 0 being the column headed interfaces[0].
    char cells[2][rows][cell_size];
    for (int i = 0; i < 2; i++) {
        const link_counters &a = record.after[i];
        const link_counters &b = record.before[i];
        std::snprintf(cells[i][0], cell_size, "%llu, %llu",
                      static_cast<unsigned long long>(grown(a.rx_packets, b.rx_packets)),
                      static_cast<unsigned long long>(grown(a.tx_packets, b.tx_packets)));
        std::snprintf(cells[i][1], cell_size, "%llu, %llu",
                      static_cast<unsigned long long>(grown(a.rx_errors, b.rx_errors)),
                      static_cast<unsigned long long>(grown(a.tx_errors, b.tx_errors)));
        std::snprintf(cells[i][2], cell_size, "%llu",
                      static_cast<unsigned long long>(grown(a.can.bus_error, b.can.bus_error)));
        std::snprintf(
            cells[i][3], cell_size, "%llu, %llu",
            static_cast<unsigned long long>(grown(a.can.error_warning, b.can.error_warning)),
            static_cast<unsigned long long>(grown(a.can.error_passive, b.can.error_passive)));
        std::snprintf(cells[i][4], cell_size, "%llu, %llu",
                      static_cast<unsigned long long>(grown(a.can.bus_off, b.can.bus_off)),
                      static_cast<unsigned long long>(grown(a.can.restarts, b.can.restarts)));
        std::snprintf(
            cells[i][5], cell_size, "%llu",
            static_cast<unsigned long long>(grown(a.can.arbitration_lost, b.can.arbitration_lost)));
    }
    const char *const names[rows] = {"frames rx, tx",    "errors rx, tx",     "bus errors",
                                     "warning, passive", "bus-off, restarts", "arbitration lost"};
    // A 20-wide label and a 30-wide first column line the numbers up under the interface names;
    // the second column comes last and is left unpadded.
    std::printf("%-20s%-30s%s\n", "counters grown by", interfaces[0], interfaces[1]);
    for (int row = 0; row < rows; row++)
        std::printf("%-20s%-30s%s\n", names[row], cells[0][row], cells[1][row]);
}

// The interfaces whose read-back shows the problem, by name ("can0",
// "can1" or "can0 and can1"), into names; false when neither does.
bool links_with(const check_record &record, bool (*problem)(const link_state &), char *names,
                std::size_t size)
{
    // Without a read-back neither interface shows; names is still written ("can1" when neither
    // shows), so callers use it only when true comes back.
    bool shown[2] = {false, false};
    for (int i = 0; i < 2; i++)
        shown[i] = record.links_read && problem(record.links[i]);
    std::snprintf(names, size, "%s",
                  shown[0] && shown[1] ? "can0 and can1"
                  : shown[0]           ? "can0"
                                       : "can1");
    return shown[0] || shown[1];
}

// Only a found CAN interface counts here, so a missing or non-CAN interface gives no classic-only
// hint.
bool classic_only(const link_state &link)
{
    return link.found && link.is_can && !link.fd_capable;
}

bool down(const link_state &link)
{
    return link.found && !link.up;
}

bool fd_off(const link_state &link)
{
    return link.found && (link.ctrlmode.flags & CAN_CTRLMODE_FD) == 0;
}

// Loopback, presume-ack and listen-only: the three modes that mode_hint's command switches off.
constexpr std::uint32_t faking_modes =
    CAN_CTRLMODE_LOOPBACK | CAN_CTRLMODE_PRESUME_ACK | CAN_CTRLMODE_LISTENONLY;

// Unlike the tests above it does not ask for found; it reads the flags as the read-back left them.
bool fakes_acknowledgement(const link_state &link)
{
    return (link.ctrlmode.flags & faking_modes) != 0;
}

// The first interface with a mode that fakes or suppresses
// acknowledgement, for the commands that clear it (the other's are alike).
const char *first_faking(const check_record &record)
{
    // Called only once links_with found such a mode, so when can0 has none, can1 has one.
    return interfaces[fakes_acknowledgement(record.links[0]) ? 0 : 1];
}

// The protocol errors that bit_errors_hint names; acknowledgement, state and arbitration counts
// are left out.
unsigned bus_errors(const error_tally &tally)
{
    return tally.crc_errors + tally.stuff_errors + tally.form_errors + tally.bit_errors;
}

// One line of what the failure usually means, from the likeliest cause on.
void write_hint(const check_record &record, char *hint, std::size_t size)
{
    // The first crossing only; the no-acknowledgement test looks at it alone.
    const fd_crossing &forth = record.crossings[0];
    char names[32];
    char modes[96];
    const child &emitter = record.processes.emitter;
    // Only an exit with status 1 counts as busemit failing; an end by a signal or any other status
    // does not.
    bool emitter_failed =
        emitter.ended && WIFEXITED(emitter.status) && WEXITSTATUS(emitter.status) == 1;
    // Set where record.emitted holds without record.block_printed, or where any crossing was
    // confirmed but not received.
    bool sent_not_received = record.emitted && !record.block_printed;
    for (const fd_crossing &crossing : record.crossings)
        sent_not_received = sent_not_received || (crossing.confirmed && !crossing.received);
    // The first test that holds picks the hint: interface read-backs first, then the programs,
    // then bus evidence. Where the interfaces differ the earlier test wins: can0 down and can1
    // classic-only give the classic-only hint naming can1.
    if (links_with(record, classic_only, names, sizeof names))
        std::snprintf(hint, size, classic_only_hint, names);
    else if (links_with(record, down, names, sizeof names))
        std::snprintf(hint, size, down_hint, names);
    else if (links_with(record, fd_off, names, sizeof names))
        std::snprintf(hint, size, fd_off_hint, names);
    else if (links_with(record, fakes_acknowledgement, names, sizeof names))
        std::snprintf(hint, size, mode_hint,
                      mode_names((record.links[0].ctrlmode.flags | record.links[1].ctrlmode.flags) &
                                     faking_modes,
                                 modes, sizeof modes),
                      names, first_faking(record), first_faking(record));
    else if (record.links_read && !record.read_back.passed)
        std::snprintf(hint, size, timing_hint);
    else if (!record.listened)
        std::snprintf(hint, size, not_listening_hint);
    else if (record.listener_ended)
        std::snprintf(hint, size, listener_ended_hint);
    else if (emitter_failed && !record.incomplete_send)
        std::snprintf(hint, size, emitter_hint);
    // Where classic frames crossed, the wiring carries frames: a CAN FD
    // frame that nothing took whole tells of the data phase.
    else if (record.errors[0].no_ack + record.errors[1].no_ack > 0 ||
             (!record.classic.passed && forth.opened && forth.send_error == 0 && !forth.confirmed &&
              !forth.received))
        std::snprintf(hint, size, no_ack_hint);
    else if (bus_errors(record.errors[0]) + bus_errors(record.errors[1]) > 0)
        std::snprintf(hint, size, bit_errors_hint);
    else if (sent_not_received)
        std::snprintf(hint, size, apart_hint);
    else if (record.classic.passed)
        std::snprintf(hint, size, data_phase_hint);
    else
        std::snprintf(hint, size, output_hint);
}

}  // namespace

// Prints each interface's error-frame tally, then the counter table, then the hint.
void show_diagnosis(const check_record &record)
{
    std::fputs(title, stdout);
    for (int i = 0; i < 2; i++) {
        // describe_errors cuts a longer description at this size.
        char errors[256];
        describe_errors(record.errors[i], errors, sizeof errors);
        std::printf(error_frames, interfaces[i], errors);
    }
    show_counters(record);
    // snprintf cuts a hint longer than this.
    char hint[400];
    write_hint(record, hint, sizeof hint);
    std::printf("%s%s\n", hint_line, hint);
}
