// PEM blocks: the type, the headers and the decoded bytes of each
// "-----BEGIN type-----" ... "-----END type-----" section of a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wc {

struct PemBlock {
    std::string type;
    std::vector<std::pair<std::string, std::string>> headers;  // in text order
    std::string bytes;

    // The value of the last header named exactly `name`, or null.
    const std::string* header(std::string_view name) const;
};

// Every well-formed block of the text, in order; text outside blocks and
// malformed blocks are passed over.
std::vector<PemBlock> pemBlocks(std::string_view text);

// The first well-formed block of the text, if there is one.
std::optional<PemBlock> firstPemBlock(std::string_view text);

}  // namespace wc
