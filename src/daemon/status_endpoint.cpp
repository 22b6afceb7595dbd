#include "daemon/status_endpoint.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "console/reporter.hpp"
#include "daemon/http_request.hpp"
#include "event/call_on.hpp"
#include "event/sweep.hpp"
#include "event/task.hpp"
#include "platform/socket.hpp"
#include "tunnel/address.hpp"

namespace wc {

namespace {

constexpr std::size_t kMostConnections = 64;
constexpr std::size_t kHeadLimit = 8192;
constexpr std::chrono::seconds kRequestLimit{5};
constexpr int kMostRequests = 100;  // on one connection
constexpr unsigned kAcceptBatch = 64;
constexpr std::chrono::milliseconds kAcceptBackOff{100};

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kStatusType = "application/json";

}  // namespace

struct StatusEndpoint::Server {
    StatusPages pages;
    Socket listening;
    std::vector<Socket*> clients;  // the connections being served
    bool stopped = false;

    void stop() {
        stopped = true;
        listening.close();
        for (Socket* client : clients)
            client->cancelWaits();
    }
};

namespace {

using Server = StatusEndpoint::Server;

// The time a client has for a request: once it has run out, the waits on
// the client's socket end, and no later one starts; so once the endpoint
// stops.
class RequestLimit final : public Sweep::Entry {
  public:
    RequestLimit(Sweep& sweep, Socket& client, const Server& server)
        : Entry(sweep, kRequestLimit), sweep_(sweep), client_(client), server_(server) {}
    bool expired() const { return expired_; }
    // Whether no more waits may start.
    bool over() const { return expired_ || server_.stopped; }
    void restart() { renew(sweep_); }

  private:
    void expire() override {
        expired_ = true;
        client_.cancelWaits();
    }
    Sweep& sweep_;
    Socket& client_;
    const Server& server_;
    bool expired_ = false;
};

// Waits until `client` is ready in `d`: false when it may not, or the wait
// was cut short.
Task<bool> ready(Socket& client, Direction d, const RequestLimit& limit) {
    if (limit.over()) co_return false;
    const std::error_code ec = co_await client.wait(d);
    co_return !ec;
}

// Adds what has come to `in`: false once the stream has ended or failed, or
// the wait was cut short.
Task<bool> receiveMore(Socket& client, std::string& in, const RequestLimit& limit) {
    char chunk[4096];
    for (;;) {
        const platform::Moved moved = client.receive(chunk);
        if (moved.bytes > 0) {
            in.append(chunk, moved.bytes);
            co_return true;
        }
        if (!moved.wouldBlock()) co_return false;
        if (!co_await ready(client, Direction::Read, limit)) co_return false;
    }
}

Task<bool> sendAll(Socket& client, std::string_view data, const RequestLimit& limit) {
    while (!data.empty()) {
        const platform::Moved moved = client.send(data);
        data.remove_prefix(moved.bytes);
        if (moved.bytes > 0) continue;
        if (!moved.wouldBlock()) co_return false;
        if (!co_await ready(client, Direction::Write, limit)) co_return false;
    }
    co_return true;
}

// After an answer that ends the connection, what the client still sends is
// read and dropped until it ends or the time runs out: closed with unread
// bytes, the socket would reset the connection, and the answer with it.
Task<void> drainAfterAnswer(Socket& client, const RequestLimit& limit) {
    ::shutdown(client.fd(), SHUT_WR);
    std::string dropped;
    while (co_await receiveMore(client, dropped, limit))
        dropped.clear();
}

std::string answer(const Server& server, const HttpRequest& request, bool keepAlive) {
    if (request.outcome == HttpRequest::Refused) return httpError(request.status);
    const bool head = request.method == "HEAD";
    if (!head && request.method != "GET") return httpError(405);
    if (request.path == "/metrics")
        return httpResponse(200, kMetricsType, server.pages.metrics(), head, keepAlive);
    if (request.path == "/status")
        return httpResponse(200, kStatusType, server.pages.status(), head, keepAlive);
    return httpError(404);
}

Task<void> serveClient(std::shared_ptr<Server> server, Socket client) {
    server->clients.push_back(&client);
    RequestLimit limit(Sweep::current(), client, *server);
    std::string in;
    for (int served = 0; !server->stopped;) {
        const HttpRequest request = readRequestHead(in, kHeadLimit);
        if (request.outcome == HttpRequest::Incomplete) {
            if (co_await receiveMore(client, in, limit)) continue;
            // Bytes of a request cut off by the time limit get an answer.
            if (limit.expired() && !server->stopped && !in.empty())
                (void)client.send(httpError(408));
            break;
        }
        const bool keepAlive = request.outcome == HttpRequest::Complete && request.keepAlive &&
                               ++served < kMostRequests;
        const bool sent = co_await sendAll(client, answer(*server, request, keepAlive), limit);
        if (!sent) break;
        if (!keepAlive) {
            co_await drainAfterAnswer(client, limit);
            break;
        }
        in.erase(0, request.length);
        limit.restart();
    }
    std::erase(server->clients, &client);
}

Task<void> acceptClients(std::shared_ptr<Server> server) {
    Socket& listening = server->listening;
    for (unsigned taken = 0; listening.isOpen();) {
        const int fd = platform::acceptConnection(listening.fd());
        if (fd >= 0) {
            Socket client;
            if (server->clients.size() >= kMostConnections) {
                ::close(fd);
            } else if (!Socket::open(listening.loop(), fd, true, client)) {
                spawn(serveClient(server, std::move(client)));
            }
            // A flood of connections leaves the loop room for the ones served.
            if (++taken % kAcceptBatch == 0) co_await listening.loop().yield();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            listening.blocked(Direction::Read);
            if (co_await listening.wait(Direction::Read)) co_return;
        } else if (errno != EINTR && errno != ECONNABORTED) {
            // Out of descriptors, say: try again a little later.
            co_await listening.loop().sleep(kAcceptBackOff);
        }
    }
}

// The listening socket of a TCP endpoint: its descriptor, or the error.
Result<int> listenTcp(const StatusListen& where) {
    const std::string name = statusName(where);
    const auto port = static_cast<uint16_t>(*where.Port);
    const std::optional<platform::SocketAddress> address =
        platform::SocketAddress::parse(*where.Addr, port);
    if (!address) return *makeError("listen tcp " + name + ": not a numeric IP address");
    const int fd = platform::listenStream(*address);
    if (fd < 0) return *systemError("listen tcp", name, errno);
    return fd;
}

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());  // checked as it was read
    return address;
}

