// Profile building over arbitrary JSON: a list of element objects, or an
// "end_service" parameter whose "profile_data" holds one. Every list is built
// twice, with SQL parsing on and off and with different value lengths, and
// each profile that builds is encoded. Besides the sanitizers' checks, the
// target aborts when a built profile breaks what the encoder relies on: one
// content per element whose kind has an encoding, and bound places that
// stay inside the key they name.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/log.h"
#include "profile/profile.h"
#include "recorder/profile_record.h"
#include "recorder/raw_record.h"

namespace {

void Check(const common::ProfileData& data, std::size_t elements) {
  if (data.Profiles.size() != elements) std::abort();
  for (const auto& pi : data.Profiles) {
    if (pi.Content == nullptr) std::abort();
    if (const auto* sql = dynamic_cast<const profile::PiDBSqlExec*>(pi.Content.get())) {
      for (const auto& bound : sql->BoundParams) {
        if (!bound) continue;
        if (bound->EndIndex - bound->StartIndex != static_cast<std::int32_t>(bound->Key.size())) {
          std::abort();
        }
      }
    }
  }
  auto body = recorder::CreateRawRecordFromProfile(data);
  if (!body.ok()) std::abort();
  auto top = recorder::CreateRawRecord(common::RootRawDataType_PROFILE_LIST);
  top.WriteListRecord(&*body);
  if (top.ToBytes().size() < 4 + 1 + 9 + 5) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = [] {
    // Keep the failure lines of bad elements off the terminal.
    return common::OpenProcessLogFile("/dev/null").ok();
  }();
  (void)quiet;
  static simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(reinterpret_cast<const char*>(data), size).get(root) != simdjson::SUCCESS) {
    return 0;
  }
  simdjson::dom::array list;
  if (root.get_array().get(list) != simdjson::SUCCESS) {
    simdjson::dom::object profile_data;
    if (root["profile_data"].get_object().get(profile_data) != simdjson::SUCCESS ||
        profile_data["profiles"].get_array().get(list) != simdjson::SUCCESS) {
      return 0;
    }
  }
  std::size_t texts = 0;
  profile::RecordTextFunc record = [&texts](common::TextRecordType type, std::string_view,
                                            std::int32_t) {
    if (type != common::TextRecordTypeSql) std::abort();
    ++texts;
    return std::int32_t{0};
  };
  struct Options {
    bool parse;
    bool table;
    std::int32_t length;
  };
  for (Options o : {Options{true, true, 50}, Options{false, false, -1}, Options{true, false, 0}}) {
    auto built = profile::NewData(1, 2, list, record, o.parse, o.table, o.length);
    if (built.ok()) Check(*built, list.size() < 0xFFFFFF ? list.size() : built->Profiles.size());
  }
  return 0;
}
