// Feeds arbitrary bytes to the link's server side. With the first byte odd,
// the rest is the body of the answer to a waiting session request; with it
// even, the rest is the data server's stream: every packet the frame reader
// completes is routed as the server reader routes it (keep-alive, response
// matched against the waiting session request, request). A routing failure
// ends the stream, as the reader's disposal would.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "AppConfig/app_config.h"
#include "ProtocolExtension/input_packet_data.h"
#include "common/log.h"
#include "fakes/null_master.h"
#include "net/frame_reader.h"
#include "net/network_manager.h"
#include "packet_stream.h"

namespace {

namespace PE = ProtocolExtension;

constexpr std::uint32_t kSessionKey = 1;

struct Link {
  fakes::NullMaster master;
  net::ResponseWaitTable table;
  std::shared_ptr<net::NetworkManager> manager;
  Link() {
    net::NetworkManager::Options options;
    options.waitTable = &table;
    manager = std::make_shared<net::NetworkManager>(master, "/nonexistent/talvoren.ini", options);
  }
};

void CheckState(const net::NetworkManager& m) {
  if (m.keepAliveTimeout() < 0) std::abort();
  if (m.networkState() < net::ManagerNetworkStateUnknown ||
      m.networkState() > net::ManagerNetworkStateSessionOpened) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = common::OpenProcessLogFile("/dev/null");
  (void)quiet;
  // Destroyed at exit before the log it writes to, so the manager's threads
  // are joined rather than left running while the process is torn down.
  static Link linkObject;
  Link* const link = &linkObject;
  net::NetworkManager& m = *link->manager;
  if (size == 0) return 0;

  AppConfig::SetInstanceId(5);
  m.SetConnectState(net::ManagerNetworkStateFaceChecked);
  PE::InputPacketData session = PE::InputPacketDataCreateForRequest(1, 1, 4000);
  session.RequestKey = kSessionKey;
  const auto now = std::chrono::steady_clock::now();
  link->table.AddResponsePacket(session, now);

  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    PE::InputPacketData answer =
        PE::InputPacketDataCreateForResponse(kSessionKey, common::CommandResultSuccessWithInfo, 0);
    answer.Write(rest);
    (void)m.HandleServerPacket(answer);
    CheckState(m);
  } else {
    net::SpanByteSource source(rest);
    net::PacketReader reader(source);
    fuzz::ForEachPacket(reader, [&m](PE::InputPacketData& packet) {
      common::Status routed = m.HandleServerPacket(packet);
      CheckState(m);
      return routed.ok();
    });
  }
  // Fire every timer so that the table does not grow from input to input.
  link->table.Expire(now + std::chrono::hours(1));
  if (link->table.WaitingCount() != 0 || link->table.TimerCount() != 0) std::abort();
  return 0;
}
