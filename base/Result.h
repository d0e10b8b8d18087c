// Results instead of exceptions: every operation that can fail across a
// module boundary returns a Result<T> (or Status for no value) holding either
// the value or an Error with a code and a readable text.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace zr {

struct Error {
  int code = 0;       // errno value, or a module's own small code
  std::string text;   // what went wrong, for logs and people
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Error MakeError(int code, std::string text) { return Error{code, std::move(text)}; }
// An Error from errno at the call, prefixed with what was being done.
inline Error ErrnoError(const std::string& what, int err = errno) {
  return Error{err, what + ": " + std::strerror(err)};
}

}  // namespace zr
