// Local interface addresses and the datagram pieces of the LAN search: the
// broadcast switch, pinning a socket to its address's interface and a timed
// receive that tells the sender.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace kavro::platform {
namespace {

struct ifaddrs_list {
  ifaddrs* head = nullptr;
  ~ifaddrs_list() {
    if (head != nullptr) ::freeifaddrs(head);
  }
};

bool usable_ipv4(const ifaddrs* ifa) {
  return ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET && (ifa->ifa_flags & IFF_UP) != 0 &&
         (ifa->ifa_flags & IFF_RUNNING) != 0;
}

}  // namespace

std::optional<std::vector<std::string>> local_ipv4_addresses() {
  ifaddrs_list list;
  if (::getifaddrs(&list.head) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (const ifaddrs* ifa = list.head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (!usable_ipv4(ifa)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    if (ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  return out;
}

bool set_broadcast(int fd, bool on) {
  const int value = on ? 1 : 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
}

bool bind_to_interface_of(int fd, const std::string& local) {
  in_addr want{};
  if (::inet_pton(AF_INET, local.c_str(), &want) != 1) return false;
  ifaddrs_list list;
  if (::getifaddrs(&list.head) != 0) return false;
  for (const ifaddrs* ifa = list.head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (!usable_ipv4(ifa) || ifa->ifa_name == nullptr) continue;
    if (reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr != want.s_addr) continue;
    const std::size_t len = std::strlen(ifa->ifa_name);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifa->ifa_name, static_cast<socklen_t>(len)) == 0) return true;
    // Kernels before 5.7 want CAP_NET_RAW for that; the outgoing-interface
    // choice alone needs no privilege. Its index goes in network order.
    const unsigned index = ::if_nametoindex(ifa->ifa_name);
    if (index == 0) return false;
    const std::uint32_t be = htonl(index);
    return ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be) == 0;
  }
  return false;
}

std::int64_t recv_datagram(int fd, void* buffer, std::size_t capacity, datagram_source* from,
                           std::chrono::steady_clock::time_point deadline) {
  using clock = std::chrono::steady_clock;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return kRecvTimedOut;
    pollfd p{fd, POLLIN, 0};
    errno = 0;
    const int ready = ::poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return kRecvFailed;
    if (ready == 0) continue;  // the loop head decides whether time is up
    if ((p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) return kRecvFailed;
    sockaddr_storage sender{};
    socklen_t sender_len = sizeof sender;
    errno = 0;
    // MSG_TRUNC: the result is the datagram's real length even when it was cut.
    const ssize_t n = ::recvfrom(fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return kRecvFailed;
    }
    if (from != nullptr) {
      *from = {};
      if (sender.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sender);
        from->ipv4 = ntohl(in->sin_addr.s_addr);
        from->port = ntohs(in->sin_port);
      }
    }
    return n;
  }
}

}  // namespace kavro::platform
