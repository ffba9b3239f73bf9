#include "handler/agent_check.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/helpers.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/utf8.h"
#include "recorder/process.h"

extern char** environ;

namespace handler {

namespace {

using ProtocolExtension::StreamTABLE;

const std::array<std::string, 3> kEnvTableHead = {"key", "type", "value"};

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void addRow(StreamTABLE& table, std::string_view category, std::string_view key,
            std::string_view value) {
  table.AppendTinyString(key, false);
  table.AppendTinyString(category, false);
  table.AppendString(RedactUrlPasswords(value), true);
}

void addInt32Row(StreamTABLE& table, std::string_view category, std::string_view key,
                 std::int32_t value) {
  addRow(table, category, key, common::Int32ToString(value));
}

void addUInt64Row(StreamTABLE& table, std::string_view category, std::string_view key,
                  std::uint64_t value) {
  addRow(table, category, key, common::UInt64ToString(value));
}

void addMemoryRow(StreamTABLE& table, std::string_view category, platform::UsageReader& usage) {
  addUInt64Row(table, category, "proxy.memory (KB)", recorder::GetProcessUsedMemory(usage));
}

void addVariableRow(StreamTABLE& table, std::string_view category, std::string_view name,
                    std::string_view value) {
  addRow(table, category, name, containsFilterKeywords(name) ? kRedacted : value);
}

void writeProcessEnvironment(StreamTABLE& table, std::string_view category,
                             std::span<const std::string> environment,
                             platform::UsageReader& usage) {
  for (std::string_view entry : environment) {
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    addVariableRow(table, category, entry.substr(0, eq), entry.substr(eq + 1));
  }
  addMemoryRow(table, category, usage);
}

// The slave protocol's parameters are JSON; a class name from the data server
// may hold any bytes, and a JSON text must be UTF-8.
std::string DumpParam(const nlohmann::ordered_json& param) {
  return param.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RepairedText(std::string_view text) {
  std::string out;
  common::AppendRepairedUtf8(out, text);
  return out;
}

}  // namespace

std::string RedactUrlPasswords(std::string_view value) {
  constexpr std::string_view kSeparator = "://";
  std::string out;
  std::size_t copied = 0;  // bytes of `value` already in `out`
  std::size_t from = 0;
  for (std::size_t at; (at = value.find(kSeparator, from)) != std::string_view::npos;) {
    const std::size_t authority = at + kSeparator.size();
    from = authority;
    // A scheme: letters, digits, "+", "-" and "." right before, starting
    // with a letter.
    std::size_t scheme = at;
    while (scheme > 0 && IsSchemeChar(value[scheme - 1])) --scheme;
    while (scheme < at && !IsAsciiLetter(value[scheme])) ++scheme;
    if (scheme == at) continue;
    std::size_t end = value.find_first_of("/?# \t\r\n\"'<>", authority);
    if (end == std::string_view::npos) end = value.size();
    const std::size_t userEnd = value.rfind('@', end - 1);
    if (userEnd == std::string_view::npos || userEnd < authority) continue;
    const std::size_t colon = value.find(':', authority);
    if (colon < userEnd && colon + 1 < userEnd) {
      out.append(value.substr(copied, colon + 1 - copied));
      out.append(kRedacted);
      copied = userEnd;
    }
    from = userEnd + 1;
  }
  if (copied == 0) return std::string(value);
  out.append(value.substr(copied));
  return out;
}

bool containsFilterKeywords(std::string_view name) {
  if (name == "PWD" || name == "OLDPWD") return false;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  // Beyond the four historical keywords, names that hold tokens, credentials
  // and authentication values are as secret (GITHUB_TOKEN, DB_PASSWD,
  // GOOGLE_APPLICATION_CREDENTIALS, BASIC_AUTH): their values must not leave
  // the host in the clear.
  for (std::string_view keyword :
       {"password", "pw", "key", "secret", "token", "passwd", "credential", "auth"}) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

StreamTABLE getBasicEnvTable(bool includeOwnProcess, std::span<const std::string> environment,
                             platform::UsageReader& usage) {
  // One copy of the settings for the whole table: a session request may
  // replace the container identity meanwhile.
  const common::Settings settings = common::CurrentSettings();
  StreamTABLE table(kEnvTableHead);
  addRow(table, kEnvCategoryAgent, "proxy.version", settings.ProxyVersion);
  if (includeOwnProcess) {
    writeProcessEnvironment(table, kEnvCategoryProxyEnv, environment, usage);
  } else {
    addMemoryRow(table, kEnvCategoryAgent, usage);
  }
  addRow(table, kEnvCategoryAgent, "container.id", settings.ContainerId);
  addRow(table, kEnvCategoryAgent, "k8s.pod.id", settings.PodUid);
  addRow(table, kEnvCategoryAgent, "k8s.container.name", settings.ContainerName);
  return table;
}

StreamTABLE getBasicEnvTable(bool includeOwnProcess) {
  std::vector<std::string> environment;
  if (includeOwnProcess) environment = ProcessEnvironment();
  return getBasicEnvTable(includeOwnProcess, environment, platform::SystemUsageReader());
}

void onlyThisProcess(common::ByteBuffer& result, std::span<const std::string> environment,
                     platform::UsageReader& usage) {
  getBasicEnvTable(true, environment, usage).WriteStream(result);
}

void onlyThisProcess(common::ByteBuffer& result) {
  onlyThisProcess(result, ProcessEnvironment(), platform::SystemUsageReader());
}

std::unique_ptr<common::TYPE> AgentCheckEnvWithSlave(const EnvTextMap& pythonEnv,
                                                     const EnvTextMap& agentParams,
                                                     std::string_view slaveList,
                                                     const common::AgentInfo& agentInfo,
                                                     platform::UsageReader& usage) {
  std::int32_t dynamicProfileCount = 0;
  std::optional<common::MemoryStat> memory;
  {
    std::scoped_lock lock(agentInfo.InfoLock);
    dynamicProfileCount = agentInfo.DynamicProfileCount;
    memory = agentInfo.MemoryInfo;
  }

  auto table = std::make_unique<StreamTABLE>(getBasicEnvTable(false, {}, usage));
  for (const auto& [name, value] : agentParams) addRow(*table, kEnvCategoryAgent, name, value);
  addRow(*table, kEnvCategoryAgent, "children", slaveList);
  addInt32Row(*table, kEnvCategoryAgent, "dynamic_profile_count", dynamicProfileCount);
  const common::MemoryStat host = memory.value_or(common::MemoryStat{});
  addUInt64Row(*table, kEnvCategoryAgent, "system.memory.total (KB)", host.Total / 1024);
  addUInt64Row(*table, kEnvCategoryAgent, "system.memory.used (KB)", host.Used / 1024);
  if (common::DebugMode) addRow(*table, kEnvCategoryAgent, "proxy.debug.mode", "true");
  for (const auto& [name, value] : pythonEnv) {
    addVariableRow(*table, kEnvCategoryPythonEnv, name, value);
  }
  return table;
}

std::unique_ptr<common::TYPE> AgentCheckEnvWithSlave(const EnvTextMap& pythonEnv,
                                                     const EnvTextMap& agentParams,
                                                     std::string_view slaveList,
                                                     const common::AgentInfo& agentInfo) {
  return AgentCheckEnvWithSlave(pythonEnv, agentParams, slaveList, agentInfo,
                                platform::SystemUsageReader());
}

Answer AgentCheckEnv(common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
                     common::IMasterAgent& master) {
  nlohmann::ordered_json param = {{"request_id", request.RequestKey}};
  if (master.SendCommandToSlave(true, "agentcheck_env", DumpParam(param), std::nullopt)) {
    return Answer::Later;
  }
  onlyThisProcess(result);
  return Answer::Reply;
}

Answer AgentCheckJar(common::ByteBuffer&, const ProtocolExtension::InputPacketData& request,
                     common::IMasterAgent& master) {
  auto body = request.GetDataAsTMAP();
  if (!body.ok() || *body == nullptr) return Answer::Reply;
  nlohmann::ordered_json param = {{"request_id", request.RequestKey},
                                  {"class_name", RepairedText((*body)->GetString("class"))}};
  if (master.SendCommandToSlave(true, "agentcheck_jar", DumpParam(param), std::nullopt)) {
    return Answer::Later;
  }
  return Answer::Reply;
}

}  // namespace handler
