// Drives arbitrary configuration text through the preprocessor and, when that
// succeeds, through the configuration decoder, as a configuration file is read.
//
// An input is the configuration text, optionally followed by a NUL byte and
// the text of "inc.json". The configuration claims to come from "fuzz.json" in
// a directory of its own, which holds only "inc.json" (when the input has a
// NUL byte), so an include line can name that file, the directory ("%"), a
// missing file, or close a cycle. Inputs that could reach a file outside the
// directory (an absolute include name, or "..") are refused, since reading a
// device such as /dev/zero would never end.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "config/preprocess.hpp"

namespace {

std::string makeFuzzDir() {
    std::string dir = (std::filesystem::temp_directory_path() / "wirecloak-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::abort();
    }
    return dir;
}

const std::string& fuzzDir() {
    static const std::string dir = makeFuzzDir();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzDir();
    std::atexit([] { std::filesystem::remove_all(fuzzDir()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.find("%/") != std::string_view::npos || input.find("..") != std::string_view::npos) {
        return -1;
    }
    const std::string included = fuzzDir() + "/inc.json";
    const size_t nul = input.find('\0');
    std::string_view text = input.substr(0, nul);
    if (nul == std::string_view::npos) {
        std::filesystem::remove(included);
    } else {
        std::ofstream(included, std::ios::binary | std::ios::trunc) << input.substr(nul + 1);
    }
    wc::Result<std::string> json = wc::PreprocessJson(text, fuzzDir() + "/fuzz.json");
    if (!json) {
        return 0;
    }
    wc::Config cfg;
    (void)wc::decodeConfig(*json, cfg, wc::Form::Internal);
    return 0;
}
