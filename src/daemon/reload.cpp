#include "daemon/reload.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "console/reporter.hpp"
#include "event/call_on.hpp"
#include "platform/memory.hpp"
#include "platform/service_manager.hpp"
#include "platform/system.hpp"
#include "tunnel/address.hpp"

namespace wc {
namespace {

using std::chrono::milliseconds;

// While the start settles, the main thread looks at it this often; after
// that it gives back the memory that ended connections left, and updates
// the status, every few seconds.
constexpr milliseconds kStartLook{10};
constexpr milliseconds kHousekeeping{5000};

template <class T>
Task<void> settle(Task<T> task, std::promise<T>& done) {
    done.set_value(co_await std::move(task));
}

// Runs the task that `start()` makes on `loop` and waits for its result.
template <class Start>
auto runOn(EventLoop& loop, Start start) {
    using T = decltype(start().await_resume());
    std::promise<T> done;
    std::future<T> result = done.get_future();
    loop.post([&done, &start] { spawn(settle(start(), done)); });
    return result.get();
}

std::string listenAddress(const Tunnel& tunnel) {
    return hostPort(tunnel.Listen.Addr, tunnel.Listen.Port);
}

// The board's view of a tunnel that listens, its count and counters added.
void showListening(TunnelView& view, const ListeningTunnel& open) {
    view.connections = open.gate;
    view.metrics = open.share->metrics;
}

std::string statusLine(TunnelSet& tunnels) {
    return "STATUS=Listening tunnels: " + std::to_string(tunnels.listening()) +
           ", open connections: " + std::to_string(tunnels.openConnections());
}

// Applies what `reload` gives, and says how it went.
void reloadTunnels(TunnelSet& tunnels, ServedStatus& status, const Reloader& reload) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    platform::notifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(now.count()));
    Result<Config> next = reload();
    static const std::vector<Tunnel> none;
    const bool applied = next && status.prepare(next->Status) &&
                         tunnels.apply(next->Tunnels ? *next->Tunnels : none);
    constexpr const char* kFailed = "Reload failed; the running configuration stays.";
    tunnels.board().reloaded(applied);
    if (applied) {
        status.commit();
        succeed("Reload successfully.");
    } else {
        status.abandon();
        if (!next && !next.error()->text.empty()) {
            warnIf(next.error(), kFailed);
        } else {
            warn(kFailed);
        }
    }
    if (next && next->Tunnels) {
        for (Tunnel& tunnel : *next->Tunnels)
            wipeSecrets(tunnel);
    }
}

}  // namespace

// What a switch does with one tunnel of the new configuration.
struct TunnelSet::Step {
    const Tunnel* tunnel;
    Running* running;                          // the tunnel it changes; null when added
    std::shared_ptr<const TunnelShare> share;  // null when unchanged
    std::unique_ptr<Listener> listener;        // an added tunnel's, opened on `loop`
    EventLoop* loop = nullptr;
};

void TunnelSet::start(const std::vector<Tunnel>& tunnels) {
    unsettled_ = tunnels.size();
    for (const Tunnel& tunnel : tunnels) {
        auto starting =
            std::make_shared<Starting>(Starting{&nextLoop(), nullptr, describeTunnel(tunnel)});
        starting_.push_back(starting);
        auto listening = [this, starting](std::shared_ptr<ListeningTunnel> open) {
            starting->open = std::move(open);
            unsettled_.fetch_sub(1, std::memory_order_release);
        };
        starting->loop->post(
            [this, tunnel = Tunnel(tunnel), listening = std::move(listening)]() mutable {
                spawn(initTunnel(service_, std::move(tunnel), std::move(listening)));
            });
    }
}

bool TunnelSet::settled() {
    if (unsettled_.load(std::memory_order_acquire) != 0) return false;
    if (starting_.empty()) return true;
    std::vector<TunnelView> views;
    for (const std::shared_ptr<Starting>& starting : starting_) {
        TunnelView& view = views.emplace_back(std::move(starting->view));
        if (starting->open) {
            showListening(view, *starting->open);
            running_.push_back(Running{listenAddress(starting->open->share->tunnel), starting->loop,
                                       std::move(starting->open)});
        }
    }
    starting_.clear();
    board_.publish(std::move(views));
    return true;
}

void TunnelSet::releaseMemory() {
    for (std::size_t i = 0; i < service_.workers.size(); ++i)
        callOn(service_.workers.loop(i), platform::emptyThreadCaches);
    platform::releaseFreeMemory();
}

int64_t TunnelSet::openConnections() {
    std::erase_if(leaving_, [](const auto& gate) { return gate->held() == 0; });
    int64_t open = 0;
    for (const Running& running : running_)
        open += running.open->gate->held();
    for (const std::shared_ptr<const ConnectionGate>& gate : leaving_)
        open += gate->held();
    return open;
}

