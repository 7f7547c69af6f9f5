// The one error type of the system: a finished sentence for the user, optionally wrapping the
// error that caused it, so that callers can test the chain for a known cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace morlisk::base {

class Error {
 public:
  // A new error with its text and no cause.
  explicit Error(std::string text);
  // A new error with its text that keeps `cause` attached (the %w of a message).
  Error(std::string text, const Error& cause);

  // A sentinel: an error with its own identity, which Is() finds along a chain.
  static Error Sentinel(std::string text);

  // The same text and cause, also marked as `mark` (a sentinel): Is(mark) holds for it and for
  // every error that wraps it. A mark tells the kind of a failure without changing its text.
  Error WithMark(const Error& mark) const;

  const std::string& Text() const { return node_->text; }
  const std::string& what() const { return node_->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // Whether this error or any error in its cause chain is `target` (same identity).
  bool Is(const Error& target) const;
  // Whether two handles denote the same error.
  bool Same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const Error> mark;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The error of an operation whose context was cancelled; its text is "cancelled".
const Error& ErrCancelled();

}  // namespace morlisk::base
