// SPDX-License-Identifier: MIT
#include "frames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "children.h"

namespace {

// Each direction's frame: its own identifier and bytes, so that neither
// is taken for the other.
constexpr canid_t fd_identifiers[2] = {0x1F0, 0x1F1};
// Both the sender's confirmation and the receiver's copy must arrive within this many milliseconds
// of the wait's start; describe_crossing's "within 1 s" texts rest on it.
constexpr long confirm_limit_ms = 1000;

// Seconds and the nanosecond remainder are subtracted apart, the latter possibly negative: from
// 5.900 s to 6.100 s gives 1000 - 800 = 200 ms.
long milliseconds_since(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// A 64-byte CAN FD frame with the bit-rate switch, so its data goes at the data phase's rate. Byte
// i is i*7, plus 0x55 for direction 1, kept to 8 bits: byte 1 is 0x07 one way and 0x5C the other,
// byte 40 is 280 - 256 = 24.
void fill_frame(canfd_frame &frame, int direction)
{
    std::memset(&frame, 0, sizeof frame);
    frame.can_id = fd_identifiers[direction];
    frame.len = CANFD_MAX_DLEN;
    frame.flags = CANFD_BRS;
    for (int i = 0; i < CANFD_MAX_DLEN; i++)
        frame.data[i] = static_cast<__u8>(i * 7 + direction * 0x55);
}

// A raw socket on the interface that carries CAN FD frames and receives
// only the frames of that identifier, its own included (the kernel hands
// a frame back to its sender, marked confirmed, once the controller has
// sent it); -1, with what failed in problem.
int open_fd_socket(const char *ifname, canid_t identifier, char *problem, std::size_t size)
{
    const int on = 1;
    // The mask holds the extended and remote flags as well as the 11 standard bits, so only a
    // standard data frame of exactly that identifier passes, not an extended one of the same
    // number.
    const can_filter only = {identifier, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK};
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(if_nametoindex(ifname));
    // Names the failed step in problem; it stays "socket" when the socket itself could not be
    // made, and errno is left as that step set it (ENODEV for an unknown name).
    const char *step = "socket";
    int descriptor = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    // Each branch runs only with an open socket and its calls in order, so the first failing call
    // alone sets step; a successful bind returns the socket.
    if (descriptor >= 0 && address.can_ifindex == 0) {
        step = "if_nametoindex";
        errno = ENODEV;
    } else if (descriptor >= 0 &&
               setsockopt(descriptor, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) < 0) {
        step = "CAN_RAW_FD_FRAMES";
    } else if (descriptor >= 0 &&
               (setsockopt(descriptor, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on) < 0 ||
                setsockopt(descriptor, SOL_CAN_RAW, CAN_RAW_FILTER, &only, sizeof only) < 0)) {
        step = "setsockopt";
    } else if (descriptor >= 0 &&
               bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        return descriptor;
    } else if (descriptor >= 0) {
        step = "bind";
    }
    std::snprintf(problem, size, "cannot use %s (%s: %s)", ifname, step, std::strerror(errno));
    if (descriptor >= 0)
        close(descriptor);
    return -1;
}

// Its identifier, length and data bytes are those of the frame sent (the
// kernel may add flags of its own, such as CANFD_FDF).
bool same_frame(const canfd_frame &frame, const canfd_frame &sent)
{
    // All 64 data bytes are compared, as sizeof frame.data is the full CAN FD payload that the
    // sent frame uses.
    return frame.can_id == sent.can_id && frame.len == sent.len &&
           std::memcmp(frame.data, sent.data, sizeof frame.data) == 0;
}

// Reads one frame; its length (16 for a classic frame, 72 for a CAN FD
// one) and the message's flags, or -1.
ssize_t read_frame(int descriptor, canfd_frame &frame, int &flags)
{
    // recvmsg rather than read, as the checks need msg_flags; MSG_DONTWAIT returns -1 instead of
    // blocking when the socket holds nothing.
    iovec buffer = {&frame, sizeof frame};
    msghdr message{};
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    ssize_t count = recvmsg(descriptor, &message, MSG_DONTWAIT);
    flags = message.msg_flags;
    return count;
}

// Loops until both the confirmation and the receiver's copy are in, buscheck is interrupted, or
// the limit is over; each poll waits only the time left, and an empty or interrupted poll just
// goes round to test again.
void wait_for_crossing(int sender, int receiver, const canfd_frame &sent, fd_crossing &crossing)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!(crossing.confirmed && crossing.received) && interrupted() == 0) {
        long left = confirm_limit_ms - milliseconds_since(start);
        if (left <= 0)
            return;
        pollfd sockets[2] = {{sender, POLLIN, 0}, {receiver, POLLIN, 0}};
        if (poll(sockets, 2, static_cast<int>(left)) <= 0)
            continue;
        canfd_frame frame{};
        int flags = 0;
        // Only a 72-byte read (CANFD_MTU) counts, so a classic frame of the same identifier is
        // never taken for the one sent.
        if ((sockets[0].revents & POLLIN) != 0 &&
            read_frame(sender, frame, flags) == static_cast<ssize_t>(CANFD_MTU) &&
            (flags & MSG_CONFIRM) != 0 && same_frame(frame, sent))
            crossing.confirmed = true;
        // A frame that another socket of this machine sent on the receiving
        // interface comes marked MSG_DONTROUTE: it did not cross the bus.
        if ((sockets[1].revents & POLLIN) != 0 &&
            read_frame(receiver, frame, flags) == static_cast<ssize_t>(CANFD_MTU) &&
            (flags & MSG_DONTROUTE) == 0 && !crossing.received) {
            // The first frame received decides; the !crossing.received test keeps later ones from
            // overwriting these.
            crossing.received = true;
            crossing.bit_rate_switched = (frame.flags & CANFD_BRS) != 0;
            crossing.same_bytes = same_frame(frame, sent);
        }
    }
}

