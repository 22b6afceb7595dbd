// Key pair decoding on arbitrary input, split at NUL bytes into the
// certificate text, the key text and the pass phrase.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/keypair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view parts[3];
    int n = 0;
    for (size_t nul; n < 2 && (nul = rest.find('\0')) != std::string_view::npos; ++n) {
        parts[n] = rest.substr(0, nul);
        rest.remove_prefix(nul + 1);
    }
    parts[n] = rest;
    wc::X509KeyPair(parts[0], parts[1], parts[2]);
    return 0;
}
