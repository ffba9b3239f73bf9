/*
 * Receives each named message a slave sends, decodes its JSON parameter and applies it to the
 * slave, the master or the data-server link. RouteSlaveCommand looks the name up in a static
 * table, builds a SlaveContext holding the link of the moment, and runs the handler under a guard
 * that turns exceptions into logged failures. Each handler reads its parameter once through
 * ReadParam, whose lambda fills locals through JsonFields readers. Only after the whole parameter
 * is read does it touch shared state, taking activeServicesLock, InfoLock or ServiceDumpLock where
 * needed. Lists and text maps are capped; what lies beyond is counted and logged.
 */
#include "agent/slave_handlers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AppConfig/app_config.h"
#include "agent/json_fields.h"
#include "agent/master.h"
#include "agent/slave.h"
#include "agent/slave_records.h"
#include "common/log.h"
#include "handler/active_detail.h"
#include "handler/agent_check.h"
#include "profile/profile.h"

namespace agent {
namespace {

using common::Status;

// Agent check answers carry their request id under this key. It also starts with
// kAgentParamPrefix, so the handlers take it out before moveAgentParams runs; otherwise it would
// be moved as the parameter "request_id".
constexpr std::string_view kRequestIdKey = "talvoren.request_id";
// A key made of this prefix and one further name, without another dot, is an agent parameter (see
// moveAgentParams).
constexpr std::string_view kAgentParamPrefix = "talvoren.";

// Reads the message's parameter into `decode` (see Slave::readParam). False
// when the stream broke inside the parameter: the message is cut, is not
// handled, and the connection ends.
template <typename Decode>
bool ReadParam(SlaveContext& context, Decode&& decode) {
  context.slave.readParam(std::forward<Decode>(decode));
  return !context.slave.streamBroken();
}

// The elements of the list under `key` that are objects, each read with
// `read`, at most `limit` of them. Elements of another kind and failures
// inside an element are the list's failure; the elements beyond the limit
// are counted in `dropped`.
template <typename Read>
auto ReadObjectList(JsonFields& fields, std::string_view key, std::size_t limit, Read&& read)
    -> std::pair<std::vector<decltype(read(fields))>, std::size_t> {
  std::vector<decltype(read(fields))> records;
  std::size_t dropped = 0;
  auto list = fields.Array(key);
  // Without a list under the key the result is empty and nothing counts as dropped; whether that
  // is a failure is up to fields.Array.
  if (!list) return {std::move(records), dropped};
  for (simdjson::dom::element element : *list) {
    JsonFields entry(element);
    // The kind is checked before the limit, so a non-object past the limit still fails the list
    // instead of counting as dropped. With limit 2 and [obj, 5, obj, obj], the result is two
    // records, one dropped and a failure for 5.
    if (!entry.Object()) {
      fields.Fail(key, entry.status().message());
      continue;
    }
    if (records.size() >= limit) {
      ++dropped;
      continue;
    }
    // The record is kept even when reading it failed; the element's failure is carried onto the
    // outer fields under the list's key.
    records.push_back(read(entry));
    if (auto status = entry.status(); !status.ok()) fields.Fail(key, status.message());
  }
  return {std::move(records), dropped};
}

void LogDropped(std::string_view message, std::size_t dropped, std::size_t limit, Slave& slave) {
  // Nothing dropped, nothing logged.
  if (dropped == 0) return;
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                        "{} - {} entries from slave(pid: {}) beyond the limit of {} dropped",
                        message, dropped, slave.pid.load(), limit);
}

// An object of text values (the agent check answers), at most `limit`
// entries besides the request id; those beyond are counted in `dropped`. A
// value of another kind leaves its entry out and is the object's failure; of
// a key given twice the last value counts.
TextMap ReadTextMap(JsonFields& fields, std::size_t limit, std::size_t& dropped) {
  TextMap map;
  auto object = fields.Object();
  if (!object) return map;
  for (auto [key, value] : *object) {
    std::string_view text;
    if (value.get_string().get(text) == simdjson::SUCCESS) {
      // Only a new key is refused once the map is full; a repeated key overwrites, and the request
      // id always gets in. With limit 2 and a, b already held, "c" is dropped, "a" is replaced,
      // and the request id makes the map three entries long.
      if (map.size() >= limit && key != kRequestIdKey && !map.contains(std::string(key))) {
        ++dropped;
        continue;
      }
      map.insert_or_assign(std::string(key), std::string(text));
    } else if (!value.is_null()) {
      fields.Fail(key, std::string("cannot decode ") + JsonKindName(value) + " as string");
    }
  }
  return map;
}

Status processSlaveInfo(SlaveContext& context) {
  std::int32_t count = 0;
  // A broken stream returns ok, so the dispatch guard logs nothing; the cut message changes
  // nothing and the connection ends.
  if (!ReadParam(context, [&](JsonFields& f) { f.Field("dynamic_profile_count", count); })) {
    return Status::Ok();
  }
  // A parameter without the field stores 0 here.
  context.slave.DynamicProfileCount = count;
  return Status::Ok();
}

Status processStartupInfo(SlaveContext& context) {
  std::string path;
  if (!ReadParam(context, [&](JsonFields& f) { f.Field("python_bin_path", path); })) {
    return Status::Ok();
  }
  auto& info = context.master.GetAgentInfo();
  // InfoLock guards the agent info shared with other slaves' threads and the check answers.
  std::scoped_lock lock(info.InfoLock);
  info.PythonBinPath = std::move(path);
  return Status::Ok();
}

Status processStartService(SlaveContext& context) {
  // The content says nothing the master uses; it is not even parsed.
  if (!context.slave.dropParam().ok()) return Status::Ok();
  // Both counters move under activeServicesLock, the lock that also guards the swap of each
  // slave's active list.
  std::unique_lock lock(context.master.activeServicesLock);
  ++context.slave.requestProcessed;
  context.master.activeServiceCounter().Increment();
  return Status::Ok();
}

// "profile_data": the list stays a view into the slave's parameter, valid
// until the slave's next read.
struct ProfileParam {
  std::int64_t Txid = 0;
  std::int32_t ServiceHash = 0;
  // Empty when the parameter has no "profiles" list, which BuildProfile turns into a profile
  // without entries.
  std::optional<simdjson::dom::array> Profiles;
};

ProfileParam ReadProfileParam(JsonFields& fields) {
  ProfileParam param;
  fields.Field("txid", param.Txid);
  fields.Field("service_hash", param.ServiceHash);
  param.Profiles = fields.Array("profiles");
  return param;
}

common::StatusOr<common::ProfileData> BuildProfile(SlaveContext& context,
                                                   const ProfileParam& param) {
  // No profile list gives a profile with only the transaction id and service hash.
  if (!param.Profiles) return common::ProfileData{param.Txid, param.ServiceHash, {}};
  // The recorder lives for this call only; recordText refers to it by reference while
  // profile::NewData runs.
  Master::TextRecorder recorder = context.master.textRecorder();
  auto recordText = [&recorder](common::TextRecordType type, std::string_view text,
                                std::int32_t hash) { return recorder(type, text, hash); };
  auto profile = profile::NewData(
      param.Txid, param.ServiceHash, *param.Profiles, recordText, AppConfig::GetEnableParseSql(),
      AppConfig::GetEnableParseSqlTableName(), AppConfig::GetSqlProfileBindParamLength());
  if (!profile.ok()) {
    // An empty message is replaced so that the dispatch guard's log line still says what failed.
    return Status::Error(profile.message().empty() ? "the profile cannot be built"
                                                   : profile.message());
  }
  return std::move(*profile);
}

Status processEndService(SlaveContext& context) {
  std::optional<common::ZorivPointData> point;
  ProfileParam param;
  if (!ReadParam(context, [&](JsonFields& f) {
        point = ReadObjectField(f, "zoriv_data", ReadZorivPointData);
        // A missing "profile_data" becomes txid 0, hash 0 and no profiles, which still yields an
        // empty profile below.
        param = ReadObjectField(f, "profile_data", ReadProfileParam).value_or(ProfileParam{});
      })) {
    return Status::Ok();
  }
  // The profile is built before the link is checked, so a bad profile fails the message even while
  // no link is present.
  auto profile = BuildProfile(context, param);
  if (!profile.ok()) return profile.status();
  // Without a link the built profile and the point are discarded.
  if (!context.link) return Status::Ok();
  // A profile that cannot be encoded fails the message: its point stays
  // unsent with it.
  return context.link->SendTransaction(std::move(*profile), point);
}

Status processMidProfile(SlaveContext& context) {
  ProfileParam param;
  if (!ReadParam(context, [&](JsonFields& f) {
        param = ReadObjectField(f, "profile_data", ReadProfileParam).value_or(ProfileParam{});
      })) {
    return Status::Ok();
  }
  auto profile = BuildProfile(context, param);
  if (!profile.ok()) return profile.status();
  // The send's outcome is not checked; only a profile that could not be built fails the message.
  if (context.link) context.link->SendProfile(std::move(*profile));
  return Status::Ok();
}

Status processRecordText(SlaveContext& context) {
  std::uint8_t type = 0;
  std::string text;
  std::int32_t hash = 0;
  if (!ReadParam(context, [&](JsonFields& f) {
        f.Field("type", type);
        f.Field("text", text);
        f.Field("text_hash", hash);
      })) {
    return Status::Ok();
  }
  // Exactly as received: the slave keeps its own record of what it sent.
  if (context.link) {
    (void)context.link->SendText(static_cast<common::TextRecordType>(type), hash, text);
  }
  return Status::Ok();
}

Status processRecordWarning(SlaveContext& context) {
  std::int32_t warningType = 0;
  std::int64_t txid = 0;
  std::int32_t oid = 0;
  if (!ReadParam(context, [&](JsonFields& f) {
        f.Field("warning_type", warningType);
        f.Field("txid", txid);
        f.Field("oid", oid);
      })) {
    return Status::Ok();
  }
  // Absent fields go out as 0.
  if (context.link) context.link->SendWarning(warningType, txid, oid);
  return Status::Ok();
}

Status processRecordMetric(SlaveContext& context) {
  std::int64_t gcTime = 0;
  std::int64_t gcCount = 0;
  std::int32_t uncollectable = 0;
  std::vector<float> genTime;
  std::optional<common::DBConnection> connections;
  if (!ReadParam(context, [&](JsonFields& f) {
        f.Field("gc_time", gcTime);
        f.Field("gc_count", gcCount);
        f.Field("uncollectable_count", uncollectable);
        // One element that is not a number fails the field and empties the whole list, so [0.5,
        // "x"] stores an empty gcGenTime, not [0.5].
        if (auto list = f.Array("gc_gen_time")) {
          for (simdjson::dom::element element : *list) {
            double value;
            if (element.get_double().get(value) != simdjson::SUCCESS) {
              f.Fail("gc_gen_time",
                     std::string("cannot decode ") + JsonKindName(element) + " as number");
              genTime.clear();
              break;
            }
            genTime.push_back(static_cast<float>(value));
          }
        }
        if (auto list = f.Array("db_connection")) {
          // Entries 0 and 1 only; the others are not looked at.
          double figures[2];
          std::size_t read = 0;
          for (simdjson::dom::element element : *list) {
            // The third and later elements are never checked: [3, 5, "x"] still gives 3 and 5.
            if (read == 2) break;
            if (element.get_double().get(figures[read]) != simdjson::SUCCESS) {
              f.Fail("db_connection",
                     std::string("cannot decode ") + JsonKindName(element) + " as number");
              break;
            }
            ++read;
          }
          // Fewer than two numbers, as in [3] or [3, "x"], leave connections unset and the slave's
          // previous figures in place.
          if (read == 2) {
            connections = common::DBConnection{common::JsonNumberTo<std::int32_t>(figures[0]),
                                               common::JsonNumberTo<std::int32_t>(figures[1])};
          }
        }
      })) {
    return Status::Ok();
  }
  Slave& slave = context.slave;
  slave.gcTime = gcTime;
  slave.gcCount = gcCount;
  slave.gcUncollectable = uncollectable;
  // The generation times are always replaced, even by an empty list.
  slave.gcGenTime = std::move(genTime);
  if (connections) slave.setDbConnections(*connections);
  return Status::Ok();
}

Status processActiveServiceList(SlaveContext& context) {
  std::vector<common::ActiveService> services;
  std::size_t dropped = 0;
  if (!ReadParam(context, [&](JsonFields& f) {
        std::tie(services, dropped) =
            ReadObjectList(f, "active_services", kMaxActiveServicesPerSlave, ReadActiveService);
      })) {
    return Status::Ok();
  }
  LogDropped("active_service_list", dropped, kMaxActiveServicesPerSlave, context.slave);
  {
    std::unique_lock lock(context.master.activeServicesLock);
    // Swapping keeps the lock short: no element is built or freed while it is held.
    context.slave.activeServices.swap(services);
  }
  // `services` now holds the previous list, released outside the lock.
  return Status::Ok();
}

Status processActiveDetail(SlaveContext& context) {
  common::ActiveServiceDetail detail;
  if (!ReadParam(context, [&](JsonFields& f) { detail = ReadActiveServiceDetail(f); })) {
    return Status::Ok();
  }
  // Id 0 cannot be matched to any pending request, so the detail is only logged.
  if (detail.RequestId == 0) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "active_detail - requestId == 0");
    return Status::Ok();
  }
  if (detail.Txid == 0) {
    // Txid 0 means the slave had no such transaction; one fewer answer is then awaited for this
    // request.
    if (context.link) context.link->DecrementMustGetResponse(detail.RequestId);
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "active_detail - skip response: {}", detail.RequestId);
    return Status::Ok();
  }
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                        "active_detail - response: {}, TxId: {}", detail.RequestId, detail.Txid);
  if (!context.link) return Status::Ok();
  // Removing the pending entry claims the request, so at most one answer per request id is sent.
  if (!context.link->RemoveMustGetResponse(detail.RequestId)) {
    // Answered already: empty at its deadline, or by another slave's data.
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "active_detail - late response dropped: {}", detail.RequestId);
    return Status::Ok();
  }
  std::shared_ptr<const common::TYPE> answer = handler::ActiveServiceDetailFromSlave(detail);
  context.link->SendSlaveResponse(detail.RequestId, common::CommandResultSuccessWithInfo,
                                  std::move(answer), false);
  return Status::Ok();
}

