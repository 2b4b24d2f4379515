// SPDX-License-Identifier: MIT
#include "children.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <dirent.h>
#include <fcntl.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int noted_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t noted_signal = 0;
// The signals of noted_signals that buscheck catches (it keeps those it
// was started with ignored), for its process of commands to give back.
bool caught[sizeof noted_signals / sizeof noted_signals[0]];

// How often the waits look at what they wait for, at least.
constexpr int look_every_ms = 10;
// How long a process has to end after SIGTERM: busemit waits up to a
// second for its frame and then takes can1 down.
constexpr int end_limit_ms = 3000;
// Processes left behind that stop_all looks after, at most.
constexpr int most_processes = 256;

void note_signal(int signal_number)
{
    if (noted_signal == 0)
        noted_signal = signal_number;
}

void ignore_signal(int)
{
}

long milliseconds_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void catch_with(int signal_number, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

// Appends what was read to the output's text, as far as it has room.
void keep(captured_output &output, const char *bytes, std::size_t count)
{
    std::size_t room = kept_output_size - output.length;
    std::size_t kept = count < room ? count : room;
    std::memcpy(output.text + output.length, bytes, kept);
    output.length += kept;
    output.left_out += count - kept;
}

bool line_is(const block_watch &watch, int index)
{
    const char *wanted = watch.lines[index];
    return watch.line_length == std::strlen(wanted) &&
           std::memcmp(watch.line, wanted, watch.line_length) == 0;
}

// Follows the block's lines through what was read.
void watch_bytes(block_watch &watch, const char *bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; i++) {
        if (watch.line_length < watched_line_size)
            watch.line[watch.line_length] = bytes[i];
        watch.line_length++;
        if (bytes[i] != '\n')
            continue;
        if (watch.armed && !watch.skip_line && !watch.found) {
            if (watch.line_length <= watched_line_size && line_is(watch, watch.in_a_row))
                watch.in_a_row++;
            else
                watch.in_a_row =
                    watch.line_length <= watched_line_size && line_is(watch, 0) ? 1 : 0;
            watch.found = watch.in_a_row == watch.line_count;
        }
        watch.skip_line = false;
        watch.line_length = 0;
    }
}

// Reads what the pipe holds into the output; closes it at its end.
void read_output(captured_output &output, block_watch *watch)
{
    char bytes[4096];
    ssize_t count = read(output.descriptor, bytes, sizeof bytes);
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (count <= 0) {
        close(output.descriptor);
        output.descriptor = -1;
        return;
    }
    keep(output, bytes, static_cast<std::size_t>(count));
    if (watch != nullptr)
        watch_bytes(*watch, bytes, static_cast<std::size_t>(count));
}

// Takes note of the processes that have ended, ours and those left
// behind to buscheck.
void reap(check_processes &processes)
{
    int status = 0;
    pid_t pid = 0;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (child *process : {&processes.listener, &processes.emitter, &processes.commands}) {
            process->ended = process->ended || process->pid == pid;
            process->status = process->pid == pid ? status : process->status;
        }
    }
}

// Reads the outputs that have something, waiting up to wait_ms for any.
void read_outputs(check_processes &processes, int wait_ms)
{
    pollfd descriptors[4];
    captured_output *outputs[4];
    block_watch *watches[4];
    int count = 0;
    for (child *process : {&processes.listener, &processes.emitter}) {
        for (captured_output *output : {&process->output, &process->errors}) {
            if (output->descriptor < 0)
                continue;
            descriptors[count] = {output->descriptor, POLLIN, 0};
            outputs[count] = output;
            watches[count] = output == &process->output ? process->watch : nullptr;
            count++;
        }
    }
    if (count == 0) {
        timespec pause = {0, wait_ms * 1000000L};
        nanosleep(&pause, nullptr);
        return;
    }
    if (poll(descriptors, static_cast<nfds_t>(count), wait_ms) <= 0)
        return;
    for (int i = 0; i < count; i++) {
        if (descriptors[i].revents != 0)
            read_output(*outputs[i], watches[i]);
    }
}