// The listening socket of a unix socket endpoint, its file's identity in
// `bound`: its descriptor, or the error.
Result<int> listenUnix(const std::string& path, struct stat& bound) {
    const sockaddr_un address = unixAddress(path);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    struct stat found {};
    if (::lstat(path.c_str(), &found) == 0) {
        if (!S_ISSOCK(found.st_mode))
            return *makeError("listen unix " + path + ": a file that is not a socket is there",
                              EEXIST);
        // Stale unless a process still listens on it.
        const int probe = platform::openStreamSocket(AF_UNIX);
        const bool taken = probe >= 0 && ::connect(probe, raw, sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (taken) return *systemError("listen unix", path, EADDRINUSE);
        ::unlink(path.c_str());
    }
    const int fd = platform::openStreamSocket(AF_UNIX);
    if (fd < 0) return *systemError("listen unix", path, errno);
    if (::bind(fd, raw, sizeof address) != 0) {
        const int err = errno;
        ::close(fd);
        return *systemError("listen unix", path, err);
    }
    // Nobody can connect before listen, whatever mode the umask gave.
    if (::chmod(path.c_str(), 0660) != 0 || ::lstat(path.c_str(), &bound) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return *systemError("listen unix", path, err);
    }
    return fd;
}

}  // namespace

std::string statusName(const StatusListen& where) {
    return where.Path ? *where.Path : hostPort(where.Addr.value_or(""), where.Port.value_or(0));
}

Result<std::unique_ptr<StatusEndpoint>> StatusEndpoint::open(const StatusListen& where,
                                                             EventLoop& loop, StatusPages pages) {
    struct stat bound {};
    Result<int> fd = where.Path ? listenUnix(*where.Path, bound) : listenTcp(where);
    if (!fd) return *fd.error();
    auto server = std::make_shared<Server>();
    server->pages = std::move(pages);
    const std::error_code ec = callOn(loop, [&] {
        const std::error_code opened = Socket::open(loop, *fd, true, server->listening);
        if (!opened) spawn(acceptClients(server));
        return opened;
    });
    std::unique_ptr<StatusEndpoint> endpoint(new StatusEndpoint(where, loop, std::move(server)));
    endpoint->device_ = bound.st_dev;
    endpoint->inode_ = bound.st_ino;
    if (ec) return *systemError("listen", statusName(where), ec.value());
    return endpoint;
}

StatusEndpoint::~StatusEndpoint() {
    callOn(loop_, [this] { server_->stop(); });
    removeSocketFile();
}

void StatusEndpoint::removeSocketFile() const noexcept {
    if (!where_.Path) return;
    struct stat now {};
    if (::lstat(where_.Path->c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
        ::unlink(where_.Path->c_str());
}

Result<std::unique_ptr<StatusEndpoint>> ServedStatus::open(const StatusListen& where) {
    Result<std::unique_ptr<StatusEndpoint>> endpoint =
        StatusEndpoint::open(where, workers_.aside(), pages_);
    warnIf(endpoint.error(), "Failed to start status endpoint: %s.", {statusName(where)});
    return endpoint;
}

void ServedStatus::start(const Extension<StatusListen>& where) {
    if (!where) return;
    if (Result<std::unique_ptr<StatusEndpoint>> endpoint = open(*where))
        running_ = std::move(*endpoint);
}

bool ServedStatus::prepare(const Extension<StatusListen>& next) {
    prepared_.reset();
    const bool same = running_ ? next == running_->where() : !next;
    switching_ = !same;
    if (same || !next) return true;
    Result<std::unique_ptr<StatusEndpoint>> endpoint = open(*next);
    if (!endpoint) return false;
    prepared_ = std::move(*endpoint);
    return true;
}

void ServedStatus::commit() {
    if (switching_) running_ = std::move(prepared_);
    switching_ = false;
}

void ServedStatus::removeSocketFile() const noexcept {
    if (running_) running_->removeSocketFile();
}

}  // namespace wc
