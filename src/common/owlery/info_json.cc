// The "info.json" reader: nlohmann's SAX parser for the JSON itself, and a
// handler that enforces the file's acceptance rules as the events arrive.
#include "common/owlery/info_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <bitset>
#include <cstddef>
#include <limits>

#include "common/platform/file_system.h"
#include "common/text/text.h"

namespace kiv {
namespace {

using Json = nlohmann::json;

// The record's keys in declared order; also the order of the array form.
enum class Field { OwlId, Started, Mode, Pid, SessionId, State, ParentPid, ParentId, AgentId, Cwd };
constexpr std::size_t kFieldCount = 10;
constexpr std::size_t kRequiredCount = 6;  // OwlId .. State
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "owl_id", "started",    "mode",      "pid",      "session_id",
    "state",  "parent_pid", "parent_id", "agent_id", "cwd"};

constexpr std::array<OwlState, 7> kStates = {OwlState::Listener, OwlState::Capsule, OwlState::Live,
                                             OwlState::Psyche,   OwlState::Spine,   OwlState::Touch,
                                             OwlState::Working};

std::optional<Field> field_named(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kKeys[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

std::optional<OwlState> state_named(std::string_view text) {
  for (OwlState state : kStates) {
    if (state_name(state) == text) return state;
  }
  return std::nullopt;
}

// Receives the parser's events for one document and builds the record. Every
// handler returns false on the first rule broken, which stops the parse.
class InfoJsonHandler {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(Scalar::Null, {}); }
  bool boolean(bool) { return scalar(Scalar::Other, {}); }
  // Only numbers written with a minus sign arrive here.
  bool number_integer(number_integer_t) { return scalar(Scalar::Other, {}); }
  bool number_unsigned(number_unsigned_t value) { return scalar(Scalar::Unsigned, {}, value); }
  // Fractions, exponents and integers beyond 64 bits.
  bool number_float(number_float_t, const string_t&) { return scalar(Scalar::Other, {}); }
  bool string(string_t& text) { return scalar(Scalar::String, text); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (form_ == Form::None) return form_ = Form::Object, true;
    if (state_object_ != StateObject::Off) return false;
    const auto slot = take_slot();
    if (!slot) return false;
    if (*slot == Slot::Skip) return skip_depth_ = 1, true;
    // The state alone may be spelled as {"<state>": null}.
    if (*slot == Slot::Field && current_ == Field::State) {
      return state_object_ = StateObject::WantKey, true;
    }
    return false;
  }

  bool end_object() {
    if (skip_depth_ > 0) return --skip_depth_, true;
    if (state_object_ != StateObject::Off) {
      if (state_object_ != StateObject::Done) return false;
      state_object_ = StateObject::Off;
      return true;
    }
    return finish();
  }

  bool start_array(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (form_ == Form::None) return form_ = Form::Array, true;
    if (state_object_ != StateObject::Off) return false;
    const auto slot = take_slot();
    if (!slot) return false;
    if (*slot == Slot::Skip) return skip_depth_ = 1, true;
    return false;
  }

  bool end_array() {
    if (skip_depth_ > 0) return --skip_depth_, true;
    return finish();
  }

  bool key(string_t& key) {
    if (skip_depth_ > 0) return true;
    if (state_object_ == StateObject::WantKey) {
      const auto state = state_named(key);
      if (!state) return false;
      record_.state = *state;
      state_object_ = StateObject::WantNull;
      return true;
    }
    if (state_object_ != StateObject::Off) return false;  // a second key
    const auto field = field_named(key);
    if (!field) {
      current_.reset();
      return true;
    }
    const auto index = static_cast<std::size_t>(*field);
    if (seen_.test(index)) return false;
    seen_.set(index);
    current_ = *field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // The record, once the whole document was accepted.
  std::optional<InfoJson> take() {
    if (!finished_) return std::nullopt;
    return std::move(record_);
  }

 private:
  enum class Form { None, Object, Array };
  enum class StateObject { Off, WantKey, WantNull, Done };
  enum class Scalar { Null, Unsigned, String, Other };
  // Where a value goes: into a field (named by current_), or nowhere.
  enum class Slot { Field, Skip };

  // Places the next value of the top-level container.
  std::optional<Slot> take_slot() {
    if (form_ == Form::Array) {
      if (next_index_ >= kFieldCount) return std::nullopt;
      seen_.set(next_index_);
      current_ = static_cast<Field>(next_index_++);
      return Slot::Field;
    }
    return current_ ? Slot::Field : Slot::Skip;
  }

  bool scalar(Scalar kind, std::string_view text, number_unsigned_t number = 0) {
    if (skip_depth_ > 0) return true;
    if (form_ == Form::None) return false;  // the document must be an object or array
    if (state_object_ != StateObject::Off) {
      if (state_object_ != StateObject::WantNull || kind != Scalar::Null) return false;
      state_object_ = StateObject::Done;
      return true;
    }
    const auto slot = take_slot();
    if (!slot) return false;
    if (*slot == Slot::Skip) return true;
    return store(*current_, kind, text, number);
  }

  bool store(Field field, Scalar kind, std::string_view text, number_unsigned_t number) {
    const bool is_text = kind == Scalar::String;
    const bool is_null = kind == Scalar::Null;
    const bool fits_pid =
        kind == Scalar::Unsigned && number <= std::numeric_limits<std::uint32_t>::max();
    switch (field) {
      case Field::OwlId:
        return is_text && (record_.owl_id = text, true);
      case Field::Started:
        return is_text && (record_.started = text, true);
      case Field::Mode:
        return is_text && (record_.mode = text, true);
      case Field::SessionId:
        return is_text && (record_.session_id = text, true);
      case Field::Pid:
        if (fits_pid) return record_.pid = static_cast<std::uint32_t>(number), true;
        if (is_text) return record_.pid = std::string(text), true;
        return false;
      case Field::State: {
        if (!is_text) return false;
        const auto state = state_named(text);
        return state && (record_.state = *state, true);
      }
      case Field::ParentPid:
        if (fits_pid) return record_.parent_pid = static_cast<std::uint32_t>(number), true;
        return is_null;
      case Field::ParentId:
        return store_optional_text(record_.parent_id, kind, text);
      case Field::AgentId:
        return store_optional_text(record_.agent_id, kind, text);
      case Field::Cwd:
        return store_optional_text(record_.cwd, kind, text);
    }
    return false;
  }

  static bool store_optional_text(std::optional<std::string>& slot, Scalar kind,
                                  std::string_view text) {
    if (kind == Scalar::Null) return true;
    if (kind != Scalar::String) return false;
    slot = std::string(text);
    return true;
  }

  // The top-level container closed: every required field must have come,
  // and the array form must hold exactly ten values.
  bool finish() {
    if (form_ == Form::Array && next_index_ != kFieldCount) return false;
    for (std::size_t i = 0; i < kRequiredCount; ++i) {
      if (!seen_.test(i)) return false;
    }
    finished_ = true;
    return true;
  }

  InfoJson record_;
  Form form_ = Form::None;
  StateObject state_object_ = StateObject::Off;
  std::bitset<kFieldCount> seen_;
  std::optional<Field> current_;
  std::size_t next_index_ = 0;
  std::size_t skip_depth_ = 0;  // nesting inside a skipped value
  bool finished_ = false;
};

}  // namespace

std::string_view state_name(OwlState state) {
  switch (state) {
    case OwlState::Listener:
      return "listener";
    case OwlState::Capsule:
      return "capsule";
    case OwlState::Live:
      return "live";
    case OwlState::Psyche:
      return "psyche";
    case OwlState::Spine:
      return "spine";
    case OwlState::Touch:
      return "touch";
    case OwlState::Working:
      return "working";
  }
  return "";
}

std::optional<InfoJson> parse_info_json(std::string_view text) {
  // The parser would skip a byte-order mark; the file must not begin with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser reads a NUL byte as the end of its input, which would let
  // anything after it through. Valid JSON holds none: inside a string it must
  // be escaped.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  InfoJsonHandler handler;
  // strict: nothing but white space may follow the value. Comments are refused.
  const bool accepted =
      Json::sax_parse(text.begin(), text.end(), &handler, nlohmann::json::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  if (!accepted) return std::nullopt;
  return handler.take();
}

std::optional<InfoJson> read_info_json(const std::filesystem::path& perch) {
  const auto bytes = platform::read_file(perch / "info.json");
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return parse_info_json(*bytes);
}

std::optional<std::uint32_t> read_pid(const std::filesystem::path& perch) {
  const auto record = read_info_json(perch);
  if (!record) return std::nullopt;
  if (const auto* number = std::get_if<std::uint32_t>(&record->pid)) return *number;
  return std::nullopt;
}

std::optional<std::uint32_t> read_parent_pid(const std::filesystem::path& perch) {
  const auto record = read_info_json(perch);
  if (!record) return std::nullopt;
  return record->parent_pid;
}

}  // namespace kiv
