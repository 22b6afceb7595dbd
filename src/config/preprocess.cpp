#include "config/preprocess.hpp"

#include <algorithm>
#include <vector>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "console/format.hpp"

namespace wc {
namespace {

constexpr std::string_view kLineEndBytes = "\n \r\t";
constexpr std::string_view kContinuation = " \\";

// The files whose preprocessing is under way, outermost first, by absolute
// cleaned name, so that an include cycle is caught before it recurses; and
// where every included file's name goes, if anywhere.
struct IncludeChain {
    std::vector<std::string> open;
    std::vector<std::string>* included;
};

std::string chainKey(const std::string& name) {
    Result<std::string> abs = absPath(name);
    return abs ? *abs : cleanPath(name);
}

std::string_view withoutContinuation(std::string_view lineText) {
    if (endsWith(lineText, kContinuation)) {
        lineText.remove_suffix(kContinuation.size());
    }
    return lineText;
}

// The bytes of a continued group's later line left after its first `count`
// bytes; a line shorter than that leaves nothing.
std::string_view cutFront(std::string_view line, size_t count) {
    return line.substr(std::min(count, line.size()));
}

// The column the later lines of a continued group start at: just after the
// third double quote (a string value's opening quote after its key) when the
// text has at least three and does not end in a backslash after them, else
// just after the first double quote.
size_t continuationOffset(std::string_view first) {
    const size_t firstQuote = first.find('"');
    if (firstQuote == std::string_view::npos) {
        return first.size() + 1;
    }
    const size_t secondQuote = first.find('"', firstQuote + 1);
    const size_t thirdQuote =
        secondQuote == std::string_view::npos ? secondQuote : first.find('"', secondQuote + 1);
    if (thirdQuote != std::string_view::npos && !endsWith(first.substr(thirdQuote + 1), "\\")) {
        return thirdQuote + 1;
    }
    return firstQuote + 1;
}

// The value words the tests for closing delimiters and commas accept, in any
// letter case, when the text before them is longer than four bytes.
bool endsWithBoolWord(std::string_view before) {
    if (before.size() <= 4) {
        return false;
    }
    std::string_view tail = before.substr(before.size() - 5);
    return equalFoldAscii(tail, "false") || equalFoldAscii(tail.substr(1), "true");
}

// What a line starting with one of `firstBytes` may follow: a text so far
// that is empty (when `passesFirst`), that ends with one of `lastBytes`, or
// (when `passesBoolWord`) that ends with true or false.
struct JointRule {
    std::string_view firstBytes;
    std::string_view lastBytes;
    bool passesBoolWord;
    bool passesFirst;
    const char* message;
};

constexpr JointRule kJointRules[] = {
    {"{[", ",:[", false, true, "Invalid left delimiter ({[) in line %d of file %s"},
    {"}]", "0123456789\"[]{}", true, true, "Invalid right delimiter (}]) in line %d of file %s"},
    {"\"", ",:[{", false, true, "Invalid quotatine mark (\") in line %d of file %s"},
    {",", "0123456789\"]}", true, true, "Invalid comma (,) in line %d of file %s"},
    {":", "\"", false, false, "Invalid colon (:) in line %d of file %s"},
};

Result<std::string> preprocess(std::string_view text, const std::string& fileName,
                               IncludeChain& chain);

// The preprocessed text of the file an include line names.
Result<std::string> includeFile(std::string_view trimmed, const std::string& fileName,
                                IncludeChain& chain) {
    std::string name(trimRightBytes(trimmed.substr(1), "/"));
    if (!startsWith(name, "/")) {
        name = joinPath(dirName(fileName), name);
    }
    std::string key = chainKey(name);
    if (std::find(chain.open.begin(), chain.open.end(), key) != chain.open.end()) {
        return ErrorInfo{fillTemplate("%s includes itself", {name})};
    }
    if (chain.open.size() > static_cast<size_t>(kMaxIncludeDepth)) {
        return ErrorInfo{
            fillTemplate("%s is included more than %d levels deep", {name, kMaxIncludeDepth})};
    }
    Result<std::string> content = readFileNotDir(name);
    if (!content) {
        return content;
    }
    if (chain.included) chain.included->push_back(key);
    chain.open.push_back(std::move(key));
    Result<std::string> out = preprocess(*content, name, chain);
    chain.open.pop_back();
    wipe(*content);
    return out;
}

// The text may hold pass phrases and keys: its lines are read in place, and
// the text built from them wipes what it leaves behind as it grows.
Result<std::string> preprocess(std::string_view text, const std::string& fileName,
                               IncludeChain& chain) {
    SecretText soFar;
    bool inGroup = false;  // inside a continued group, whose later lines lose `offset` bytes
    size_t offset = 0;
    int lineNumber = 0;
    for (size_t lineStart = 0; lineStart <= text.size();) {
        const size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        ++lineNumber;
        std::string_view trimmed = trimSpace(line);
        std::string_view lineText = trimRightBytes(line, kLineEndBytes);
        const bool continued = endsWith(trimmed, kContinuation);
        std::string_view piece;
        if (!inGroup) {
            if (startsWith(trimmed, "#") || startsWith(trimmed, "//")) {
                continue;
            }
            if (startsWith(trimmed, "%")) {
                Result<std::string> included = includeFile(trimmed, fileName, chain);
                if (!included) {
                    return included;
                }
                soFar += *included;
                wipe(*included);
                continue;
            }
            piece = continued ? withoutContinuation(lineText) : lineText;
            if (continued) {
                inGroup = true;
                offset = continuationOffset(piece);
            }
        } else if (continued) {
            piece = cutFront(withoutContinuation(lineText), offset);
        } else {
            soFar += cutFront(lineText, offset);
            inGroup = false;
            continue;
        }
        if (Error err = checkJsonError(soFar.view(), piece, fileName, lineNumber)) {
            return Result<std::string>::fail(err);
        }
        soFar += piece;
    }
    return std::string(soFar.view());
}

}  // namespace

Error checkJsonError(std::string_view soFar, std::string_view line, const std::string& fileName,
                     int lineNumber) {
    line = trimSpace(line);
    if (line.empty()) {
        return {};
    }
    const std::string_view before = trimSpace(soFar);
    for (const JointRule& rule : kJointRules) {
        if (rule.firstBytes.find(line.front()) == std::string_view::npos) {
            continue;
        }
        const bool passes = before.empty()
                                ? rule.passesFirst
                                : rule.lastBytes.find(before.back()) != std::string_view::npos ||
                                      (rule.passesBoolWord && endsWithBoolWord(before));
        if (passes) {
            return {};
        }
        return makeError(fillTemplate(rule.message, {lineNumber, fileName}));
    }
    return {};
}

Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName,
                                   std::vector<std::string>* included) {
    IncludeChain chain{{chainKey(fileName)}, included};
    return preprocess(text, fileName, chain);
}

}  // namespace wc
