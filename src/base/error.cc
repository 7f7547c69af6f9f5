/*
 * Keeps each error as an immutable shared node: copies of a handle share the node and so its
 * identity, while wrapping or marking builds a new node that points to the older error.
 */
#include "base/error.h"

namespace morlisk::base {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::make_shared<const Error>(cause), nullptr})) {}

Error Error::WithMark(const Error& mark) const {
  return Error(std::make_shared<const Node>(
      Node{node_->text, node_->cause, std::make_shared<const Error>(mark)}));
}

Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->Same(target)) return true;
    // Compares the mark itself; the mark's own causes are not searched.
    if (e->node_->mark != nullptr && e->node_->mark->Same(target)) return true;
  }
  return false;
}

const Error& ErrCancelled() {
  // Kept on the heap and not destroyed, so code running at exit can still use it.
  static const Error* err = new Error(Error::Sentinel("cancelled"));
  return *err;
}

}  // namespace morlisk::base