// Tests in order, so only the first finding is told; when the frame was confirmed and received
// with the switch and the same bytes, problem stays as cross_fd_frame zeroed it. Confirmed but not
// received, say, gives the second text.
void describe_crossing(const char *from_ifname, const char *to_ifname, fd_crossing &crossing)
{
    char *problem = crossing.problem;
    std::size_t size = sizeof crossing.problem;
    if (!crossing.confirmed && !crossing.received)
        std::snprintf(problem, size,
                      "%s did not report it sent within 1 s: no node received it whole",
                      from_ifname);
    else if (!crossing.received)
        std::snprintf(problem, size, "%s reported it sent, but %s received nothing", from_ifname,
                      to_ifname);
    else if (!crossing.bit_rate_switched)
        std::snprintf(problem, size, "%s received it without the bit-rate switch", to_ifname);
    else if (!crossing.same_bytes)
        std::snprintf(problem, size, "%s received other data bytes than were sent", to_ifname);
    else if (!crossing.confirmed)
        std::snprintf(problem, size, "%s received it, but %s did not report it sent within 1 s",
                      to_ifname, from_ifname);
}

// One error frame can raise several counts, since a driver may set several classes; frames counts
// every frame. data[1] holds the controller's state, data[2] the protocol error's type and data[3]
// its location, as linux/can/error.h lays them out.
void count_error_frame(const can_frame &frame, error_tally &tally)
{
    canid_t classes = frame.can_id & CAN_ERR_MASK;
    tally.frames++;
    unsigned char location = frame.data[3];
    // A driver may tell a missing acknowledgement both ways in one frame.
    if ((classes & CAN_ERR_ACK) != 0 ||
        ((classes & CAN_ERR_PROT) != 0 &&
         (location == CAN_ERR_PROT_LOC_ACK || location == CAN_ERR_PROT_LOC_ACK_DEL)))
        tally.no_ack++;
    if ((classes & CAN_ERR_BUSOFF) != 0)
        tally.bus_off++;
    if ((classes & CAN_ERR_LOSTARB) != 0)
        tally.arbitration_lost++;
    if ((classes & CAN_ERR_CRTL) != 0) {
        unsigned char status = frame.data[1];
        if ((status & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) != 0)
            tally.error_passive++;
        if ((status & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) != 0)
            tally.error_warning++;
        if ((status & (CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_TX_OVERFLOW)) != 0)
            tally.overflows++;
    }
    if ((classes & CAN_ERR_PROT) != 0) {
        unsigned char type = frame.data[2];
        if ((type & (CAN_ERR_PROT_BIT | CAN_ERR_PROT_BIT0 | CAN_ERR_PROT_BIT1)) != 0)
            tally.bit_errors++;
        if ((type & CAN_ERR_PROT_STUFF) != 0)
            tally.stuff_errors++;
        if ((type & CAN_ERR_PROT_FORM) != 0)
            tally.form_errors++;
        if (location == CAN_ERR_PROT_LOC_CRC_SEQ || location == CAN_ERR_PROT_LOC_CRC_DEL)
            tally.crc_errors++;
    }
    // Transmit timeouts and transceiver faults are counted together as other.
    if ((classes & (CAN_ERR_TX_TIMEOUT | CAN_ERR_TRX)) != 0)
        tally.other++;
}

}  // namespace

