// Line framing and response texts of JSON-RPC 2.0 over standard streams.
#include "owl/mcp/json_rpc.h"

namespace kiv::mcp {

InputLine LineReader::next() {
  InputLine line;
  bool too_long = false;
  bool any = false;
  for (;;) {
    // getc, not fread: fread waits to fill its count, and the peer waits
    // for our answer before it writes more.
    const int c = std::getc(in_);
    if (c == EOF) {
      if (!any) return InputLine{};
      line.kind = too_long ? InputLine::Kind::TooLong : InputLine::Kind::Cut;
      if (too_long) line.text.clear();
      return line;
    }
    any = true;
    if (c == '\n') break;
    if (too_long) continue;
    if (line.text.size() >= max_bytes_) {
      too_long = true;
      line.text.clear();
      line.text.shrink_to_fit();
      continue;
    }
    line.text.push_back(static_cast<char>(c));
  }
  if (too_long) {
    line.kind = InputLine::Kind::TooLong;
    return line;
  }
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  line.kind = InputLine::Kind::Whole;
  return line;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string result_response(const Json& id, std::string_view result_json) {
  std::string text = R"({"jsonrpc":"2.0","id":)";
  text += dump(id);
  text += R"(,"result":)";
  text += result_json;
  text += "}";
  return text;
}

std::string error_response(const Json& id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  std::string text = R"({"jsonrpc":"2.0","id":)";
  text += dump(id);
  text += R"(,"error":)";
  text += dump(error);
  text += "}";
  return text;
}

}  // namespace kiv::mcp
