#include "common/path.hpp"

#include <unistd.h>

#include <vector>

#include "common/error.hpp"

namespace wc {

std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view elem = p.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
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
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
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

std::string dirName(std::string_view p) {
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return cleanPath(p.substr(0, slash + 1));
}

Result<std::string> absPath(std::string_view p) {
    if (!p.empty() && p.front() == '/') return cleanPath(p);
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) return *systemError("getwd", "", errno);
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(cwd.find('\0'));
    return joinPath(cwd, p);
}

}  // namespace wc
