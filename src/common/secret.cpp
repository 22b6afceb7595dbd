/*
 * Zeroes secret bytes through OPENSSL_cleanse and makes strings grow by hand, so that std::string
 * never frees an unwiped buffer on its own. SecretText applies these functions whenever its text
 * grows, moves or dies.
 */
#include "common/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace wc {

void wipe(char* bytes, std::size_t size) noexcept {
    OPENSSL_cleanse(bytes, size);
}

void wipe(std::string& secret) noexcept {
    const std::size_t size = secret.size();
    // Within the capacity: no new buffer, and every byte becomes part of the text.
    secret.resize(secret.capacity());
    wipe(secret.data(), secret.size());
    secret.resize(size);
}

void reserveWiped(std::string& secret, std::size_t capacity) {
    if (capacity <= secret.capacity()) return;
    std::string larger;
    // At least doubling keeps repeated small appends cheap: with capacity 30, a request for 31
    // reserves 60 or more.
    larger.reserve(std::max(capacity, 2 * secret.capacity()));
    larger.append(secret);
    wipe(secret);
    secret.swap(larger);
    // `larger` now holds the old buffer, wiped, and frees it.
}

void appendWiped(std::string& secret, std::string_view more) {
    // `more` must not view `secret` itself, since growing wipes the old buffer before the append
    // reads from it.
    reserveWiped(secret, secret.size() + more.size());
    secret.append(more);
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    // A short text is copied out of the string object rather than handed over, so its bytes may
    // still stand in `other`.
    wipe(other.text_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    // Must come before the move, which may free or overwrite the old buffer.
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
    return *this;
}

SecretText::~SecretText() {
    wipe(text_);
}

SecretText& SecretText::operator+=(std::string_view more) {
    appendWiped(text_, more);
    return *this;
}

SecretText& SecretText::operator+=(char c) {
    return *this += std::string_view(&c, 1);
}

}  // namespace wc
