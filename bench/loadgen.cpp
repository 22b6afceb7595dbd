// Load generator and backends for the relay benchmarks (bench/run).
//
//   loadgen [--resume] serve PORT echo|sink THREADS [CERT KEY]
//                                               backend on 127.0.0.1:PORT;
//                                               with CERT and KEY a TLS one,
//                                               which with --resume sends a
//                                               ticket per handshake and
//                                               resumes from it
//   loadgen throughput HOST PORT CONNS SECONDS  bytes per second sent
//   loadgen pingpong HOST PORT COUNT SIZE       round trip p50 and p99 in µs
//   loadgen idle HOST PORT CONNS                opens CONNS echoed connections,
//                                               prints "ready", holds them
//                                               until standard input ends
//   loadgen connrate HOST PORT THREADS SECONDS  connections per second, each
//                                               with one 64-byte echo
//   loadgen connections HOST PORT THREADS COUNT exactly COUNT such connections,
//                                               then their rate per second
//                                               (for counting a proxy's work
//                                               per connection)
//
// "--tls" before a client command makes every connection a TLS one (TLS 1.3,
// TLS_AES_128_GCM_SHA256, no verification, no resumption: each connection
// is a full handshake). "--resume" instead makes each client thread of
// connrate and connections resume every connection with the session ticket
// of its first full handshake; the command fails when more than 1% of the
// handshakes that offered the ticket were not resumed.
//
// Clients use one thread per connection (throughput) or per worker
// (connrate), so that several cores generate load (bench/run starts a
// connrate process per core: threads of one process making handshakes wait
// on the library's shared locks); the plain backends run one epoll loop per
// thread on a shared port, the TLS backends one blocking thread per
// connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "loadgen: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in address(const char* host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) die("address");
    return a;
}

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// TLS context of the clients; none for plain connections.
SSL_CTX* clientTls = nullptr;

// With --resume: the first resumable session a client thread is given, as
// bytes, and how the offers of it went. Each connection offers a copy made
// from the bytes: the library no longer offers a session once a connection
// has resumed with it, nor one whose connection ended without close_notify.
bool resuming = false;
thread_local std::vector<unsigned char> firstSession;
std::atomic<uint64_t> offered{0}, resumed{0};

int keepFirstSession(SSL*, SSL_SESSION* session) {
    if (!firstSession.empty() || SSL_SESSION_is_resumable(session) != 1) return 0;
    const int n = i2d_SSL_SESSION(session, nullptr);
    if (n <= 0) return 0;
    firstSession.resize(static_cast<size_t>(n));
    unsigned char* p = firstSession.data();
    i2d_SSL_SESSION(session, &p);
    return 0;
}

// Offers a copy of the thread's first session; false if there is none yet.
bool offerFirstSession(SSL* ssl) {
    if (firstSession.empty()) return false;
    const unsigned char* p = firstSession.data();
    SSL_SESSION* copy = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(firstSession.size()));
    const bool set = copy != nullptr && SSL_set_session(ssl, copy) == 1;
    SSL_SESSION_free(copy);
    return set;
}

SSL_CTX* tlsContext(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") != 1) {
        die("TLS context");
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    return ctx;
}

// One connection, plain or TLS; blocking.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;

    ssize_t read(char* p, size_t n) {
        if (ssl == nullptr) return ::read(fd, p, n);
        size_t got = 0;
        return SSL_read_ex(ssl, p, n, &got) == 1 ? static_cast<ssize_t>(got) : -1;
    }
    ssize_t write(const char* p, size_t n) {
        if (ssl == nullptr) return ::write(fd, p, n);
        size_t put = 0;
        return SSL_write_ex(ssl, p, n, &put) == 1 ? static_cast<ssize_t>(put) : -1;
    }
    void close() {
        if (ssl != nullptr) SSL_free(ssl);
        ::close(fd);
    }
};

