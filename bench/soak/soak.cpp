// Load and fault peers for the soak run (bench/soak/run): clients that check
// every byte that comes back, and backends that check every byte that
// arrives, over plain TCP or TLS, on 127.0.0.1.
//
//   soak backend PORT MODE [--tls CERT KEY]
//       check   reads a request, answers with the bytes it asks for, and
//               checks the bytes it was sent (see Exchange below)
//       echo    sends back what it reads, until the end of the stream
//       reset   reads the request, sends part of the answer, then resets
//       silent  accepts and never reads or writes; closes when the peer
//               hangs up
//       slow    reads 4 KiB every 20 ms and never writes
//       flood   writes without end and never reads
//   soak load PORT COUNT CONCURRENCY MAXBYTES [--tls] [--seed N]
//       COUNT checked exchanges, CONCURRENCY at a time, each sending and
//       receiving a random number of bytes from 0 to MAXBYTES; prints one
//       JSON line: {"served", "bytes", "errors", "kinds"}
//   soak hold PORT COUNT [--tls]
//       opens COUNT connections, each checked with one echoed ping, prints
//       "held N failed M", waits for a line on standard input, closes them
//       all and prints "closed"
//
// Exchange: the client sends a 32-byte header (magic, bytes up, bytes down,
// seed), the bytes up and their CRC-32C; the backend sends the bytes down and
// their CRC-32C as soon as it has the header, and once it has checked what
// came up, one verdict byte ('K' or 'X'); then it closes. Both sides take
// their bytes from the same pseudo-random pool at offsets given by the seed,
// so that a byte lost, changed, repeated or moved changes the CRC.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE4_2__)
#include <nmmintrin.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "soak: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// ---------------------------------------------------------------- data --

constexpr size_t kPoolBytes = 16u << 20;
constexpr uint64_t kMagic = 0x31304b414f534357ull;  // "WCSOAK01"

// The same bytes in every process: a fixed generator with a fixed seed.
const std::vector<char>& pool() {
    static const std::vector<char> bytes = [] {
        std::vector<char> b(kPoolBytes);
        std::mt19937_64 gen(20261222);
        for (size_t i = 0; i < b.size(); i += 8) {
            const uint64_t v = gen();
            std::memcpy(&b[i], &v, 8);
        }
        return b;
    }();
    return bytes;
}

// The stream of `size` bytes for `seed`: a run of the pool from an offset
// that the seed gives (sizes stay below half the pool).
const char* streamFor(uint64_t seed) {
    return pool().data() + (seed * 0x9E3779B97F4A7C15ull >> 20) % (kPoolBytes / 2);
}

uint32_t crc32c(uint32_t crc, const char* p, size_t n) {
#if defined(__SSE4_2__)
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n-- > 0)
        c32 = _mm_crc32_u8(c32, static_cast<unsigned char>(*p++));
    return c32;
#else
    while (n-- > 0) {
        crc ^= static_cast<unsigned char>(*p++);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc;
#endif
}

struct Header {
    uint64_t magic, up, down, seed;
};

// ------------------------------------------------------------- sockets --

void raiseNoFile() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listenOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) die("bind");
    if (listen(fd, 4096) != 0) die("listen");
    return fd;
}

// Starts a non-blocking connect; -1 when the socket cannot be made.
int startConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// ----------------------------------------------------------------- TLS --

SSL_CTX* serverContext(const char* cert, const char* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        std::exit(1);
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

// The load does not verify the tunnel: verification has tests of its own.
SSL_CTX* clientContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) die("SSL_CTX_new");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

// One end of a connection: a non-blocking socket, with TLS when `ssl` is set.
// Each operation says what it did or what it waits for.
struct Peer {
    enum Io { Ok, WantRead, WantWrite, Eof, Fail };

    int fd = -1;
    SSL* ssl = nullptr;

