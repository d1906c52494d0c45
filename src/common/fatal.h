// FatalError: the one exception type of the system, for the failures that
// stop the running command (the home cannot be created, the clock is before
// the epoch). It is thrown where the failure happens and caught only at the
// top: the test runner or a program's main.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kiv {

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The fixed text, and for a person the path involved and the next step
  // (lines shown after the text; never part of what()).
  FatalError(const std::string& text, std::string help)
      : std::runtime_error(text), help_(std::move(help)) {}

  // Empty, or lines ending in a line feed.
  const std::string& help() const { return help_; }

 private:
  std::string help_;
};

// Throws FatalError with the text `message`, ": " and `cause`.
[[noreturn]] inline void fail_fatal(std::string_view message, std::string_view cause) {
  std::string text(message);
  text += ": ";
  text += cause;
  throw FatalError(text);
}

// Throws FatalError with the text `message`, ": " and `cause`, and the lines
// `help` for a person.
[[noreturn]] inline void fail_fatal(std::string_view message, std::string_view cause,
                                    std::string help) {
  std::string text(message);
  text += ": ";
  text += cause;
  throw FatalError(text, std::move(help));
}

// Throws FatalError whose text is `message` alone.
[[noreturn]] inline void fail_fatal(std::string_view message) {
  throw FatalError(std::string(message));
}

}  // namespace kiv
