// SPDX-License-Identifier: MIT
// buslisten: configures can0 for CAN FD timing and prints every classic
// frame that arrives on it, until the process is stopped from outside.
#include "can_port.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr can_port port = {
    "can0",
    "Create socket PF_CAN failed",
    "ioctl interface index failed!",
    "bind failed",
};

constexpr const char banner[] =
    "This is a can receive demo,can0 with BitRate 500kBit/s,Date Bit Rate 2MBit/s!\r\n";
constexpr const char extended_frame[] = "Received extended frame!\n";
constexpr const char standard_frame[] = "Received standard frame!\n";
constexpr const char id_and_dlc_lines[] = "can_id = 0x%X\r\ncan_dlc = %d \r\n";
constexpr const char dropped_line[] = "dropped %u frame%s: receive queue full\n";
constexpr const char count_drops_failed[] = "setsockopt SO_RXQ_OVFL failed";
constexpr const char read_failed[] = "read failed";
constexpr const char write_failed[] = "write failed";

// Room for one frame's block: its first line, the identifier and length
// lines ("can_id = 0x1FFFFFFF\r\ncan_dlc = 255 \r\n" the longest) and the
// data lines.
constexpr int block_size = static_cast<int>(sizeof extended_frame) +
                           static_cast<int>(sizeof "can_id = 0x1FFFFFFF\r\ncan_dlc = 255 \r\n") +
                           can_data_size;
// Room for the longest "dropped" line.
constexpr int dropped_size = static_cast<int>(sizeof dropped_line) + 16;

// What buslisten knows between reads: the last frame read, and the
// kernel's count of the frames that it dropped, for want of room in the
// socket's receive queue, before that frame (the count wraps at 2^32),
// with the count as the last "dropped" line left it.
struct reception {
    can_frame frame;
    std::uint32_t drops;
    std::uint32_t reported_drops;
};

// Formats the frame's block of lines into text and returns its length.
int format_block(char (&text)[block_size], const can_frame &frame)
{
    const char *first_line = (frame.can_id & CAN_EFF_FLAG) != 0 ? extended_frame : standard_frame;
    int length = std::snprintf(text, sizeof text, "%s", first_line);
    length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length),
                            id_and_dlc_lines, frame.can_id & CAN_EFF_MASK, frame.can_dlc);
    char data[can_data_size];
    int data_length = format_can_data(data, frame);
    std::memcpy(text + length, data, static_cast<size_t>(data_length));
    return length + data_length;
}

// Formats the line that tells the frames dropped since the last such line
// and returns its length; unsigned arithmetic keeps the difference right
// across the count's wrap.
int format_drops(char (&text)[dropped_size], const reception &received)
{
    std::uint32_t dropped = received.drops - received.reported_drops;
    return std::snprintf(text, sizeof text, dropped_line, dropped, dropped == 1 ? "" : "s");
}

// Writes length bytes of text to the descriptor, all of them and each
// once, and returns true; false, with errno set, when the output has
// failed for good: a full disk, a pipe without a reader. A block goes out
// in one write where the output has room, and a pipe takes one (well
// under PIPE_BUF) whole or not at all. An output that takes only part of
// the text (a terminal with room for part of it) is given the rest; one
// that takes nothing just now (left non-blocking by whoever shares it,
// and full) is waited for. Nothing waits in a buffer: the process only
// ever ends from outside.
bool write_whole(int descriptor, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written >= 0) {
            text += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd output = {descriptor, POLLOUT, 0};
        if (poll(&output, 1, -1) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

// Reads one frame record into received.frame, and into received.drops the
// count of dropped frames that the kernel tells with it. Returns what
// recvmsg returns.
ssize_t read_frame(int descriptor, reception &received)
{
    iovec record = {&received.frame, sizeof received.frame};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof received.drops)];
    msghdr message{};
    message.msg_iov = &record;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t count = recvmsg(descriptor, &message, 0);
    if (count < 0)
        return count;
    // The kernel leaves the count out while it is 0.
    received.drops = 0;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SO_RXQ_OVFL)
            std::memcpy(&received.drops, CMSG_DATA(header), sizeof received.drops);
    }
    return count;
}

}  // namespace

int main()
{
    reception received;
    std::memset(&received, 0, sizeof received);

    bring_up_can(port);
    // An output that takes no banner would take no frame either.
    if (!write_whole(STDOUT_FILENO, banner, sizeof banner - 1)) {
        std::perror(write_failed);
        return 1;
    }

    int descriptor = open_can(port);
    if (descriptor < 0)
        return 1;
    // While buslisten waits for a slow output it does not read, and the
    // kernel drops the frames that no longer fit in the socket's receive
    // queue. With this option it tells, with each frame, how many it has
    // dropped so far; it filters nothing.
    const int count_drops = 1;
    if (setsockopt(descriptor, SOL_SOCKET, SO_RXQ_OVFL, &count_drops, sizeof count_drops) < 0) {
        std::perror(count_drops_failed);
        return 1;
    }

    for (;;) {
        ssize_t count = read_frame(descriptor, received);
        // can0 is gone (its controller removed, its driver unloaded): the
        // kernel unbinds the socket, which then never reads a frame again,
        // even when a new can0 appears. Say so rather than listen deaf.
        if (count < 0 && errno == ENODEV) {
            std::perror(read_failed);
            return 1;
        }
        // Any other failed read (can0 taken down, for one), or one short
        // of a whole record, is no frame.
        if (count != static_cast<ssize_t>(sizeof received.frame))
            continue;

        // Frames lost are said before the frame that brought the news. A
        // standard error that has failed for good leaves nowhere to say it.
        if (received.drops != received.reported_drops) {
            char line[dropped_size];
            int length = format_drops(line, received);
            static_cast<void>(write_whole(STDERR_FILENO, line, static_cast<size_t>(length)));
            received.reported_drops = received.drops;
        }
        char block[block_size];
        int length = format_block(block, received.frame);
        if (!write_whole(STDOUT_FILENO, block, static_cast<size_t>(length))) {
            std::perror(write_failed);
            return 1;
        }
    }
}
