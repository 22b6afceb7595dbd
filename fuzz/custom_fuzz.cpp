// Custom settings texts: parsing any text, and handing what it set to a
// fresh server and client context.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/custom.hpp"
#include "tls/ossl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    wc::TlsSettings settings;
    wc::applyCustom(text, settings);
    for (wc::TlsSide side : {wc::TlsSide::Server, wc::TlsSide::Client}) {
        wc::SslCtxPtr ctx(
            SSL_CTX_new(side == wc::TlsSide::Server ? TLS_server_method() : TLS_client_method()));
        if (ctx) wc::applyTlsSettings(ctx.get(), settings, side);
    }
    return 0;
}
