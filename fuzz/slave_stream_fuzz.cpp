// A slave's whole byte stream, from its greeting to its end, through the
// master's connection handling: the greeting, the framing, the parameter
// limits and the JSON reading must hold whatever the bytes are.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "AppConfig/config.h"
#include "agent/exit_channel.h"
#include "agent/master.h"
#include "agent/slave.h"
#include "common/interfaces.h"
#include "common/log.h"
#include "platform/unique_fd.h"

namespace {

// Accepts everything the slave handlers might send to the data server.
class NullLink : public common::IEkvarCommunicator {
 public:
  void DecrementMustGetResponse(std::uint32_t) override {}
  common::IMasterAgent* GetMaster() override { return nullptr; }
  void QueueMustGetResponse(const common::RequestInfo&, std::int32_t) override {}
  bool RemoveMustGetResponse(std::uint32_t) override { return true; }
  void SendProfile(common::ProfileData) override {}
  void SendRawRecord(std::unique_ptr<common::IRawRecord>) override {}
  void SendRealtimeRecord(std::unique_ptr<common::IRealtimeObjectRecord>) override {}
  void SendSlaveResponse(std::uint32_t, common::CommandResultType,
                         std::shared_ptr<const common::TYPE>, bool) override {}
  bool SendText(common::TextRecordType, std::int32_t, const std::string&) override { return true; }
  void SendWarning(std::int32_t, std::int64_t, std::int32_t) override {}
  void SendZorivPoint(const common::ZorivPointData&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = common::OpenProcessLogFile("/dev/null").ok();
  (void)quiet;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  platform::UniqueFd masterEnd(fds[0]);
  platform::UniqueFd peer(fds[1]);

  agent::ExitChannel channel;
  std::thread watcher([&] { (void)channel.Receive(); });
  // The peer writes the input and stops; it never reads, so whatever the
  // master answers stays in the socket buffer.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < size) {
      ssize_t sent = ::send(peer.get(), data + off, size - off, MSG_NOSIGNAL);
      if (sent <= 0) break;
      off += static_cast<std::size_t>(sent);
    }
    ::shutdown(peer.get(), SHUT_WR);
  });

  auto master = agent::NewMaster("/nonexistent/fuzz.sock", AppConfig::Config{}, channel);
  master->SetProxy(std::make_shared<NullLink>());
  auto slave = agent::NewSlave(master, std::move(masterEnd));
  master->addSlave(slave);
  slave->handle();  // removes the slave: the watcher takes the count

  writer.join();
  watcher.join();
  return 0;
}
