// The configuration writer against the reader: any record the reader makes
// from arbitrary JSON, written in the compact layout or indented by one or
// four spaces, reads back as the same record, in both forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    for (wc::Form form : {wc::Form::Internal, wc::Form::External}) {
        wc::Config first;
        if (wc::decodeConfig(json, first, form)) continue;
        for (std::string_view indent : {"", " ", "    "}) {
            wc::Config again;
            if (wc::decodeConfig(wc::encodeConfig(first, form, indent), again, form) ||
                !(again == first)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