// The processes whose parent is pid, into pids, from every process's
// stat, for a kernel that lists no task's children (one built without
// CONFIG_PROC_CHILDREN); their number.
int children_by_stat(pid_t pid, pid_t *pids, int room)
{
    DIR *folder = opendir("/proc");
    if (folder == nullptr)
        return 0;
    int count = 0;
    // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
    while (const dirent *entry = readdir(folder)) {
        char path[sizeof entry->d_name + 16];
        char stat[512];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        FILE *file =
            entry->d_name[0] >= '1' && entry->d_name[0] <= '9' ? std::fopen(path, "r") : nullptr;
        bool read = file != nullptr && std::fgets(stat, sizeof stat, file) != nullptr;
        if (file != nullptr)
            std::fclose(file);
        const char *after_name = read ? std::strrchr(stat, ')') : nullptr;
        int parent = 0;
        if (after_name != nullptr && std::sscanf(after_name, ") %*c %d", &parent) == 1 &&
            parent == pid && count < room)
            pids[count++] = std::atoi(entry->d_name);
    }
    closedir(folder);
    return count;
}

// The processes whose parent is pid, into pids; their number.
int children_of(pid_t pid, pid_t *pids, int room)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
                  static_cast<int>(pid));
    FILE *file = std::fopen(path, "r");
    if (file == nullptr)
        return children_by_stat(pid, pids, room);
    int count = 0;
    int child_pid = 0;
    while (count < room && std::fscanf(file, "%d", &child_pid) == 1)
        pids[count++] = child_pid;
    std::fclose(file);
    return count;
}

bool has_child(pid_t pid)
{
    pid_t pids[1];
    return children_of(pid, pids, 1) > 0;
}

// Every process below buscheck, parents before their children.
int descendants(pid_t *pids, int room)
{
    int count = children_of(getpid(), pids, room);
    for (int i = 0; i < count; i++)
        count += children_of(pids[i], pids + count, room - count);
    return count;
}

void signal_all(int signal_number)
{
    pid_t pids[most_processes];
    int count = descendants(pids, most_processes);
    for (int i = 0; i < count; i++)
        kill(pids[i], signal_number);
}

bool none_left(const check_processes &, int)
{
    pid_t pids[1];
    return descendants(pids, 1) == 0;
}

// The process of that number has ended, and its outputs are closed.
bool ended(const check_processes &processes, int pid)
{
    const child &process = processes.listener.pid == pid  ? processes.listener
                           : processes.emitter.pid == pid ? processes.emitter
                                                          : processes.commands;
    return process.ended && process.output.descriptor < 0 && process.errors.descriptor < 0;
}

// A process that waits in a call (read or accept, say), with a socket
// among its descriptors and no process of its own: what listens_on tells
// where buscheck may not look at the process's sockets themselves.
bool waits_with_socket(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *file = std::fopen(path, "r");
    if (file == nullptr)
        return false;
    char stat[512];
    bool read = std::fgets(stat, sizeof stat, file) != nullptr;
    std::fclose(file);
    const char *state = read ? std::strrchr(stat, ')') : nullptr;
    if (state == nullptr || std::strncmp(state, ") S ", 4) != 0 || has_child(pid))
        return false;
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR *folder = opendir(path);
    if (folder == nullptr)
        return false;
    bool socket = false;
    // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
    while (const dirent *entry = readdir(folder)) {
        char link[sizeof path + sizeof entry->d_name];
        char target[64];
        std::snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
        ssize_t length = readlink(link, target, sizeof target - 1);
        socket = socket || (length > 0 && std::strncmp(target, "socket:", 7) == 0);
    }
    closedir(folder);
    return socket;
}

// serve_until, which an interrupt ends only where interruptible.
wait_end serve(check_processes &processes, bool (*done)(const check_processes &, int), int context,
               const child *timed, int limit_ms, bool interruptible)
{
    long counted = 0;
    long last = milliseconds_now();
    for (;;) {
        reap(processes);
        // An interrupt first: a process that it ended is no end to go on from.
        if (interruptible && interrupted() != 0)
            return wait_end::interrupted;
        if (done(processes, context))
            return wait_end::done;
        long now = milliseconds_now();
        if (timed == nullptr || timed->ended || !has_child(timed->pid))
            counted += now - last;
        last = now;
        if (limit_ms >= 0 && counted >= limit_ms)
            return wait_end::gave_up;
        read_outputs(processes, look_every_ms);
    }
}

}  // namespace

