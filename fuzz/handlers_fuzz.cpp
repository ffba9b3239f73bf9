// Feeds arbitrary request bodies to every command handler, through the
// dispatcher as the server reader calls it. The first byte picks the
// (command, sub-command) pair from the dispatch table; the rest is the body,
// shared with what is decoded from it as a received packet's is.
//
// The handlers that touch the host are kept inside a temporary directory:
// the configuration file, the agent log, the service dump directory and the
// application directory that the walks read are all in it, and it is emptied
// of dumps after each input. Two pairs do not go through the dispatcher:
// 140/30 (module upload, which writes into /tmp) is run with the same
// handler pointed at the temporary directory, and 170/21 (pending upgrade,
// which runs the Python package tool) is left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "AppConfig/app_config.h"
#include "ProtocolExtension/input_packet_data.h"
#include "common/log.h"
#include "fakes/null_master.h"
#include "handler/module_upload.h"
#include "net/dispatch.h"

namespace {

namespace fs = std::filesystem;
namespace PE = ProtocolExtension;

struct Sandbox {
  fs::path root;
  fs::path dumps;
  fs::path modules;
  fakes::NullMaster master;

  Sandbox() {
    std::string name = (fs::temp_directory_path() / "handlers_fuzz_XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    root = name;
    dumps = root / "dumps";
    modules = root / "modules";
    fs::create_directories(dumps);
    fs::create_directories(modules);
    fs::create_directories(root / "logs");
    fs::create_directories(root / "app" / "pkg");
    std::ofstream(root / "app" / "pkg" / "mod.py") << "x = 1\n";
    const fs::path config = root / "talvoren.ini";
    std::ofstream(config) << "[TALVOREN]\nserver_address = 127.0.0.1\nserver_port = 1\n"
                             "domain_id = 3\ninst_id = 4\nlog_dir = "
                          << (root / "logs").string() << "\nservice_dump_dir = " << dumps.string()
                          << "\n";
    if (!AppConfig::RefreshConfiguration(config.string()).ok()) std::abort();
    AppConfig::SetCurrentDirectory((root / "app").string());
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // What a handler left in the directories it writes.
  void Clean() {
    std::error_code ec;
    for (const fs::path& dir : {dumps, modules}) {
      for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = common::OpenProcessLogFile("/dev/null");
  (void)quiet;
  static Sandbox sandboxObject;
  Sandbox* sandbox = &sandboxObject;
  if (size == 0) return 0;

  const auto routes = net::DispatchTable();
  const auto& route = routes[data[0] % routes.size()];
  if (route.cmdKey == 170 && route.subKey == 21) return 0;

  PE::InputPacketData request = PE::InputPacketDataCreateForRequest(route.cmdKey, route.subKey,
                                                                    PE::InputPacketDefaultTimeOut);
  request.ShareBody();
  request.Write(std::span<const std::uint8_t>(data + 1, size - 1));

  if (route.cmdKey == 140 && route.subKey == 30) {
    common::ByteBuffer result;
    handler::UploadModuleInto(result, request, sandbox->master, sandbox->modules.string());
  } else {
    std::optional<PE::InputPacketData> reply = net::ProcessAgentHandler(request, sandbox->master);
    if (reply && reply->RequestKey != request.RequestKey) std::abort();
  }
  sandbox->Clean();
  return 0;
}
