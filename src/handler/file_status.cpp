/*
 * Lists the files under the application directory as a stream table for command 160/10.
 * WriteFileStatus reads the request's INT "start", walks the tree through safe_files.h into
 * FileRow records, then writes one six-column row per file from that offset, plus the "total" and
 * "start" properties. Each row's key comes from FileKey, which joins Fnv1a32 of the base name with
 * the modification time.
 */
#include "handler/file_status.h"

#include <vector>

#include "AppConfig/app_config.h"
#include "ProtocolExtension/stream_builders.h"
#include "ProtocolExtension/typed_value.h"
#include "common/log.h"

namespace handler {

namespace {

using ProtocolExtension::InputPacketData;

// base() is the text after the last '/', or the whole name when it has none: "logs/a/app.log"
// gives "app.log".
struct FileRow {
  std::string name;  // relative to the application directory
  std::string_view base() const {
    std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string_view(name)
                                      : std::string_view(name).substr(slash + 1);
  }
  std::int64_t time;
  std::int64_t size;
};

}  // namespace

// Each char is taken as an unsigned byte, so bytes above 127 hash the same whether char is signed
// or not.
std::uint32_t Fnv1a32(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

// The shift drops the time's high 32 bits. Hash 0x89ABCDEF with time 0x100000005 gives key
// 0x0000000589ABCDEF.
std::int64_t FileKey(std::string_view baseName, std::int64_t modTimeMillis) {
  std::uint64_t key = static_cast<std::uint64_t>(Fnv1a32(baseName)) |
                      (static_cast<std::uint64_t>(modTimeMillis) << 32);
  return static_cast<std::int64_t>(key);
}

void WriteFileStatus(common::ByteBuffer& result, const InputPacketData& request,
                     const std::string& appDir, const WalkLimits& limits) {
  auto body = request.GetDataAsTMAP();
  // A body that is not a map, or has no INT "start", writes nothing, so the reply carries no body.
  if (!body.ok()) return;
  const auto* start = dynamic_cast<const ProtocolExtension::INT*>((*body)->Find("start"));
  if (start == nullptr) return;
  if (appDir.empty()) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "AgentNowStatFiles: pwd is empty");
    return;
  }

  // A directory that cannot be opened leaves this empty; the table is still written, with no rows.
  std::vector<FileRow> files;
  auto dir = OpenDirectory(appDir);
  if (dir.ok()) {
    WalkEnd end = WalkTree(dir->get(), limits, [&](const WalkEntry& entry) {
      files.push_back(FileRow{JoinPath(entry.directory, entry.name), ModTimeMillis(entry.st),
                              entry.st.st_size});
      return true;
    });
    // A walk cut short by a limit still lists what it collected; the cut is only logged.
    if (end == WalkEnd::EntryLimit || end == WalkEnd::TimeLimit) {
      common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                            "AgentNowStatFiles: walk of {} stopped at the {}", ForLog(appDir),
                            end == WalkEnd::EntryLimit ? "entry limit" : "time limit");
    }
  }

  static const std::string kHead[] = {"key", "time", "name", "mode", "size", "clazz"};
  auto table = ProtocolExtension::NewStreamTable(kHead);
  std::int32_t skip = start->Data;
  std::size_t first = 0;
  // With 10 files: start 3 gives rows 3..9 and "start" 0; start 15 gives no rows and "start" 5;
  // start 0 or below lists every row and sends the value back unchanged.
  if (skip > 0) {
    first = std::min(files.size(), static_cast<std::size_t>(skip));
  }
  for (std::size_t i = first; i < files.size(); ++i) {
    const FileRow& file = files[i];
    table.AppendLong(FileKey(file.base(), file.time), false);
    table.AppendLong(file.time, false);
    table.AppendString(file.name, false);
    table.AppendTinyString("WR", false);
    // Only the size's low 32 bits are kept, read as signed: a size of 2^32 + 10 is sent as 10.
    table.AppendInt32(static_cast<std::int32_t>(static_cast<std::uint32_t>(file.size)), false);
    table.AppendString("Native", true);
  }
  // Taken from the table's own row count, so the files skipped before `first` are not counted.
  table.PutPropertyInt32("total", table.RowCount());
  table.PutPropertyInt32("start",
                         static_cast<std::int32_t>(skip - static_cast<std::int64_t>(first)));
  table.WriteStream(result);
}

Answer AgentNowStatFiles(common::ByteBuffer& result, const InputPacketData& request,
                         common::IMasterAgent&) {
  WriteFileStatus(result, request, AppConfig::GetCurrentDirectory());
  return Answer::Reply;
}

}  // namespace handler
