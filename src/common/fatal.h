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
  // The same with `lead`: lines shown before the fixed text, for a reason
  // that the fixed text words for another system than the one running.
  FatalError(const std::string& text, std::string help, std::string lead)
      : std::runtime_error(text), help_(std::move(help)), lead_(std::move(lead)) {}

  // Empty, or lines ending in a line feed.
  const std::string& help() const { return help_; }
  const std::string& lead() const { return lead_; }

 private:
  std::string help_;
  std::string lead_;
};

// All that a person is shown of `error`: its lead, its fixed text on a line
// of its own, then its help; ends in a line feed.
inline std::string fatal_report(const FatalError& error) {
  return error.lead() + error.what() + "\n" + error.help();
}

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

// Throws FatalError with the text `message`, ": " and `cause`, the lines
// `lead` shown before it and the lines `help` after it.
[[noreturn]] inline void fail_fatal(std::string_view message, std::string_view cause,
                                    std::string help, std::string lead) {
  std::string text(message);
  text += ": ";
  text += cause;
  throw FatalError(text, std::move(help), std::move(lead));
}

// Throws FatalError whose text is `message` alone.
[[noreturn]] inline void fail_fatal(std::string_view message) {
  throw FatalError(std::string(message));
}

}  // namespace kiv
