// The service manager's notification socket: one datagram per change of the run's state.
#include "notify.hpp"

#include "fd.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

namespace portcall {

void notify_service(std::string_view state)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@'))
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(name);
    if (len >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, name, len);
    // A name beginning with '@' is in the abstract namespace: its first byte is a zero byte.
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    const common::unique_fd fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!fd)
        return;
    (void)::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr), addr_len);
}

} // namespace portcall
