#include "tunnel/gather_bio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/memory.hpp"
#include "platform/nonblocking.hpp"
#include "tunnel/buffer_pool.hpp"

namespace wc {
namespace {

// The records of one relayed chunk with their overhead.
constexpr std::size_t kRecordBytes = 16 * 1024;
constexpr std::size_t kGatherBytes = kTlsChunkBytes / kRecordBytes * (kRecordBytes + 512);
// What one read from the socket takes in at most.
constexpr std::size_t kReadAheadBytes = kTlsChunkBytes;

// One buffer of each kind per thread waits for the next connection that
// needs one.
thread_local BufferPool spareOut(kGatherBytes, 1);
thread_local BufferPool spareIn(kReadAheadBytes, 1);
const platform::ThreadCache spareBuffers([] {
    spareOut.empty();
    spareIn.empty();
});

// The BIO of the thread's sessions; each session holds a reference.
struct ThreadBio {
    BIO* bio = nullptr;
    ~ThreadBio() { BIO_free(bio); }
};
thread_local ThreadBio shared;

}  // namespace

const BIO_METHOD* GatherBio::method() {
    static BIO_METHOD* const made = [] {
        BIO_METHOD* methods =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gather socket");
        if (methods) {
            BIO_meth_set_write_ex(methods, write);
            BIO_meth_set_read_ex(methods, read);
            BIO_meth_set_ctrl(methods, ctrl);
            BIO_meth_set_create(methods, [](BIO* bio) {
                BIO_set_init(bio, 1);
                return 1;
            });
        }
        return methods;
    }();
    return made;
}

GatherBio::~GatherBio() {
    // A session freed later may still ask the BIO a question (a control);
    // it then finds no object instead of this one.
    if (shared.bio && BIO_get_data(shared.bio) == this) BIO_set_data(shared.bio, nullptr);
}

bool GatherBio::attach(SSL* ssl) {
    if (!shared.bio) {
        const BIO_METHOD* methods = method();
        shared.bio = methods ? BIO_new(methods) : nullptr;
    }
    if (!shared.bio) return false;
    BIO_set_data(shared.bio, this);
    if (SSL_get_rbio(ssl) != shared.bio) {
        // The session takes a reference of its own and frees the BIO it had.
        BIO_up_ref(shared.bio);
        SSL_set_bio(ssl, shared.bio, shared.bio);
    }
    return true;
}

std::error_code GatherBio::flush() {
    while (sent_ < held_) {
        const platform::Moved out = platform::sendSome(fd_, {buf_.get() + sent_, held_ - sent_});
        if (out.error) return out.error;  // would-block included
        if (out.bytes == 0) return {EPIPE, std::system_category()};
        sent_ += out.bytes;
    }
    held_ = sent_ = 0;
    spareOut.give(std::move(buf_));
    return {};
}

int GatherBio::write(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
    auto* self = static_cast<GatherBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self->held_ + len > kGatherBytes && self->pending()) {
        const std::error_code ec = self->flush();
        if (ec && !platform::wouldBlock(ec)) return 0;
        if (self->sent_ > 0) {
            // Whatever is left moves to the front, to make room behind it.
            std::memmove(self->buf_.get(), self->buf_.get() + self->sent_,
                         self->held_ - self->sent_);
            self->held_ -= self->sent_;
            self->sent_ = 0;
        }
    }
    const std::size_t room = kGatherBytes - self->held_;
    if (room == 0) {
        BIO_set_retry_write(bio);
        return 0;
    }
    if (!self->buf_) self->buf_ = spareOut.take();
    // A part is enough: the session writes the rest in a later call.
    const std::size_t taken = std::min(len, room);
    std::memcpy(self->buf_.get() + self->held_, data, taken);
    self->held_ += taken;
    *written = taken;
    return 1;
}

int GatherBio::read(BIO* bio, char* data, std::size_t len, std::size_t* got) {
    auto* self = static_cast<GatherBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!self->holdsInput()) {
        if (!self->in_) self->in_ = spareIn.take();
        const platform::Moved in =
            platform::receiveSome(self->fd_, {self->in_.get(), kReadAheadBytes});
        if (in.bytes == 0) {
            spareIn.give(std::move(self->in_));
            // The end of the stream is no retry (the session asks BIO_eof
            // which it was); a failure keeps its errno.
            if (in.wouldBlock()) {
                BIO_set_retry_read(bio);
            } else if (!in.error) {
                self->ended_ = true;
            }
            return 0;
        }
        self->inHeld_ = in.bytes;
        self->inTaken_ = 0;
    }
    const std::size_t taken = std::min(len, self->inHeld_ - self->inTaken_);
    std::memcpy(data, self->in_.get() + self->inTaken_, taken);
    self->inTaken_ += taken;
    if (!self->holdsInput()) {
        self->inHeld_ = self->inTaken_ = 0;
        spareIn.give(std::move(self->in_));
    }
    *got = taken;
    return 1;
}

long GatherBio::ctrl(BIO* bio, int cmd, long, void*) {
    auto* self = static_cast<GatherBio*>(BIO_get_data(bio));
    if (!self) return 0;
    switch (cmd) {
        case BIO_CTRL_FLUSH: {
            BIO_clear_retry_flags(bio);
            const std::error_code ec = self->flush();
            if (!ec) return 1;
            if (platform::wouldBlock(ec)) BIO_set_retry_write(bio);
            return 0;
        }
        case BIO_CTRL_EOF:
            return self->ended_ ? 1 : 0;
        case BIO_CTRL_PENDING:
            return static_cast<long>(self->inHeld_ - self->inTaken_);
        case BIO_CTRL_WPENDING:
            return static_cast<long>(self->held_ - self->sent_);
        case BIO_CTRL_DUP:
            return 1;
        default:
            return 0;
    }
}

}  // namespace wc
