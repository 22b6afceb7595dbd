/*
 * Pins how configuration text becomes one line of JSON, first through the check made where two
 * lines meet, then through the whole preprocessor. Tables pair an input with its exact output or
 * exact error text, and a loop runs the rows. The preprocessor cases go from plain text, comment
 * lines and backslash continuations to includes, which start with a percent sign. Includes need
 * files on disk, so a fixture makes a temporary directory, the tests write into it before the
 * call, and it is removed afterwards.
 */
#include "config/preprocess.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/path.hpp"

namespace wc {
namespace {

constexpr const char* kLeft = "Invalid left delimiter ({[) in line 7 of file f.json";
constexpr const char* kRight = "Invalid right delimiter (}]) in line 7 of file f.json";
constexpr const char* kQuote = "Invalid quotatine mark (\") in line 7 of file f.json";
constexpr const char* kComma = "Invalid comma (,) in line 7 of file f.json";
constexpr const char* kColon = "Invalid colon (:) in line 7 of file f.json";

struct JointCase {
    // Text collected before the new line. With nothing collected, the rows let delimiters, a
    // quotation mark and a comma pass, while a colon is refused even then.
    const char* soFar;
    const char* line;
    const char* wantErr;  // nullptr: the line may follow
};

TEST(CheckJsonError, JointRules) {
    // Closing delimiters and commas are judged by the last bytes before them, not by a parsed
    // value. TRUE and xfalse therefore pass before a brace because of how they end, while null
    // does not.
    const JointCase cases[] = {
        // Blank lines and lines of other first bytes always pass.
        {"{\"a\": 1", " \t ", nullptr},
        {"{", "1", nullptr},
        {"{", "xyz", nullptr},
        // Opening delimiters.
        {"", "{", nullptr},
        {"{\"a\":", " {", nullptr},
        {"[", "[", nullptr},
        {"[1,", "{", nullptr},
        {"{", "{", kLeft},
        {"\"x\"", "[", kLeft},
        // Closing delimiters.
        {"", "}", nullptr},
        {"{\"a\": 1", "}", nullptr},
        {"{\"a\": \"x\"", "}", nullptr},
        {"[[]", "]", nullptr},
        {"{\"a\": {}", "}", nullptr},
        {"{\"a\": TRUE", "}", nullptr},
        {"{\"a\": xfalse", "}", nullptr},
        {"{\"a\": 1,", "}", kRight},
        {"{\"a\": null", "}", kRight},
        {"[null", "]", kRight},
        {"true", "}", kRight},  // four bytes have no tail
        // Quotation marks.
        {"", "\"a\"", nullptr},
        {"{", "\"a\"", nullptr},
        {"[1,", "\"a\"", nullptr},
        {"{\"a\":", "\"b\"", nullptr},
        {"[", "\"a\"", nullptr},
        {"{\"a\": 1", "\"b\": 2", kQuote},
        {"{\"a\": \"x\"", "\"b\": 2", kQuote},
        // Commas.
        {"", ",", nullptr},
        {"[1", ",", nullptr},
        {"[{}", ",", nullptr},
        {"[\"a\"", ",", nullptr},
        {"[[]", ",", nullptr},
        {"[False", ",", nullptr},
        {"{", ",", kComma},
        {"[", ",", kComma},
        {"[null", ",", kComma},
        // Colons.
        {"{\"a\"", ": 1", nullptr},
        {"", ":", kColon},
        {"{", ":", kColon},
        // White space around both texts is ignored, Unicode white space included.
        {"[1,  \t", "  {", nullptr},
        {"{\"a\": 1\u00a0", "\u2003\"b\"", kQuote},
        {"\u3000{\"a\": 1,\u00a0", "\u00a0}", kRight},
    };
    for (const JointCase& c : cases) {
        Error err = checkJsonError(c.soFar, c.line, "f.json", 7);
        if (c.wantErr == nullptr) {
            // A passing row has no error to read, yet err->text is fine here: the streamed part is
            // evaluated only after the expectation has failed, when an error exists.
            EXPECT_FALSE(err) << "soFar=" << c.soFar << " line=" << c.line << ": " << err->text;
        } else {
            // Ends the test on failure, because the next statement dereferences err.
            ASSERT_TRUE(err) << "soFar=" << c.soFar << " line=" << c.line;
            EXPECT_EQ(err->text, c.wantErr) << "soFar=" << c.soFar << " line=" << c.line;
        }
    }
}

struct TextCase {
    const char* name;
    std::string text;
    std::string want;  // the output, or the error text when wantErr
    // Rows that expect output leave this out and get false.
    bool wantErr = false;
};

// ASSERT macros return from the function they stand in, so this one has to return void. A failed
// assertion skips the remaining rows but not the rest of the calling test.
void expectCases(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
        // The rows given to this helper use no include, so dir/c.json serves as the name that
        // error texts repeat.
        Result<std::string> out = PreprocessJson(c.text, "dir/c.json");
        if (c.wantErr) {
            // The value is read only if the assertion fails, which is when there is one. The other
            // branch reads the error on the same terms.
            ASSERT_FALSE(out) << c.name << ": got " << *out;
            EXPECT_EQ(out.error()->text, c.want) << c.name;
        } else {
            ASSERT_TRUE(out) << c.name << ": " << out.error()->text;
            EXPECT_EQ(*out, c.want) << c.name;
        }
    }
}

TEST(PreprocessJson, LinesCommentsAndErrors) {
    expectCases({
        {"lines joined without line feeds, indentation kept",
         "{\n    \"a\": 1,\n    \"b\": [1, 2]\n}\n", "{    \"a\": 1,    \"b\": [1, 2]}"},
        {"carriage returns go with trailing white space",
         "{\r\n    \"a\": 1, \t\r\n    \"b\": true\r\n}\r\n", "{    \"a\": 1,    \"b\": true}"},
        {"comment lines dropped", "# head\n{\n  // note\n  \"a\": 1\n   #x\n}", "{  \"a\": 1}"},
        {"comment lines count for line numbers", "{\n# one\n// two\n\"a\": 1\n\"b\": 2\n}",
         "Invalid quotatine mark (\") in line 5 of file dir/c.json", true},
        {"comma after the last member", "{\n\"a\": 1,\n}",
         "Invalid right delimiter (}]) in line 3 of file dir/c.json", true},
        {"null before a closing brace", "{\n\"a\": null\n}",
         "Invalid right delimiter (}]) in line 3 of file dir/c.json", true},
        {"colon as the first content", "# c\n: 1", "Invalid colon (:) in line 2 of file dir/c.json",
         true},
        {"colon after a key", "{\"a\"\n: 1}", "{\"a\": 1}"},
        {"members on one line pass unexamined", "{\"a\": 1 \"b\": 2 }}", "{\"a\": 1 \"b\": 2 }}"},
        {"indented JSON as the launcher writes it",
         "{\n \"user\": \"nobody\",\n \"tunnels\": [\n  {\n   \"listen\": {\n    \"port\": 1,\n"
         "    \"certs\": []\n   },\n   \"connect\": {\n    \"tls\": false\n   }\n  }\n ]\n}\n",
         "{ \"user\": \"nobody\", \"tunnels\": [  {   \"listen\": {    \"port\": 1,    \"certs\": "
         "[]"
         "   },   \"connect\": {    \"tls\": false   }  } ]}"},
    });
}

TEST(PreprocessJson, ContinuedGroups) {
    expectCases({
        {"offset after the value's opening quote", "{\"k\": \"abc \\\n       def\"}",
         "{\"k\": \"abcdef\"}"},
        {"carriage returns in a group", "{\"k\": \"abc \\\r\n       def\"}\r\n",
         "{\"k\": \"abcdef\"}"},
        {"double space keeps one", "{\"k\": \"abc  \\\n       def\"}", "{\"k\": \"abc def\"}"},
        {"later line indented less loses its first bytes", "{\"k\": \"abc \\\n    def\"}",
         "{\"k\": \"abc\"}"},
        {"offset after the first quote with fewer than three", "  \"long text \\\n   more\"",
         "  \"long textmore\""},
        {"offset after the first quote when the rest ends in a backslash", "\"k\": \"x\\ \\\n y\"",
         "\"k\": \"x\\y\""},
        {"offset past the end without quotes", "[1, 2, \\\n       3]", "[1, 2,3]"},
        {"trailing blanks after the backslash", "[ \\ \t\n  1]", "[1]"},
        {"tab before the backslash does not continue", "{\"a\":\t\\\n  1}", "{\"a\":\t\\  1}"},
        {"other white space after the backslash stays", "[ \\\v\n     1]", "[ \\\v1]"},
        {"middle lines tested, last line not", "[ \\\n  {\"a\": 1} \\\n  {\"b\": 2}",
         "[{\"a\": 1}{\"b\": 2}"},
        {"middle line failing the joint test", "[ \\\n  {\"a\": 1} \\\n  {\"b\": 2} \\\n]",
         "Invalid left delimiter ({[) in line 3 of file dir/c.json", true},
        {"comment and include lines inside a group are content", "[\"a \\\n  # b \\\n  %nofile\"]",
         "[\"a# b%nofile\"]"},
        {"group ends, lines after it are tested again", "[\"a \\\n  b\"\n\"c\"]",
         "Invalid quotatine mark (\") in line 3 of file dir/c.json", true},
        {"later lines shorter than the offset give nothing",
         "{\"k\": \"abc \\\nab \\\n       def\"\n}", "{\"k\": \"abcdef\"}"},
        {"short last line of a group", "{\"k\": \"abc \\\n  x\n", "{\"k\": \"abc"},
        {"group open at the end of the text", "{\"k\": \"abc \\\n", "{\"k\": \"abc"},
    });
}

// Gives each test a directory of its own, so file names can be reused between tests without one
// seeing another's files.
class PreprocessFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable string that ends
        // with them.
        std::string tmpl = ::testing::TempDir() + "preprocess-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // Expected messages are built from dir_ through path() and compared whole, so it must have
        // the same form as the paths in those messages.
        dir_ = cleanPath(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

    // Writes a file under the test directory, creating its directories.
    std::string write(const std::string& rel, const std::string& text) const {
        std::filesystem::path p = path(rel);
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the path is returned. Binary mode keeps line ends as given.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // Preprocesses a file that was written under the test directory.
    Result<std::string> run(const std::string& rel, const std::string& text) const {
        // The file is written while the arguments are evaluated, so it exists when preprocessing
        // starts and includes can be resolved beside it.
        return PreprocessJson(text, write(rel, text));
    }

    std::string dir_;
};

// Relative names start from the directory of the file that includes them: deeper.json is found
// beside part.json in conf/sub, and ../leaf.json leads back to conf. Slashes after a name are
// ignored, and an absolute name is used as it is. The second include of deeper.json adds "x"
// again.
TEST_F(PreprocessFiles, NestedRelativeIncludes) {
    write("conf/sub/part.json", "\"b\": 2,\n%deeper.json\n%../leaf.json//\n");
    write("conf/sub/deeper.json", "# from sub\n\"x\": 0,");
    write("conf/leaf.json", "\"y\": [],");
    write("abs.json", "\"z\": true,");
    Result<std::string> out =
        run("conf/main.json", "{\n\"a\": 1,\n%sub/part.json\n%" + path("abs.json") +
                                  "\n%sub/deeper.json\n\"c\": 3\n}\n");
    ASSERT_TRUE(out) << out.error()->text;
    EXPECT_EQ(*out, "{\"a\": 1,\"b\": 2,\"x\": 0,\"y\": [],\"z\": true,\"x\": 0,\"c\": 3}");
}

TEST_F(PreprocessFiles, IncludeFailures) {
    write("conf/sub/x.json", "1");
    write("conf/part.json", "1");
    write("conf/bad.json", "\"a\": 1,\n\n\"b\": 2\n\"c\": 3\n");
    write("conf/inner.json", "%nowhere.json\n");
    struct Case {
        const char* text;
        std::string wantErr;
        // True only for a missing file; naming a directory or breaking a joint rule must not look
        // like one.
        bool notExist;
    } cases[] = {
        {"%missing.json", "stat " + path("conf/missing.json") + ": no such file or directory",
         true},
        {"{\n%inner.json\n}", "stat " + path("conf/nowhere.json") + ": no such file or directory",
         true},
        {"%", path("conf") + " isn't a file", false},
        {"%sub//", path("conf/sub") + " isn't a file", false},
        {"% part.json", "stat " + path("conf/ part.json") + ": no such file or directory", true},
        {"{\n%bad.json\n}",
         "Invalid quotatine mark (\") in line 4 of file " + path("conf/bad.json"), false},
        {"[\n%part.json\n{", "Invalid left delimiter ({[) in line 3 of file " + path("conf/c.json"),
         false},
    };
    for (const Case& c : cases) {
        Result<std::string> out = run("conf/c.json", c.text);
        ASSERT_FALSE(out) << c.text;
        EXPECT_EQ(out.error()->text, c.wantErr) << c.text;
        EXPECT_EQ(isNotExist(out.error()), c.notExist) << c.text;
    }
}

TEST_F(PreprocessFiles, IncludeCycles) {
    // This test creates no directory called sub, so the name leads to a.json only if sub/.. is
    // removed from the text before the file is looked up.
    write("b.json", "%sub/../a.json\n");
    struct Case {
        const char* file;
        const char* text;
        // The file that the error names: in the chain a, b, a it is a.json, the one met twice, and
        // not b.json, which holds the closing include.
        const char* named;
    } cases[] = {
        {"self.json", "%self.json", "self.json"},
        {"dot.json", "%./dot.json/", "dot.json"},
        {"a.json", "[\n%b.json\n]", "a.json"},
    };
    for (const Case& c : cases) {
        Result<std::string> out = run(c.file, c.text);
        ASSERT_FALSE(out) << c.file;
        EXPECT_EQ(out.error()->text, path(c.named) + " includes itself");
    }
}

// Only a file that is still being read counts as a cycle. The first item.json is finished when the
// second include comes, so its text is simply added again.
TEST_F(PreprocessFiles, RepeatedIncludeIsNoCycle) {
    write("item.json", "1,");
    Result<std::string> out = run("main.json", "[\n%item.json\n%item.json\n2]");
    ASSERT_TRUE(out) << out.error()->text;
    EXPECT_EQ(*out, "[1,1,2]");
}

TEST_F(PreprocessFiles, NestingDepthIsBounded) {
    // f0 includes f1, which includes f2, and so on; the last file holds "1".
    // The names are put together by appending: at -O3 g++ 12 warns falsely
    // (-Wrestrict) about the insert that `"text" + std::string` inlines.
    auto name = [](const char* prefix, int number, const char* suffix) {
        return std::string(prefix).append(std::to_string(number)).append(suffix);
    };
    // Builds a chain in a directory named after its depth, so the two calls do not share files.
    // The last file is written first, the loop fills f1 up to the one before it, and run() writes
    // f0.
    auto chain = [&](int levels) {
        const std::string dir = name("d", levels, "/");
        write(dir + name("f", levels, ".json"), "1");
        for (int i = levels - 1; i > 0; --i) {
            write(dir + name("f", i, ".json"), name("%f", i + 1, ".json"));
        }
        return run(dir + "f0.json", "%f1.json");
    };
    // f0 is the starting file and does not count as a level, so f64 is still allowed and f65 is
    // the first refused.
    Result<std::string> deepest = chain(kMaxIncludeDepth);
    ASSERT_TRUE(deepest) << deepest.error()->text;
    EXPECT_EQ(*deepest, "1");
    Result<std::string> tooDeep = chain(kMaxIncludeDepth + 1);
    ASSERT_FALSE(tooDeep);
    // The directory, file and limit are spelled out, so a change of kMaxIncludeDepth needs a
    // change here too.
    EXPECT_EQ(tooDeep.error()->text,
              path("d65/f65.json") + " is included more than 64 levels deep");
}

}  // namespace
}  // namespace wc
