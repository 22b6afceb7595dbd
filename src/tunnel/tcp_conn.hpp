// Plain TCP connections, and what every TCP socket of the engine shares: the
// options a relayed connection is tuned with and the texts of its errors.
#pragma once

#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "tunnel/conn.hpp"

namespace wc {

// A plain TCP connection.
class TcpConn final : public Conn {
  public:
    explicit TcpConn(Socket sock) : sock_(std::move(sock)) {}

    Socket& socket() override { return sock_; }
    bool plain() const override { return true; }
    Progress receive(std::span<char> buf) override;
    Progress transmit(std::span<const char> data) override;
    void close() override { sock_.close(); }

  private:
    Socket sock_;
};

// No-delay and keep-alive probes after 15 seconds of silence, every 15
// seconds. Set on a listening socket, they are inherited by every connection
// it accepts.
std::error_code tuneOptions(int fd);

// "<op> tcp <address>: <reason>", the reason in lower case as the system's
// other error texts are.
Error netError(std::string_view op, std::string_view address, const std::error_code& ec);

}  // namespace wc
