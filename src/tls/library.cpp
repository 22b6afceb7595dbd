#include "tls/library.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <mutex>
#include <string>
#include <vector>

#include "event/workers.hpp"

namespace wc {
namespace {

// The names of the providers active in the process's default context: its
// fallback, the default provider, unless the configuration loads others.
std::vector<std::string> defaultProviders() {
    std::vector<std::string> names;
    OSSL_PROVIDER_do_all(
        nullptr,
        [](OSSL_PROVIDER* provider, void* out) {
            static_cast<std::vector<std::string>*>(out)->emplace_back(
                OSSL_PROVIDER_get0_name(provider));
            return 1;
        },
        &names);
    return names;
}

// A library context with those providers, or null when one cannot be had.
OSSL_LIB_CTX* newLibraryContext(const std::vector<std::string>& providers) {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    for (const std::string& name : providers) {
        if (ctx && !OSSL_PROVIDER_load(ctx, name.c_str())) {
            OSSL_LIB_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    ERR_clear_error();
    return ctx;
}

struct Libraries {
    std::mutex lock;
    bool shared = false;  // the copies share the default context
    std::vector<std::string> providers;
    std::vector<OSSL_LIB_CTX*> contexts;  // by copy; never freed
};

Libraries& libraries() {
    static Libraries* libs = [] {
        auto* l = new Libraries;
        // Default properties (a FIPS-only configuration) stay with the
        // default context: the copies would not see them.
        l->shared = EVP_default_properties_is_fips_enabled(nullptr) != 0;
        l->providers = defaultProviders();
        if (l->providers.empty()) l->shared = true;
        return l;
    }();
    return *libs;
}

}  // namespace

std::size_t libraryCopies() {
    const std::size_t workers = Workers::running();
    return workers > 0 ? workers : 1;
}

OSSL_LIB_CTX* libraryContext(std::size_t index) {
    if (libraryCopies() == 1) return nullptr;
    Libraries& libs = libraries();
    std::lock_guard<std::mutex> held(libs.lock);
    if (libs.shared) return nullptr;
    if (libs.contexts.size() <= index) libs.contexts.resize(index + 1, nullptr);
    if (!libs.contexts[index]) {
        libs.contexts[index] = newLibraryContext(libs.providers);
        if (!libs.contexts[index]) libs.shared = true;
    }
    return libs.shared ? nullptr : libs.contexts[index];
}

std::size_t currentCopy() {
    const std::size_t worker = Workers::current();
    return worker < Workers::running() ? worker : 0;
}

}  // namespace wc