Status processAgentCheckEnv(SlaveContext& context) {
  TextMap environment;
  std::size_t dropped = 0;
  if (!ReadParam(context, [&](JsonFields& f) {
        environment = ReadTextMap(f, kMaxAgentCheckEntries, dropped);
      })) {
    return Status::Ok();
  }
  LogDropped("agentcheck_env", dropped, kMaxAgentCheckEntries, context.slave);
  auto requestEntry = environment.find(std::string(kRequestIdKey));
  // An answer without a request id cannot be routed and is dropped silently.
  if (requestEntry == environment.end()) return Status::Ok();
  std::uint32_t requestId = RequestIdFromText(requestEntry->second);
  // Erased before moveAgentParams, which would otherwise move it as the parameter "request_id".
  environment.erase(requestEntry);

  TextMap agentParams;
  moveAgentParams(environment, agentParams);
  std::string slaveList = context.master.GetSlaveList();
  // The total comes from the master, not this slave, and is stored under InfoLock before the
  // answer is built from the same info.
  std::int32_t dynamicProfileCount = context.master.GetDynamicProfileCount();
  auto& info = context.master.GetAgentInfo();
  {
    std::scoped_lock lock(info.InfoLock);
    info.DynamicProfileCount = dynamicProfileCount;
  }
  std::shared_ptr<const common::TYPE> answer =
      handler::AgentCheckEnvWithSlave(environment, agentParams, slaveList, info);
  if (context.link) {
    context.link->SendSlaveResponse(requestId, common::CommandResultSuccessWithInfo,
                                    std::move(answer), false);
  }
  return Status::Ok();
}

