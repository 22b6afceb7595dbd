// What OpenSSL's library contexts cost threads that make handshakes: each of
// THREADS threads (each pinned to one of the CPUs the process may run on,
// in order: run it under taskset to choose them) makes full TLS 1.3 handshakes
// with itself over a memory BIO pair (X25519, ECDSA P-256, AES-128-GCM, no
// ticket) for SECONDS, in three ways:
//
//   shared    one server and one client context for all the threads, from
//             the process's default library context
//   copies    contexts and key pair of each thread's own, all from the
//             default library context
//   libraries contexts and key pair of each thread's own, each thread's from
//             a library context of its own
//
// and prints, for each, the handshakes per thread-CPU-second. With one
// thread the three are alike; what more threads lose is what they pay for
// each other.
//
//   library-contexts THREADS SECONDS
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

double clockSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "library-contexts: %s\n", what);
    std::exit(1);
}

struct Contexts {
    SSL_CTX* server;
    SSL_CTX* client;
};

// A self-signed P-256 key pair made in `lib`, and the two contexts around it.
Contexts makeContexts(OSSL_LIB_CTX* lib) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(lib, nullptr, "EC", "P-256");
    X509* cert = X509_new_ex(lib, nullptr);
    if (!key || !cert) fail("cannot make the key pair");
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("cannot sign the certificate");
    Contexts c{SSL_CTX_new_ex(lib, nullptr, TLS_server_method()),
               SSL_CTX_new_ex(lib, nullptr, TLS_client_method())};
    if (!c.server || !c.client || SSL_CTX_use_certificate(c.server, cert) != 1 ||
        SSL_CTX_use_PrivateKey(c.server, key) != 1)
        fail("cannot make the contexts");
    X509_free(cert);
    EVP_PKEY_free(key);
    for (SSL_CTX* ctx : {c.server, c.client}) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set1_groups_list(ctx, "X25519");
    }
    SSL_CTX_set_num_tickets(c.server, 0);
    return c;
}

void handshake(const Contexts& c) {
    SSL* server = SSL_new(c.server);
    SSL* client = SSL_new(c.client);
    BIO* near = nullptr;
    BIO* far = nullptr;
    if (!server || !client || BIO_new_bio_pair(&near, 0, &far, 0) != 1) fail("cannot connect");
    SSL_set_bio(server, near, near);
    SSL_set_bio(client, far, far);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    bool done = false;
    for (int round = 0; round < 8 && !done; ++round) {
        const int sent = SSL_do_handshake(client);
        done = SSL_do_handshake(server) == 1 && sent == 1;
    }
    if (!done) fail("a handshake did not complete");
    SSL_free(server);
    SSL_free(client);
}

// The CPUs the process may run on, in order.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) fail("cannot read the CPUs");
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// Handshakes per thread-CPU-second of a thread per context, thread i with
// contexts[i] on the i-th allowed CPU (round them).
double measure(const std::vector<Contexts>& contexts, double seconds) {
    static const std::vector<int> cpus = allowedCpus();
    std::atomic<bool> go{false};
    std::vector<long> counts(contexts.size());
    std::vector<double> cpu(contexts.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        threads.emplace_back([&, i] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpus[i % cpus.size()], &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            while (!go.load()) {
            }
            const double started = clockSeconds(CLOCK_MONOTONIC);
            const double cpu0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
            while (clockSeconds(CLOCK_MONOTONIC) - started < seconds) {
                handshake(contexts[i]);
                ++counts[i];
            }
            cpu[i] = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        });
    }
    go = true;
    for (std::thread& t : threads)
        t.join();
    double total = 0, busy = 0;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        total += static_cast<double>(counts[i]);
        busy += cpu[i];
    }
    return total / busy;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: library-contexts THREADS SECONDS");
    const int threads = std::atoi(argv[1]);
    const double seconds = std::atof(argv[2]);
    if (threads < 1 || seconds <= 0) fail("usage: library-contexts THREADS SECONDS");
    const auto count = static_cast<std::size_t>(threads);

    const std::vector<Contexts> shared(count, makeContexts(nullptr));
    std::vector<Contexts> copies;
    std::vector<Contexts> libraries;
    for (std::size_t i = 0; i < count; ++i) {
        copies.push_back(makeContexts(nullptr));
        OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
        if (!lib || !OSSL_PROVIDER_load(lib, "default")) fail("cannot make a library context");
        libraries.push_back(makeContexts(lib));
    }
    using Way = std::pair<const char*, const std::vector<Contexts>*>;
    for (const Way& way :
         {Way{"shared", &shared}, Way{"copies", &copies}, Way{"libraries", &libraries}}) {
        std::printf("%-9s %d threads: %.0f handshakes per thread-CPU-second\n", way.first, threads,
                    measure(*way.second, seconds));
        std::fflush(stdout);
    }
}
