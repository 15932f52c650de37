#pragma once
// Failures kept in a recording. A call that failed while recording must fail
// the same way when it is replayed, because the collectors' guards decide by
// the kind of an error (a WMI error with a "WMI is down" code aborts a Windows
// inventory, any other error costs one value). A stored failure therefore keeps
// the kind, the text and the fields that the guards read, and is raised again
// as that kind.
//
// The kinds that can be stored are one explicit table in stored_error.cpp; an
// error of a kind missing from it is kept under the closest listed kind it
// derives from, or else under the generic kind "exception", which is raised
// again as UnknownRecordedError. A new error kind that collectors must tell
// apart in replay is added to that table.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"

namespace holdra {

using json = nlohmann::ordered_json;

// A replay could not answer the way the caller needs (a recorded file read that
// holds no file content, an operation reached the system during a replay).
class ReplayError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// Raised again for a stored failure of a kind that cannot be rebuilt as itself.
class UnknownRecordedError : public HoldraError {
 public:
  UnknownRecordedError(std::string message, std::string original_type)
      : HoldraError(std::move(message)), original_type_(std::move(original_type)) {}
  // The type name of the error when it was recorded (may be empty).
  const std::string& original_type() const { return original_type_; }

 private:
  std::string original_type_;
};

class StoredException {
 public:
  // Keeps the failure held by `error` (an empty pointer gives the generic kind).
  static StoredException capture(const std::exception_ptr& error);
  // From the JSON form written by to_json; throws ReplayError when it is not one.
  static StoredException from_json(const json& value);

  // {"kind": ..., "message": ..., <fields of the kind>, "cause": <stored>}; the
  // cause is present for an error that nests another one.
  const json& to_json() const { return value_; }
  const std::string& kind() const;
  const std::string& message() const;

  // The failure rebuilt as its kind, with its text, fields and nested cause.
  std::exception_ptr to_exception_ptr() const;
  [[noreturn]] void raise() const;

  friend bool operator==(const StoredException& a, const StoredException& b) { return a.value_ == b.value_; }

 private:
  explicit StoredException(json value) : value_(std::move(value)) {}
  json value_;
};

// The names of the storable kinds, most specific first; the last is the
// generic "exception".
std::vector<std::string_view> stored_error_kinds();

}  // namespace holdra
