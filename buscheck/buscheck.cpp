// SPDX-License-Identifier: MIT
// buscheck: says whether a board's two CAN FD channels, can0 and can1,
// wired to one bus, work, classic frames and the CAN FD data phase, and if
// not, what that usually means. It runs the busemit and buslisten of its
// own folder as a person would, reads back from the kernel what their
// set-up applied, and sends a CAN FD frame each way itself.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include "can_port.h"
#include "check_record.h"
#include "diagnosis.h"
#include "read_back.h"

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
constexpr const char too_many[] = "buscheck: too many arguments\n";
constexpr const char unknown_argument[] = "buscheck: unknown argument '%s'\n";
constexpr const char missing_interfaces[] =
    "buscheck: this machine has no %s (CAN interfaces: %s): is the CAN controllers' driver or "
    "device-tree overlay loaded, or their interfaces named otherwise? See dmesg\n";
constexpr const char cannot_run[] = "buscheck: cannot run %s%s: %s\n";
constexpr const char interrupted_line[] =
    "buscheck: interrupted by SIG%s; all that it started has ended\n";

constexpr const char checking[] =
    "buscheck: checking can0 and can1, wired to one bus; the set-up commands run through sudo\n";
constexpr const char starting_listener[] = "starting buslisten on can0\n";
constexpr const char running_emitter[] = "running busemit on can1\n";
constexpr const char setting_up[] = "setting %s up again with the same commands%s\n";
constexpr const char frame_waiting[] =
    ", so that its controller drops the CAN FD frame that nothing took";
constexpr const char taking_down[] = "taking can1 down again\n";
constexpr const char gave_up[] = "gave up after %d s waiting for %s\n";
constexpr const char emitter_status[] = "== busemit %s ==\n";
constexpr const char checks_title[] = "== the checks ==\n";
constexpr const char passed_verdict[] =
    "buscheck: the board passed: classic frames and the CAN FD data phase cross between can0 and "
    "can1 both ways\n";
constexpr const char failed_verdict[] = "buscheck: the board FAILED the check\n";
constexpr const char bit_rate_switch_warning[] =
    "warning: %s's driver (%s) does not tell whether a frame it receives came with the bit-rate "
    "switch: %s sent it with the switch, and %s received it whole\n";

constexpr const char classic_name[] = "classic frame, can1 to can0, 500 kbit/s";
constexpr const char read_back_name[] = "bit timing and modes of can0 and can1, read back";
constexpr const char *const fd_names[2] = {
    "CAN FD frame with bit-rate switch, can1 to can0, 2 Mbit/s data phase",
    "CAN FD frame with bit-rate switch, can0 to can1, 2 Mbit/s data phase",
};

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

// can0 and can1 as buscheck sets them up again and takes can1 down, with
// the programs' commands; buscheck opens no socket through them, so they
// have no messages.
constexpr can_port ports[2] = {{"can0", nullptr, nullptr, nullptr},
                               {"can1", nullptr, nullptr, nullptr}};

// How long the waits give up after, counting only time in which the
// program waited for has no set-up command running.
constexpr int listen_limit_ms = 3000;
constexpr int emitter_limit_ms = 3000;
constexpr int block_limit_ms = 2000;

// A failure of buscheck's own: its message, in the perror form, and exit
// status 1.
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