    Peer() = default;
    Peer(int f, SSL_CTX* ctx, bool server) { attach(f, ctx, server); }
    void attach(int f, SSL_CTX* ctx, bool server) {
        fd = f;
        if (!ctx) return;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (server)
            SSL_set_accept_state(ssl);
        else
            SSL_set_connect_state(ssl);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { shut(false); }

    Io sslResult(int rc) {
        switch (SSL_get_error(ssl, rc)) {
            case SSL_ERROR_WANT_READ:
                return WantRead;
            case SSL_ERROR_WANT_WRITE:
                return WantWrite;
            case SSL_ERROR_ZERO_RETURN:
                return Eof;
            case SSL_ERROR_SYSCALL:
                // A peer that closes without close_notify: the relay closes
                // sockets, it does not end TLS sessions.
                return ERR_peek_error() == 0 && (errno == 0 || errno == ECONNRESET) ? Eof : Fail;
            default:
                return Fail;
        }
    }

    Io handshake() {
        if (!ssl) return Ok;
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl);
        return rc == 1 ? Ok : sslResult(rc);
    }

    Io read(char* buf, size_t len, size_t& n) {
        n = 0;
        if (ssl) {
            ERR_clear_error();
            errno = 0;
            const int rc = SSL_read_ex(ssl, buf, len, &n);
            return rc == 1 ? Ok : sslResult(rc);
        }
        const ssize_t r = ::recv(fd, buf, len, 0);
        if (r > 0) {
            n = static_cast<size_t>(r);
            return Ok;
        }
        if (r == 0) return Eof;
        if (errno == EAGAIN || errno == EINTR) return WantRead;
        return errno == ECONNRESET ? Eof : Fail;
    }

    Io write(const char* buf, size_t len, size_t& n) {
        n = 0;
        if (ssl) {
            ERR_clear_error();
            errno = 0;
            const int rc = SSL_write_ex(ssl, buf, len, &n);
            return rc == 1 ? Ok : sslResult(rc);
        }
        const ssize_t r = ::send(fd, buf, len, MSG_NOSIGNAL);
        if (r >= 0) {
            n = static_cast<size_t>(r);
            return Ok;
        }
        return errno == EAGAIN || errno == EINTR ? WantWrite : Fail;
    }

