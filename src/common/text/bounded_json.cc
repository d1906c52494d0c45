// The bounded JSON parser: nlohmann's iterative SAX parser driving a tree
// builder that counts depth and values and stops at the first one over.
#include "common/text/bounded_json.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace kiv {
namespace {

// The library's message without its own tag and place ("[json.exception.
// parse_error.101] parse error at line 1, column 2: "): the place is given
// once, counted the same way for every refusal.
std::string without_place(std::string message) {
  if (message.starts_with("[")) {
    if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  if (message.starts_with("parse error")) {
    if (const auto colon = message.find(": "); colon != std::string::npos) {
      message.erase(0, colon + 2);
    }
  }
  return message;
}

// Builds the tree as nlohmann's own DOM builder does (a stack of the open
// containers, never recursion), refusing past the limits.
template <class BasicJson>
class BoundedBuilder final : public nlohmann::json_sax<BasicJson> {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  BoundedBuilder(BasicJson& root, const JsonLimits& limits) : root_(root), limits_(limits) {}

  bool null() override { return add(BasicJson(nullptr)); }
  bool boolean(bool value) override { return add(BasicJson(value)); }
  bool number_integer(number_integer_t value) override { return add(BasicJson(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(BasicJson(value)); }
  bool number_float(number_float_t value, const string_t&) override {
    return add(BasicJson(value));
  }
  bool string(string_t& value) override { return add(BasicJson(std::move(value))); }
  bool binary(binary_t& value) override { return add(BasicJson::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(BasicJson::object()); }
  bool key(string_t& value) override {
    if (!count()) return false;
    key_ = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(BasicJson::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    if (!refused_) {
      refused_ = JsonError::Kind::Syntax;
      // The lexer stands just past the byte that did not fit.
      offset_ = position > 0 ? position - 1 : 0;
      syntax_ = without_place(error.what());
    }
    return false;
  }

  // Set once a limit or a syntax error stopped the parse.
  std::optional<JsonError::Kind> refused_;
  std::size_t offset_ = 0;
  std::string syntax_;

 private:
  bool count() {
    if (++values_ > limits_.max_values) {
      refused_ = JsonError::Kind::TooManyValues;
      return false;
    }
    return true;
  }

  // Places `value` where the parse stands: the root, the open array's end,
  // or the open object's last key. A pointer to it, for a container.
  BasicJson* place(BasicJson&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    BasicJson& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    BasicJson& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool add(BasicJson&& value) {
    if (!count()) return false;
    place(std::move(value));
    return true;
  }

  bool open(BasicJson&& container) {
    if (!count()) return false;
    if (stack_.size() >= limits_.max_depth) {
      refused_ = JsonError::Kind::TooDeep;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  BasicJson& root_;
  const JsonLimits& limits_;
  std::vector<BasicJson*> stack_;
  string_t key_;
  std::size_t values_ = 0;
};

// A character iterator over the text that counts how far the parser has
// read, so that a refusal can say where it stopped.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  std::size_t* consumed;  // the begin iterator's counter; null for the end

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    if (consumed != nullptr) ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

// The 1-based line and column (in bytes) of `offset` in `text`.
void locate(std::string_view text, std::size_t offset, JsonError& error) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  std::size_t line_start = 0;
  error.line = 1;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = before.size() - line_start + 1;
}

}  // namespace

template <class BasicJson>
Result<BasicJson, JsonError> parse_bounded_json(std::string_view text, const JsonLimits& limits) {
  BasicJson root;
  BoundedBuilder<BasicJson> builder(root, limits);
  std::size_t consumed = 0;
  const bool parsed =
      BasicJson::sax_parse(CountingIterator{text.data(), &consumed},
                           CountingIterator{text.data() + text.size(), nullptr}, &builder,
                           nlohmann::detail::input_format_t::json, true, false);
  if (parsed && !builder.refused_) return root;

  JsonError error;
  error.kind = builder.refused_.value_or(JsonError::Kind::Syntax);
  std::string what;
  switch (error.kind) {
    case JsonError::Kind::Syntax:
      what = builder.syntax_.empty() ? std::string("not JSON") : builder.syntax_;
      error.offset = builder.offset_;
      break;
    case JsonError::Kind::TooDeep:
      what = "nested deeper than " + std::to_string(limits.max_depth) + " levels";
      error.offset = consumed > 0 ? consumed - 1 : 0;
      break;
    case JsonError::Kind::TooManyValues:
      what = "more than " + std::to_string(limits.max_values) + " values";
      error.offset = consumed > 0 ? consumed - 1 : 0;
      break;
  }
  locate(text, error.offset, error);
  error.message =
      what + " at line " + std::to_string(error.line) + ", column " + std::to_string(error.column);
  return Err{std::move(error)};
}

template Result<nlohmann::json, JsonError> parse_bounded_json<nlohmann::json>(std::string_view,
                                                                              const JsonLimits&);
template Result<nlohmann::ordered_json, JsonError> parse_bounded_json<nlohmann::ordered_json>(
    std::string_view, const JsonLimits&);

}  // namespace kiv