Status processAgentCheckJar(SlaveContext& context) {
  TextMap answer;
  std::size_t dropped = 0;
  if (!ReadParam(context,
                 [&](JsonFields& f) { answer = ReadTextMap(f, kMaxAgentCheckEntries, dropped); })) {
    return Status::Ok();
  }
  LogDropped("agentcheck_jar", dropped, kMaxAgentCheckEntries, context.slave);
  auto requestEntry = answer.find(std::string(kRequestIdKey));
  if (requestEntry == answer.end()) return Status::Ok();
  std::uint32_t requestId = RequestIdFromText(requestEntry->second);
  std::string module;
  // A missing "module" sends an empty text.
  if (auto found = answer.find("module"); found != answer.end()) module = found->second;
  if (context.link) {
    context.link->SendSlaveResponse(requestId, common::CommandResultSuccessWithInfo,
                                    std::make_shared<const ProtocolExtension::STRING>(module),
                                    false);
  }
  return Status::Ok();
}

// Writes all of `text`; a failure is ignored (the dump goes on with the next
// line).
void WriteDumpLine(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    // A write cut by a signal is retried; zero bytes or any other error ends this line.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // A partial write continues from where it stopped.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

struct ProcessInfo {
  std::int32_t Pid = 0;
  std::int32_t Ppid = 0;
};

ProcessInfo ReadProcessInfo(JsonFields& fields) {
  ProcessInfo info;
  fields.Field("pid", info.Pid);
  fields.Field("ppid", info.Ppid);
  return info;
}

Status processAgentControlServiceDump(SlaveContext& context) {
  std::string path;
  ProcessInfo process;
  std::vector<DumpEntry> entries;
  std::size_t dropped = 0;
  if (!ReadParam(context, [&](JsonFields& f) {
        f.Field("dump_file_path", path);
        // A missing "process_info" writes pid 0 and ppid 0 in the header.
        process = ReadObjectField(f, "process_info", ReadProcessInfo).value_or(ProcessInfo{});
        std::tie(entries, dropped) =
            ReadObjectList(f, "service_list", kMaxDumpEntries, ReadDumpEntry);
      })) {
    return Status::Ok();
  }
  LogDropped("agent_control_service_dump", dropped, kMaxDumpEntries, context.slave);

  // The dump command holds this lock from its header until every slave has
  // been asked, so these lines follow the header and no other slave's.
  std::scoped_lock lock(context.master.GetAgentInfo().ServiceDumpLock);
  std::string dumpDir = AppConfig::GetServiceDumpPath();
  auto name = ServiceDumpFileName(path, dumpDir);
  // A path outside the dump directory writes nothing and is not reported as a failure.
  if (!name.ok()) return Status::Ok();
  auto file = OpenServiceDumpFile(dumpDir, *name);
  if (!file.ok()) {
    // The open failure goes to standard output, flushed at once, not to the agent log.
    fmt::print("{}\n", file.message());
    std::fflush(stdout);
    return Status::Ok();
  }
  int fd = file->get();
  WriteDumpLine(fd,
                fmt::format("[Python Process - pid({}), ppid({})]\n", process.Pid, process.Ppid));
  // The count is of the entries kept, so entries dropped past the limit are not counted here.
  WriteDumpLine(fd, fmt::format("[Current Active List: {} count(s)]\n", entries.size()));
  for (const auto& entry : entries) {
    // Each line reads D:<client address>:<local start time>:<elapsed>; an unshowable start time
    // leaves that field empty.
    WriteDumpLine(fd,
                  fmt::format("D:{}:{}:{}\n", entry.ClientAddress, FormatDumpTime(entry.StartTime),
                              common::JsonNumberTo<std::int64_t>(entry.Elapsed)));
  }
  // Two empty lines close this process's block before the next slave's lines.
  WriteDumpLine(fd, "\n");
  WriteDumpLine(fd, "\n");
  return Status::Ok();
}

Status processAgentInfoSearchChildLoadedClassNodes(SlaveContext& context) {
  std::uint32_t requestId = 0;
  std::vector<common::ClassInfo> classes;
  std::size_t dropped = 0;
  if (!ReadParam(context, [&](JsonFields& f) {
        f.Field("request_id", requestId);
        std::tie(classes, dropped) = ReadObjectList(f, "class_info", kMaxClassNodes, ReadClassInfo);
      })) {
    return Status::Ok();
  }
  LogDropped("agent_info_search_child_loaded_class_nodes", dropped, kMaxClassNodes, context.slave);
  auto list = std::make_shared<ProtocolExtension::TLIST>();
  for (auto& info : classes) {
    // Entries without a name, and below those of an unknown node type, are left out of the answer.
    if (info.Name.empty()) continue;
    switch (info.NodeType) {
      case common::LoadedClassTreeNodeTypePackage:
        // The name is moved because each info is used once and the classes vector is discarded
        // afterwards.
        list->Add(createPackageNodeMap(common::LanguageTypePYTHON, std::move(info.Name)));
        break;
      case common::LoadedClassTreeNodeTypeClass:
        list->Add(createClassNodeMap(common::LanguageTypePYTHON, std::move(info.Name)));
        break;
      case common::LoadedClassTreeNodeTypeMethod:
        list->Add(createMethodNodeMap(common::LanguageTypePYTHON, std::move(info.Name)));
        break;
      default:
        break;
    }
  }
  if (context.link) {
    context.link->SendSlaveResponse(requestId, common::CommandResultSuccessWithInfo,
                                    std::move(list), false);
  }
  return Status::Ok();
}

const std::unordered_map<std::string_view, SlaveHandler>& SlaveHandlers() {
  // Built once on first call, with thread-safe initialization; the string_view keys refer to
  // literals, so they stay valid for the whole program.
  static const std::unordered_map<std::string_view, SlaveHandler> handlers = {
      {"slave_info", processSlaveInfo},
      {"startup_info", processStartupInfo},
      {"start_service", processStartService},
      {"end_service", processEndService},
      {"mid_profile", processMidProfile},
      {"record_text", processRecordText},
      {"record_warning", processRecordWarning},
      {"record_metric", processRecordMetric},
      {"active_service_list", processActiveServiceList},
      {"active_detail", processActiveDetail},
      {"agentcheck_env", processAgentCheckEnv},
      {"agentcheck_jar", processAgentCheckJar},
      {"agent_control_service_dump", processAgentControlServiceDump},
      {"agent_info_search_child_loaded_class_nodes", processAgentInfoSearchChildLoadedClassNodes},
  };
  return handlers;
}

// A path as the dump command forms it, for comparison: lexically normal,
// without a trailing separator; empty stands for the current directory.
std::filesystem::path ComparableDir(std::string_view dir) {
  // "a/./b/../c" normalizes to "a/c", so differently spelled forms of the same directory compare
  // equal.
  std::filesystem::path path = std::filesystem::path(dir.empty() ? "." : dir).lexically_normal();
  // The root is kept as is; "/" has no filename, and its parent would be itself anyway.
  if (path.has_filename() || path == path.root_path()) return path;
  return path.parent_path();  // "a/b/" -> "a/b"
}

bool IsPlainName(std::string_view name) {
  // The set is built with an explicit length of 4 so the NUL is part of it; the plain literal
  // would stop before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0\n\r", 4)) == std::string_view::npos;
}

}  // namespace

