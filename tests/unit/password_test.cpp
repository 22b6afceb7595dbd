// GetPassword on standard input that is no terminal: the line reading, the
// trimming, the closing line end and the errors. The terminal side runs in
// tests/e2e/test_prompt.py on a real pseudo-terminal.
#include "term/password.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace wc {
namespace {

// Replaces descriptor 0 for the test and puts the real one back afterwards;
// captures what the prompt writes through a pipe.
class PasswordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedStdin_ = ::dup(STDIN_FILENO);
        ASSERT_GE(savedStdin_, 0);
        ASSERT_EQ(::pipe(out_), 0);
    }
    void TearDown() override {
        ::dup2(savedStdin_, STDIN_FILENO);
        ::close(savedStdin_);
        ::close(out_[0]);
        ::close(out_[1]);
    }

    // Standard input becomes a pipe holding `input`, then at its end.
    void feed(const std::string& input) {
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(in[1]);
        ::dup2(in[0], STDIN_FILENO);
        ::close(in[0]);
    }

    PasswordAnswer ask(const std::string& prompt = "Enter k.pem pass phrase: ") {
        return GetPassword(prompt, out_[1]);
    }

    std::string written() {
        ::close(out_[1]);
        out_[1] = -1;
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = ::read(out_[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

    int savedStdin_ = -1;
    int out_[2] = {-1, -1};
};

std::optional<std::string> errorText(const PasswordAnswer& answer) {
    if (!answer.error) return std::nullopt;
    return answer.error->text;
}

TEST_F(PasswordTest, ReadsOneLineTrimmed) {
    const std::string longLine(5000, 'x');
    struct Case {
        std::string input, text;
        std::optional<std::string> error;
    } cases[] = {
        {"secret\n", "secret", std::nullopt},
        {" \t pass  phrase \r\n", "pass  phrase", std::nullopt},
        {"\v\f \t\n", "", std::nullopt},
        {"\u00a0\u3000pw\u00a0\u0085\n", "pw", std::nullopt},
        {"\xa0pw\n", "\xa0pw", std::nullopt},  // a lone byte is no white space
        {"a" + longLine + "b\n", "a" + longLine + "b", std::nullopt},
        {"  tail ", "tail", "EOF"},
        {"", "", "EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        feed(c.input);
        const PasswordAnswer answer = ask();
        EXPECT_EQ(answer.text, c.text);
        EXPECT_EQ(errorText(answer), c.error);
    }
}

TEST_F(PasswordTest, PromptAndClosingLineEnd) {
    feed("a\n\n");
    ask();
    ask("");
    EXPECT_EQ(written(), "Enter k.pem pass phrase: \n\n");
}

// Each call takes only its own line, so answers piped in one go all arrive.
TEST_F(PasswordTest, LaterCallsReadOnFromTheNextLine) {
    feed("first\n  second  \nthird");
    std::vector<std::string> texts;
    std::vector<std::optional<std::string>> errors;
    for (int i = 0; i < 4; ++i) {
        const PasswordAnswer answer = ask();
        texts.push_back(answer.text);
        errors.push_back(errorText(answer));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third", ""}));
    EXPECT_EQ(errors,
              (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "EOF", "EOF"}));
}

TEST_F(PasswordTest, ReadFailures) {
    struct Case {
        const char* what;
        int fd;  // becomes descriptor 0; -1 closes it
        std::string error;
    } cases[] = {
        {"directory", ::open("/", O_RDONLY | O_DIRECTORY), "read /dev/stdin: is a directory"},
        {"closed", -1, "read /dev/stdin: bad file descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fd >= 0) {
            ::dup2(c.fd, STDIN_FILENO);
            ::close(c.fd);
        } else {
            ::close(STDIN_FILENO);
        }
        const PasswordAnswer answer = ask();
        EXPECT_EQ(answer.text, "");
        EXPECT_EQ(errorText(answer), c.error);
    }
    EXPECT_EQ(written(), "Enter k.pem pass phrase: \nEnter k.pem pass phrase: \n");
}

}  // namespace
}  // namespace wc
