#include "config/load.hpp"

#include <unistd.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "console/reporter.hpp"
#include "term/password.hpp"
#include "tls/keypair.hpp"
#include "tls/pem.hpp"
#include "tls/tickets.hpp"

namespace wc {
namespace {

// Counts decoding attempts, not prompts: three attempts leave room for two prompts.
constexpr int kDecodeAttempts = 3;

// The message texts of one side: the listen side names the server, the
// connect side the client.
struct PairMessages {
    // The two "required" texts take the tunnel number, tunnel name and pair index in that order;
    // the other three take one file name. The placeholders must match the arguments given in
    // loadFile and loadPairs.
    const char* certRequired;
    const char* certRead;
    const char* keyRequired;
    const char* keyRead;
    const char* load;
};

constexpr PairMessages kServerMessages{
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr PairMessages kClientMessages{
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

// Where the pass phrase for another decoding attempt comes from: at start
// the prompt, whose answers that open a key are remembered; in a reload the
// answer remembered for the key file, once.
struct PassphraseSource {
    // loadFiles sets only this one and reloadFiles only the other; decode never prompts when
    // `recall` is set.
    TypedPassphrases* remember = nullptr;
    const TypedPassphrases* recall = nullptr;
};

class TunnelLoader {
  public:
    TunnelLoader(Tunnel& tunnel, int number, const std::string& configPath,
                 const PassphraseSource& source)
        : tunnel_(tunnel),
          number_(number),
          name_(tunnel.Name()),
          path_(configPath),
          source_(source) {}

    // Gives true when every file of the tunnel loaded.
    bool load() {
        checkClientCa();
        loadPairs(tunnel_.Listen.Certs, kServerMessages);
        loadCaFiles(tunnel_.Listen.CACerts, tunnel_.Listen.CADatas);
        loadCrlFiles(tunnel_.Listen.CRLFiles, tunnel_.Listen.CRLDatas);
        loadTicketKeys(tunnel_.Listen);
        if (tunnel_.Connect.ConnectTLS) {
            loadPairs(tunnel_.Connect.Certs, kClientMessages);
            loadCaFiles(tunnel_.Connect.CACerts, tunnel_.Connect.CADatas);
            loadCrlFiles(tunnel_.Connect.CRLFiles, tunnel_.Connect.CRLDatas);
        }
        return !failed_;
    }

  private:
    void fail(const char* tmpl, Args args) {
        wc::warn(tmpl, args);
        failed_ = true;
    }
    void fail(const Error& err, const char* tmpl, Args args) {
        warnIf(err, tmpl, args);
        failed_ = true;
    }

    void checkClientCa() {
        const TCPListen& l = tunnel_.Listen;
        // One listed CA name is enough here; whether its file is usable shows only in loadCaFiles.
        if (!l.Certs || l.Certs->empty() || (l.CACerts && !l.CACerts->empty())) return;
        const std::string mode = toLowerAscii(trimSpace(l.ClientAuth));
        if (mode == "any" || mode == "optional" || mode == "required") {
            fail("The CA certificate is required to validate client certificates: %d:%s.",
                 {number_, name_});
        }
    }

    // Reads one file of a pair into its record fields; an empty name keeps them.
    void loadFile(std::string& file, std::string& text, const char* required,
                  const char* readFailed, int pair) {
        const std::string resolved = resolveName(file, path_);
        if (resolved.empty()) {
            fail(required, {number_, name_, pair});
            return;
        }
        Result<std::string> data = readWholeFile(resolved);
        // A failed read does not return early: the name is still resolved and the text emptied, so
        // an older text in the record cannot stand in for the file.
        if (!data) fail(data.error(), readFailed, {resolved});
        file = resolved;
        text = data ? std::move(*data) : std::string();
    }

    void loadPairs(List<CertKeyPair>& certs, const PairMessages& msg) {
        if (!certs) return;
        for (size_t i = 0; i < certs->size(); ++i) {
            CertKeyPair& pair = (*certs)[i];
            // Copied first because loadFile overwrites the names with resolved paths, while the
            // prompt and the load message show them as configured.
            const std::string certAsWritten = pair.CertFile, keyAsWritten = pair.KeyFile;
            const int p = static_cast<int>(i);
            loadFile(pair.CertFile, pair.CertPem, msg.certRequired, msg.certRead, p);
            loadFile(pair.KeyFile, pair.KeyPem, msg.keyRequired, msg.keyRead, p);
            if (Error err = decode(pair, keyAsWritten)) fail(err, msg.load, {certAsWritten});
        }
    }

    // Up to three decoding attempts, prompting for the pass phrase between
    // them while the key says the pass phrase is wrong; in a reload, two,
    // the second with the pass phrase typed for the file at start.
    Error decode(CertKeyPair& pair, const std::string& keyAsWritten) {
        for (int attempt = 1;; ++attempt) {
            Error err = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase).error();
            // Success after the first attempt means that a prompted phrase opened the key; a
            // configured one works at attempt 1 and is not stored. The resolved key path is the
            // lookup key, so a reload must resolve to the same path.
            if (!err && attempt > 1 && source_.remember)
                source_.remember->remember(pair.KeyFile, pair.Passphrase);
            if (!err || err->text != kIncorrectPassword || attempt == kDecodeAttempts) return err;
            if (source_.recall) {
                const SecretText* typed = source_.recall->find(pair.KeyFile);
                if (!typed || attempt > 1) return err;
                pair.Passphrase = typed->view();
                continue;
            }
            PasswordAnswer answer =
                GetPassword(fillTemplate("Enter %s pass phrase: ", {keyAsWritten}), STDERR_FILENO);
            // A failed prompt keeps the old phrase but still uses up an attempt, so the loop ends.
            if (!answer.error) pair.Passphrase = std::move(answer.text);
        }
    }

    void loadCaFiles(List<std::string>& names, List<CertItem>& datas) {
        // Drops CA texts already in the record; without CA names the result is an empty list, not
        // an absent one.
        datas.emplace();
        if (!names) return;
        for (std::string& name : *names) {
            name = resolveName(name, path_);
            Result<std::string> text = readWholeFile(name);
            if (!text) {
                fail(text.error(), "Failed to read CA certificate file: %s.", {name});
            } else if (!caCertificates(*text).empty()) {
                // Files that fail add no entry, so positions in datas need not match those in
                // names.
                datas->push_back(CertItem{name, std::move(*text)});
            } else {
                fail("Falied to load CA certificate file: %s.", {name});
            }
        }
    }

    // As CA files, but a side without `crl` keeps no `crl_pem` either. A CRL
    // past its next update still loads, with a warning: verification refuses
    // every certificate it covers until a fresh one is loaded.
    void loadCrlFiles(ExtensionList<std::string>& names, ExtensionList<CertItem>& datas) {
        if (!names) return;
        datas.emplace();
        for (std::string& name : *names) {
            name = resolveName(name, path_);
            Result<std::string> text = readWholeFile(name);
            if (!text) {
                fail(text.error(), "Failed to read CRL file: %s.", {name});
                continue;
            }
            const std::vector<X509CrlPtr> crls = crlsOf(*text);
            if (crls.empty()) {
                fail("Failed to load CRL file: %s.", {name});
                continue;
            }
            if (anyCrlExpired(crls))
                wc::warn("CRL file has expired, the certificates it covers are refused: %s.",
                         {name});
            datas->push_back(CertItem{name, std::move(*text)});
        }
    }

    // The ticket-key file, read whole and checked: its keys are decoded again
    // where the listener's context is built.
    void loadTicketKeys(TCPListen& listen) {
        if (!listen.TicketKeyFile) return;
        std::string& name = *listen.TicketKeyFile;
        name = resolveName(name, path_);
        Result<std::string> text = readWholeFile(name);
        if (!text) {
            fail(text.error(), "Failed to read ticket key file: %s.", {name});
            return;
        }
        if (Error err = parseTicketKeys(*text).error())
            fail(err, "Failed to load ticket key file: %s.", {name});
        listen.TicketKeyText = std::move(*text);
    }

    Tunnel& tunnel_;
    const int number_;
    const std::string name_;
    const std::string& path_;
    const PassphraseSource source_;
    bool failed_ = false;
};

void loadTunnels(Config& cfg, const std::string& configPath, const PassphraseSource& source) {
    if (!cfg.Tunnels) return;
    for (size_t i = 0; i < cfg.Tunnels->size(); ++i) {
        // Tunnel numbers in messages count from 0, as pair indexes do.
        TunnelLoader loader((*cfg.Tunnels)[i], static_cast<int>(i), configPath, source);
        if (!loader.load()) {
            fatal(ExitStatus::ConfigUnusable, "Failed read certiticate or private key files.");
        }
    }
}

}  // namespace

void TypedPassphrases::remember(const std::string& keyFile, std::string_view passphrase) {
    SecretText kept;
    kept += passphrase;
    // When several pairs use one key file, the phrase stored last replaces the earlier one.
    byKeyFile_.insert_or_assign(keyFile, std::move(kept));
}

const SecretText* TypedPassphrases::find(const std::string& keyFile) const {
    const auto found = byKeyFile_.find(keyFile);
    return found == byKeyFile_.end() ? nullptr : &found->second;
}

std::string resolveName(const std::string& name, const std::string& configPath) {
    std::string trimmed(trimSpace(name));
    // A blank name stays empty, which loadFile reports as a missing file. Relative names go by the
    // configuration file's directory: "certs/a.pem" with "/etc/app/main.json" gives
    // "/etc/app/certs/a.pem".
    if (trimmed.empty() || trimmed.front() == '/') return trimmed;
    return joinPath(dirName(configPath), trimmed);
}

void loadFiles(Config& cfg, const std::string& configPath, TypedPassphrases& typed) {
    loadTunnels(cfg, configPath, PassphraseSource{.remember = &typed});
}

void reloadFiles(Config& cfg, const std::string& configPath, const TypedPassphrases& typed) {
    loadTunnels(cfg, configPath, PassphraseSource{.recall = &typed});
}

}  // namespace wc
