#include "tunnel/deadline.hpp"

namespace wc {

void Deadline::expire() {
    expired_ = true;
    conn_.close();
}

}  // namespace wc