    // Closes; `reset` sends a reset instead of an orderly end.
    void shut(bool reset) {
        if (ssl) {
            if (!reset) SSL_shutdown(ssl);
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) {
            if (reset) {
                const linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            close(fd);
            fd = -1;
        }
    }
};

short eventsFor(Peer::Io io) {
    return io == Peer::WantWrite ? POLLOUT : POLLIN;
}

// Waits for `events` on the peer until the deadline; false on time-out.
bool waitFor(const Peer& p, short events, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{p.fd, events, 0};
    return poll(&pfd, 1, static_cast<int>(left.count())) > 0;
}

// ---------------------------------------------------- checked exchange --

// A byte source or sink over a list of pieces, for one direction.
struct Outgoing {
    std::vector<std::pair<const char*, size_t>> pieces;
    size_t piece = 0, at = 0;
    bool done() const { return piece == pieces.size(); }
    std::pair<const char*, size_t> next() const {
        return {pieces[piece].first + at, pieces[piece].second - at};
    }
    void advance(size_t n) {
        at += n;
        while (piece < pieces.size() && at == pieces[piece].second) {
            ++piece;
            at = 0;
        }
    }
};

struct Incoming {
    uint64_t expect = 0;  // payload bytes still to come
    uint32_t crc = 0;
    char trailer[5];
    size_t trailerWanted = 4, trailerGot = 0;
    bool done() const { return expect == 0 && trailerGot == trailerWanted; }
    // Takes what was read; false when more arrived than the exchange holds.
    bool take(const char* p, size_t n) {
        const size_t payload = static_cast<size_t>(std::min<uint64_t>(n, expect));
        crc = crc32c(crc, p, payload);
        expect -= payload;
        p += payload;
        n -= payload;
        if (n > trailerWanted - trailerGot) return false;
        std::memcpy(trailer + trailerGot, p, n);
        trailerGot += n;
        return true;
    }
    uint32_t sentCrc() const {
        uint32_t c;
        std::memcpy(&c, trailer, 4);
        return c;
    }
};

constexpr size_t kChunk = 256 * 1024;

// Moves bytes both ways until `out` is sent and `in` received (or an
// error); `onInDone` may add to `out` once the incoming side is complete.
// Gives "" or the kind of failure.
template <class F>
std::string duplex(Peer& p, Outgoing& out, Incoming& in, Clock::time_point deadline, F onInDone) {
    std::vector<char> buf(kChunk);
    Peer::Io readWait = Peer::Ok, writeWait = Peer::Ok;
    bool inFinished = false;
    while (!out.done() || !in.done()) {
        bool progress = false;
        if (!in.done()) {
            size_t n = 0;
            const Peer::Io io = p.read(buf.data(), buf.size(), n);
            if (io == Peer::Ok) {
                if (!in.take(buf.data(), n)) return "excess bytes";
                progress = true;
                readWait = Peer::Ok;
            } else if (io == Peer::Eof) {
                return "early end";
            } else if (io == Peer::Fail) {
                return "read failed";
            } else {
                readWait = io;
            }
        }
        if (in.done() && !inFinished) {
            inFinished = true;
            onInDone();
        }
        if (!out.done()) {
            auto [data, len] = out.next();
            size_t n = 0;
            const Peer::Io io = p.write(data, std::min(len, kChunk), n);
            if (io == Peer::Ok) {
                out.advance(n);
                progress = true;
                writeWait = Peer::Ok;
            } else if (io == Peer::Fail || io == Peer::Eof) {
                return "write failed";
            } else {
                writeWait = io;
            }
        }
        if (progress) continue;
        short events = 0;
        if (!in.done()) events |= eventsFor(readWait);
        if (!out.done()) events |= eventsFor(writeWait);
        if (!waitFor(p, events, deadline)) return "time-out";
    }
    return "";
}

std::string runHandshake(Peer& p, Clock::time_point deadline) {
    for (;;) {
        const Peer::Io io = p.handshake();
        if (io == Peer::Ok) return "";
        if (io == Peer::Fail || io == Peer::Eof) return "handshake failed";
        if (!waitFor(p, eventsFor(io), deadline)) return "time-out";
    }
}

// Reads exactly `len` bytes.
std::string readExactly(Peer& p, char* buf, size_t len, Clock::time_point deadline) {
    while (len > 0) {
        size_t n = 0;
        const Peer::Io io = p.read(buf, len, n);
        if (io == Peer::Ok) {
            buf += n;
            len -= n;
        } else if (io == Peer::Eof) {
            return "early end";
        } else if (io == Peer::Fail) {
            return "read failed";
        } else if (!waitFor(p, eventsFor(io), deadline)) {
            return "time-out";
        }
    }
    return "";
}

// Waits for the end of the stream after the exchange.
std::string readEnd(Peer& p, Clock::time_point deadline) {
    char c;
    for (;;) {
        size_t n = 0;
        const Peer::Io io = p.read(&c, 1, n);
        if (io == Peer::Eof) return "";
        if (io == Peer::Ok) return "excess bytes";
        if (io == Peer::Fail) return "";  // a reset after everything arrived
        if (!waitFor(p, eventsFor(io), deadline)) return "no end of stream";
    }
}

// ------------------------------------------------------------- backend --

struct Backend {
    std::string mode;
    SSL_CTX* tls = nullptr;
};

void serveCheck(Peer& p) {
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    if (!runHandshake(p, deadline).empty()) return;
    Header h{};
    if (!readExactly(p, reinterpret_cast<char*>(&h), sizeof h, deadline).empty() ||
        h.magic != kMagic || h.up > kPoolBytes / 2 || h.down > kPoolBytes / 2)
        return;
    const char* down = streamFor(h.seed + 1);
    const uint32_t downCrc = crc32c(0, down, h.down);
    char verdict = 'X';
    Outgoing out;
    out.pieces = {{down, h.down}, {reinterpret_cast<const char*>(&downCrc), 4}};
    Incoming in;
    in.expect = h.up;
    const std::string err = duplex(p, out, in, deadline, [&] {
        verdict =
            in.crc == in.sentCrc() && in.crc == crc32c(0, streamFor(h.seed), h.up) ? 'K' : 'X';
        out.pieces.push_back({&verdict, 1});
    });
    if (err.empty()) p.shut(false);
}

void serveReset(Peer& p) {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    if (!runHandshake(p, deadline).empty()) return;
    Header h{};
    if (!readExactly(p, reinterpret_cast<char*>(&h), sizeof h, deadline).empty()) return;
    // Part of the answer, then a reset in the middle of the stream.
    const size_t part = std::min<uint64_t>(h.down / 2, 256 * 1024);
    Outgoing out;
    out.pieces = {{streamFor(h.seed + 1), part}};
    Incoming in;
    in.expect = std::min<uint64_t>(h.up / 2, 256 * 1024);
    in.trailerWanted = 0;
    duplex(p, out, in, deadline, [] {});
    p.shut(true);
}

void serveSilent(Peer& p) {
    // Never reads: waits for the peer to hang up, then lets go.
    for (;;) {
        pollfd pfd{p.fd, POLLRDHUP, 0};
        if (poll(&pfd, 1, -1) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
}

void serveSlow(Peer& p) {
    const auto deadline = Clock::now() + std::chrono::hours(1);
    if (!runHandshake(p, deadline).empty()) return;
    char buf[4096];
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t n = 0;
        const Peer::Io io = p.read(buf, sizeof buf, n);
        if (io == Peer::Eof || io == Peer::Fail) return;
    }
}

void serveFlood(Peer& p) {
    const auto deadline = Clock::now() + std::chrono::hours(1);
    if (!runHandshake(p, deadline).empty()) return;
    const char* data = pool().data();
    for (;;) {
        size_t n = 0;
        const Peer::Io io = p.write(data, kChunk, n);
        if (io == Peer::Fail || io == Peer::Eof) return;
        if (io != Peer::Ok && !waitFor(p, eventsFor(io), deadline)) return;
    }
}

// Threads with small stacks: thousands of connections may be open at once.
void spawn(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    const int rc = pthread_create(
        &t, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
            (*f)();
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        die("pthread_create");
    }
}

// ---------------------------------------------------------- echo, epoll --

// The echo backend and the hold client keep thousands of connections: one
// epoll loop for all of them instead of a thread each.
struct EchoConn {
    Peer peer;
    std::vector<char> pending;  // read, not yet written back
    bool handshaken = false;
};

void echoLoop(int listener, SSL_CTX* tls) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    setNonBlocking(listener);
    epoll_event lev{EPOLLIN, {.ptr = nullptr}};
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
    std::vector<epoll_event> events(1024);
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            if (!events[i].data.ptr) {
                for (;;) {
                    const int fd =
                        accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    auto* c = new EchoConn;
                    c->peer.attach(fd, tls, true);
                    epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP, {.ptr = c}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }
            auto* c = static_cast<EchoConn*>(events[i].data.ptr);
            bool dead = false;
            if (!c->handshaken) {
                const Peer::Io io = c->peer.handshake();
                if (io == Peer::Ok)
                    c->handshaken = true;
                else if (io == Peer::Fail || io == Peer::Eof)
                    dead = true;
            }
            while (c->handshaken && !dead) {
                if (!c->pending.empty()) {
                    size_t w = 0;
                    const Peer::Io io = c->peer.write(c->pending.data(), c->pending.size(), w);
                    if (io == Peer::Ok) {
                        c->pending.erase(c->pending.begin(), c->pending.begin() + w);
                        continue;
                    }
                    dead = io == Peer::Fail || io == Peer::Eof;
                    break;
                }
                size_t r = 0;
                const Peer::Io io = c->peer.read(buf.data(), buf.size(), r);
                if (io == Peer::Ok) {
                    c->pending.assign(buf.data(), buf.data() + r);
                    continue;
                }
                dead = io == Peer::Fail || io == Peer::Eof;
                break;
            }
            if (dead) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c->peer.fd, nullptr);
                delete c;
            }
        }
    }
}

