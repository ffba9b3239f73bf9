// A change of advanced options (120/102) with two million keys that the
// configuration does not know, as a confused or hostile data server may send
// one. The server reader handles nothing else meanwhile, and the link thread
// waits for the configuration lock to reload.
//
// The handler's own work on the decoded map is measured against a bare walk
// over the same map, and the whole handler (decoding included) against
// decoding the body alone; the difference of the latter two is again the
// handler's own share.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "AppConfig/app_config.h"
#include "AppConfig/log_file.h"
#include "ProtocolExtension/input_packet_data.h"
#include "ProtocolExtension/typed_value.h"
#include "fakes/null_master.h"
#include "fakes/temp_dir.h"
#include "handler/config_commands.h"

namespace {

namespace PE = ProtocolExtension;

constexpr std::size_t kUnknownOptions = 2'000'000;

// The loaded configuration file and one request, built once for all runs.
struct Request {
  Request() {
    const std::string path = dir.Write(
        "talvoren.ini", "[TALVOREN]\nserver_address = 127.0.0.1\nlog_dir = " + dir.File("logs") +
                            "\nmax_number_of_sql = 7000\nservice_guid_param = m.a {1}\n"
                            "[SERVER]\nkubernetes_cluster = prod\nignore_url = /x\n");
    if (!AppConfig::RefreshConfiguration(path).ok()) std::abort();
    for (std::size_t i = 0; i < kUnknownOptions; ++i) {
      options.Set(fmt::format("unknown_option_{:07}", i), PE::NewSTRINGS("1", false));
    }
    packet.WriteType(options);
  }
  ~Request() { AppConfig::CloseLogStream(); }

  fakes::TempDir dir;
  PE::TMAP options;
  PE::InputPacketData packet;
};

Request& Shared() {
  static Request request;
  return request;
}

void BM_BaselineWalkOptions(benchmark::State& state) {
  Request& r = Shared();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& [key, value] : r.options.Data) {
      n += key.size() + (dynamic_cast<const PE::STRINGS*>(value.get()) != nullptr);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kUnknownOptions);
}
BENCHMARK(BM_BaselineWalkOptions)->Unit(benchmark::kMillisecond);

// What the handler does with the decoded map.
void BM_ApplyOptions(benchmark::State& state) {
  Request& r = Shared();
  for (auto _ : state) {
    auto changed = AppConfig::UpdateConfValues(r.options);
    if (!changed.ok()) std::abort();
    benchmark::DoNotOptimize(*changed);
  }
  state.SetItemsProcessed(state.iterations() * kUnknownOptions);
}
BENCHMARK(BM_ApplyOptions)->Unit(benchmark::kMillisecond);

void BM_BaselineDecodeBody(benchmark::State& state) {
  Request& r = Shared();
  for (auto _ : state) {
    auto map = r.packet.GetDataAsTMAP();
    if (!map.ok()) std::abort();
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * kUnknownOptions);
}
BENCHMARK(BM_BaselineDecodeBody)->Unit(benchmark::kMillisecond);

void BM_HandleRequest(benchmark::State& state) {
  Request& r = Shared();
  fakes::NullMaster master;
  for (auto _ : state) {
    common::ByteBuffer result;
    handler::AgentConfigSetAdvancedConfig(result, r.packet, master);
    if (result.empty()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kUnknownOptions);
}
BENCHMARK(BM_HandleRequest)->Unit(benchmark::kMillisecond);

}  // namespace
