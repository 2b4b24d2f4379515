// SPDX-License-Identifier: MIT
#include "can_port.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A set-up command is its text before and after the interface name.
struct command_text {
    const char *before_name;
    const char *after_name;
};

constexpr command_text down_command = {"sudo ifconfig ", " down"};
constexpr command_text timing_command = {"sudo ip link set ",
                                         " up type can bitrate 500000 dbitrate 2000000 fd on"};
constexpr command_text up_command = {"sudo ifconfig ", " up"};
constexpr const char data_line[] = "data[%d] = %d\r\n";

// Long enough for the longest command with a name of IFNAMSIZ - 1 characters.
constexpr int command_size = 128;

// The user's interrupt from the terminal (SIGINT for Ctrl-C, SIGQUIT for
// Ctrl-\) that ended the command, by the status that system() gives, or
// 0. sudo at its password prompt dies by the signal; sudo running the
// command on a pseudo-terminal of its own (use_pty, Debian's default)
// passes Ctrl-C to the command there and ends with 128 + the signal that
// ended it, a status that ifconfig and ip never give by themselves.
int interrupt_of(int status)
{
    int signal_number = 0;
    if (status != -1 && WIFSIGNALED(status))
        signal_number = WTERMSIG(status);
    else if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) > 128)
        signal_number = WEXITSTATUS(status) - 128;
    return signal_number == SIGINT || signal_number == SIGQUIT ? signal_number : 0;
}

// The signals that hold_signals holds, and the first one held; while
// holding is false, nothing is held.
constexpr int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t held_signal = 0;
bool holding = false;

void hold(int signal_number)
{
    if (held_signal == 0)
        held_signal = signal_number;
}

// An output that fails is told by the call that wrote to it.
void ignore_output_failure(int)
{
}

bool ignored(int signal_number)
{
    struct sigaction action = {};
    return sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// Catches the signal with the handler, unless the program was started
// with it ignored.
void catch_signal(int signal_number, void (*handler)(int))
{
    if (ignored(signal_number))
        return;
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

// Ends the program by the user's interrupt that ended the command: while
// the command ran, system() ignored it here, and the user meant the whole
// program to stop, not just the command. While signals are held, it is
// held too. A program started with the signal ignored (a background job of
// a script) goes on, as it would for the signal itself.
void stop_if_interrupted(int status)
{
    int signal_number = interrupt_of(status);
    if (signal_number == 0 || ignored(signal_number))
        return;
    if (holding)
        hold(signal_number);
    else
        end_by_signal(signal_number);
}

// Runs one command for the interface through the command interpreter
// and waits for it; whether it succeeds is not checked. Standard output
// is flushed first so that our own lines and the command's output reach
// a pipe or file in the order in which they happened.
void run_command(const command_text &text, const char *ifname)
{
    char command[command_size];
    int length =
        std::snprintf(command, sizeof command, "%s%s%s", text.before_name, ifname, text.after_name);
    if (length < 0 || length >= command_size)
        return;  // never run a cut-off command
    std::fflush(stdout);
    // While signals are held, the command must run to its end too: the
    // user's interrupt from the terminal, which reaches the command as
    // well, waits blocked in it and in here (where system() would
    // otherwise ignore it and lose it) until the command has ended.
    sigset_t interrupts;
    sigset_t before;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGQUIT);
    if (holding)
        sigprocmask(SIG_BLOCK, &interrupts, &before);
    int status = std::system(command);
    if (holding)
        sigprocmask(SIG_SETMASK, &before, nullptr);
    stop_if_interrupted(status);
}

}  // namespace

void bring_down_can(const can_port &port)
{
    run_command(down_command, port.ifname);
}

void bring_up_can(const can_port &port)
{
    bring_down_can(port);
    run_command(timing_command, port.ifname);
    run_command(up_command, port.ifname);
}

void end_by_signal(int signal_number)
{
    std::signal(signal_number, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, signal_number);
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    std::raise(signal_number);
}

void hold_signals()
{
    holding = true;
    for (int signal_number : held_signals)
        catch_signal(signal_number, hold);
    catch_signal(SIGPIPE, ignore_output_failure);
}

void release_signals()
{
    // The default actions back first, with the signals blocked, so that
    // none that comes meanwhile is lost: once unblocked, it ends the
    // program as it would have without hold_signals.
    sigset_t signals;
    sigset_t before;
    sigemptyset(&signals);
    for (int signal_number : held_signals)
        sigaddset(&signals, signal_number);
    sigprocmask(SIG_BLOCK, &signals, &before);
    for (int signal_number : held_signals) {
        if (!ignored(signal_number))
            std::signal(signal_number, SIG_DFL);
    }
    holding = false;
    if (held_signal != 0)
        end_by_signal(held_signal);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// On a failure the descriptor stays open: the caller ends the process at
// once and the system closes it.
int open_can(const can_port &port)
{
    int descriptor = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (descriptor < 0) {
        std::perror(port.socket_failed);
        return -1;
    }

    ifreq request{};
    std::strncpy(request.ifr_name, port.ifname, IFNAMSIZ - 1);
    if (ioctl(descriptor, SIOCGIFINDEX, &request) < 0) {
        std::perror(port.index_failed);
        // cppcheck-suppress resourceLeak
        return -1;
    }

    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = request.ifr_ifindex;
    if (bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        std::perror(port.bind_failed);
        // cppcheck-suppress resourceLeak
        return -1;
    }
    return descriptor;
}

int format_can_data(char (&text)[can_data_size], const can_frame &frame)
{
    int length = 0;
    for (int i = 0; i < CAN_MAX_DLEN; i++)
        length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), data_line,
                                i, static_cast<int>(frame.data[i]));
    return length;
}

void print_can_data(const can_frame &frame)
{
    char text[can_data_size];
    format_can_data(text, frame);
    std::fputs(text, stdout);
}
