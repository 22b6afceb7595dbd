#include "event/lookup.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <thread>

namespace wc {
namespace {

class LookupCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "lookup"; }
    std::string message(int eai) const override {
        switch (eai) {
            case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
            case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
            case EAI_ADDRFAMILY:
#endif
                return "Host not found (authoritative)";
            case EAI_AGAIN:
                return "Host not found (non-authoritative), try again later";
            case EAI_FAIL:
                return "A non-recoverable error occurred during database lookup";
            case EAI_SERVICE:
                return "Service not found";
            case EAI_SOCKTYPE:
                return "Socket type not supported";
            default:
                return ::gai_strerror(eai);
        }
    }
};

}  // namespace

const std::error_category& lookupCategory() {
    static const LookupCategory category;
    return category;
}

std::error_code lookupError(int eai) {
    switch (eai) {
        case 0:
            return {};
        case EAI_SYSTEM:
            return {errno, std::system_category()};
        case EAI_MEMORY:
            return {ENOMEM, std::system_category()};
        case EAI_FAMILY:
            return {EAFNOSUPPORT, std::system_category()};
        case EAI_BADFLAGS:
            return {EINVAL, std::system_category()};
        default:
            return {eai, lookupCategory()};
    }
}

LookupAnswer systemResolve(const std::string& host, bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* found = nullptr;
    LookupAnswer answer;
    answer.error = lookupError(::getaddrinfo(host.c_str(), nullptr, &hints, &found));
    if (answer.error) return answer;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6)
            answer.addresses.emplace_back(entry->ai_addr, entry->ai_addrlen);
    }
    ::freeaddrinfo(found);
    return answer;
}

LookupPool::LookupPool(std::size_t threads, Resolve resolve)
    : limit_(threads > 0 ? threads : 1), resolve_(std::move(resolve)) {}

LookupPool::~LookupPool() {
    std::unique_lock<std::mutex> held(lock_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(held, [this] { return threads_ == 0; });
}

LookupPool& LookupPool::shared() {
    // Never destroyed: its threads outlive every static destructor.
    static LookupPool* const pool = [] {
        auto* made = new LookupPool(4);
        ::pthread_atfork([] { shared().park(); }, [] { shared().resume(); },
                         [] { shared().forget(); });
        return made;
    }();
    return *pool;
}

void LookupPool::Lookup::await_suspend(std::coroutine_handle<> awaiting) {
    loop_ = EventLoop::current();
    awaiting_ = awaiting;
    pool_.ask(*this);
}

void LookupPool::ask(Lookup& lookup) {
    const std::lock_guard<std::mutex> hold(lock_);
    std::vector<Lookup*>& asking = waiting_[Key{lookup.host_, lookup.passive_}];
    asking.push_back(&lookup);
    if (asking.size() > 1) return;  // the call under way answers this one too
    queued_.emplace_back(lookup.host_, lookup.passive_);
    if (idle_ == 0 && threads_ < limit_) {
        ++threads_;
        std::thread([this] { serve(); }).detach();
    }
    changed_.notify_all();
}

void LookupPool::serve() {
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        ++idle_;
        changed_.wait(held, [this] { return closing_ || (!parked_ && !queued_.empty()); });
        --idle_;
        if (closing_) {
            --threads_;
            changed_.notify_all();
            return;
        }
        const Key key = std::move(queued_.front());
        queued_.pop_front();
        ++busy_;
        held.unlock();
        const LookupAnswer answer = resolve_(key.first, key.second);
        held.lock();
        const auto asking = waiting_.extract(key);
        held.unlock();
        // Posted before the call counts as ended, so that no fork comes
        // between the answer and its delivery.
        for (Lookup* lookup : asking.mapped()) {
            lookup->answer_ = answer;
            lookup->loop_->post([handle = lookup->awaiting_] { handle.resume(); });
        }
        held.lock();
        --busy_;
        changed_.notify_all();
    }
}

void LookupPool::park() {
    std::unique_lock<std::mutex> held(lock_);
    parked_ = true;
    changed_.wait(held, [this] { return busy_ == 0; });
}

void LookupPool::resume() {
    const std::lock_guard<std::mutex> hold(lock_);
    parked_ = false;
    changed_.notify_all();
}

void LookupPool::forget() {
    new (&lock_) std::mutex;
    new (&changed_) std::condition_variable;
    waiting_.clear();
    queued_.clear();
    threads_ = idle_ = busy_ = 0;
    parked_ = false;
}

}  // namespace wc
