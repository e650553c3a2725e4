// Errors as values: every operation that can fail returns a Result or a Status,
// and the caller tests it on the next line.
#pragma once

#include <source_location>
#include <string>
#include <utility>
#include <variant>

// How the run shows a failure before it ends on it. The step that fails says
// which; only the driver shows it (and the check turns it into a finding).
enum class Shown {
  general,    // the general failure message in red as a warning
  warning,    // the step's own message, in its colour, as a warning
  command,    // the general failure message in red as an error, then the command's output
  statement,  // the general failure message in yellow as a plain line
};

struct Error {
  std::string text;  // what went wrong: the fatal line's text
  // What the run's log keeps in place of the text when it must not hold all of
  // it (a server's error that quotes a secret value); empty: the text itself.
  std::string logText = {};
  Shown shown = Shown::general;
  std::string message = {};  // Shown::warning: the step's own message
  std::string color = {};    // Shown::warning: the message's colour sequence
  std::string output = {};   // Shown::command: what the command wrote
  // Where the error was made, or the step that failed on it: a warning's or an
  // error's header names that source.
  std::source_location where = std::source_location::current();
  // The database server's or client library's error number (1205: a lock wait
  // given up), 0 for an error that did not come from there. Code that tells
  // one failure from another tests this, never the text.
  unsigned int code = 0;

  const std::string& logged() const { return logText.empty() ? text : logText; }
};

// A step's failure on `error`, shown as the general failure message with the
// step's own source in the header.
inline Error stepFailed(Error error, std::source_location where = std::source_location::current()) {
  error.shown = Shown::general;
  error.where = where;
  return error;
}
// A step's failure shown with the step's own message in its colour.
inline Error stepFailed(Error error, std::string message, std::string color,
                        std::source_location where = std::source_location::current()) {
  error.shown = Shown::warning;
  error.message = std::move(message);
  error.color = std::move(color);
  error.where = where;
  return error;
}
// A command's failure, shown with the command's output.
inline Error commandFailed(Error error, std::string output,
                           std::source_location where = std::source_location::current()) {
  error.shown = Shown::command;
  error.output = std::move(output);
  error.where = where;
  return error;
}
// A statement's failure, shown as a plain line.
inline Error statementFailed(Error error) {
  error.shown = Shown::statement;
  return error;
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that gives nothing back but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};
