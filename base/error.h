// Errors as values: a message, the causes it wraps, and an identity that callers test for.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::base {

// A fixed error of a component, compared by identity through a wrap chain. Declare one as
//   inline constexpr base::Sentinel kErrInvalid{"manifest: invalid"};
// so that every translation unit shares its address.
struct Sentinel {
  std::string_view text;
};

// An error value. Cheap to copy: the text and causes are shared and never change.
class Error {
 public:
  // An error whose whole text is `message`.
  explicit Error(std::string message);
  // The sentinel itself, as Go's `return ErrX`.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): reads as Go does.

  // An error with the full text `message` that wraps `causes` (Go's fmt.Errorf with one or more
  // %w verbs); Is and the errno tests look through every cause.
  static Error Wrapping(std::string message, std::initializer_list<Error> causes);
  static Error Wrapping(std::string message, std::vector<Error> causes);
  // An operating-system error: "op path: strerror" as Go's *PathError, or just the system's
  // text when op and path are empty.
  static Error FromErrno(int errno_value, std::string_view op = {}, std::string_view path = {});

  const std::string& message() const;
  // The errors this one wraps, outermost first (empty for a leaf).
  const std::vector<Error>& causes() const;
  // The errno this error or one of its causes carries, or 0.
  int Errno() const;

  bool Is(const Sentinel& sentinel) const;
  // Identity with another error value (the same error object, not equal text).
  bool Is(const Error& other) const;
  bool IsNotExist() const;
  bool IsPermission() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// "file does not exist" and "permission denied", as Go's fs.ErrNotExist and fs.ErrPermission;
// IsNotExist and IsPermission answer for these as for ENOENT and EACCES/EPERM.
inline constexpr Sentinel kErrNotExist{"file does not exist"};
inline constexpr Sentinel kErrPermission{"permission denied"};

// Go's io.EOF and io.ErrUnexpectedEOF: a stream that ended where a whole item (a frame, a JSON
// value) could begin, and one that ended inside an item.
inline constexpr Sentinel kErrEOF{"EOF"};
inline constexpr Sentinel kErrUnexpectedEOF{"unexpected EOF"};

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A new error from a format (fmt syntax).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "<formatted context>: <cause>", wrapping cause, as Go's fmt.Errorf("context: %w", cause).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  message += ": ";
  message += cause.message();
  return Error::Wrapping(std::move(message), {cause});
}

// The errors one per line, wrapping them all, as Go's errors.Join; success when `errors` is empty.
Status Join(const std::vector<Error>& errors);

// The error's text, or "" on success; for building messages from a Status.
std::string MessageOf(const Status& status);

}  // namespace pelmor::base

template <>
struct fmt::formatter<pelmor::base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const pelmor::base::Error& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
