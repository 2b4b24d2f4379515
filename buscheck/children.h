// SPDX-License-Identifier: MIT
// The processes that buscheck starts: buslisten, busemit, and a process
// of its own for the set-up commands that it runs itself; their output,
// the waits for them, and stopping all of them when buscheck is
// interrupted.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

// What a program wrote on one of its outputs, kept to be shown as it was.
constexpr std::size_t kept_output_size = 32768;
struct captured_output {
    int descriptor;  // the pipe's reading end; -1 once it is closed
    char text[kept_output_size];
    std::size_t length;    // bytes kept
    std::size_t left_out;  // bytes that came once text was full
};

// Follows a program's output, line by line, for one block of lines in a
// row, among whatever else it prints; only lines that begin once it is
// armed count.
constexpr std::size_t watched_line_size = 128;
struct block_watch {
    const char *const *lines;  // the block, each line with its line end
    int line_count;
    bool armed;
    bool skip_line;  // the line under way began before arming
    int in_a_row;    // lines of the block seen in a row
    bool found;
    char line[watched_line_size];
    std::size_t line_length;
};

struct child {
    const char *name;
    pid_t pid;  // 0 until it is started
    bool ended;
    int status;              // its wait status, once it has ended
    captured_output output;  // its standard output, if captured
    captured_output errors;  // its standard error, if captured
    block_watch *watch;      // on its standard output, or nullptr
};

// buslisten, busemit and the process of buscheck's own set-up commands.
struct check_processes {
    child listener;
    child emitter;
    child commands;
};

// Takes note of SIGINT, SIGTERM, SIGHUP and SIGQUIT (interrupted() tells)
// where buscheck was not started with them ignored, lets a failed output
// end nothing (SIGPIPE), and makes buscheck the parent of whatever its
// processes leave behind, so that it can stop and reap those too.
void prepare_for_children();

// The first signal noted since, or 0.
int interrupted();

// Makes a child record with that name, not started.
void init_child(child &process, const char *name);

// Starts the program at path, its standard input /dev/null and its two
// outputs captured; false, with errno set, when it cannot be started.
bool start_program(child &process, const char *path);

// Runs commands() in a process of its own, which shares buscheck's
// outputs, as the program's own set-up commands do; false, with errno
// set, when it cannot be started.
bool start_commands(child &process, void (*commands)());

enum class wait_end : std::uint8_t { done, gave_up, interrupted };

// Reads the processes' output and takes note of those that end until
// done(processes, context) holds, or, where interruptible, buscheck is
// interrupted. The time counts only while timed (if any) has no process
// of its own running: that is a set-up command, and may be sudo asking
// for a password, which is no wait to give up on. limit_ms < 0: no limit.
wait_end serve_until(check_processes &processes, bool (*done)(const check_processes &, int),
                     int context, const child *timed, int limit_ms, bool interruptible);

// Whether the process has a socket bound to the interface of that index.
bool listens_on(pid_t pid, int ifindex);

// Ends the process (SIGTERM) and waits, two seconds at most, for it and
// for its outputs to close; then kills (SIGKILL) whatever of it is left.
void stop_child(check_processes &processes, const child &process);

// Ends every process that buscheck started and any they left behind,
// and waits for them: after SIGTERM, a few seconds for busemit to take
// can1 down; then SIGKILL for what is left.
void stop_all(check_processes &processes);
