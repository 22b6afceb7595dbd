#include "daemon/status_board.hpp"

#include <algorithm>
#include <chrono>

#include "tunnel/address.hpp"

namespace wc {
namespace {

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void addChains(std::vector<TunnelCertificate>& to, std::string_view side,
               const List<CertKeyPair>& pairs) {
    if (!pairs) return;
    for (const CertKeyPair& pair : *pairs) {
        for (CertificateSummary& summary : summarizeCertificates(pair.CertPem)) {
            // A certificate in two chains (a shared intermediate) is one.
            const bool known = std::any_of(to.begin(), to.end(), [&](const TunnelCertificate& c) {
                return c.side == side && c.summary.subject == summary.subject &&
                       c.summary.serial == summary.serial;
            });
            if (!known) to.push_back({side, std::move(summary)});
        }
    }
}

}  // namespace

TunnelView describeTunnel(const Tunnel& tunnel) {
    TunnelView view;
    view.name = tunnel.Name();
    view.listenAddress = hostPort(tunnel.Listen.Addr, tunnel.Listen.Port);
    view.tls = tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
    addChains(view.certificates, "listen", tunnel.Listen.Certs);
    if (tunnel.Connect.ConnectTLS) addChains(view.certificates, "connect", tunnel.Connect.Certs);
    return view;
}

StatusBoard::StatusBoard() {
    Snapshot first;
    first.startTime = first.lastLoaded = nowSeconds();
    current_ = std::make_shared<const Snapshot>(std::move(first));
}

void StatusBoard::publish(std::vector<TunnelView> tunnels) {
    Snapshot next = *snapshot();
    next.tunnels = std::move(tunnels);
    replace(std::move(next));
}

void StatusBoard::reloaded(bool succeeded) {
    Snapshot next = *snapshot();
    const int64_t now = nowSeconds();
    next.lastReload = ReloadOutcome{now, succeeded};
    if (succeeded) {
        next.lastLoaded = now;
        ++next.reloadsSucceeded;
    } else {
        ++next.reloadsFailed;
    }
    replace(std::move(next));
}

std::shared_ptr<const StatusBoard::Snapshot> StatusBoard::snapshot() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return current_;
}

void StatusBoard::replace(Snapshot next) {
    auto made = std::make_shared<const Snapshot>(std::move(next));
    const std::lock_guard<std::mutex> hold(lock_);
    current_ = std::move(made);
}

}  // namespace wc
