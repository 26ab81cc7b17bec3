#include "varnick/startup/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "varnick/platform/fd.hpp"

namespace varnick {

std::optional<int> free_port(long long preferred) {
    for (long long candidate : {preferred, 0LL}) {
        if (candidate < 0 || candidate > 65535) continue;
        UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s) continue;
        // As the server's own bind: a port whose last connections linger in
        // TIME-WAIT after a restart is free; one that another socket holds
        // (listening, or bound without this option) is not.
        const int yes = 1;
        if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) continue;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(candidate));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
        socklen_t len = sizeof addr;
        if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
        return static_cast<int>(ntohs(addr.sin_port));
    }
    return std::nullopt;
}

}  // namespace varnick
