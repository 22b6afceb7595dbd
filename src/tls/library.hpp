// The OpenSSL library contexts of the workers. OpenSSL 3.0 keeps one store
// of providers and fetched algorithms per library context and takes its
// locks on every fetch, so threads that share a context wait on each other
// on every handshake. Each worker therefore makes its TLS objects from a
// library context of its own: the contexts a listener or a backend dial is
// built from, the key pairs they hold and the algorithms they fetch.
#pragma once

#include <openssl/types.h>

#include <cstddef>

namespace wc {

// How many copies of a TLS context a build makes: one per worker the process
// runs, one where none runs (a test, a forked child).
std::size_t libraryCopies();

// The library context of copy `index` (below libraryCopies()), made on first
// use with the providers that the process's default context has (the
// default one, and those the system's OpenSSL configuration activates);
// null, the process's default context, where there is one copy, or where
// those providers cannot be had in another context or the default
// properties restrict them. Lives as long as the process.
OSSL_LIB_CTX* libraryContext(std::size_t index);

// The copy that the calling thread uses: its own on a worker thread, the
// first on any other.
std::size_t currentCopy();

}  // namespace wc
