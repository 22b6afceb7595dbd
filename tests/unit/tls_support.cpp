/*
 * Makes the material that TLS tests run on: keys and X.509 certificates built in memory, scratch
 * files, child processes, loopback sockets and a handshake loop. makeCert ties the crypto helpers
 * together, so a chain is built from the top, passing each result as the issuer of the next. Waits
 * with a time-out poll against one steady-clock deadline or a single poll call. Failed set-up
 * throws std::runtime_error, while an expired wait comes back as a value such as false, -1 or an
 * Error.
 */
#include "tls_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/model.hpp"
#include "tls/context.hpp"

// POSIX leaves this declaration to the program; Child hands it to posix_spawnp so that the child
// inherits the environment.
extern char** environ;

namespace wc::test {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at zero because poll() takes a negative time-out as "wait for ever".
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + takeOsslError("failed"));
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    // Position -1 appends. The certificate takes a copy, so the extension made here must still be
    // freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace

EvpPkeyPtr newKey(KeyKind kind) {
    EvpPkeyPtr key(kind == KeyKind::Ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
    check(key != nullptr, "key generation");
    return key;
}

TestCert makeCert(const CertSpec& spec, const TestCert* issuer) {
    TestCert tc{spec.name, {}, {}, X509Ptr(X509_new()), newKey(spec.kind)};
    X509* x = tc.cert.get();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial needs no leading zero byte in DER and stays within eight
    // bytes.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // Valid from an hour ago to a day ahead, so a small clock difference doesn't make a new
    // certificate "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.name.c_str()), -1, -1,
                               0);
    // Without an issuer the certificate stands in for its own. Its subject must therefore be set
    // already, as the next line copies it into the issuer name.
    X509* issuerCert = issuer ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
    // Must come before the extensions: the subject key identifier "hash" is computed from this
    // public key.
    X509_set_pubkey(x, tc.key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuerCert, x, nullptr, nullptr, 0);
    addExtension(x, &ctx, NID_basic_constraints,
                 spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(
        x, &ctx, NID_key_usage,
        spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    if (!spec.ca) addExtension(x, &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
    addExtension(x, &ctx, NID_subject_key_identifier, "hash");
    // "keyid" copies the issuer's subject key identifier, which makeCert puts into every
    // certificate it makes.
    if (issuer) addExtension(x, &ctx, NID_authority_key_identifier, "keyid");
    std::string sans;
    for (const std::string& alt : spec.altNames)
        sans += (sans.empty() ? "" : ",") + alt;
    if (!sans.empty()) addExtension(x, &ctx, NID_subject_alt_name, sans);
    // Signing comes last because the signature covers all the fields and extensions set above.
    check(X509_sign(x, issuer ? issuer->key.get() : tc.key.get(), EVP_sha256()) > 0, "X509_sign");

    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x);
    tc.certPem = bioText(bio.get());
    tc.keyPem = pkcs8Pem(tc.key.get());
    return tc;
}

std::string pkcs8Pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    return bioText(bio.get());
}

std::string traditionalPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                               nullptr) == 1,
          "PEM_write_bio_PrivateKey_traditional");
    return bioText(bio.get());
}

std::string derOf(X509* cert) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
    const int len = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wirecloak-tls-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl then holds the real path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, std::string_view text) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the caller gets the path.
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Child::Child(const std::vector<std::string>& argv) {
    int out[2], in[2];
    // Close-on-exec keeps the raw pipe ends out of the child; the dup2 copies on 0, 1 and 2 don't
    // carry the flag. A child holding the write end of its own input would never see it end.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. While it held out[1], reading the output could never
    // reach end of file.
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Child::~Child() {
    // pid_ is still positive only if wait() hasn't reaped the process. The waitpid after the kill
    // leaves no zombie.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    closeInput();
    if (out_ >= 0) close(out_);
}

void Child::closeInput() {
    if (in_ >= 0) close(in_);
    // Forgetting the number makes a second call, such as the destructor's, harmless.
    in_ = -1;
}

// False means time-out, end of output or an error alike; callers check their own deadline or data.
bool Child::readSome(int timeoutMs) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
}

bool Child::waitFor(std::string_view needle, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Searches everything collected so far, so text read earlier counts and a needle split over
    // two reads is found.
    while (output_.find(needle) == std::string::npos) {
        if (remainingMs(deadline) == 0 || !readSome(remainingMs(deadline))) {
            return output_.find(needle) != std::string::npos;
        }
    }
    return true;
}

int Child::wait(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Output is drained first, since a child blocked on a full pipe would never exit. End of file
    // may come slightly before the exit, hence the polling below.
    while (remainingMs(deadline) > 0 && readSome(remainingMs(deadline))) {
    }
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && remainingMs(deadline) > 0) {
        usleep(10000);
    }
    if (done != pid_) return -1;  // the destructor kills it
    pid_ = -1;
    // Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string runCommand(const std::vector<std::string>& argv, int timeoutMs) {
    Child child(argv);
    // A command that reads standard input then sees its end at once instead of waiting.
    child.closeInput();
    child.wait(timeoutMs);
    return child.output();
}

Listener::Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, which lets the system choose; getsockname writes the choice
    // back.
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("listen on loopback");
    }
    port = ntohs(addr.sin_port);
}

Listener::~Listener() {
    close(fd);
}

int Listener::accept(int timeoutMs) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Set only after connect, which thus completes or fails on the spot. The kernel finishes it
    // from the listen backlog, so one thread can connect first and accept later.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

Error runHandshake(SSL* ssl, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, where a stale entry would make a
        // mere want-read look like a failure.
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl);
        if (rc == 1) return {};
        const int kind = SSL_get_error(ssl, rc);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
            return handshakeError(ssl, rc);
        }
        pollfd p{SSL_get_fd(ssl),
                 static_cast<short>(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (remainingMs(deadline) == 0 || poll(&p, 1, remainingMs(deadline)) <= 0) {
            return makeError("handshake timed out");
        }
    }
}

StderrCapture::StderrCapture() {
    char name[] = "/tmp/wirecloak-stderr-XXXXXX";
    file_ = mkstemp(name);
    // The unlinked file lives on through its descriptor and vanishes when that is closed.
    unlink(name);
    saved_ = dup(2);
    dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
    finish();
}

std::string StderrCapture::finish() {
    // saved_ doubles as the "still capturing" flag: a second call, or the destructor after
    // finish(), returns empty.
    if (saved_ < 0) return {};
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    // Descriptor 2 shared this file's offset, which now stands after the last write.
    lseek(file_, 0, SEEK_SET);
    while ((n = read(file_, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(file_);
    return text;
}

}  // namespace wc::test
