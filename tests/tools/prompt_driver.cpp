// Calls GetPassword from a real process so that the end-to-end tests can run
// it on a pseudo-terminal, a pipe or the null device. The prompt goes to
// standard error, as the certificate loader sends it; each answer becomes one
// line on standard output: "ok HEX" or "err HEX ERROR-TEXT", HEX being the
// text's bytes in hexadecimal ("-" when empty).
//
//   prompt_driver [--calls=N] [--ignore=INT|CHLD]... PROMPT
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "term/password.hpp"

namespace {

std::string hex(std::string_view text) {
    if (text.empty()) return "-";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

int usage() {
    std::fputs("usage: prompt_driver [--calls=N] [--ignore=INT|CHLD]... PROMPT\n", stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 1;
    int i = 1;
    for (; i < argc - 1; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--calls=")) {
            calls = std::stoi(std::string(arg.substr(8)));
        } else if (arg == "--ignore=INT") {
            std::signal(SIGINT, SIG_IGN);
        } else if (arg == "--ignore=CHLD") {
            std::signal(SIGCHLD, SIG_IGN);
        } else {
            return usage();
        }
    }
    if (i != argc - 1) return usage();
    for (int n = 0; n < calls; ++n) {
        const wc::PasswordAnswer answer = wc::GetPassword(argv[i], STDERR_FILENO);
        if (answer.error) {
            std::printf("err %s %s\n", hex(answer.text).c_str(), answer.error->text.c_str());
        } else {
            std::printf("ok %s\n", hex(answer.text).c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
