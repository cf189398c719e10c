// Errors as values: every fallible operation returns Result<T>.
//
// An Error carries its full message text and, for errors the system names
// (end of stream, time-outs, the named errors of each package), an identity
// that callers compare with Is(). Wrapping keeps the identities of the cause,
// so "context: cause" chains stay recognisable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nimbra {

// The identity of a named error. Declare one per named error as an inline
// constant; identity is the object's address, the text its default message.
//   inline const ErrorKind ErrNotSafePath{"path is not subpath of home directory"};
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  Error();  // an anonymous error with an empty text; avoid, prefer New().

  // A named error with the kind's own text.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor)
  // A named error with a text of its own (the identity stays the kind's).
  Error(const ErrorKind& kind, std::string text);

  static Error New(std::string text);
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // An error from the operating system; ECONNRESET, ETIMEDOUT, ECANCELED and
  // end of file map onto the matching engine kinds.
  static Error FromErrno(int err, std::string_view context = {});
  static Error FromCode(const std::error_code& ec, std::string_view context = {});

  // "context: cause"; Is() still sees the cause's identity.
  Error Wrap(std::string_view context) const;
  template <typename... Args>
  Error Wrapf(fmt::format_string<Args...> f, Args&&... args) const {
    return Wrap(fmt::format(f, std::forward<Args>(args)...));
  }
  // An error with an arbitrary text that keeps this error as its cause
  // (Go's "%w" anywhere in the text).
  Error WithText(std::string text) const;
  // Adds an identity of its own to this error, keeping the cause.
  Error As(const ErrorKind& kind) const;

  // Joins several errors; the text is the texts separated by newlines and
  // Is() matches any of them. Empty errors are skipped.
  static Error Join(const std::vector<Error>& errs);

  const std::string& Message() const;
  bool Is(const ErrorKind& kind) const;
  // The operating-system error number when this error (or a cause) came from one.
  int Errno() const;
  bool Empty() const { return node_ == nullptr; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 public:
  struct Node;  // opaque

 private:
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& k) { return std::unexpected<Error>(Error(k)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::Format(f, std::forward<Args>(args)...));
}
inline Result<> Ok() { return {}; }

// Engine-wide named errors.
inline const ErrorKind ErrEOF{"EOF"};
inline const ErrorKind ErrUnexpectedEOF{"unexpected EOF"};
inline const ErrorKind ErrTimeout{"i/o timeout"};
inline const ErrorKind ErrCanceled{"context canceled"};
inline const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};
inline const ErrorKind ErrClosed{"use of closed network connection"};
inline const ErrorKind ErrShortWrite{"short write"};
inline const ErrorKind ErrNotSupported{"not supported"};
inline const ErrorKind ErrInvalidArgument{"invalid argument"};

// A misuse of a container or API (an empty pop, a bad index): a programming
// error that ends the process with the message on standard error.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace nimbra

// Early return of the error in a function returning Result<...>.
//   NIMBRA_TRY(auto v, Compute());      // declares v from the value
//   NIMBRA_TRY_VOID(DoThing());
#define NIMBRA_CAT_(a, b) a##b
#define NIMBRA_CAT(a, b) NIMBRA_CAT_(a, b)
#define NIMBRA_TRY_IMPL_(tmp, decl, expr, ret)                 \
  auto tmp = (expr);                                           \
  if (!tmp) ret ::std::unexpected(std::move(tmp).error());     \
  decl = std::move(*tmp)
#define NIMBRA_TRY(decl, expr) NIMBRA_TRY_IMPL_(NIMBRA_CAT(_nimbra_r, __LINE__), decl, expr, return)
#define NIMBRA_CO_TRY(decl, expr) NIMBRA_TRY_IMPL_(NIMBRA_CAT(_nimbra_r, __LINE__), decl, expr, co_return)
#define NIMBRA_TRY_VOID(expr)                                                         \
  do {                                                                                \
    auto _nimbra_v = (expr);                                                          \
    if (!_nimbra_v) return ::std::unexpected(std::move(_nimbra_v).error());           \
  } while (0)
#define NIMBRA_CO_TRY_VOID(expr)                                                      \
  do {                                                                                \
    auto _nimbra_v = (expr);                                                          \
    if (!_nimbra_v) co_return ::std::unexpected(std::move(_nimbra_v).error());        \
  } while (0)
