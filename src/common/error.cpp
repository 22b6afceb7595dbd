/*
 * Words a failed system call as one line, lowering a leading capital of the system's reason:
 * ENOENT for "open" on "a.json" gives "open a.json: no such file or directory".
 */
#include "common/error.hpp"

#include <cstring>

namespace wc {

Error systemError(const std::string& op, const std::string& path, int code) {
    std::string reason = std::strerror(code);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    std::string text = op;
    if (!path.empty()) text += " " + path;
    return makeError(text + ": " + reason, code);
}

}  // namespace wc
