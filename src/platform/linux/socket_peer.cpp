// The user at the far end of a loopback TCP connection, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) for the one socket with exactly the connection's four values. Unlike
// reading /proc/net/tcp, the answer costs the same however many connections the machine holds, and
// no text is parsed.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/fd.h"
#include "platform/platform.h"

namespace {

constexpr const char* NO_SUCH_SOCKET_TEXT = "no socket of this machine holds the connection";

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

}  // namespace

Result<std::uint32_t> tcp_peer_user(Ipv4Endpoint peer, Ipv4Endpoint local) {
    Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.get() < 0) return fail(os_error_text(errno));

    DiagRequest ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its exact id, no dump
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = htons(peer.port);
    ask.request.id.idiag_dport = htons(local.port);
    ask.request.id.idiag_src[0] = htonl(peer.address);
    ask.request.id.idiag_dst[0] = htonl(local.address);
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return fail(os_error_text(errno));

    alignas(nlmsghdr) char answer[8192];
    ssize_t got;
    do got = ::recv(diag.get(), answer, sizeof answer, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return fail(os_error_text(errno));
    auto* message = reinterpret_cast<nlmsghdr*>(answer);
    for (int left = static_cast<int>(got); NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type == NLMSG_ERROR) break;
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // A connection in TIME_WAIT has no owner any more; the kernel reports user 0 for it.
        if (found->idiag_state == TCP_TIME_WAIT) break;
        if (found->id.idiag_sport != htons(peer.port) || found->id.idiag_dport != htons(local.port) ||
            found->id.idiag_src[0] != htonl(peer.address) || found->id.idiag_dst[0] != htonl(local.address))
            continue;
        return found->idiag_uid;
    }
    return fail(NO_SUCH_SOCKET_TEXT);
}
