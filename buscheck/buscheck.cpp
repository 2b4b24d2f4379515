// SPDX-License-Identifier: MIT
// buscheck: says whether a board's two CAN FD channels, can0 and can1,
// wired to one bus, work, classic frames and the CAN FD data phase, and if
// not, what that usually means. It runs the busemit and buslisten of its
// own folder as a person would, reads back from the kernel what their
// set-up applied, and sends a CAN FD frame each way itself.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include "can_port.h"
#include "children.h"
#include "frames.h"
#include "link_state.h"

namespace {

constexpr const char usage_line[] = "usage: buscheck [--help | --version]\n";
constexpr const char description[] =
    "Checks a board's two CAN FD channels, can0 and can1, wired to one bus:\n"
    "  - a classic frame at 500 kbit/s: buslisten on can0, then busemit on can1;\n"
    "  - the bit timing, modes and state that the kernel applied to both;\n"
    "  - a CAN FD frame with bit-rate switch (2 Mbit/s data phase) each way.\n"
    "It runs the busemit and buslisten in its own folder. Their set-up commands,\n"
    "and those that buscheck runs to set can1 up again, go through sudo, which\n"
    "may ask for a password. At the end can0 stays up and can1 is down.\n"
    "Exit status: 0 when every check passed, 1 when one failed, 2 for a usage error.\n";
constexpr const char version_text[] = "buscheck (canfd-bringup) " CANFD_BRINGUP_VERSION "\n";

constexpr const char *const interfaces[2] = {"can0", "can1"};

// The frame that busemit sends, as buslisten prints it.
constexpr const char *const busemit_block[] = {
    "Received standard frame!\n",
    "can_id = 0x123\r\n",
    "can_dlc = 8 \r\n",
    "data[0] = 1\r\n",
    "data[1] = 2\r\n",
    "data[2] = 3\r\n",
    "data[3] = 4\r\n",
    "data[4] = 5\r\n",
    "data[5] = 6\r\n",
    "data[6] = 7\r\n",
    "data[7] = 8\r\n",
};
constexpr const char send_incomplete[] = "Send  frame incompletely!";

// can1 as buscheck sets it up again and takes it down, with the programs'
// commands; buscheck opens no socket through it, so it has no messages.
constexpr can_port can1_port = {"can1", nullptr, nullptr, nullptr};

// The rates that the set-up commands ask for.
constexpr std::uint32_t nominal_rate = 500000;
constexpr std::uint32_t data_rate = 2000000;

// Rate deviations, in hundredths of a percent.
// CAN's oscillator tolerance: ISO 11898-1 (as Bosch's CAN specification
// 2.0, part B, section 10, before it) lets a node's clock be off by at
// most 1.58 %, with the most favourable bit timing; a node whose rate is
// farther from the bus's than that may lose the bit timing of frames from
// others. Two nodes may thus be twice that apart at the most.
constexpr std::uint32_t oscillator_tolerance = 158;
// The kernel sets the rate nearest to the one asked that the controller's
// clock can make, and refuses one more than 5 % off (CAN_CALC_MAX_ERROR in
// drivers/net/can/dev/calc_bittiming.c); a rate farther off was not set by
// the programs' command at all, but left by an earlier configuration.
constexpr std::uint32_t kernel_rate_limit = 500;

// How long the waits give up after, counting only time in which the
// program waited for has no set-up command running.
constexpr int listen_limit_ms = 5000;
constexpr int emitter_limit_ms = 5000;
constexpr int block_limit_ms = 2000;

// Whether a stage passed, and if not, why, in a few words.
struct stage {
    bool passed;
    char problem[200];
};

// All that the check found, for its lines, its diagnosis and its hint.
struct check_record {
    int indexes[2];  // of can0 and can1
    link_counters before[2];
    link_counters after[2];
    bool listened;         // buslisten listened on can0
    bool block_printed;    // buslisten printed busemit's block
    bool incomplete_send;  // busemit printed "Send  frame incompletely!"
    link_state links[2];   // read back while both were up
    bool links_read;
    fd_crossing crossings[2];  // can1 to can0, can0 to can1
    error_tally errors[2];
    stage classic;
    stage read_back;
    stage fd[2];
};

// A set-up failure of buscheck's own: its message, in the perror form, and
// exit status 1.
int fail(const char *what)
{
    std::fprintf(stderr, "buscheck: %s: %s\n", what, std::strerror(errno));
    return 1;
}

// The folder of buscheck's own executable, with a slash at its end.
bool own_folder(char (&folder)[PATH_MAX])
{
    ssize_t length = readlink("/proc/self/exe", folder, sizeof folder - 1);
    if (length <= 0)
        return false;
    folder[length] = '\0';
    char *slash = std::strrchr(folder, '/');
    if (slash == nullptr)
        return false;
    slash[1] = '\0';
    return true;
}

// The CAN interfaces this machine has, by name, into names ("none").
void list_can_interfaces(char *names, std::size_t size)
{
    std::snprintf(names, size, "none");
    struct if_nameindex *all = if_nameindex();
    std::size_t length = 0;
    for (struct if_nameindex *entry = all; entry != nullptr && entry->if_index != 0; entry++) {
        char path[IF_NAMESIZE + 32];
        std::snprintf(path, sizeof path, "/sys/class/net/%s/type", entry->if_name);
        FILE *file = std::fopen(path, "r");
        int type = 0;
        bool is_can = file != nullptr && std::fscanf(file, "%d", &type) == 1 && type == 280;
        if (file != nullptr)
            std::fclose(file);
        if (is_can && length < size) {
            int written = std::snprintf(names + length, size - length, "%s%s",
                                        length > 0 ? ", " : "", entry->if_name);
            if (written > 0)
                length += static_cast<std::size_t>(written);
        }
    }
    if (all != nullptr)
        if_freenameindex(all);
}

// Whether can0 and can1 are there; if not, says which in one line.
bool interfaces_present(check_record &record)
{
    bool missing[2];
    for (int i = 0; i < 2; i++) {
        record.indexes[i] = static_cast<int>(if_nametoindex(interfaces[i]));
        missing[i] = record.indexes[i] == 0;
    }
    if (!missing[0] && !missing[1])
        return true;
    char names[256];
    list_can_interfaces(names, sizeof names);
    std::fprintf(stderr,
                 "buscheck: this machine has no %s (CAN interfaces: %s): is the CAN "
                 "controllers' driver or device-tree overlay loaded? See dmesg\n",
                 missing[0] && missing[1] ? "can0 and no can1"
                 : missing[0]             ? "can0"
                                          : "can1",
                 names);
    return false;
}

bool listener_listens(const check_processes &processes, int can0_index)
{
    return processes.listener.ended || listens_on(processes.listener.pid, can0_index);
}

bool emitter_ended(const check_processes &processes, int)
{
    return processes.emitter.ended;
}

bool block_printed(const check_processes &processes, int)
{
    return processes.listener.watch->found;
}

bool commands_ended(const check_processes &processes, int)
{
    return processes.commands.ended;
}

// Stops everything buscheck started, says so, and ends by the signal.
[[noreturn]] void end_interrupted(check_processes &processes)
{
    int signal_number = interrupted();
    stop_all(processes);
    std::fflush(stdout);
    std::fprintf(stderr,
                 "buscheck: interrupted by %s; busemit, buslisten and their commands stopped\n",
                 strsignal(signal_number));
    end_by_signal(signal_number);
    _exit(128 + signal_number);
}

// serve_until; an interrupt ends buscheck.
wait_end wait_for(check_processes &processes, bool (*done)(const check_processes &, int),
                  int context, const child *timed, int limit_ms)
{
    wait_end end = serve_until(processes, done, context, timed, limit_ms);
    if (end == wait_end::interrupted)
        end_interrupted(processes);
    return end;
}

// Runs the set-up commands of buscheck's own and waits for them, as long
// as they take: sudo may ask for a password.
void run_commands(check_processes &processes, void (*commands)())
{
    init_child(processes.commands, "set-up commands");
    if (!start_commands(processes.commands, commands)) {
        std::perror("buscheck: fork");
        return;
    }
    wait_for(processes, commands_ended, 0, nullptr, -1);
}

void set_up_can1()
{
    bring_up_can(can1_port);
}

void take_down_can1()
{
    bring_down_can(can1_port);
}

void show_output(const char *title, const captured_output &output)
{
    std::printf("== %s ==\n", title);
    std::fwrite(output.text, 1, output.length, stdout);
    if (output.length > 0 && output.text[output.length - 1] != '\n')
        std::printf("\n");
    if (output.left_out > 0)
        std::printf("(and %zu bytes more, not kept)\n", output.left_out);
}

// Whether the program's standard output holds the line.
bool printed_line(const child &program, const char *line)
{
    std::size_t length = std::strlen(line);
    for (std::size_t i = 0; i + length <= program.output.length; i++) {
        if ((i == 0 || program.output.text[i - 1] == '\n') &&
            std::memcmp(program.output.text + i, line, length) == 0)
            return true;
    }
    return false;
}

const char *status_text(const child &program, char *text, std::size_t size)
{
    if (WIFSIGNALED(program.status))
        std::snprintf(text, size, "was ended by %s", strsignal(WTERMSIG(program.status)));
    else
        std::snprintf(text, size, "ended with exit status %d", WEXITSTATUS(program.status));
    return text;
}

// The classic stage: buslisten on can0; once its own socket is bound to
// can0, busemit on can1. Passes when buslisten printed busemit's block
// whole and busemit ended with 0.
void classic_stage(check_processes &processes, const char *listener_path, const char *emitter_path,
                   check_record &record)
{
    char ended[96];
    block_watch watch{};
    watch.lines = busemit_block;
    watch.line_count = sizeof busemit_block / sizeof busemit_block[0];
    processes.listener.watch = &watch;
    stage &result = record.classic;

    std::printf("starting buslisten on can0\n");
    if (!start_program(processes.listener, listener_path)) {
        std::snprintf(result.problem, sizeof result.problem, "cannot run buslisten: %s",
                      std::strerror(errno));
        return;
    }
    wait_end end = wait_for(processes, listener_listens, record.indexes[0], &processes.listener,
                            listen_limit_ms);
    record.listened = end == wait_end::done && !processes.listener.ended;
    if (end == wait_end::gave_up)
        std::printf("gave up after %d s waiting for buslisten to listen on can0\n",
                    listen_limit_ms / 1000);

    // Lines count from here: a block printed before busemit ran is no
    // block of its frame.
    watch.armed = true;
    watch.skip_line = watch.line_length > 0;
    std::printf("running busemit on can1\n");
    if (!start_program(processes.emitter, emitter_path)) {
        std::snprintf(result.problem, sizeof result.problem, "cannot run busemit: %s",
                      std::strerror(errno));
        stop_child(processes, processes.listener);
        return;
    }
    if (wait_for(processes, emitter_ended, 0, &processes.emitter, emitter_limit_ms) ==
        wait_end::gave_up)
        std::printf("gave up after %d s waiting for busemit to end\n", emitter_limit_ms / 1000);
    stop_child(processes, processes.emitter);
    bool emitted =
        WIFEXITED(processes.emitter.status) && WEXITSTATUS(processes.emitter.status) == 0;
    if (emitted && record.listened &&
        wait_for(processes, block_printed, 0, nullptr, block_limit_ms) == wait_end::gave_up)
        std::printf("gave up after %d s waiting for buslisten's block of busemit's frame\n",
                    block_limit_ms / 1000);
    stop_child(processes, processes.listener);
    record.block_printed = watch.found;
    record.incomplete_send = printed_line(processes.emitter, send_incomplete);
    processes.listener.watch = nullptr;

    show_output("buslisten's standard output", processes.listener.output);
    show_output("buslisten's standard error", processes.listener.errors);
    show_output("busemit's standard output", processes.emitter.output);
    show_output("busemit's standard error", processes.emitter.errors);
    std::printf("== busemit %s ==\n", status_text(processes.emitter, ended, sizeof ended));

    result.passed = record.block_printed && emitted;
    if (!record.listened)
        std::snprintf(
            result.problem, sizeof result.problem, "buslisten never listened on can0%s%s",
            processes.listener.ended ? ": it " : "",
            processes.listener.ended ? status_text(processes.listener, ended, sizeof ended) : "");
    else if (!emitted)
        std::snprintf(result.problem, sizeof result.problem, "busemit %s%s",
                      status_text(processes.emitter, ended, sizeof ended),
                      record.incomplete_send ? " (Send  frame incompletely!)" : "");
    else if (!record.block_printed)
        std::snprintf(result.problem, sizeof result.problem,
                      "busemit's frame was reported sent, but buslisten printed no block of it");
}

// How far the rate is from the one asked, in hundredths of a percent.
std::uint32_t deviation(std::uint32_t rate, std::uint32_t asked)
{
    std::uint64_t difference = rate > asked ? rate - asked : asked - rate;
    return static_cast<std::uint32_t>(difference * 10000 / asked);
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
    std::printf("== read back from the kernel, both up as the set-up commands left them ==\n");
    std::printf("%-16s%-34s%s\n", "", interfaces[0], interfaces[1]);
    for (int row = 0; row < rows; row++)
        std::printf("%-16s%-34s%s\n", names[row], cells[0][row], cells[1][row]);
}

// Checks one rate of both interfaces against the one asked; a failure
// goes into the stage, a smaller deviation is a warning.
void check_rate(check_record &record, const char *what, bool data_phase, std::uint32_t asked)
{
    std::uint32_t rates[2];
    for (int i = 0; i < 2; i++) {
        const link_state &link = record.links[i];
        bool set = data_phase ? link.has_data_bittiming : link.has_bittiming;
        rates[i] = !set ? 0 : data_phase ? link.data_bittiming.bitrate : link.bittiming.bitrate;
    }
    stage &result = record.read_back;
    for (int i = 0; i < 2; i++) {
        std::uint32_t off = deviation(rates[i], asked);
        if (rates[i] != 0 && off > kernel_rate_limit && result.passed) {
            result.passed = false;
            std::snprintf(result.problem, sizeof result.problem,
                          "%s runs a %s of %u bit/s, not %u: its set-up command did not set it",
                          interfaces[i], what, rates[i], asked);
        }
    }
    if (rates[0] != 0 && rates[1] != 0 &&
        deviation(rates[0], rates[1]) > 2 * oscillator_tolerance && result.passed) {
        result.passed = false;
        std::snprintf(result.problem, sizeof result.problem,
                      "can0 and can1 run %ss too far apart to talk: %u and %u bit/s", what,
                      rates[0], rates[1]);
    }
    for (int i = 0; i < 2; i++) {
        std::uint32_t off = deviation(rates[i], asked);
        if (rates[i] == 0 || off == 0 || off > kernel_rate_limit)
            continue;
        std::printf("warning: %s runs a %s of %u bit/s for the %u asked, %u.%02u %% off (its "
                    "clock cannot make it exactly): %s the %u.%02u %% by which a CAN node's clock "
                    "may be off, so nodes at exactly %u bit/s %s\n",
                    interfaces[i], what, rates[i], asked, off / 100, off % 100,
                    off > oscillator_tolerance ? "more than" : "within", oscillator_tolerance / 100,
                    oscillator_tolerance % 100, asked,
                    off > oscillator_tolerance ? "may not follow it" : "follow it");
    }
}

// The read-back stage: can1 set up again (busemit took it down), then
// what the kernel has for both. Fails where the board would not talk to
// another node as configured.
void read_back_stage(check_processes &processes, check_record &record)
{
    std::printf("setting can1 up again with the same commands\n");
    run_commands(processes, set_up_can1);
    stage &result = record.read_back;
    record.links_read = true;
    for (int i = 0; i < 2; i++) {
        if (!read_link_state(interfaces[i], record.links[i])) {
            record.links_read = false;
            std::snprintf(result.problem, sizeof result.problem,
                          "cannot ask the kernel about %s: %s", interfaces[i],
                          std::strerror(errno));
            return;
        }
    }
    show_links(record);
    result.passed = true;
    for (int i = 0; i < 2 && result.passed; i++) {
        const link_state &link = record.links[i];
        const char *problem = nullptr;
        if (!link.found)
            problem = "is gone";
        else if (!link.is_can)
            problem = "is no CAN controller with bit timing";
        else if (!link.fd_capable)
            problem = "has a classic CAN controller, which cannot run CAN FD";
        else if (!link.up)
            problem = "is down";
        else if ((link.ctrlmode.flags & CAN_CTRLMODE_FD) == 0)
            problem = "runs with CAN FD off";
        else if (!link.has_bittiming)
            problem = "has no bit rate set";
        else if ((link.ctrlmode.flags & CAN_CTRLMODE_LOOPBACK) != 0)
            problem = "loopback is on: its frames need no other node";
        else if ((link.ctrlmode.flags & CAN_CTRLMODE_PRESUME_ACK) != 0)
            problem = "presume-ack is on: it takes its frames as sent unacknowledged";
        else if ((link.ctrlmode.flags & CAN_CTRLMODE_LISTENONLY) != 0)
            problem = "listen-only is on: it acknowledges and sends nothing";
        if (problem != nullptr) {
            result.passed = false;
            std::snprintf(result.problem, sizeof result.problem, "%s %s", interfaces[i], problem);
        }
    }
    check_rate(record, "bit rate", false, nominal_rate);
    check_rate(record, "data bit rate", true, data_rate);
    for (int i = 0; i < 2; i++) {
        const link_state &link = record.links[i];
        if (link.up &&
            (link.can_state == CAN_STATE_ERROR_WARNING ||
             link.can_state == CAN_STATE_ERROR_PASSIVE || link.can_state == CAN_STATE_BUS_OFF))
            std::printf("warning: %s is %s: its controller has met errors on the bus\n",
                        interfaces[i], can_state_name(link.can_state));
        if ((link.ctrlmode.flags & CAN_CTRLMODE_FD_NON_ISO) != 0)
            std::printf("warning: %s runs non-ISO CAN FD, which only nodes in that mode too "
                        "understand\n",
                        interfaces[i]);
        if ((link.ctrlmode.flags & CAN_CTRLMODE_ONE_SHOT) != 0)
            std::printf("warning: %s is one-shot: a frame that meets an error is not sent again\n",
                        interfaces[i]);
    }
}

// The name of the interface's driver, into name; false when it has none
// (a virtual interface).
bool driver_of(const char *ifname, char (&name)[64])
{
    char path[64];
    char target[PATH_MAX];
    std::snprintf(path, sizeof path, "/sys/class/net/%s/device/driver", ifname);
    ssize_t length = readlink(path, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    const char *slash = std::strrchr(target, '/');
    std::snprintf(name, sizeof name, "%.63s", slash != nullptr ? slash + 1 : target);
    return true;
}

// Whether the interface's driver marks a frame it receives with the
// bit-rate switch when the frame came with it. xilinx_can's does not: its
// receive path takes a CAN FD frame's length and data and never its BRS
// bit (drivers/net/can/xilinx_can.c, 6.1 to 7.3), so that the kernel
// cannot tell.
bool tells_bit_rate_switch(const char *ifname, char (&driver)[64])
{
    return !driver_of(ifname, driver) || std::strcmp(driver, "xilinx_can") != 0;
}

void fd_stage(check_record &record, int direction)
{
    const char *from = interfaces[1 - direction];
    const char *to = interfaces[direction];
    fd_crossing &crossing = record.crossings[direction];
    stage &result = record.fd[direction];
    char driver[64];
    cross_fd_frame(from, to, direction, crossing);
    result.passed = crossing.problem[0] == '\0';
    static_assert(sizeof result.problem >= sizeof crossing.problem);
    std::memcpy(result.problem, crossing.problem, sizeof crossing.problem);
    if (crossing.confirmed && crossing.received && crossing.same_bytes &&
        !crossing.bit_rate_switched && !tells_bit_rate_switch(to, driver)) {
        result.passed = true;
        std::printf("warning: %s's driver (%s) does not tell whether a frame it receives came with "
                    "the bit-rate switch: %s sent it with the switch, and %s received it whole\n",
                    to, driver, from, to);
    }
}

void print_stage(const char *name, const stage &result)
{
    if (result.passed)
        std::printf("%s: ok\n", name);
    else
        std::printf("%s: FAILED: %s\n", name, result.problem);
}

std::uint64_t grown(std::uint64_t after, std::uint64_t before)
{
    return after >= before ? after - before : after;
}

// The counters' growth during the check, the error frames, and the line
// of what that usually means.
void show_diagnosis(const check_record &record)
{
    std::printf("== what the controllers told during the check ==\n");
    for (int i = 0; i < 2; i++) {
        char errors[256];
        describe_errors(record.errors[i], errors, sizeof errors);
        std::printf("error frames on %s: %s\n", interfaces[i], errors);
    }
    char cells[2][6][48];
    for (int i = 0; i < 2; i++) {
        const link_counters &a = record.after[i];
        const link_counters &b = record.before[i];
        std::snprintf(cells[i][0], 48, "%llu, %llu",
                      static_cast<unsigned long long>(grown(a.rx_packets, b.rx_packets)),
                      static_cast<unsigned long long>(grown(a.tx_packets, b.tx_packets)));
        std::snprintf(cells[i][1], 48, "%llu, %llu",
                      static_cast<unsigned long long>(grown(a.rx_errors, b.rx_errors)),
                      static_cast<unsigned long long>(grown(a.tx_errors, b.tx_errors)));
        std::snprintf(cells[i][2], 48, "%llu",
                      static_cast<unsigned long long>(grown(a.can.bus_error, b.can.bus_error)));
        std::snprintf(
            cells[i][3], 48, "%llu, %llu",
            static_cast<unsigned long long>(grown(a.can.error_warning, b.can.error_warning)),
            static_cast<unsigned long long>(grown(a.can.error_passive, b.can.error_passive)));
        std::snprintf(cells[i][4], 48, "%llu, %llu",
                      static_cast<unsigned long long>(grown(a.can.bus_off, b.can.bus_off)),
                      static_cast<unsigned long long>(grown(a.can.restarts, b.can.restarts)));
        std::snprintf(
            cells[i][5], 48, "%llu",
            static_cast<unsigned long long>(grown(a.can.arbitration_lost, b.can.arbitration_lost)));
    }
    const char *const names[6] = {"frames rx, tx",    "errors rx, tx",     "bus errors",
                                  "warning, passive", "bus-off, restarts", "arbitration lost"};
    std::printf("%-20s%-30s%s\n", "counters grown by", interfaces[0], interfaces[1]);
    for (int row = 0; row < 6; row++)
        std::printf("%-20s%-30s%s\n", names[row], cells[0][row], cells[1][row]);
}

// The interfaces whose read-back shows the problem, by name ("can0",
// "can1" or "can0 and can1"), into names; false when neither does.
bool links_with(const check_record &record, bool (*problem)(const link_state &), char *names,
                std::size_t size)
{
    bool shown[2] = {false, false};
    for (int i = 0; i < 2; i++)
        shown[i] = record.links_read && problem(record.links[i]);
    std::snprintf(names, size, "%s",
                  shown[0] && shown[1] ? "can0 and can1"
                  : shown[0]           ? "can0"
                                       : "can1");
    return shown[0] || shown[1];
}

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

bool fakes_acknowledgement(const link_state &link)
{
    return (link.ctrlmode.flags &
            (CAN_CTRLMODE_LOOPBACK | CAN_CTRLMODE_PRESUME_ACK | CAN_CTRLMODE_LISTENONLY)) != 0;
}

// One line of what the failure usually means, from the likeliest cause on.
void write_hint(const check_record &record, const check_processes &processes, char *hint,
                std::size_t size)
{
    const error_tally &can0_errors = record.errors[0];
    const error_tally &can1_errors = record.errors[1];
    const fd_crossing &forth = record.crossings[0];
    char names[32];
    char modes[96];
    bool emitter_status_1 = processes.emitter.ended && WIFEXITED(processes.emitter.status) &&
                            WEXITSTATUS(processes.emitter.status) == 1;
    bool emitter_sent = processes.emitter.ended && WIFEXITED(processes.emitter.status) &&
                        WEXITSTATUS(processes.emitter.status) == 0;
    bool sent_not_received = emitter_sent && !record.block_printed;
    for (const fd_crossing &crossing : record.crossings)
        sent_not_received = sent_not_received || (crossing.confirmed && !crossing.received);
    if (links_with(record, classic_only, names, sizeof names))
        std::snprintf(hint, size,
                      "%s has a classic CAN controller only, which cannot run the CAN FD data "
                      "phase (ip -details link show lists no dbitrate for it)",
                      names);
    else if (links_with(record, down, names, sizeof names))
        std::snprintf(hint, size,
                      "%s did not come up with the set-up commands: their own messages above say "
                      "why (sudo refused, or the driver refused the timing)",
                      names);
    else if (links_with(record, fd_off, names, sizeof names))
        std::snprintf(hint, size,
                      "CAN FD is off on %s: the set-up command did not switch it on; its own "
                      "message above says why",
                      names);
    else if (links_with(record, fakes_acknowledgement, names, sizeof names))
        std::snprintf(hint, size,
                      "%s was left on %s by an earlier ip command, which the set-up commands do "
                      "not clear; clear it with the interface down: sudo ip link set %s type can "
                      "loopback off presume-ack off listen-only off",
                      mode_names((record.links[0].ctrlmode.flags | record.links[1].ctrlmode.flags) &
                                     (CAN_CTRLMODE_LOOPBACK | CAN_CTRLMODE_PRESUME_ACK |
                                      CAN_CTRLMODE_LISTENONLY),
                                 modes, sizeof modes),
                      names, names);
    else if (record.links_read && !record.read_back.passed)
        std::snprintf(hint, size,
                      "the bit timing is not what the set-up commands ask for: their own "
                      "messages above say why");
    else if (!record.listened)
        std::snprintf(hint, size,
                      "buslisten never listened on can0: its own messages above say why");
    else if (emitter_status_1 && !record.incomplete_send)
        std::snprintf(hint, size, "busemit could not use can1: its own messages above say why");
    else if (can0_errors.no_ack + can1_errors.no_ack > 0 ||
             (forth.opened && forth.send_error == 0 && !forth.confirmed && !forth.received))
        std::snprintf(hint, size,
                      "nothing acknowledged the frames: check the wiring (CAN_H to CAN_H, CAN_L to "
                      "CAN_L), the 120 ohm terminating resistor at each end of the bus, and that "
                      "the other channel is up and not listen-only");
    else if (can0_errors.crc_errors + can1_errors.crc_errors + can0_errors.stuff_errors +
                 can1_errors.stuff_errors + can0_errors.form_errors + can1_errors.form_errors +
                 can0_errors.bit_errors + can1_errors.bit_errors >
             0)
        std::snprintf(hint, size,
                      "CRC, stuff, form or bit errors: the two channels' bit timing or clocks do "
                      "not match (compare the rates and clocks above), or the bus is disturbed");
    else if (sent_not_received)
        std::snprintf(hint, size,
                      "frames were reported sent, so some node acknowledged them, but the other "
                      "channel received none: can0 and can1 are not on one bus");
    else if (record.classic.passed)
        std::snprintf(hint, size,
                      "classic frames cross but CAN FD frames do not: the data phase's bit timing "
                      "(its sample point, transmitter delay compensation) or a transceiver too "
                      "slow for 2 Mbit/s");
    else
        std::snprintf(hint, size, "the programs' output above shows what each printed");
}

// The program's path in buscheck's folder, if it can be run there; if
// not, says so in one line.
bool program_path(char (&path)[PATH_MAX], const char *folder, const char *name)
{
    int length = std::snprintf(path, sizeof path, "%s%s", folder, name);
    if (length < 0 || length >= static_cast<int>(sizeof path))
        errno = ENAMETOOLONG;
    else if (access(path, X_OK) == 0)
        return true;
    std::fprintf(stderr, "buscheck: cannot run %s%s: %s\n", folder, name, std::strerror(errno));
    return false;
}

int run_check(const char *folder)
{
    static check_record record;
    static check_processes processes;
    char listener_path[PATH_MAX];
    char emitter_path[PATH_MAX];
    std::memset(&record, 0, sizeof record);
    if (!interfaces_present(record))
        return 1;
    if (!program_path(emitter_path, folder, "busemit") ||
        !program_path(listener_path, folder, "buslisten"))
        return 1;
    init_child(processes.listener, "buslisten");
    init_child(processes.emitter, "busemit");
    init_child(processes.commands, "set-up commands");
    prepare_for_children();
    int error_watch = -1;
    if (!start_error_watch(error_watch))
        return fail("cannot watch for the controllers' error frames (a CAN socket)");
    for (int i = 0; i < 2; i++) {
        link_state link{};
        if (!read_link_state(interfaces[i], link))
            return fail("cannot ask the kernel about the interfaces (rtnetlink)");
        record.before[i] = link.counters;
    }

    std::printf("buscheck: checking can0 and can1, wired to one bus; the set-up commands run "
                "through sudo\n");
    classic_stage(processes, listener_path, emitter_path, record);
    read_back_stage(processes, record);
    fd_stage(record, 0);
    fd_stage(record, 1);
    if (interrupted() != 0)
        end_interrupted(processes);
    std::printf("taking can1 down again\n");
    run_commands(processes, take_down_can1);

    collect_error_frames(error_watch, record.indexes[0], record.indexes[1], record.errors);
    for (int i = 0; i < 2; i++) {
        link_state link{};
        if (read_link_state(interfaces[i], link))
            record.after[i] = link.counters;
    }

    std::printf("== the checks ==\n");
    print_stage("classic frame, can1 to can0, 500 kbit/s", record.classic);
    print_stage("bit timing and modes of can0 and can1, read back", record.read_back);
    print_stage("CAN FD frame with bit-rate switch, can1 to can0, 2 Mbit/s data phase",
                record.fd[0]);
    print_stage("CAN FD frame with bit-rate switch, can0 to can1, 2 Mbit/s data phase",
                record.fd[1]);
    bool passed = record.classic.passed && record.read_back.passed && record.fd[0].passed &&
                  record.fd[1].passed;
    if (passed) {
        std::printf("buscheck: the board passed: classic frames and the CAN FD data phase cross "
                    "between can0 and can1 both ways\n");
        return 0;
    }
    show_diagnosis(record);
    char hint[400];
    write_hint(record, processes, hint, sizeof hint);
    std::printf("what that usually means: %s\n", hint);
    std::printf("buscheck: the board FAILED the check\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "buscheck: too many arguments\n%s", usage_line);
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0 &&
        std::strcmp(argv[1], "--version") != 0) {
        std::fprintf(stderr, "buscheck: unknown argument '%s'\n%s", argv[1], usage_line);
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(version_text, stdout);
        return 0;
    }
    if (argc == 2) {
        std::fputs(usage_line, stdout);
        std::fputs(description, stdout);
        return 0;
    }
    char folder[PATH_MAX];
    if (!own_folder(folder))
        return fail("cannot find its own folder (/proc/self/exe)");
    return run_check(folder);
}
