// SPDX-License-Identifier: MIT
#include "link_state.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

namespace {

// Room for the kernel's answer about one interface: a CAN device's takes
// about 1.5 KiB.
constexpr std::size_t answer_size = 16384;

// Copies an attribute's payload into value; false when it is too short.
template <typename value_type> bool take(const nlattr *attribute, value_type &value)
{
    // A payload longer than value, as a newer kernel may send, is accepted and cut to value's
    // size; only a shorter one is refused, and then value is left as it was.
    if (mnl_attr_get_payload_len(attribute) < sizeof value)
        return false;
    std::memcpy(&value, mnl_attr_get_payload(attribute), sizeof value);
    return true;
}

// Called for each attribute nested in IFLA_CAN_CTRLMODE_EXT; it only ever sets fd_capable, never
// clears it, because IFLA_CAN_DATA_BITTIMING_CONST or IFLA_CAN_CTRLMODE may already have set it.
// Returning MNL_CB_OK for every attribute keeps the parse going past types it does not know.
int take_ctrlmode_extension(const nlattr *attribute, void *data)
{
    std::uint32_t supported = 0;
    if (mnl_attr_get_type(attribute) == IFLA_CAN_CTRLMODE_SUPPORTED && take(attribute, supported) &&
        (supported & CAN_CTRLMODE_FD) != 0)
        static_cast<link_state *>(data)->fd_capable = true;
    return MNL_CB_OK;
}

int take_can_attribute(const nlattr *attribute, void *data)
{
    auto &state = *static_cast<link_state *>(data);
    // The nested CAN attributes come in any order, and each case writes only its own fields; the
    // has_ flags record whether a timing or counter attribute was long enough to copy.
    switch (mnl_attr_get_type(attribute)) {
    case IFLA_CAN_BITTIMING:
        state.has_bittiming = take(attribute, state.bittiming);
        break;
    case IFLA_CAN_DATA_BITTIMING:
        state.has_data_bittiming = take(attribute, state.data_bittiming);
        break;
    case IFLA_CAN_DATA_BITTIMING_CONST:
        // A controller that can run a data phase has its limits; a newer
        // kernel also says so among the modes it supports (below).
        state.fd_capable = true;
        break;
    case IFLA_CAN_CLOCK:
        take(attribute, state.clock);
        break;
    case IFLA_CAN_STATE:
        take(attribute, state.can_state);
        break;
    case IFLA_CAN_CTRLMODE:
        // A controller that runs CAN FD always has it among its modes but
        // not among those it lets be switched.
        if (take(attribute, state.ctrlmode) && (state.ctrlmode.flags & CAN_CTRLMODE_FD) != 0)
            state.fd_capable = true;
        break;
    case IFLA_CAN_BERR_COUNTER:
        state.has_error_counters = take(attribute, state.error_counters);
        break;
    case IFLA_CAN_CTRLMODE_EXT:
        mnl_attr_parse_nested(attribute, take_ctrlmode_extension, data);
        break;
    default:
        break;
    }
    return MNL_CB_OK;
}

int take_link_info(const nlattr *attribute, void *data)
{
    link_state *state = static_cast<link_state *>(data);
    switch (mnl_attr_get_type(attribute)) {
    case IFLA_INFO_KIND:
        // is_can is set only when the kind is a valid string equal to "can"; any other kind, or a
        // malformed one, leaves it false.
        state->is_can = mnl_attr_validate(attribute, MNL_TYPE_STRING) == 0 &&
                        std::strcmp(mnl_attr_get_str(attribute), "can") == 0;
        break;
    case IFLA_INFO_DATA:
        mnl_attr_parse_nested(attribute, take_can_attribute, data);
        break;
    case IFLA_INFO_XSTATS:
        // The extended statistics fill the CAN-specific counters; a short payload leaves them
        // zero.
        take(attribute, state->counters.can);
        break;
    default:
        break;
    }
    return MNL_CB_OK;
}

// The interface's counters, from its statistics: as many of them as the
// kernel gives (an older kernel's record is shorter).
void take_statistics(const nlattr *attribute, link_counters &counters)
{
    // Starting from zeros and copying the smaller of the two lengths keeps a short record from
    // being overrun, while the fields it lacks stay 0.
    rtnl_link_stats64 statistics{};
    std::size_t length = mnl_attr_get_payload_len(attribute);
    std::memcpy(&statistics, mnl_attr_get_payload(attribute),
                length < sizeof statistics ? length : sizeof statistics);
    counters.rx_packets = statistics.rx_packets;
    counters.tx_packets = statistics.tx_packets;
    counters.rx_errors = statistics.rx_errors;
    counters.tx_errors = statistics.tx_errors;
    counters.rx_dropped = statistics.rx_dropped;
}

int take_link_attribute(const nlattr *attribute, void *data)
{
    // Only two top-level attributes are used: IFLA_LINKINFO holds the kind and the CAN data, and
    // IFLA_STATS64 holds the counters.
    if (mnl_attr_get_type(attribute) == IFLA_LINKINFO)
        mnl_attr_parse_nested(attribute, take_link_info, data);
    else if (mnl_attr_get_type(attribute) == IFLA_STATS64)
        take_statistics(attribute, static_cast<link_state *>(data)->counters);
    return MNL_CB_OK;
}

// Runs for each data message in the answer; reaching it at all means the kernel knows the
// interface. The attributes begin after the ifinfomsg header.
int take_link(const nlmsghdr *message, void *data)
{
    auto &state = *static_cast<link_state *>(data);
    const auto *link = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(message));
    state.found = true;
    state.up = (link->ifi_flags & IFF_UP) != 0;
    return mnl_attr_parse(message, sizeof *link, take_link_attribute, data);
}

}  // namespace

