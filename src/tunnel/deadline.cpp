#include "tunnel/deadline.hpp"

namespace wc {

void Deadline::guard(Conn* conn) {
    guarded_ = conn;
    if (expired_ && guarded_) guarded_->close();
}

void Deadline::expire() {
    expired_ = true;
    if (guarded_) guarded_->close();
}

}  // namespace wc
