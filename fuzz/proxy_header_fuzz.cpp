// The PROXY header reader on arbitrary first bytes. Read whole and at every
// shorter length, the outcomes must agree: NeedMore before a header is
// complete and the whole's result from there on; Done never before its last
// byte; Invalid, once seen, for good. NeedMore never comes past the longest
// header the reader takes. A header read is written again in both forms (the
// text form only when it named addresses), and those read back to the same
// addresses, IPv4-mapped pairs as IPv4, and for the binary form the same TLVs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proxy/header.hpp"

namespace {

using wc::ProxyAddress;
using wc::ProxyParse;
using wc::ProxyStatus;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

ProxyParse parse(std::span<const uint8_t> bytes) {
    return wc::parseProxyHeader(bytes);
}

bool mapped(const ProxyAddress& a) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return a.family == ProxyAddress::Family::V6 && std::equal(kPrefix, kPrefix + 12, a.ip.begin());
}

// The ends a header written from `src` and `dst` reads back as.
std::pair<ProxyAddress, ProxyAddress> asWritten(const ProxyAddress& src, const ProxyAddress& dst) {
    if (!mapped(src) || !mapped(dst)) return {src, dst};
    std::pair<ProxyAddress, ProxyAddress> v4{src, dst};
    for (ProxyAddress* a : {&v4.first, &v4.second}) {
        a->family = ProxyAddress::Family::V4;
        std::copy_n(a->ip.begin() + 12, 4, a->ip.begin());
        std::fill(a->ip.begin() + 4, a->ip.end(), 0);
    }
    return v4;
}

void requireReadsBack(std::span<const uint8_t> written, const wc::ProxyHeader& from) {
    const ProxyParse again = parse(written);
    require(again.status == ProxyStatus::Done && again.length == written.size());
    require(again.header.proxied == from.proxied);
    if (from.proxied) {
        const auto [src, dst] = asWritten(from.source, from.destination);
        require(again.header.source == src && again.header.destination == dst);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    const ProxyParse whole = parse(in);
    if (whole.status == ProxyStatus::NeedMore)
        require(size < (size > 0 && data[0] == 'P' ? wc::kProxyV1MaxLength : wc::kProxyMaxHeader));

    bool refused = false;
    for (size_t n = 0; n < size; ++n) {
        const ProxyParse p = parse(in.first(n));
        switch (whole.status) {
            case ProxyStatus::NeedMore:
                require(p.status == ProxyStatus::NeedMore);
                break;
            case ProxyStatus::Invalid:
                require(p.status != ProxyStatus::Done);
                require(!refused || p.status == ProxyStatus::Invalid);
                refused = refused || p.status == ProxyStatus::Invalid;
                break;
            case ProxyStatus::Done:
                if (n < whole.length) {
                    require(p.status == ProxyStatus::NeedMore);
                } else {
                    require(p.status == ProxyStatus::Done && p.length == whole.length &&
                            p.header == whole.header);
                }
                break;
        }
    }
    if (whole.status != ProxyStatus::Done) return 0;
    require(whole.length <= size);

    const wc::ProxyHeader& h = whole.header;
    if (h.proxied) {
        const std::string v1 = wc::encodeProxyV1(h.source, h.destination);
        requireReadsBack(std::span(reinterpret_cast<const uint8_t*>(v1.data()), v1.size()), h);
    }
    const wc::Result<std::vector<uint8_t>> v2 = wc::encodeProxyV2(h.source, h.destination, h.tlvs);
    // Only TLVs that were read are written, so the header can only shrink.
    require(v2.ok());
    requireReadsBack(*v2, h);
    require(parse(*v2).header.tlvs == h.tlvs);
    return 0;
}