// The program's path in buscheck's folder, if it can be run there; if
// not, says so in one line.
bool program_path(char (&path)[PATH_MAX], const char *folder, const char *name)
{
    int length = std::snprintf(path, sizeof path, "%s%s", folder, name);
    if (length < 0 || length >= static_cast<int>(sizeof path))
        errno = ENAMETOOLONG;
    else if (access(path, X_OK) == 0)
        return true;
    std::fprintf(stderr, cannot_run, folder, name, std::strerror(errno));
    return false;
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
    std::fprintf(stderr, missing_interfaces,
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

void set_up_can0()
{
    bring_up_can(ports[0]);
}

void set_up_can1()
{
    bring_up_can(ports[1]);
}

void take_down_can1()
{
    bring_down_can(ports[1]);
}

// Runs set-up commands of buscheck's own in a process of their own and
// waits for them, as long as they take: sudo may ask for a password.
// Where interruptible, an interrupt ends the wait.
wait_end run_commands(check_record &record, void (*commands)(), bool interruptible)
{
    init_child(record.processes.commands, "set-up commands");
    if (!start_commands(record.processes.commands, commands)) {
        std::perror("buscheck: fork");
        return wait_end::done;
    }
    return serve_until(record.processes, commands_ended, 0, nullptr, -1, interruptible);
}

// Leaves the interfaces as busemit and buslisten do, can0 up and can1
// down, with no frame of buscheck's waiting in either's controller: one
// that nothing acknowledged would be sent again and again.
void settle_interfaces(check_record &record, bool interruptible)
{
    const fd_crossing &back = record.crossings[1];
    if (back.written && !back.confirmed) {
        std::printf(setting_up, interfaces[0], frame_waiting);
        run_commands(record, set_up_can0, interruptible);
    }
    if (record.can1_set_up) {
        std::fputs(taking_down, stdout);
        run_commands(record, take_down_can1, interruptible);
    }
}

// Stops everything buscheck started, leaves the interfaces settled, says
// so, and ends by the signal.
[[noreturn]] void end_interrupted(check_record &record)
{
    int signal_number = interrupted();
    stop_all(record.processes);
    settle_interfaces(record, false);
    std::fflush(stdout);
    std::fprintf(stderr, interrupted_line, sigabbrev_np(signal_number));
    end_by_signal(signal_number);
    _exit(128 + signal_number);
}

// serve_until; an interrupt ends buscheck.
wait_end wait_for(check_record &record, bool (*done)(const check_processes &, int), int context,
                  const child *timed, int limit_ms)
{
    wait_end end = serve_until(record.processes, done, context, timed, limit_ms, true);
    if (end == wait_end::interrupted)
        end_interrupted(record);
    return end;
}

// buscheck's own set-up commands, which an interrupt ends with buscheck,
// also one that came before they started.
void run_own_commands(check_record &record, void (*commands)())
{
    if (interrupted() != 0 || run_commands(record, commands, true) == wait_end::interrupted)
        end_interrupted(record);
}

void show_output(const char *title, const captured_output &output)
{
    std::printf("== %s ==\n", title);
    std::fwrite(output.text, 1, output.length, stdout);
    if (output.length > 0 && output.text[output.length - 1] != '\n')
        std::fputs("\n", stdout);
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
    if (!program.ended)
        std::snprintf(text, size, "did not end");
    else if (WIFSIGNALED(program.status))
        std::snprintf(text, size, "was ended by %s", strsignal(WTERMSIG(program.status)));
    else
        std::snprintf(text, size, "ended with exit status %d", WEXITSTATUS(program.status));
    return text;
}

// Runs busemit once buslisten listens (or will not), and waits for it
// and for buslisten's block of its frame.
void emit(check_record &record, const char *emitter_path)
{
    check_processes &processes = record.processes;
    // Lines count from here: a block printed before busemit ran is no
    // block of its frame.
    record.watch.armed = true;
    record.watch.skip_line = record.watch.line_length > 0;
    if (interrupted() != 0)
        end_interrupted(record);
    std::fputs(running_emitter, stdout);
    if (!start_program(processes.emitter, emitter_path)) {
        std::snprintf(record.classic.problem, sizeof record.classic.problem,
                      "cannot run busemit: %s", std::strerror(errno));
        return;
    }
    if (wait_for(record, emitter_ended, 0, &processes.emitter, emitter_limit_ms) ==
        wait_end::gave_up)
        std::printf(gave_up, emitter_limit_ms / 1000, "busemit to end");
    stop_child(processes, processes.emitter);
    record.emitted = processes.emitter.ended && WIFEXITED(processes.emitter.status) &&
                     WEXITSTATUS(processes.emitter.status) == 0;
    if (record.emitted && record.listened &&
        wait_for(record, block_printed, 0, nullptr, block_limit_ms) == wait_end::gave_up)
        std::printf(gave_up, block_limit_ms / 1000, "buslisten's block of busemit's frame");
    record.incomplete_send = printed_line(processes.emitter, send_incomplete);
}

// The classic stage: buslisten on can0; once its own socket is bound to
// can0, busemit on can1. Passes when buslisten printed busemit's block
// whole and busemit ended with 0.
void classic_stage(check_record &record, const char *listener_path, const char *emitter_path)
{
    check_processes &processes = record.processes;
    stage &result = record.classic;
    record.watch.lines = busemit_block;
    record.watch.line_count = sizeof busemit_block / sizeof busemit_block[0];
    processes.listener.watch = &record.watch;

    std::fputs(starting_listener, stdout);
    if (!start_program(processes.listener, listener_path)) {
        std::snprintf(result.problem, sizeof result.problem, "cannot run buslisten: %s",
                      std::strerror(errno));
        return;
    }
    wait_end end =
        wait_for(record, listener_listens, record.indexes[0], &processes.listener, listen_limit_ms);
    record.listened = end == wait_end::done && !processes.listener.ended;
    if (end == wait_end::gave_up)
        std::printf(gave_up, listen_limit_ms / 1000, "buslisten to listen on can0");
    emit(record, emitter_path);
    record.listener_ended = processes.listener.ended;
    stop_child(processes, processes.listener);
    record.block_printed = record.watch.found;
    char ended[96];
    show_output("buslisten's standard output", processes.listener.output);
    show_output("buslisten's standard error", processes.listener.errors);
    if (processes.emitter.pid != 0) {
        show_output("busemit's standard output", processes.emitter.output);
        show_output("busemit's standard error", processes.emitter.errors);
        std::printf(emitter_status, status_text(processes.emitter, ended, sizeof ended));
    }

    result.passed = record.block_printed && record.emitted;
    if (result.problem[0] != '\0')
        result.passed = false;
    else if (!record.listened)
        std::snprintf(
            result.problem, sizeof result.problem, "buslisten never listened on can0%s%s",
            processes.listener.ended ? ": it " : "",
            processes.listener.ended ? status_text(processes.listener, ended, sizeof ended) : "");
    else if (!record.emitted)
        std::snprintf(result.problem, sizeof result.problem, "busemit %s%s",
                      status_text(processes.emitter, ended, sizeof ended),
                      record.incomplete_send ? " (Send  frame incompletely!)" : "");
    else if (!record.block_printed)
        std::snprintf(result.problem, sizeof result.problem,
                      "busemit's frame was reported sent, but buslisten printed no block of it");
}

// The read-back stage: can1 set up again (busemit took it down), then
// what the kernel has for both. Fails where the board would not talk to
// another node as set up.
void read_back_stage(check_record &record)
{
    if (interrupted() != 0)
        end_interrupted(record);
    std::printf(setting_up, interfaces[1], "");
    record.can1_set_up = true;
    run_own_commands(record, set_up_can1);
    record.links_read = true;
    for (int i = 0; i < 2; i++) {
        if (!read_link_state(interfaces[i], record.links[i])) {
            record.links_read = false;
            std::snprintf(record.read_back.problem, sizeof record.read_back.problem,
                          "cannot ask the kernel about %s: %s", interfaces[i],
                          std::strerror(errno));
            return;
        }
    }
    judge_links(record);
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

// One CAN FD frame from can1 to can0 (direction 0) or from can0 to can1.
void fd_stage(check_record &record, int direction)
{
    const char *from = interfaces[1 - direction];
    const char *to = interfaces[direction];
    fd_crossing &crossing = record.crossings[direction];
    stage &result = record.fd[direction];
    char driver[64];
    if (interrupted() != 0)
        end_interrupted(record);
    cross_fd_frame(from, to, direction, crossing);
    if (interrupted() != 0)
        end_interrupted(record);
    result.passed = crossing.problem[0] == '\0';
    static_assert(sizeof result.problem >= sizeof crossing.problem);
    std::memcpy(result.problem, crossing.problem, sizeof crossing.problem);
    if (crossing.confirmed && crossing.received && crossing.same_bytes &&
        !crossing.bit_rate_switched && !tells_bit_rate_switch(to, driver)) {
        result.passed = true;
        std::printf(bit_rate_switch_warning, to, driver, from, to);
    }
    // can1's frame that nothing took would go on competing with can0's.
    if (direction == 0 && crossing.written && !crossing.confirmed) {
        std::printf(setting_up, interfaces[1], frame_waiting);
        run_own_commands(record, set_up_can1);
    }
}

void print_stage(const char *name, const stage &result)
{
    if (result.passed)
        std::printf("%s: ok\n", name);
    else
        std::printf("%s: FAILED: %s\n", name, result.problem);
}

int run_check(const char *folder)
{
    static check_record record;
    char listener_path[PATH_MAX];
    char emitter_path[PATH_MAX];
    std::memset(&record, 0, sizeof record);
    if (!interfaces_present(record))
        return 1;
    if (!program_path(emitter_path, folder, "busemit") ||
        !program_path(listener_path, folder, "buslisten"))
        return 1;
    init_child(record.processes.listener, "buslisten");
    init_child(record.processes.emitter, "busemit");
    init_child(record.processes.commands, "set-up commands");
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

    std::fputs(checking, stdout);
    classic_stage(record, listener_path, emitter_path);
    read_back_stage(record);
    fd_stage(record, 0);
    fd_stage(record, 1);
    settle_interfaces(record, true);
    if (interrupted() != 0)
        end_interrupted(record);

    collect_error_frames(error_watch, record.indexes[0], record.indexes[1], record.errors);
    for (int i = 0; i < 2; i++) {
        link_state link{};
        if (read_link_state(interfaces[i], link))
            record.after[i] = link.counters;
    }

    std::fputs(checks_title, stdout);
    print_stage(classic_name, record.classic);
    print_stage(read_back_name, record.read_back);
    print_stage(fd_names[0], record.fd[0]);
    print_stage(fd_names[1], record.fd[1]);
    if (record.classic.passed && record.read_back.passed && record.fd[0].passed &&
        record.fd[1].passed) {
        std::fputs(passed_verdict, stdout);
        return 0;
    }
    show_diagnosis(record);
    std::fputs(failed_verdict, stdout);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "%s%s", too_many, usage_line);
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0 &&
        std::strcmp(argv[1], "--version") != 0) {
        std::fprintf(stderr, unknown_argument, argv[1]);
        std::fputs(usage_line, stderr);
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
