// The hot path of every finished transaction: a slave's "end_service"
// parameter decoded into a ProfileData (with SQL normalisation through the
// parsed-SQL cache) and encoded into its profile and transaction-point
// records. Measured against a bare simdjson parse of the same text that
// visits every field; the ratio is reported as the counter x_bare_parse.
//
// Heap allocations are counted through the global operator new, so the
// counter allocs_per_op shows what one message costs the allocator.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <unordered_set>

#include "common/json_number.h"
#include "profile/profile.h"
#include "recorder/profile_record.h"
#include "recorder/raw_record.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counting allocator: malloc and free underneath, as the default one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const simdjson::padded_string& Message() {
  static const simdjson::padded_string text = [] {
    std::ifstream in(TALVOREN_SOURCE_DIR "/bench/data/end_service.json", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) std::abort();
    return simdjson::padded_string(bytes);
  }();
  return text;
}

// Seconds per operation of the bare parse, for the ratio of the other run.
double g_bare_parse_seconds = 0;

// CPU time of this thread: the ratio is less disturbed by other processes
// than with the wall clock.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Visit(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      double sum = 0;
      for (auto field : simdjson::dom::object(e)) sum += field.key.size() + Visit(field.value);
      return sum;
    }
    case element_type::ARRAY: {
      double sum = 0;
      for (auto item : simdjson::dom::array(e)) sum += Visit(item);
      return sum;
    }
    case element_type::STRING:
      return static_cast<double>(std::string_view(e).size());
    case element_type::BOOL:
      return bool(e) ? 1 : 0;
    case element_type::NULL_VALUE:
      return 0;
    default:
      return double(e);
  }
}

void BM_BareParseVisitAll(benchmark::State& state) {
  simdjson::dom::parser parser;
  const auto& text = Message();
  double start = ThreadSeconds();
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text).get(root) != simdjson::SUCCESS) std::abort();
    benchmark::DoNotOptimize(Visit(root));
  }
  g_bare_parse_seconds = (ThreadSeconds() - start) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

common::ZorivPointData ReadPoint(simdjson::dom::object o) {
  auto num = [&o](const char* key) {
    double v = 0;
    if (o.at_key(key).get_double().get(v) != simdjson::SUCCESS) v = 0;
    return v;
  };
  auto text = [&o](const char* key) {
    std::string_view v;
    if (o.at_key(key).get_string().get(v) != simdjson::SUCCESS) v = {};
    return std::string(v);
  };
  common::ZorivPointData x;
  x.Id = common::JsonNumberTo<std::int64_t>(num("txid"));
  x.Elapsed = common::JsonNumberTo<std::int64_t>(num("elapsed"));
  x.ElapsedCpu = common::JsonNumberTo<std::int64_t>(num("elapsed_cpu"));
  x.EndTime = common::JsonNumberTo<std::int64_t>(num("end_time"));
  x.SqlCount = common::JsonNumberTo<std::int32_t>(num("sql_count"));
  x.SqlTime = common::JsonNumberTo<std::int64_t>(num("sql_time"));
  x.FetchCount = common::JsonNumberTo<std::int32_t>(num("fetch_count"));
  x.FetchTime = common::JsonNumberTo<std::int64_t>(num("fetch_time"));
  x.ExternalCallCount = common::JsonNumberTo<std::int32_t>(num("external_call_count"));
  x.ExternalCallTime = common::JsonNumberTo<std::int64_t>(num("external_call_time"));
  x.ClientAddress = text("client_address");
  x.Tmonid = common::JsonNumberTo<std::int64_t>(num("tmonid"));
  x.UserHash = common::JsonNumberTo<std::int32_t>(num("user_hash"));
  x.ServiceHash = common::JsonNumberTo<std::int32_t>(num("service_hash"));
  x.Guid = text("guid");
  x.BrowserInfoHash = common::JsonNumberTo<std::int32_t>(num("browser_info_hash"));
  x.ErrorCode = common::JsonNumberTo<std::int16_t>(num("error_code"));
  x.IncomingType = common::JsonNumberTo<std::int32_t>(num("incoming_type"));
  x.IncomingKey = common::JsonNumberTo<std::int64_t>(num("incoming_key"));
  x.IncomingSid = common::JsonNumberTo<std::int16_t>(num("incoming_sid"));
  x.IncomingAgentId = common::JsonNumberTo<std::int32_t>(num("incoming_agent_id"));
  return x;
}

void BM_EndServiceDecodeAndEncode(benchmark::State& state) {
  simdjson::dom::parser parser;
  const auto& text = Message();
  // Stands in for the master's text cache: each text is sent once.
  std::unordered_set<std::int64_t> seen;
  profile::RecordTextFunc record = [&seen](common::TextRecordType type, std::string_view,
                                           std::int32_t hash) {
    seen.insert(static_cast<std::int64_t>(type) << 32 | static_cast<std::uint32_t>(hash));
    return std::int32_t{0};
  };
  std::size_t wire = 0;
  std::uint64_t allocations_before = g_allocations.load();
  double start = ThreadSeconds();
  for (auto _ : state) {
    simdjson::dom::object root;
    if (parser.parse(text).get_object().get(root) != simdjson::SUCCESS) std::abort();
    simdjson::dom::object profile_data;
    simdjson::dom::array profiles;
    double txid = 0;
    double service_hash = 0;
    if (root["profile_data"].get(profile_data) != simdjson::SUCCESS ||
        profile_data["profiles"].get(profiles) != simdjson::SUCCESS ||
        profile_data["txid"].get(txid) != simdjson::SUCCESS ||
        profile_data["service_hash"].get(service_hash) != simdjson::SUCCESS) {
      std::abort();
    }
    auto data = profile::NewData(common::JsonNumberTo<std::int64_t>(txid),
                                 common::JsonNumberTo<std::int32_t>(service_hash), profiles, record,
                                 true, true, 50);
    if (!data.ok()) std::abort();
    auto profile_record = recorder::CreateProfileListRecord(*data);
    if (!profile_record.ok()) std::abort();
    auto profile_bytes = profile_record->ToBytes();

    simdjson::dom::object zoriv;
    if (root["zoriv_data"].get(zoriv) != simdjson::SUCCESS) std::abort();
    auto point_body = recorder::CreateRawRecordFromZorivData(ReadPoint(zoriv));
    auto point_record = recorder::CreateRawRecord(common::RootRawDataType_TRANSACTION);
    point_record.WriteListRecord(&point_body);
    auto point_bytes = point_record.ToBytes();
    wire = profile_bytes.size() + point_bytes.size();
    benchmark::DoNotOptimize(profile_bytes.data());
    benchmark::DoNotOptimize(point_bytes.data());
  }
  double per_op = (ThreadSeconds() - start) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["wire_bytes"] = static_cast<double>(wire);
  state.counters["allocs_per_op"] = static_cast<double>(g_allocations.load() - allocations_before) /
                                    static_cast<double>(state.iterations());
  if (g_bare_parse_seconds > 0) state.counters["x_bare_parse"] = per_op / g_bare_parse_seconds;
}

// Registered in this order so that the bare parse has run when the ratio is
// taken.
BENCHMARK(BM_BareParseVisitAll);
BENCHMARK(BM_EndServiceDecodeAndEncode);

}  // namespace
