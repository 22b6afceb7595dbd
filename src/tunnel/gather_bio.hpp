// The socket end of a TLS session: it gathers what the session writes and
// reads ahead for it.
//
// OpenSSL writes each record (16 KiB at most) to its BIO as it seals it; on a
// plain socket BIO that is one system call, and one TCP segment, per record.
// This BIO keeps the records of one relayed chunk and sends them with one
// call when they fill its buffer or when it is flushed: the session flushes
// at the end of each handshake flight, and the connection after each write.
//
// Reads take in as much as the socket holds, up to several records, with one
// call, and hand the session the bytes it asks for. The session itself reads
// no further ahead than the record it is at: with its own read-ahead it would
// move what is left in its buffer to the front for every record, which on a
// buffer of several records costs more than a copy of every byte.
//
// Each buffer exists only while it holds bytes.
//
// The sessions of a thread share one BIO, which is told whose end it is
// before each call into a session: a BIO of each connection's own would cost
// it some 200 bytes of OpenSSL's for as long as it lives, idle or not.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <system_error>

namespace wc {

class GatherBio {
  public:
    // Over the non-blocking socket `fd`, which it does not own.
    explicit GatherBio(int fd) : fd_(fd) {}
    GatherBio(const GatherBio&) = delete;
    GatherBio& operator=(const GatherBio&) = delete;
    ~GatherBio();

    // Makes this object the socket end of `ssl` for the next call into it:
    // the thread's BIO, given to the session the first time, now reads and
    // writes through this object. Call it on the thread that makes the call,
    // before every call that may read or write (the handshake, SSL_read_ex,
    // SSL_write_ex, SSL_shutdown). False when OpenSSL could not make the
    // thread's BIO: the session then keeps the BIO it has.
    bool attach(SSL* ssl);

    // Sends what is gathered: no error once everything went out, one that
    // platform::wouldBlock knows when the socket is full, else the socket's
    // error.
    std::error_code flush();
    bool pending() const { return sent_ < held_; }
    // Bytes read from the socket that the session has not asked for yet.
    bool holdsInput() const { return inTaken_ < inHeld_; }

  private:
    static int write(BIO* bio, const char* data, std::size_t len, std::size_t* written);
    static int read(BIO* bio, char* data, std::size_t len, std::size_t* got);
    static long ctrl(BIO* bio, int cmd, long num, void* ptr);
    static const BIO_METHOD* method();

    int fd_;
    std::unique_ptr<char[]> buf_;
    std::size_t held_ = 0;  // bytes in buf_
    std::size_t sent_ = 0;  // of which sent
    std::unique_ptr<char[]> in_;
    std::size_t inHeld_ = 0;   // bytes in in_
    std::size_t inTaken_ = 0;  // of which handed to the session
    bool ended_ = false;       // a read found the end of the stream
};

}  // namespace wc
