#include "base/error.h"

namespace morlisk::base {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::make_shared<const Error>(cause)})) {}

Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->Same(target)) return true;
  }
  return false;
}

const Error& ErrCancelled() {
  static const Error* err = new Error(Error::Sentinel("cancelled"));
  return *err;
}

}  // namespace morlisk::base