int runBackend(int argc, char** argv) {
    if (argc < 4) return 2;
    const int port = std::atoi(argv[2]);
    Backend b{argv[3]};
    if (argc >= 7 && std::string(argv[4]) == "--tls") b.tls = serverContext(argv[5], argv[6]);
    const int listener = listenOn(port);
    std::printf("listening %d\n", port);
    std::fflush(stdout);
    if (b.mode == "echo") echoLoop(listener, b.tls);
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        setNonBlocking(fd);
        spawn([fd, &b] {
            Peer p(fd, b.tls, true);
            if (b.mode == "check")
                serveCheck(p);
            else if (b.mode == "reset")
                serveReset(p);
            else if (b.mode == "silent")
                serveSilent(p);
            else if (b.mode == "slow")
                serveSlow(p);
            else if (b.mode == "flood")
                serveFlood(p);
        });
    }
}

// ----------------------------------------------------------------- load --

struct Tally {
    std::mutex lock;
    uint64_t served = 0, bytes = 0, errors = 0;
    std::map<std::string, uint64_t> kinds;

    void add(const std::string& err, uint64_t bytes_) {
        std::lock_guard<std::mutex> hold(lock);
        if (err.empty()) {
            ++served;
            bytes += bytes_;
        } else {
            ++errors;
            ++kinds[err];
        }
    }
};

