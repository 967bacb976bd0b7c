// Exceptions thrown by the numerical core; the Python boundary maps them to Python exceptions.
#pragma once

#include <stdexcept>
#include <string>

namespace imputer {

// A refusal of the caller's settings or data, with a message meant for the user.
class UserError : public std::runtime_error {
 public:
  enum class Kind { Type, Value };
  UserError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Raised to Python as ValueError.
class ValueError : public UserError {
 public:
  explicit ValueError(const std::string& message) : UserError(Kind::Value, message) {}
};

// Raised to Python as TypeError.
class TypeError : public UserError {
 public:
  explicit TypeError(const std::string& message) : UserError(Kind::Type, message) {}
};

// A violated internal condition (an index out of range, an impossible state). It reaches
// Python as the internal-error exception; any other std::exception that escapes does too.
class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& message) : std::logic_error(message) {}
};

}  // namespace imputer
