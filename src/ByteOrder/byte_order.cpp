#include "ByteOrder/byte_order.h"

#include "common/log.h"

namespace ByteOrder {

std::int32_t ReadInt32(Reader& buffer) {
  // The texts of the read errors that the log line has always carried: nothing
  // left at all, or a number cut short.
  const char* error = buffer.Empty() ? "EOF" : "unexpected EOF";
  std::int32_t value = 0;
  if (!buffer.ReadBigEndian(value)) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "ReadInt32 error - {}", error);
    return 0;
  }
  return value;
}

std::int64_t ReadInt64(Reader& buffer) {
  std::int64_t value = 0;
  buffer.ReadBigEndian(value);
  return value;
}

std::string ReadTinyString(Reader& buffer) {
  if (buffer.Empty()) return {};
  std::uint8_t n = 0;
  buffer.ReadBigEndian(n);
  if (buffer.Remaining() < n) {
    buffer.Take(buffer.Remaining());
    return {};
  }
  auto bytes = buffer.Take(n);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace ByteOrder
