// The plain HTTP/1.x of the status endpoint, without sockets: the head of a
// request read as its bytes come, and the texts of the answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wc {

// What the bytes of a request's head that have come so far amount to.
struct HttpRequest {
    enum Outcome {
        Incomplete,  // more bytes are needed
        Complete,    // a whole head: method, target and what follows it
        Refused,     // answer `status` and close
    };
    Outcome outcome = Incomplete;
    int status = 0;
    std::string method;
    std::string path;  // the target without its query
    bool keepAlive = false;
    std::size_t length = 0;  // Complete: the bytes of the head, blank line included
};

// Reads the head at the start of `buffered`, up to `limit` bytes of it
// (431 beyond). Lines may end in CRLF or LF alone; a request with a body is
// refused (413), for no page takes one; a request line that is not one is
// refused at once (400), without waiting for the rest.
HttpRequest readRequestHead(std::string_view buffered, std::size_t limit);

// An answer with `status`, a body of `type` and, for 405, the methods
// allowed. `head` leaves out the body but not its
// length; `keepAlive` says whether the connection stays open.
std::string httpResponse(int status, std::string_view type, std::string_view body, bool head,
                         bool keepAlive);

// An answer that refuses a request with `status` (its reason as a short text
// body) and ends the connection.
std::string httpError(int status);

}  // namespace wc
