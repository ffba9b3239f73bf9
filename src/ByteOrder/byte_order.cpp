/*
 * Reads big-endian numbers and a one-byte-length text from a Reader. A short input gives 0 or an
 * empty string, never an error, and is consumed to its end.
 */
#include "ByteOrder/byte_order.h"

#include "common/log.h"

namespace ByteOrder {

std::int32_t ReadInt32(Reader& buffer) {
  auto value = buffer.ReadBigEndian<std::int32_t>();
  if (!value.ok()) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "ReadInt32 error - {}",
                          value.message());
    return 0;
  }
  return *value;
}

std::int64_t ReadInt64(Reader& buffer) { return buffer.ReadBigEndian<std::int64_t>().value_or(0); }

std::string ReadTinyString(Reader& buffer) {
  if (buffer.Empty()) return {};
  // This read cannot fail: the buffer is not empty, so the one length byte is there.
  std::uint8_t n = buffer.ReadBigEndian<std::uint8_t>().value_or(0);
  if (buffer.Remaining() < n) {
    buffer.Take(buffer.Remaining());
    return {};
  }
  auto bytes = buffer.Take(n);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace ByteOrder