std::string oneExchange(int port, SSL_CTX* tls, uint64_t up, uint64_t down, uint64_t seed) {
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    const int fd = startConnect(port);
    if (fd < 0) return "socket failed";
    Peer p(fd, tls, false);
    if (!waitFor(p, POLLOUT, deadline)) return "connect time-out";
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return "connect failed";
    if (std::string err = runHandshake(p, deadline); !err.empty()) return err;

    const Header h{kMagic, up, down, seed};
    const char* upBytes = streamFor(seed);
    const uint32_t upCrc = crc32c(0, upBytes, up);
    Outgoing out;
    out.pieces = {{reinterpret_cast<const char*>(&h), sizeof h},
                  {upBytes, up},
                  {reinterpret_cast<const char*>(&upCrc), 4}};
    Incoming in;
    in.expect = down;
    in.trailerWanted = 5;
    if (std::string err = duplex(p, out, in, deadline, [] {}); !err.empty()) return err;
    if (in.crc != crc32c(0, streamFor(seed + 1), down) || in.sentCrc() != in.crc)
        return "bytes changed toward the client";
    if (in.trailer[4] != 'K') return "bytes changed toward the backend";
    return readEnd(p, deadline);
}

int runLoad(int argc, char** argv) {
    if (argc < 6) return 2;
    const int port = std::atoi(argv[2]);
    const uint64_t count = std::strtoull(argv[3], nullptr, 10);
    const int concurrency = std::atoi(argv[4]);
    const uint64_t maxBytes = std::strtoull(argv[5], nullptr, 10);
    SSL_CTX* tls = nullptr;
    uint64_t seed = 1;
    for (int i = 6; i < argc; ++i) {
        if (std::string(argv[i]) == "--tls") tls = clientContext();
        if (std::string(argv[i]) == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
    }
    if (maxBytes > kPoolBytes / 2) {
        std::fprintf(stderr, "soak: at most %zu bytes per direction\n", kPoolBytes / 2);
        return 2;
    }
    pool();
    std::atomic<uint64_t> next{0};
    Tally tally;
    std::vector<std::thread> threads;
    for (int t = 0; t < concurrency; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 gen(seed * 1000003 + static_cast<uint64_t>(t));
            // One in a hundred directions carries nothing; the rest are
            // spread evenly up to the largest size, which is reached too.
            auto size = [&] {
                const uint64_t r = gen() % 100;
                if (r == 0) return uint64_t{0};
                if (r == 1) return maxBytes;
                return gen() % (maxBytes + 1);
            };
            for (uint64_t i; (i = next.fetch_add(1)) < count;) {
                const uint64_t up = size(), down = size();
                tally.add(oneExchange(port, tls, up, down, seed * 7919 + i), up + down);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::string kinds;
    for (const auto& [k, v] : tally.kinds)
        kinds += (kinds.empty() ? "" : ", ") + ("\"" + k + "\": " + std::to_string(v));
    std::printf("{\"served\": %llu, \"bytes\": %llu, \"errors\": %llu, \"kinds\": {%s}}\n",
                static_cast<unsigned long long>(tally.served),
                static_cast<unsigned long long>(tally.bytes),
                static_cast<unsigned long long>(tally.errors), kinds.c_str());
    return 0;
}

// ----------------------------------------------------------------- hold --

struct HoldConn {
    Peer peer;
    enum { Connecting, Handshaking, Pinging, Waiting, Held, Failed } state = Connecting;
    uint64_t ping = 0;
    size_t sent = 0, got = 0;
    char echo[8];
};

int runHold(int argc, char** argv) {
    if (argc < 4) return 2;
    const int port = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    SSL_CTX* tls = argc >= 5 && std::string(argv[4]) == "--tls" ? clientContext() : nullptr;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<HoldConn>> conns;
    int held = 0, failed = 0;
    auto step = [&](HoldConn& c) {
        for (;;) {
            switch (c.state) {
                case HoldConn::Connecting: {
                    int soerr = 0;
                    socklen_t len = sizeof soerr;
                    getsockopt(c.peer.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
                    pollfd pfd{c.peer.fd, POLLOUT, 0};
                    if (soerr != 0) {
                        c.state = HoldConn::Failed;
                        break;
                    }
                    if (poll(&pfd, 1, 0) <= 0) return;
                    c.state = HoldConn::Handshaking;
                    continue;
                }
                case HoldConn::Handshaking: {
                    const Peer::Io io = c.peer.handshake();
                    if (io == Peer::Ok) {
                        c.state = HoldConn::Pinging;
                        continue;
                    }
                    if (io == Peer::Fail || io == Peer::Eof) c.state = HoldConn::Failed;
                    if (c.state != HoldConn::Failed) return;
                    break;
                }
                case HoldConn::Pinging: {
                    size_t n = 0;
                    const Peer::Io io = c.peer.write(
                        reinterpret_cast<const char*>(&c.ping) + c.sent, 8 - c.sent, n);
                    if (io == Peer::Ok) {
                        c.sent += n;
                        if (c.sent == 8) c.state = HoldConn::Waiting;
                        continue;
                    }
                    if (io == Peer::Fail || io == Peer::Eof) c.state = HoldConn::Failed;
                    if (c.state != HoldConn::Failed) return;
                    break;
                }
                case HoldConn::Waiting: {
                    size_t n = 0;
                    const Peer::Io io = c.peer.read(c.echo + c.got, 8 - c.got, n);
                    if (io == Peer::Ok) {
                        c.got += n;
                        if (c.got == 8) {
                            c.state = std::memcmp(c.echo, &c.ping, 8) == 0 ? HoldConn::Held
                                                                           : HoldConn::Failed;
                            if (c.state == HoldConn::Held) ++held;
                            if (c.state == HoldConn::Failed) break;
                            return;
                        }
                        continue;
                    }
                    if (io == Peer::Fail || io == Peer::Eof) c.state = HoldConn::Failed;
                    if (c.state != HoldConn::Failed) return;
                    break;
                }
                case HoldConn::Held:
                case HoldConn::Failed:
                    return;
            }
            // Reached only on failure.
            ++failed;
            epoll_ctl(ep, EPOLL_CTL_DEL, c.peer.fd, nullptr);
            return;
        }
    };
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    std::vector<epoll_event> events(1024);
    int started = 0;
    while (held + failed < count && Clock::now() < deadline) {
        // Open in batches, so that the listener's queue is not the limit.
        while (started < count && started - held - failed < 512) {
            auto c = std::make_unique<HoldConn>();
            const int fd = startConnect(port);
            if (fd < 0) {
                ++failed;
                ++started;
                continue;
            }
            c->peer.attach(fd, tls, false);
            c->ping = 0x5A5A000000000000ull + static_cast<uint64_t>(started);
            epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLET, {.ptr = c.get()}};
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            conns.push_back(std::move(c));
            ++started;
        }
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i)
            step(*static_cast<HoldConn*>(events[i].data.ptr));
    }
    std::printf("held %d failed %d\n", held, count - held);
    std::fflush(stdout);
    // Any line, or the end of input, lets them go.
    char line[16];
    (void)!std::fgets(line, sizeof line, stdin);
    // A held connection that the tunnel ended meanwhile reads its end now.
    int dropped = 0;
    for (const auto& c : conns) {
        char b;
        if (c->state == HoldConn::Held && recv(c->peer.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
            ++dropped;
    }
    conns.clear();
    std::printf("closed dropped %d\n", dropped);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    raiseNoFile();
    const std::string cmd = argc > 1 ? argv[1] : "";
    int rc = 2;
    if (cmd == "backend") rc = runBackend(argc, argv);
    if (cmd == "load") rc = runLoad(argc, argv);
    if (cmd == "hold") rc = runHold(argc, argv);
    if (rc == 2) std::fprintf(stderr, "usage: see the head of bench/soak/soak.cpp\n");
    return rc;
}