// Wraps a connected socket in TLS, offering the thread's first session if
// it has one; false if the handshake fails.
bool startTls(Conn& c, SSL_CTX* ctx, bool server) {
    c.ssl = SSL_new(ctx);
    if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) return false;
    if (server) return SSL_accept(c.ssl) == 1;
    const bool offer = offerFirstSession(c.ssl);
    if (SSL_connect(c.ssl) != 1) return false;
    if (offer) {
        offered.fetch_add(1, std::memory_order_relaxed);
        if (SSL_session_reused(c.ssl) == 1) resumed.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

// Fails the command when the tickets offered were mostly not taken: its
// rate would be one of full handshakes.
int resumedOrFail() {
    const uint64_t o = offered.load(), r = resumed.load();
    if (resuming && (o == 0 || (o - r) * 100 > o)) {
        std::fprintf(stderr, "loadgen: %llu of %llu offered tickets resumed\n",
                     static_cast<unsigned long long>(r), static_cast<unsigned long long>(o));
        return 1;
    }
    return 0;
}

int dialTcp(const sockaddr_in& a) {
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die("socket");
        noDelay(fd);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
        // Ports still held by closed connections: try again shortly.
        if (errno != EADDRNOTAVAIL) die("connect");
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Conn dial(const sockaddr_in& a) {
    Conn c{dialTcp(a)};
    if (clientTls != nullptr && !startTls(c, clientTls, false)) {
        ERR_print_errors_fp(stderr);
        std::fprintf(stderr, "loadgen: TLS handshake failed\n");
        std::exit(1);
    }
    return c;
}

bool writeAll(Conn& s, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = s.write(p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readExactly(Conn& s, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = s.read(p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// --- backends -------------------------------------------------------------

int listenOn(int port, int flags) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(lfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a = address("127.0.0.1", port);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
    if (listen(lfd, 4096) != 0) die("listen");
    return lfd;
}

void serveLoop(int port, bool echo) {
    int lfd = listenOn(port, SOCK_NONBLOCK);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = lfd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::vector<char> buf(256 * 1024);
    epoll_event events[256];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                for (;;) {
                    int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    noDelay(c);
                    epoll_event cev{EPOLLIN | EPOLLRDHUP | EPOLLET, {.fd = c}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            for (;;) {
                ssize_t r = read(fd, buf.data(), buf.size());
                if (r > 0) {
                    if (!echo) continue;
                    // Answers are small: block for room in the rare case
                    // that the socket is full.
                    fcntl(fd, F_SETFL, 0);
                    Conn c{fd};
                    bool ok = writeAll(c, buf.data(), static_cast<size_t>(r));
                    fcntl(fd, F_SETFL, O_NONBLOCK);
                    if (ok) continue;
                } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
                    break;
                }
                close(fd);
                break;
            }
        }
    }
}

// A TLS backend: one blocking thread per connection, which is plenty for
// the few connections of the throughput runs.
void serveTlsLoop(int port, bool echo, SSL_CTX* ctx) {
    int lfd = listenOn(port, 0);
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        noDelay(fd);
        std::thread([fd, echo, ctx] {
            Conn c{fd};
            std::vector<char> buf(256 * 1024);
            if (startTls(c, ctx, true)) {
                for (;;) {
                    ssize_t r = c.read(buf.data(), buf.size());
                    if (r <= 0 || (echo && !writeAll(c, buf.data(), static_cast<size_t>(r)))) {
                        break;
                    }
                }
            }
            c.close();
        }).detach();
    }
}

int serve(int port, const std::string& mode, int threads, const char* cert, const char* key,
          bool tickets) {
    SSL_CTX* ctx = nullptr;
    if (cert != nullptr) {
        ctx = tlsContext(TLS_server_method());
        if (tickets) {
            SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_num_tickets(ctx, 1);
        }
        if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
            die("certificate");
        }
    }
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) {
        if (ctx != nullptr) {
            ts.emplace_back(serveTlsLoop, port, mode == "echo", ctx);
        } else {
            ts.emplace_back(serveLoop, port, mode == "echo");
        }
    }
    std::printf("serving\n");
    std::fflush(stdout);
    for (auto& t : ts)
        t.join();
    return 0;
}

// --- clients --------------------------------------------------------------

int throughput(const sockaddr_in& a, int conns, double seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::atomic<uint64_t>> sent(static_cast<size_t>(conns));
    std::vector<std::thread> ts;
    for (int i = 0; i < conns; ++i) {
        ts.emplace_back([&, i] {
            Conn c = dial(a);
            std::vector<char> block(256 * 1024, 'x');
            while (!stop.load(std::memory_order_relaxed)) {
                ssize_t w = c.write(block.data(), block.size());
                if (w <= 0) break;
                sent[static_cast<size_t>(i)].fetch_add(static_cast<uint64_t>(w),
                                                       std::memory_order_relaxed);
            }
            c.close();
        });
    }
    auto total = [&] {
        uint64_t s = 0;
        for (auto& v : sent)
            s += v.load();
        return s;
    };
    // The first half second fills the buffers and is not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t before = total();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t after = total();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    std::printf("%.0f\n", static_cast<double>(after - before) / took);
    std::fflush(stdout);
    // Senders blocked in a write end with the process.
    std::_Exit(0);
}

int pingpong(const sockaddr_in& a, int count, int size) {
    Conn c = dial(a);
    std::vector<char> msg(static_cast<size_t>(size), 'p'), back(msg.size());
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    for (int i = -count / 10; i < count; ++i) {
        const auto t0 = Clock::now();
        if (!writeAll(c, msg.data(), msg.size()) || !readExactly(c, back.data(), back.size())) {
            die("ping-pong");
        }
        if (i >= 0) {
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    std::sort(us.begin(), us.end());
    std::printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
    return 0;
}

int idle(const sockaddr_in& a, int conns) {
    std::vector<Conn> held;
    char b = 'i';
    for (int i = 0; i < conns; ++i) {
        Conn c = dial(a);
        if (!writeAll(c, &b, 1) || !readExactly(c, &b, 1)) die("idle echo");
        held.push_back(c);
    }
    std::printf("ready %d\n", conns);
    std::fflush(stdout);
    char sink[64];
    while (read(STDIN_FILENO, sink, sizeof sink) > 0) {
    }
    return 0;
}

// One connection with one 64-byte echo; false if the echo failed.
bool echoedConnection(const sockaddr_in& a) {
    char msg[64] = {}, back[64];
    Conn c = dial(a);
    const bool ok = writeAll(c, msg, sizeof msg) && readExactly(c, back, sizeof back);
    c.close();
    return ok;
}

int connrate(const sockaddr_in& a, int threads, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) {
        ts.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (echoedConnection(a)) done.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t before = done.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t after = done.load();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto& t : ts)
        t.join();
    std::printf("%.0f\n", static_cast<double>(after - before) / took);
    return resumedOrFail();
}

int connections(const sockaddr_in& a, int threads, int count) {
    std::atomic<int> left{count};
    std::atomic<bool> failed{false};
    std::vector<std::thread> ts;
    const auto t0 = Clock::now();
    for (int i = 0; i < threads; ++i) {
        ts.emplace_back([&] {
            while (left.fetch_sub(1, std::memory_order_relaxed) > 0) {
                if (!echoedConnection(a)) failed = true;
            }
        });
    }
    for (auto& t : ts)
        t.join();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed) {
        std::fprintf(stderr, "loadgen: an echo failed\n");
        return 1;
    }
    std::printf("%.0f\n", count / took);
    return resumedOrFail();
}

}  // namespace

int main(int argc, char** argv) {
    // A peer gone before a write (a TLS backend's ticket) ends that
    // connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> a(argv + 1, argv + argc);
    const bool tickets = a.size() == 7 && a[0] == "--resume" && a[1] == "serve";
    if (tickets) a.erase(a.begin());
    if (a.size() == 6 && a[0] == "serve") {
        return serve(std::stoi(a[1]), a[2], std::stoi(a[3]), a[4].c_str(), a[5].c_str(), tickets);
    }
    if (a.size() == 4 && a[0] == "serve") {
        return serve(std::stoi(a[1]), a[2], std::stoi(a[3]), nullptr, nullptr, false);
    }
    if (!a.empty() && (a[0] == "--tls" || a[0] == "--resume")) {
        clientTls = tlsContext(TLS_client_method());
        SSL_CTX_set_verify(clientTls, SSL_VERIFY_NONE, nullptr);
        resuming = a[0] == "--resume";
        if (resuming) {
            // Tickets reach the callback only with the client cache on; the
            // library's own store stays unused.
            SSL_CTX_clear_options(clientTls, SSL_OP_NO_TICKET);
            SSL_CTX_set_session_cache_mode(
                clientTls, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
            SSL_CTX_sess_set_new_cb(clientTls, keepFirstSession);
        }
        a.erase(a.begin());
    }
    if (a.size() == 5 && a[0] == "throughput") {
        return throughput(address(a[1].c_str(), std::stoi(a[2])), std::stoi(a[3]), std::stod(a[4]));
    }
    if (a.size() == 5 && a[0] == "pingpong") {
        return pingpong(address(a[1].c_str(), std::stoi(a[2])), std::stoi(a[3]), std::stoi(a[4]));
    }
    if (a.size() == 4 && a[0] == "idle") {
        return idle(address(a[1].c_str(), std::stoi(a[2])), std::stoi(a[3]));
    }
    if (a.size() == 5 && a[0] == "connrate") {
        return connrate(address(a[1].c_str(), std::stoi(a[2])), std::stoi(a[3]), std::stod(a[4]));
    }
    if (a.size() == 5 && a[0] == "connections") {
        return connections(address(a[1].c_str(), std::stoi(a[2])), std::stoi(a[3]),
                           std::stoi(a[4]));
    }
    std::fprintf(stderr, "usage: see the head of bench/loadgen.cpp\n");
    return 2;
}
