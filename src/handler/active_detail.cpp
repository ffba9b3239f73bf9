#include "handler/active_detail.h"

#include <nlohmann/json.hpp>
#include <string>

#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/stream_builders.h"
#include "common/helpers.h"

namespace handler {

common::Status ActiveServiceDetailInput::SetValue(std::string_view key, ByteOrder::Reader& buffer) {
  if (key == "txid" || key == "thread" || key == "priority") {
    // Fixed-width numbers whatever their code says: the code is skipped unread.
    buffer.Take(1);
    if (key == "txid") {
      Txid = ByteOrder::ReadInt64(buffer);
    } else if (key == "thread") {
      Thread = ByteOrder::ReadInt32(buffer);
    } else {
      Priority = ByteOrder::ReadInt32(buffer);
    }
    return common::Status::Ok();
  }
  // The decoder reads the code itself, so it starts at the code. The value
  // is only checked and stepped over, never built.
  common::Status skipped = ProtocolExtension::SkipValue(buffer);
  if (!skipped.ok()) return common::Status::Errorf("value of \"{}\": {}", key, skipped.message());
  return common::Status::Ok();
}

ActiveServiceDetailInput GetActiveServiceDetailInput(std::span<const std::uint8_t> body) {
  ActiveServiceDetailInput input;
  ByteOrder::Reader reader(body);
  auto code = reader.ReadBigEndian<std::uint8_t>();
  if (!code.ok() || *code != common::DT_TMAP) return input;
  std::int32_t count = ByteOrder::ReadInt32(reader);
  while (count > 0 && !reader.Empty()) {
    std::string key = ByteOrder::ReadTinyString(reader);
    // Past a value that does not decode the next key would be read from the
    // middle of that value.
    if (!input.SetValue(key, reader).ok()) break;
    --count;
  }
  return input;
}

bool ActiveServiceDetail(common::ByteBuffer&, const ProtocolExtension::InputPacketData& request,
                         const ActiveServiceDetailInput& input, common::IMasterAgent& master) {
  const bool preventCallStack = master.GetPreventCallstack();
  const common::RequestInfo mustResponse{request.RequestKey, request.CmdKey, request.SubKey,
                                         kActiveDetailTimeoutSeconds};
  const nlohmann::ordered_json param = {{"txid", input.Txid},
                                        {"request_id", request.RequestKey},
                                        {"prevent_call_stack", preventCallStack}};
  return master.SendCommandToSlave(false, "active_detail", param.dump(), mustResponse);
}

Answer ActiveServiceDetail(common::ByteBuffer& result,
                           const ProtocolExtension::InputPacketData& request,
                           common::IMasterAgent& master) {
  ActiveServiceDetail(result, request, GetActiveServiceDetailInput(request.GetData()), master);
  return Answer::Later;
}

std::unique_ptr<common::TYPE> ActiveServiceDetailFromSlave(
    const common::ActiveServiceDetail& detail) {
  auto map = std::make_unique<ProtocolExtension::StreamTMAP>();
  map->AppendString("threadName", std::to_string(detail.ThreadId));
  map->AppendString("serviceName", detail.ServiceName);
  map->AppendInt32("elapsed", detail.ElapsedTime);
  map->AppendString("browser", detail.BrowserInfo);
  map->AppendTinyBytes("ipaddr", common::BytesFromIP(detail.ClientAddress));
  map->AppendString("httpMethod", detail.HttpMethod);
  map->AppendString("httpQuery", detail.HttpQuery);
  if (detail.SqlHash != 0) {
    map->AppendInt32("sqlHash", detail.SqlHash);
    map->AppendInt64("sqlCurTime", static_cast<std::int64_t>(detail.SqlCurTime));
  }
  map->AppendString("guid", detail.Guid);
  map->AppendInt64("txid", detail.Txid);
  map->AppendInt32("sqlCount", detail.SqlCount);
  map->AppendInt32("sqlTime", detail.SqlTime);
  map->AppendInt32("txcallCount", detail.TxCount);
  map->AppendInt32("txcallTime", detail.TxTime);
  map->AppendInt32("fetchCount", detail.FetchCount);
  map->AppendString("stack", detail.StackTrace);
  map->AppendInt32("cpuTime", detail.CpuTime);
  map->AppendByte("threadSuspended", 0);
  map->AppendInt64("agentStartTime", detail.StartTime);
  return map;
}

}  // namespace handler
