// The status endpoint: plain HTTP/1.1 on a TCP address or a unix socket,
// GET and HEAD of /metrics and /status, served on a loop of its own thread
// (the workers' aside loop), so that no client of it ever holds up a tunnel.
//
// A client has a few seconds for each request's head, and as long for the
// next request on a connection kept alive, which serves a bounded number of
// requests; a head is bounded in size too. A bounded number of connections
// is served at once; the ones beyond are closed as they come.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/error.hpp"
#include "config/model.hpp"
#include "daemon/status_pages.hpp"
#include "event/loop.hpp"
#include "event/workers.hpp"

namespace wc {

class StatusEndpoint {
  public:
    // Opens the listening socket on the calling thread and serves `pages`
    // from it on `loop`. A unix socket gets mode 0660 whatever the umask; a
    // socket file that nobody listens on is replaced, but no other file,
    // nor a socket that a process listens on.
    static Result<std::unique_ptr<StatusEndpoint>> open(const StatusListen& where, EventLoop& loop,
                                                        StatusPages pages);
    StatusEndpoint(const StatusEndpoint&) = delete;
    StatusEndpoint& operator=(const StatusEndpoint&) = delete;
    // Stops serving: the listener and every connection close on the loop
    // (waited for), and the socket file goes.
    ~StatusEndpoint();

    const StatusListen& where() const { return where_; }

    // Removes the socket file while it is still the one bound, and nothing
    // else: for the end of the process, which stops no thread.
    void removeSocketFile() const noexcept;

    struct Server;

  private:
    StatusEndpoint(const StatusListen& where, EventLoop& loop, std::shared_ptr<Server> server)
        : where_(where), loop_(loop), server_(std::move(server)) {}

    StatusListen where_;
    EventLoop& loop_;
    std::shared_ptr<Server> server_;
    dev_t device_ = 0;  // the socket file as bound
    ino_t inode_ = 0;
};

// "host:port" or the path: the endpoint as messages name it.
std::string statusName(const StatusListen& where);

// The status endpoint of the service through its start and its reloads.
// On the main thread.
class ServedStatus {
  public:
    ServedStatus(Workers& workers, StatusPages pages)
        : workers_(workers), pages_(std::move(pages)) {}

    // Opens the endpoint that the start's configuration names, if any; one
    // that cannot open is a warning, and the tunnels run without it.
    void start(const Extension<StatusListen>& where);

    // For a reload: opens the endpoint that `next` names when the running
    // one is another (or none), reporting a failure as a warning; gives
    // whether the switch can go on. Then `commit` puts what `next` names in
    // place of the running endpoint (the same one, unchanged, keeps its
    // socket and connections), or `abandon` leaves the running one as it is.
    bool prepare(const Extension<StatusListen>& next);
    void commit();
    void abandon() {
        prepared_.reset();
        switching_ = false;
    }

    void removeSocketFile() const noexcept;

  private:
    Result<std::unique_ptr<StatusEndpoint>> open(const StatusListen& where);

    Workers& workers_;
    StatusPages pages_;
    std::unique_ptr<StatusEndpoint> running_;
    std::unique_ptr<StatusEndpoint> prepared_;
    bool switching_ = false;  // prepared: the running endpoint goes at commit
};

}  // namespace wc
