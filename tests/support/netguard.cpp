// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into every program a test starts (tests/CMakeLists.txt): a
// connection to an address beyond this machine stops the program at once,
// before anything is sent, so that the test fails and says why. Loopback
// addresses and local sockets pass.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool isLoopback(const sockaddr *address)
{
    if (address->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return true;  // local sockets, AF_UNSPEC (a UDP socket's disconnection)
}

void refuse(const sockaddr *address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text,
                  sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text,
                  sizeof text);
    const char head[] = "tramelo-netguard: a connection to ";
    const char tail[] = " would leave this machine; the program is stopped\n";
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, head, sizeof head - 1);
    written = write(STDERR_FILENO, text, std::strlen(text));
    written = write(STDERR_FILENO, tail, sizeof tail - 1);
    std::abort();
}

template<typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int connect(int socket, const sockaddr *address, socklen_t length)
{
    static const auto real = next<int (*)(int, const sockaddr *, socklen_t)>("connect");
    if (address && !isLoopback(address))
        refuse(address);
    return real(socket, address, length);
}

ssize_t sendto(int socket, const void *data, size_t size, int flags, const sockaddr *address,
               socklen_t length)
{
    static const auto real =
        next<ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t)>("sendto");
    if (address && !isLoopback(address))
        refuse(address);
    return real(socket, data, size, flags, address, length);
}

}  // extern "C"
