// Error values: a message with an optional cause, wrapped the way Go's %w wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace korva {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The whole message, causes included ("registering with relay: connection refused").
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // A typed marker a caller can test for anywhere along the cause chain.
  template <typename Marker>
  Error& mark() {
    marker_ = &typeid(Marker);
    return *this;
  }
  template <typename Marker>
  bool is() const {
    for (const Error* e = this; e; e = e->cause())
      if (e->marker_ && *e->marker_ == typeid(Marker)) return true;
    return false;
  }

  friend Error wrap(Error cause, std::string context);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const std::type_info* marker_ = nullptr;
};

// "context: cause", keeping the cause reachable.
inline Error wrap(Error cause, std::string context) {
  Error outer(context + ": " + cause.message());
  outer.cause_ = std::make_shared<const Error>(std::move(cause));
  return outer;
}

template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
Error wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(errorf(format, std::forward<Args>(args)...));
}

}  // namespace korva
