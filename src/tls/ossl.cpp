/*
 * Wraps text in memory BIOs and reduces the thread's OpenSSL error queue to one message.
 */
#include "tls/ossl.hpp"

#include <openssl/err.h>

#include <climits>

namespace wc {

BioPtr memoryBio(std::string_view text) {
    // A negative length would make OpenSSL use strlen, hence the cap.
    const int len = text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
    return BioPtr(BIO_new_mem_buf(text.data(), len));
}

std::string takeOsslError(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : std::string(fallback);
}

}  // namespace wc
