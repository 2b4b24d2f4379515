// SPDX-License-Identifier: MIT
// nonblocking_stdout PROGRAM [ARGUMENT...]: runs the program with its
// standard output, a pipe, set non-blocking and cut to one page, as a
// parent that shares the pipe may leave it: once a reader falls behind,
// the program's writes fail with EAGAIN at once.
//
// nonblocking_stdout --terminal FOLDER PROGRAM [ARGUMENT...]: runs the
// program with its standard output a pseudo-terminal, raw and set
// non-blocking, as a serial console or a terminal that a crashed program
// left so: once its reader falls behind, it takes part of a write when it
// has room for part, and fails the next with EAGAIN. A reader of its own
// copies what the terminal shows into FOLDER/output, slowly (64 bytes
// every 5 ms, about 12 KB/s) while the file FOLDER/slow exists, then as
// fast as it can, and ends when the program's side is closed; its process
// number is in FOLDER/reader.pid.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t slow_read = 64;
constexpr timespec slow_pause = {0, 5000000};  // 5 ms
constexpr int path_size = 4096;

bool set_nonblocking(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFL);
    return flags >= 0 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) >= 0;
}

bool write_all(int descriptor, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Copies what the terminal's other side shows into the output, until that
// side is closed (the read then fails with EIO).
int copy_terminal(int terminal, const char *folder)
{
    char path[path_size];
    std::snprintf(path, sizeof path, "%s/output", folder);
    int output = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output < 0) {
        std::perror(path);
        return 1;
    }
    char slow_flag[path_size];
    std::snprintf(slow_flag, sizeof slow_flag, "%s/slow", folder);
    char buffer[4096];
    for (;;) {
        bool slow = access(slow_flag, F_OK) == 0;
        ssize_t count = read(terminal, buffer, slow ? slow_read : sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return 0;
        if (!write_all(output, buffer, static_cast<size_t>(count))) {
            std::perror(path);
            return 1;
        }
        if (slow)
            nanosleep(&slow_pause, nullptr);
    }
}

// Gives the program a raw, non-blocking pseudo-terminal as its standard
// output, with a reader of its own in a child process.
bool attach_terminal(const char *folder)
{
    termios raw{};
    cfmakeraw(&raw);
    int terminal = -1;
    int program_side = -1;
    if (openpty(&terminal, &program_side, nullptr, &raw, nullptr) < 0) {
        std::perror("openpty");
        return false;
    }
    pid_t reader = fork();
    if (reader < 0) {
        std::perror("fork");
        return false;
    }
    if (reader == 0) {
        close(program_side);
        _exit(copy_terminal(terminal, folder));
    }
    close(terminal);
    char path[path_size];
    std::snprintf(path, sizeof path, "%s/reader.pid", folder);
    FILE *pid_file = std::fopen(path, "w");
    if (pid_file == nullptr || std::fprintf(pid_file, "%d\n", static_cast<int>(reader)) < 0 ||
        std::fclose(pid_file) != 0) {
        std::perror(path);
        return false;
    }
    if (dup2(program_side, STDOUT_FILENO) < 0 || !set_nonblocking(STDOUT_FILENO)) {
        std::perror("nonblocking_stdout");
        return false;
    }
    close(program_side);
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    int program = 1;
    bool ready = false;
    if (argc >= 4 && std::strcmp(argv[1], "--terminal") == 0) {
        program = 3;
        ready = attach_terminal(argv[2]);
    } else if (argc >= 2) {
        ready = set_nonblocking(STDOUT_FILENO) && fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096) >= 0;
        if (!ready)
            std::perror("nonblocking_stdout");
    } else {
        std::fputs("usage: nonblocking_stdout [--terminal FOLDER] PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    if (!ready)
        return 1;
    execvp(argv[program], argv + program);
    std::perror(argv[program]);
    return 127;
}