common::StatusOr<SlaveHandler> FindSlaveHandler(std::string_view name) {
  const auto& handlers = SlaveHandlers();
  auto found = handlers.find(name);
  // The name must match exactly; there is no case folding or prefix match.
  if (found == handlers.end()) return common::Status::Errorf("no handler for \"{}\"", name);
  return found->second;
}

common::Status RouteSlaveCommand(Slave& slave, std::string_view name) {
  if (name.empty()) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "slave disconnected(pid: {})",
                          slave.pid.load());
    return Status::Error("socket disconnected");
  }
  auto handler = FindSlaveHandler(name);
  if (!handler.ok()) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "error to decode {} command type from slave(pid: {})", name,
                          slave.pid.load());
    (void)slave.dropParam();
    return handler.status();
  }
  // Held for the whole message, so a link withdrawn meanwhile stays usable
  // until the handler is done with it.
  auto link = slave.master().proxy();
  SlaveContext context{slave, slave.master(), link.get()};
  Status result;
  // Exceptions become failures, so one bad message is logged and returned rather than ending the
  // connection thread.
  try {
    result = (*handler)(context);
  } catch (const std::exception& e) {
    result = Status::Error(e.what());
  } catch (...) {
    result = Status::Error("unknown exception");
  }
  if (!result.ok()) {
    // The log line carries the slave's JSON text and the current stack to trace the failing
    // message.
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "{}({}) - {}: {} {}\n", name,
                          slave.JsonText(), "error to route slave request", result.message(),
                          common::CurrentStackText());
  }
  return result;
}

