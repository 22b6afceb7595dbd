// Fixtures for the TLS tests: certificates made at run time, files in a
// scratch directory, OpenSSL and Python peers run as child processes, loopback
// sockets and a handshake driver with time-outs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "tls/ossl.hpp"

namespace wc::test {

enum class KeyKind { Ec, Rsa };

EvpPkeyPtr newKey(KeyKind kind);

struct TestCert {
    std::string name;     // common name
    std::string certPem;  // CERTIFICATE block
    std::string keyPem;   // PKCS #8 PRIVATE KEY block
    X509Ptr cert;
    EvpPkeyPtr key;
};

struct CertSpec {
    std::string name;                   // common name
    std::vector<std::string> altNames;  // "DNS:..." or "IP:..."
    bool ca = false;
    KeyKind kind = KeyKind::Ec;
};

// A certificate signed by `issuer`, or self-signed when issuer is null.
TestCert makeCert(const CertSpec& spec, const TestCert* issuer = nullptr);

// The key as PKCS #8 ("PRIVATE KEY") or in its own traditional form
// ("RSA PRIVATE KEY" / "EC PRIVATE KEY"), unencrypted.
std::string pkcs8Pem(EVP_PKEY* key);
std::string traditionalPem(EVP_PKEY* key);
std::string derOf(X509* cert);

// A scratch directory, removed with its files at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Writes a file in the directory and gives its path.
    std::string write(const std::string& name, std::string_view text) const;
    std::string read(const std::string& name) const;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A child process whose standard output and error come back through a pipe
// and whose standard input is a pipe kept open until closeInput(). It is
// killed (by its process ID) when the object goes away.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads output until it holds `needle` or the time is up; true if found.
    bool waitFor(std::string_view needle, int timeoutMs);
    // Waits for the process to end, reading its output; its exit status, or
    // -1 when it had to be killed at the time-out.
    int wait(int timeoutMs);
    void closeInput();
    const std::string& output() const { return output_; }

  private:
    bool readSome(int timeoutMs);

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string output_;
};

// The output of a command run to its end (killed after the time-out).
std::string runCommand(const std::vector<std::string>& argv, int timeoutMs = 20000);

// A listening TCP socket on 127.0.0.1 with a port chosen by the system.
struct Listener {
    Listener();
    ~Listener();
    int fd = -1;
    int port = 0;
    // Accepts one connection (non-blocking descriptor), or -1 after the time-out.
    int accept(int timeoutMs) const;
};

// A non-blocking TCP connection to 127.0.0.1:port, or -1.
int connectLoopback(int port);

// Runs the handshake of a non-blocking SSL to its end; the error of a
// failed handshake, or a time-out.
Error runHandshake(SSL* ssl, int timeoutMs);

// Captures what the process writes to standard error meanwhile.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    std::string finish();

  private:
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace wc::test
