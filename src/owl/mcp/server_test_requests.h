// Requests the server tests send, written once.
#pragma once

namespace kiv::mcp {

// A client's first request, as the official SDK sends it.
inline constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";

}  // namespace kiv::mcp
