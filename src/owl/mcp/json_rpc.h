// JSON-RPC 2.0 over newline-delimited standard streams: reading one message
// line at a time within a size bound, and writing response lines.
//
// Pure text work over a FILE*; one reader per stream, not shared between
// threads.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::mcp {

using Json = nlohmann::ordered_json;

// The error codes JSON-RPC 2.0 defines, as the protocol uses them.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// One read from a LineReader.
struct InputLine {
  enum class Kind {
    Whole,    // `text` is a whole line, without its line feed (and a CR before it)
    TooLong,  // the line was longer than the bound; it was read past, not kept
    Cut,      // the input ended inside a line; `text` is what came of it
    End,      // the input ended at a line boundary
  };
  Kind kind = Kind::End;
  std::string text;
};

// Reads lines from `in`, holding at most `max_bytes` of one line in memory:
// a longer line is skipped up to its line feed and reported as TooLong. Reads
// only as far as the line asked for, so that a request is answered while the
// peer waits with the stream open.
class LineReader final {
 public:
  LineReader(std::FILE* in, std::size_t max_bytes) : in_(in), max_bytes_(max_bytes) {}

  // The next line; End (and End again) once the input is over or unreadable.
  InputLine next();

 private:
  std::FILE* in_;
  std::size_t max_bytes_;
};

// Compact JSON text of `value`; text that is not UTF-8 is written with
// U+FFFD in its place rather than failing.
std::string dump(const Json& value);

// The response line (no line feed) that carries `result_json`, a JSON text
// written as is, for request `id`.
std::string result_response(const Json& id, std::string_view result_json);

// The error response line (no line feed) for request `id` (null when the id
// is not known).
std::string error_response(const Json& id, int code, std::string_view message);

}  // namespace kiv::mcp
