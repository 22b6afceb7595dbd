/*
 * Reads a configuration file, decodes it in the external form and prints it as an indented listing
 * on standard output. The text passes through preprocessing, decoding, filling in of absent lists,
 * masking or a permission check, encoding and finally one of the two printers. Each buffer of text
 * is wiped once the next stage has used it, and before a failure of that stage is reported,
 * because reporting ends the process.
 */
#include "display/show_config.hpp"

#include <unistd.h>

#include "common/file.hpp"
#include "common/output.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "config/preprocess.hpp"
#include "console/reporter.hpp"
#include "display/printers.hpp"

namespace wc {
namespace {

constexpr int kListingWidth = 120;

bool isBlank(const std::string& text) {
    return trimSpace(text).empty();
}

// Calls fn on every certs entry of every tunnel, listen side before connect.
template <class C, class Fn>
void forEachCertEntry(C& cfg, Fn fn) {
    if (!cfg.Tunnels) return;
    for (auto& tunnel : *cfg.Tunnels) {
        // Pointers to the lists are walked, not copies, so what fn changes in an entry lands in
        // cfg itself.
        for (auto* certs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
            if (!*certs) continue;
            for (auto& pair : **certs)
                fn(pair);
        }
    }
}

template <class T>
void makePresent(List<T>& list) {
    // A list that already exists keeps its entries; only an absent one becomes an empty list.
    if (!list) list.emplace();
}

}  // namespace

void normaliseForDisplay(Config& cfg) {
    if (!cfg.Tunnels) return;
    for (Tunnel& tunnel : *cfg.Tunnels) {
        makePresent(tunnel.Listen.Certs);
        makePresent(tunnel.Listen.CACerts);
        makePresent(tunnel.Connect.Certs);
        makePresent(tunnel.Connect.CACerts);
    }
}

void maskPassphrases(Config& cfg) {
    forEachCertEntry(cfg, [](CertKeyPair& pair) {
        // The length in bytes is kept, so "abc" becomes "***". A blank pass phrase stays as it is,
        // which leaves it distinguishable from a set one.
        if (!isBlank(pair.Passphrase)) pair.Passphrase.assign(pair.Passphrase.size(), '*');
    });
}

bool hasPassphrase(const Config& cfg) {
    bool found = false;
    forEachCertEntry(cfg, [&](const CertKeyPair& pair) { found |= !isBlank(pair.Passphrase); });
    return found;
}

void showConfig(const std::string& path, bool showPassphrases) {
    const bool mono = monochrome();
    Result<std::string> text = readWholeFile(path);
    fatalIf(text.error(), ExitStatus::ConfigUnreadable, "Failed to read configuration file: %s.",
            {path});
    // The file's texts hold its pass phrases, and so does the listing when
    // it shows them.
    Result<std::string> json = PreprocessJson(*text, path);
    wipe(*text);
    fatalIf(json.error(), ExitStatus::ConfigUnreadable,
            "Failed to preprocess configuration file: %s.", {path});
    Config cfg;
    const Error decodeErr = decodeConfig(*json, cfg, Form::External);
    wipe(*json);
    fatalIf(decodeErr, ExitStatus::ConfigUnreadable, "Failed to parse configuration file: %s.",
            {path});

    normaliseForDisplay(cfg);
    if (!showPassphrases) {
        maskPassphrases(cfg);
    } else if (hasPassphrase(cfg) && ::getuid() != 0) {
        fatal(ExitStatus::ConfigUnreadable, "Displaying pass phrases requires running as root.");
    }

    std::string out =
        mono ? "Configuration file: " + path + "\n"
             : "\033[1;1mConfiguration file: \033[0m\033[38;5;19m" + path + "\033[0m\n";
    std::string indented = encodeConfig(cfg, Form::External, "    ");
    std::string listing =
        mono ? PlainJSON(indented, kListingWidth) : ColorJSON(indented, "", kListingWidth);
    out += listing;
    writeAll(STDOUT_FILENO, out);
    // The header and listing were joined by copying, so three separate strings hold the text and
    // each needs its own wipe.
    for (std::string* shown : {&indented, &listing, &out})
        wipe(*shown);
}

}  // namespace wc
