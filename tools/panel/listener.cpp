/*
 * Opens an IPv4 TCP listening socket step by step, closing it again if a step fails; on success
 * the caller owns the descriptor.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int openListener(const std::string &address, int port, int *boundPort, std::string *error)
{
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        *error = "'" + address + "' is not an IPv4 address";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // The chain stops at the first failure, so errno belongs to that call, and the message reads
    // it before close() can change it.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        *error =
            "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    socklen_t size = sizeof where;
    // With port 0 the kernel picks the port, so the number is read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr *>(&where), &size);
    *boundPort = ntohs(where.sin_port);
    return fd;
}
