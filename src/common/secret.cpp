#include "common/secret.hpp"

#include <openssl/crypto.h>

namespace wc {

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace wc