void moveAgentParams(TextMap& source, TextMap& target) {
  for (auto entry = source.begin(); entry != source.end();) {
    std::string_view key = entry->first;
    if (key.starts_with(kAgentParamPrefix) &&
        key.find('.', kAgentParamPrefix.size()) == std::string_view::npos) {
      target.insert_or_assign(std::string(key.substr(kAgentParamPrefix.size())),
                              std::move(entry->second));
      // erase returns the next entry, so the loop neither skips nor revisits one.
      entry = source.erase(entry);
    } else {
      ++entry;
    }
  }
}

std::uint32_t RequestIdFromText(std::string_view text) {
  // std::from_chars takes no leading '+', so it is stripped here; "+-5" is refused, because
  // from_chars would then accept the '-'.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text or leading space gives 0: "12a" and " 12" both fail.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  // The value is truncated to its low 32 bits: "-1" gives 4294967295 and "4294967297" gives 1.
  return static_cast<std::uint32_t>(value);
}

std::unique_ptr<ProtocolExtension::TMAP> createCommonTMAP(std::uint8_t languageType,
                                                          std::string key, std::uint8_t nodeType,
                                                          bool hasChild) {
  auto map = ProtocolExtension::NewTMAP();
  map->AppendString("key", std::move(key));
  map->AppendByte("nodeType", nodeType);
  map->AppendByte("languageType", languageType);
  // hasChild goes out as a byte, 1 or 0.
  map->AppendByte("hasChild", hasChild ? 1 : 0);
  return map;
}

