// Erasing secrets (keys, pass phrases, the texts that hold them) from memory
// before it is freed or reused.
//
// A std::string lets go of memory without a word: when it grows into a larger
// buffer, when it is destroyed, and when it is moved from or assigned over (a
// short text stands inside the string object itself, where a move leaves it
// behind). Texts that hold secrets grow through these functions, or are a
// SecretText, and are wiped before they go.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wc {

// Overwrites `size` bytes at `bytes` with zeros, in a way the compiler keeps.
void wipe(char* bytes, std::size_t size) noexcept;

// Overwrites every byte of `secret` with zeros: its text and the unused rest
// of its buffer, where a longer text may have stood. The size stays.
void wipe(std::string& secret) noexcept;

// Gives `secret` room for at least `capacity` bytes, by doubling when it
// grows; the buffer it leaves is wiped first.
void reserveWiped(std::string& secret, std::size_t capacity);

// Appends `more` to `secret`, growing it through reserveWiped.
void appendWiped(std::string& secret, std::string_view more);

// A text that holds a secret. Every buffer it lets go of is wiped first: the
// old one when it grows, its own when it is destroyed, moved from or assigned
// over. It moves but does not copy.
class SecretText {
  public:
    SecretText() = default;
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();

    SecretText& operator+=(std::string_view more);
    SecretText& operator+=(char c);

    std::string_view view() const { return text_; }

  private:
    std::string text_;
};

}  // namespace wc
