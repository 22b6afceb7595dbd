/*
 * Treats paths as text: cleanPath() splits one into elements and rebuilds it, and the other
 * functions pass their results through it to get the same form. Symbolic links aren't followed, so
 * "link/.." becomes "." wherever the link points.
 */
#include "common/path.hpp"

#include <unistd.h>

#include <vector>

#include "common/error.hpp"

namespace wc {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view elem = path.substr(start, slash - start);
        start = slash + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // A ".." cancels a preceding named element, stays in a relative path that has none
            // left, and vanishes at the root: "a/../../b" gives "../b", "/../b" gives "/b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty() && name.empty()) return "";
    if (dir.empty()) return cleanPath(name);
    if (name.empty()) return cleanPath(dir);
    std::string joined(dir);
    joined += '/';
    joined += name;
    return cleanPath(joined);
}

std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // The slash is kept so that "/x" yields "/"; an empty text would clean to ".".
    return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> absPath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        // ERANGE means only that the buffer is too small, so it doubles and tries again; other
        // errors end the call.
        if (errno != ERANGE) return *systemError("getwd", "", errno);
        cwd.resize(cwd.size() * 2);
    }
    // Cuts the buffer at getcwd's terminator, or the unused NUL bytes would end up inside the
    // joined path.
    cwd.resize(cwd.find('\0'));
    return joinPath(cwd, path);
}

}  // namespace wc