std::unique_ptr<ProtocolExtension::TMAP> createPackageNodeMap(std::uint8_t languageType,
                                                              std::string name) {
  // `name` is copied here for the key before it is moved into the second entry; swapping the two
  // steps would leave the key empty.
  auto map = createCommonTMAP(languageType, name, common::LoadedClassTreeNodeTypePackage, true);
  map->AppendString("packageNodeName", std::move(name));
  return map;
}

std::unique_ptr<ProtocolExtension::TMAP> createClassNodeMap(std::uint8_t languageType,
                                                            std::string name) {
  // As for packages: the key gets a copy, and the class entry gets the moved name.
  auto map = createCommonTMAP(languageType, name, common::LoadedClassTreeNodeTypeClass, true);
  map->AppendString("simpleClassName", std::move(name));
  return map;
}

std::unique_ptr<ProtocolExtension::TMAP> createMethodNodeMap(std::uint8_t languageType,
                                                             std::string name) {
  // Methods are leaves, so hasChild is false.
  auto map = createCommonTMAP(languageType, name, common::LoadedClassTreeNodeTypeMethod, false);
  map->AppendString("classPartRemovedFullMethodDescription", std::move(name));
  return map;
}

common::StatusOr<std::string> ServiceDumpFileName(std::string_view path, std::string_view dumpDir) {
  std::size_t slash = path.rfind('/');
  // Without a slash the whole path is the name and the directory is empty, which ComparableDir
  // takes as the current directory.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  // "/x" has its slash at 0; substr(0, 0) would be empty and mean the current directory, not the
  // root.
  if (slash == 0) dir = "/";
  if (!IsPlainName(name)) return Status::Error("not a plain file name");
  // With dumpDir "d/" and path "d/x.txt", both sides compare as "d", so the name is "x.txt".
  if (ComparableDir(dir) != ComparableDir(dumpDir)) {
    return Status::Error("not in the service dump directory");
  }
  return std::string(name);
}