// Zeroes the whole record first, so every field the kernel's answer lacks reads as 0 or false, and
// a missing interface leaves found false.
bool read_link_state(const char *ifname, link_state &state)
{
    std::memset(&state, 0, sizeof state);
    mnl_socket *netlink = mnl_socket_open(NETLINK_ROUTE);
    if (netlink == nullptr)
        return false;
    if (mnl_socket_bind(netlink, 0, MNL_SOCKET_AUTOPID) < 0) {
        int error = errno;
        mnl_socket_close(netlink);
        errno = error;
        return false;
    }

    // One buffer holds the request and then the answer; the request is no longer needed once it
    // has been sent.
    alignas(nlmsghdr) char buffer[answer_size];
    nlmsghdr *request = mnl_nlmsg_put_header(buffer);
    request->nlmsg_type = RTM_GETLINK;
    request->nlmsg_flags = NLM_F_REQUEST;
    // mnl_cb_run drops an answer whose sequence number or port id does not match, so the number
    // only has to differ from one request to the next.
    auto sequence = static_cast<unsigned int>(std::time(nullptr));
    request->nlmsg_seq = sequence;
    // The header is zeroed apart from the family, so its index is 0 and the kernel finds the link
    // by the IFLA_IFNAME attribute.
    auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
    link->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(request, IFLA_IFNAME, ifname);

    bool asked = true;
    if (mnl_socket_sendto(netlink, request, request->nlmsg_len) < 0) {
        asked = false;
    } else {
        // A single read is enough, because a request without NLM_F_DUMP gets one answer.
        ssize_t length = mnl_socket_recvfrom(netlink, buffer, sizeof buffer);
        if (length < 0)
            asked = false;
        else if (mnl_cb_run(buffer, static_cast<size_t>(length), sequence,
                            mnl_socket_get_portid(netlink), take_link, &state) < 0)
            // The kernel answers a name it does not know with ENODEV.
            asked = errno == ENODEV;
    }
    // errno is saved before the close, which could change it, since callers read errno when this
    // returns false.
    int error = errno;
    mnl_socket_close(netlink);
    errno = error;
    return asked;
}

// Any value outside the listed states yields "UNKNOWN".
const char *can_state_name(std::uint32_t can_state)
{
    switch (can_state) {
    case CAN_STATE_ERROR_ACTIVE:
        return "ERROR-ACTIVE";
    case CAN_STATE_ERROR_WARNING:
        return "ERROR-WARNING";
    case CAN_STATE_ERROR_PASSIVE:
        return "ERROR-PASSIVE";
    case CAN_STATE_BUS_OFF:
        return "BUS-OFF";
    case CAN_STATE_STOPPED:
        return "STOPPED";
    case CAN_STATE_SLEEPING:
        return "SLEEPING";
    default:
        return "UNKNOWN";
    }
}
