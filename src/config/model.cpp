#include "config/model.hpp"

#include <string>

namespace wc {

std::string Tunnel::Name() const {
    return "<" + Listen.Addr + ":" + std::to_string(Listen.Port) + " -> " + Connect.Addr + ":" +
           std::to_string(Connect.Port) + ">";
}

std::string Config::String() const {
    return encodeConfig(*this, Form::Internal, "    ");
}

}  // namespace wc
