/*
 * Builds errors as trees of immutable shared nodes and answers questions by walking them depth
 * first. Copying an Error shares its node, so copies stay cheap and keep their identity. Wrapping
 * adds a node above its causes with a message of its own; the causes' texts are not appended to
 * it.
 */
#include "base/error.h"

#include <cerrno>

#include "base/errno_text.h"

namespace pelmor::base {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  // Compared by address, so a sentinel must be one object that outlives the errors made from it.
  const Sentinel* sentinel = nullptr;
  // 0 means that this node carries no system error.
  int errno_value = 0;
};

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, nullptr, 0})) {}

Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<const Node>(Node{std::string(sentinel.text), {}, &sentinel, 0})) {}

Error Error::Wrapping(std::string message, std::initializer_list<Error> causes) {
  return Wrapping(std::move(message), std::vector<Error>(causes));
}

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::move(causes), nullptr, 0}));
}

Error Error::FromErrno(int errno_value, std::string_view op, std::string_view path) {
  std::string text = internal::ErrnoText(errno_value);
  std::string message;
  // "open" and "/x" give "open /x: " before the text; with both empty there is no prefix or colon.
  if (!op.empty() || !path.empty()) {
    message.append(op);
    if (!op.empty() && !path.empty()) message += ' ';
    message.append(path);
    message += ": ";
  }
  message += text;
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, nullptr, errno_value}));
}

const std::string& Error::message() const { return node_->message; }

const std::vector<Error>& Error::causes() const { return node_->causes; }

// The node's own number comes first, then the first nonzero one among the causes in order.
int Error::Errno() const {
  if (node_->errno_value != 0) return node_->errno_value;
  for (const Error& cause : node_->causes) {
    if (int value = cause.Errno(); value != 0) return value;
  }
  return 0;
}

bool Error::Is(const Sentinel& sentinel) const {
  if (node_->sentinel == &sentinel) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(sentinel)) return true;
  }
  return false;
}

// Identity, not text: two errors built separately from the same message do not match.
bool Error::Is(const Error& other) const {
  if (node_ == other.node_) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(other)) return true;
  }
  return false;
}

namespace {

bool AnyErrno(const Error& error, std::initializer_list<int> values) {
  int value = error.Errno();
  for (int candidate : values) {
    if (value == candidate) return true;
  }
  // A chain can hold several errno errors (a join); look at each.
  for (const Error& cause : error.causes()) {
    if (AnyErrno(cause, values)) return true;
  }
  return false;
}

}  // namespace

bool Error::IsNotExist() const { return Is(kErrNotExist) || AnyErrno(*this, {ENOENT}); }

bool Error::IsPermission() const { return Is(kErrPermission) || AnyErrno(*this, {EACCES, EPERM}); }

Status Join(const std::vector<Error>& errors) {
  // No errors means success, so callers can pass their collected list unconditionally.
  if (errors.empty()) return {};
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += '\n';
    message += errors[i].message();
  }
  // The errors stay on as causes, so Is() and Errno() still find them in the joined error.
  return Fail(Error::Wrapping(std::move(message), errors));
}

std::string MessageOf(const Status& status) {
  return status ? std::string() : status.error().message();
}

}  // namespace pelmor::base