bool TunnelSet::prepare(const std::vector<Tunnel>& next, std::vector<Step>& steps) {
    std::vector<bool> matched(running_.size(), false);
    bool ready = true;
    for (const Tunnel& tunnel : next) {
        Step step{&tunnel, nullptr, nullptr, nullptr};
        // The first running tunnel of the same address not matched yet.
        const std::string address = listenAddress(tunnel);
        for (std::size_t i = 0; i < running_.size() && !step.running; ++i) {
            if (!matched[i] && running_[i].address == address) {
                matched[i] = true;
                step.running = &running_[i];
            }
        }
        if (step.running && step.running->record() == tunnel) {
            steps.push_back(std::move(step));
            continue;
        }
        // A changed tunnel stays on its listener's loop.
        step.loop = step.running ? step.running->loop : &nextLoop();
        // A changed tunnel's clients resume with the tickets of its old share.
        step.share = buildShare(tunnel, Phase::Reload, *step.loop,
                                step.running ? step.running->open->share.get() : nullptr);
        if (!step.share) {
            ready = false;
            continue;
        }
        if (!step.running) {
            Result<std::unique_ptr<Listener>> listener =
                runOn(*step.loop, [&tunnel] { return openListener(tunnel); });
            if (warnIf(listener.error(), "Failed to start tunnel: %s.", {tunnel.Name()})) {
                ready = false;
                continue;
            }
            step.listener = std::move(*listener);
        }
        steps.push_back(std::move(step));
    }
    return ready;
}

bool TunnelSet::apply(const std::vector<Tunnel>& next) {
    std::vector<Step> steps;
    if (!prepare(next, steps)) {
        // Listeners belong to the loop they were opened on, to the end.
        for (Step& step : steps) {
            if (step.listener) callOn(*step.loop, [listener = std::move(step.listener)] {});
        }
        return false;
    }
    std::vector<Running> kept;
    for (Step& step : steps) {
        if (!step.running) {
            auto open = std::make_shared<ListeningTunnel>(std::move(step.listener),
                                                          std::move(step.share), *step.loop);
            step.loop->post([this, open] { spawn(acceptConnections(service_, open)); });
            kept.push_back(Running{listenAddress(*step.tunnel), step.loop, std::move(open)});
            continue;
        }
        if (step.share) {
            callOn(*step.running->loop,
                   [open = step.running->open, share = step.share] { open->renew(share); });
        }
        // Moved from, it holds no tunnel for the removal below.
        kept.push_back(std::move(*step.running));
    }
    // What no step kept is removed. The last hold on it goes on its loop.
    for (Running& running : running_) {
        if (!running.open) continue;
        leaving_.push_back(running.open->gate);
        callOn(*running.loop, [open = std::move(running.open)] { open->close(); });
    }
    running_ = std::move(kept);
    std::vector<TunnelView> views;
    for (const Running& running : running_) {
        showListening(views.emplace_back(describeTunnel(running.record())), *running.open);
    }
    board_.publish(std::move(views));
    return true;
}

void superviseTunnels(TunnelSet& tunnels, ServedStatus& endpoint, const sigset_t& signals,
                      const Reloader& reload, platform::FileWatch& watch) {
    bool reloadAsked = false;
    // Waits at most `limit` for a signal or a change of the watched files
    // that is due; gives whether one came.
    auto waitSignal = [&](milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::max(std::chrono::ceil<milliseconds>(end - std::chrono::steady_clock::now()),
                         milliseconds(0));
            const milliseconds look = watch.nextLook(left);
            const int watched[] = {watch.descriptor()};
            const int sig = watched[0] < 0 && look == left
                                ? platform::waitSignalFor(signals, look)
                                : platform::waitReadableOrSignal(watched, signals, look).signal;
            if (sig == SIGHUP || watch.due()) {
                reloadAsked = true;
                return true;
            }
            if (sig != 0) {
                endpoint.removeSocketFile();
                exitProcess(ExitStatus::Success);
            }
            if (look == left) return false;
        }
    };
    while (!tunnels.settled())
        waitSignal(kStartLook);
    std::string status = statusLine(tunnels);
    platform::notifyServiceManager("READY=1\n" + status);
    platform::ReleaseWatch unused;
    for (;;) {
        if (reloadAsked) {
            reloadAsked = false;
            reloadTunnels(tunnels, endpoint, reload);
            status = statusLine(tunnels);
            platform::notifyServiceManager("READY=1\n" + status);
        }
        if (waitSignal(kHousekeeping)) continue;
        // Between signals the main thread gives back what ended connections
        // left, a few seconds after a burst of them.
        if (unused.due()) {
            tunnels.releaseMemory();
            unused.released();
        }
        if (std::string now = statusLine(tunnels); now != status) {
            status = std::move(now);
            platform::notifyServiceManager(status);
        }
    }
}

}  // namespace wc