// The receiver is opened only after the sender, so problem holds the first socket's failure; both
// are closed on every path. The frame is written once, whole (72 bytes), and the wait and
// description follow only a complete write.
void cross_fd_frame(const char *from_ifname, const char *to_ifname, int direction,
                    fd_crossing &crossing)
{
    std::memset(&crossing, 0, sizeof crossing);
    canfd_frame frame{};
    fill_frame(frame, direction);
    int sender =
        open_fd_socket(from_ifname, frame.can_id, crossing.problem, sizeof crossing.problem);
    int receiver = sender < 0 ? -1
                              : open_fd_socket(to_ifname, frame.can_id, crossing.problem,
                                               sizeof crossing.problem);
    crossing.opened = sender >= 0 && receiver >= 0;
    if (crossing.opened) {
        if (write(sender, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) {
            // write_hint needs send_error 0 before it blames the acknowledgement for an
            // unconfirmed frame.
            crossing.send_error = errno;
            std::snprintf(crossing.problem, sizeof crossing.problem, "%s refused it (write: %s)",
                          from_ifname, std::strerror(errno));
        } else {
            crossing.written = true;
            wait_for_crossing(sender, receiver, frame, crossing);
            describe_crossing(from_ifname, to_ifname, crossing);
        }
    }
    if (sender >= 0)
        close(sender);
    if (receiver >= 0)
        close(receiver);
}

// A socket that hears error frames of every class from every CAN interface and no data frame; on
// failure descriptor is -1 and errno is that of the failed step, kept across close.
bool start_error_watch(int &descriptor)
{
    const can_err_mask_t every_error = CAN_ERR_MASK;
    const can_filter no_frame{};  // a list of no filter: no data frame
    sockaddr_can address{};
    address.can_family = AF_CAN;  // interface 0: every CAN interface
    descriptor = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (descriptor >= 0 && setsockopt(descriptor, SOL_CAN_RAW, CAN_RAW_FILTER, &no_frame, 0) == 0 &&
        setsockopt(descriptor, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &every_error, sizeof every_error) ==
            0 &&
        bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return true;
    int error = errno;
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
    errno = error;
    return false;
}

// Zeroes the tallies, then drains what the watch holds without waiting, until recvfrom fails with
// nothing left; frames of other interfaces are dropped. It closes the descriptor, so each
// start_error_watch allows one call.
void collect_error_frames(int descriptor, int can0_index, int can1_index, error_tally (&tallies)[2])
{
    std::memset(tallies, 0, sizeof tallies);
    for (;;) {
        can_frame frame{};
        sockaddr_can address{};
        socklen_t size = sizeof address;
        ssize_t count = recvfrom(descriptor, &frame, sizeof frame, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&address), &size);
        if (count < 0)
            break;
        // 16 bytes, a classic frame; only error frames are counted.
        if (count != static_cast<ssize_t>(sizeof frame) || (frame.can_id & CAN_ERR_FLAG) == 0)
            continue;
        if (address.can_ifindex == can0_index)
            count_error_frame(frame, tallies[0]);
        else if (address.can_ifindex == can1_index)
            count_error_frame(frame, tallies[1]);
    }
    close(descriptor);
}

// Lists the nonzero counts in the fixed order below, joined by ", ": no_ack 3 and crc_errors 1
// give "no acknowledgement 3, CRC errors 1"; all zero gives "none".
void describe_errors(const error_tally &tally, char *text, std::size_t size)
{
    const struct {
        unsigned count;
        const char *name;
    } kinds[] = {
        {tally.no_ack, "no acknowledgement"},
        {tally.bus_off, "bus-off"},
        {tally.error_passive, "error-passive"},
        {tally.error_warning, "error-warning"},
        {tally.bit_errors, "bit errors"},
        {tally.stuff_errors, "stuff errors"},
        {tally.form_errors, "form errors"},
        {tally.crc_errors, "CRC errors"},
        {tally.arbitration_lost, "arbitration lost"},
        {tally.overflows, "overflows"},
        {tally.other, "other"},
    };
    std::size_t length = 0;
    text[0] = '\0';
    for (const auto &kind : kinds) {
        // snprintf returns the length it wanted, so after a cut length reaches size and every
        // later kind is skipped.
        if (kind.count == 0 || length >= size)
            continue;
        int written = std::snprintf(text + length, size - length, "%s%s %u", length > 0 ? ", " : "",
                                    kind.name, kind.count);
        if (written > 0)
            length += static_cast<std::size_t>(written);
    }
    if (length == 0)
        std::snprintf(text, size, "none");
}