void prepare_for_children()
{
    for (std::size_t i = 0; i < sizeof noted_signals / sizeof noted_signals[0]; i++) {
        struct sigaction action = {};
        caught[i] =
            sigaction(noted_signals[i], nullptr, &action) == 0 && action.sa_handler != SIG_IGN;
        if (caught[i])
            catch_with(noted_signals[i], note_signal);
    }
    catch_with(SIGPIPE, ignore_signal);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

int interrupted()
{
    return noted_signal;
}

void init_child(child &process, const char *name)
{
    std::memset(&process, 0, sizeof process);
    process.name = name;
    process.output.descriptor = -1;
    process.errors.descriptor = -1;
}

bool start_program(child &process, const char *path)
{
    int output[2];
    int errors[2];
    if (pipe2(output, O_CLOEXEC) < 0)
        return false;
    if (pipe2(errors, O_CLOEXEC) < 0) {
        int error = errno;
        close(output[0]);
        close(output[1]);
        errno = error;
        return false;
    }
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 || dup2(output[1], STDOUT_FILENO) < 0 ||
            dup2(errors[1], STDERR_FILENO) < 0)
            _exit(127);
        execl(path, path, static_cast<char *>(nullptr));
        std::perror(path);
        _exit(127);
    }
    int error = errno;
    close(output[1]);
    close(errors[1]);
    if (pid < 0) {
        close(output[0]);
        close(errors[0]);
        errno = error;
        return false;
    }
    process.pid = pid;
    process.output.descriptor = output[0];
    process.errors.descriptor = errors[0];
    return true;
}

bool start_commands(child &process, void (*commands)())
{
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // As the programs run them: Ctrl-C at sudo's password prompt ends
        // this process by the signal.
        for (std::size_t i = 0; i < sizeof noted_signals / sizeof noted_signals[0]; i++) {
            if (caught[i])
                std::signal(noted_signals[i], SIG_DFL);
        }
        std::signal(SIGPIPE, SIG_DFL);
        commands();
        std::fflush(stdout);
        _exit(0);
    }
    if (pid < 0)
        return false;
    process.pid = pid;
    return true;
}

wait_end serve_until(check_processes &processes, bool (*done)(const check_processes &, int),
                     int context, const child *timed, int limit_ms, bool interruptible)
{
    return serve(processes, done, context, timed, limit_ms, interruptible);
}

bool listens_on(pid_t pid, int ifindex)
{
    // Through syscall(): the C library's wrappers came with glibc 2.36,
    // and the headers of some of its builds do not declare them for C++.
    auto process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return (errno == ENOSYS || errno == EPERM) && waits_with_socket(pid);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR *folder = opendir(path);
    bool listens = false;
    bool may_look = true;
    while (folder != nullptr && !listens && may_look) {
        // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
        const dirent *entry = readdir(folder);
        if (entry == nullptr)
            break;
        char link[sizeof path + sizeof entry->d_name];
        char target[64];
        std::snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
        ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0 || std::strncmp(target, "socket:", 7) != 0)
            continue;
        // A copy of the process's own descriptor tells where it is bound.
        auto copy =
            static_cast<int>(syscall(SYS_pidfd_getfd, process, std::atoi(entry->d_name), 0));
        if (copy < 0) {
            may_look = errno != EPERM && errno != ENOSYS;
            continue;
        }
        sockaddr_can address{};
        socklen_t size = sizeof address;
        listens = getsockname(copy, reinterpret_cast<sockaddr *>(&address), &size) == 0 &&
                  address.can_family == AF_CAN && address.can_ifindex == ifindex;
        close(copy);
    }
    if (folder != nullptr)
        closedir(folder);
    close(process);
    return listens || (!may_look && waits_with_socket(pid));
}

void stop_child(check_processes &processes, const child &process)
{
    if (process.pid == 0)
        return;
    if (!process.ended)
        kill(process.pid, SIGTERM);
    if (serve(processes, ended, process.pid, nullptr, end_limit_ms, false) == wait_end::done)
        return;
    if (!process.ended)
        kill(process.pid, SIGKILL);
    serve(processes, ended, process.pid, nullptr, end_limit_ms, false);
}

void stop_all(check_processes &processes)
{
    // Our own first, each in its way: buslisten ends at once, and busemit
    // once it has taken can1 down, which its own commands do.
    for (const child *process : {&processes.listener, &processes.emitter, &processes.commands}) {
        if (process->pid != 0 && !process->ended)
            kill(process->pid, SIGTERM);
    }
    if (serve(processes, none_left, 0, nullptr, end_limit_ms, false) == wait_end::done)
        return;
    // What is left: a set-up command of a program that ended under it,
    // sudo asking for a password, say.
    signal_all(SIGTERM);
    if (serve(processes, none_left, 0, nullptr, end_limit_ms, false) == wait_end::done)
        return;
    signal_all(SIGKILL);
    serve(processes, none_left, 0, nullptr, end_limit_ms, false);
}