common::StatusOr<platform::UniqueFd> OpenServiceDumpFile(const std::string& dumpDir,
                                                         const std::string& name) {
  // The temporary "." is bound to a const reference, which keeps it alive for the rest of the
  // function.
  const std::string& dir = dumpDir.empty() ? std::string(".") : dumpDir;
  platform::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return Status::Errorf("open {}: {}", dir, std::strerror(errno));
  std::string full = (std::filesystem::path(dir) / name).string();
  // Opening relative to the directory descriptor resolves the name inside that directory even if
  // the path is renamed in between; O_NOFOLLOW refuses a link as the last component, and
  // O_NONBLOCK keeps a FIFO from blocking the open.
  platform::UniqueFd fd(::openat(
      dirFd.get(), name.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd.valid()) return Status::Errorf("open {}: {}", full, std::strerror(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0)
    return Status::Errorf("stat {}: {}", full, std::strerror(errno));
  // The type is checked on the opened descriptor, so the check and the writes concern the same
  // file.
  if (!S_ISREG(info.st_mode)) return Status::Errorf("open {}: not a regular file", full);
  return fd;
}

std::string FormatDumpTime(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  // 1500 ms gives 1 s; -1500 ms gives -1 with remainder -500, and so -2 s.
  if (millis % 1000 < 0) --seconds;  // floor, so -1 ms is the second before the epoch
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r fails when the time cannot be represented, and the empty text is then returned.
  if (::localtime_r(&when, &local) == nullptr) return {};
  // 1900LL widens the sum before it is formed, so a tm_year near the int limit cannot overflow.
  return fmt::format("{:04}-{:02}-{:02}/{:02}:{:02}:{:02}", local.tm_year + 1900LL,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace agent
