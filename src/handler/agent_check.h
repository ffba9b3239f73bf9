#pragma once

// The agent check commands: the environment check (which rows describe the
// master, its host and its container, and what a slave adds) and the class
// check. Both are meant for the in-process agent, so they go to the first
// slave that takes them; only an environment check that no slave takes is
// answered by the master alone.
//
// The environment table is a streamed table with the heads "key", "type",
// "value" and no property map. A row is (name, category, value text); every
// cell is written with allowNull, so an empty text is the null byte. Values
// of environment variables whose names look secret are shown as
// "[REDACTED]" (containsFilterKeywords); in every value shown, the password
// of a URL's user information is too (RedactUrlPasswords), whatever the
// variable's name (DATABASE_URL=postgres://app:secret@db/app).
//
// AgentCheckEnv and AgentCheckJar run on the server reader thread; the
// combined table is built on the answering slave's connection thread. Each
// table reads the settings record and the AgentInfo figures once, so it never
// mixes two versions of one figure. Nothing is kept between requests and
// nothing is logged.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ProtocolExtension/stream_builders.h"
#include "common/interfaces.h"
#include "common/records.h"
#include "handler/handler.h"
#include "platform/proc_stats.h"

namespace handler {

// The categories of the rows.
inline constexpr std::string_view kEnvCategoryAgent = "agent";
inline constexpr std::string_view kEnvCategoryProxyEnv = "proxy-env";
inline constexpr std::string_view kEnvCategoryPythonEnv = "python-env";

// What a secret-looking variable shows instead of its value.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// A slave's answer split into its parts: names to texts. Their order on the
// wire is the map's; the data server does not rely on it.
using EnvTextMap = std::map<std::string, std::string>;

// Command 150/20. Forwards "agentcheck_env" {"request_id"} to the first slave
// that takes it (Later, the slave's answer is sent under the request's key);
// when none does, writes the master-only table into `result` (Reply).
Answer AgentCheckEnv(common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
                     common::IMasterAgent& master);

// Command 150/10. The body must be a map; its "class" text (empty when
// missing or not a text) is forwarded as "agentcheck_jar" {"request_id",
// "class_name"} to the first slave that takes it (Later). A body that is not
// a map, or no slave taking it: Reply with nothing written (an empty answer).
// In debug mode a "class" of a kind without a text raises TypeError, which the
// reader thread's guard reports.
Answer AgentCheckJar(common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
                     common::IMasterAgent& master);

// The combined table, built from a slave's "agentcheck_env" answer: the
// master's rows without its environment, one "agent" row per agent
// parameter, "children" (`slaveList`), "dynamic_profile_count", the host
// memory rows ("0" while no pass has read them), "proxy.debug.mode" in debug
// mode only, then one "python-env" row per variable of the slave, secret
// values redacted. Agent parameters are shown as they came.
std::unique_ptr<common::TYPE> AgentCheckEnvWithSlave(const EnvTextMap& pythonEnv,
                                                     const EnvTextMap& agentParams,
                                                     std::string_view slaveList,
                                                     const common::AgentInfo& agentInfo);
// The same with the master's resident memory read from `usage`.
std::unique_ptr<common::TYPE> AgentCheckEnvWithSlave(const EnvTextMap& pythonEnv,
                                                     const EnvTextMap& agentParams,
                                                     std::string_view slaveList,
                                                     const common::AgentInfo& agentInfo,
                                                     platform::UsageReader& usage);

// The master's own rows: "proxy.version"; with `includeOwnProcess` every
// variable of `environment` ("NAME=value" entries, in their order; an entry
// without "=" is skipped) and then "proxy.memory (KB)", all "proxy-env";
// without it "proxy.memory (KB)" as "agent"; then "container.id",
// "k8s.pod.id", "k8s.container.name". The resident memory comes from `usage`
// ("0" when it cannot be read).
ProtocolExtension::StreamTABLE getBasicEnvTable(bool includeOwnProcess,
                                                std::span<const std::string> environment,
                                                platform::UsageReader& usage);
// The same over this process's environment and /proc.
ProtocolExtension::StreamTABLE getBasicEnvTable(bool includeOwnProcess);

// The master-only table (getBasicEnvTable with its environment) appended to
// `result`.
void onlyThisProcess(common::ByteBuffer& result);
void onlyThisProcess(common::ByteBuffer& result, std::span<const std::string> environment,
                     platform::UsageReader& usage);

// A copy of this process's environment, "NAME=value" entries in its order.
std::vector<std::string> ProcessEnvironment();

// `value` with the password of every URL's user information
// ("scheme://user:password@host") replaced by "[REDACTED]"; the rest stays.
// A URL's authority ends at "/", "?", "#", a blank or a quote; its user
// information at the authority's last "@"; the password starts after the
// first ":" of the user information. An empty password stays empty.
std::string RedactUrlPasswords(std::string_view value);

// True when the value of the variable `name` must be hidden: its lower-cased
// form contains "password", "pw", "key", "secret", "token", "passwd",
// "credential" or "auth", except the exact names "PWD" and "OLDPWD".
bool containsFilterKeywords(std::string_view name);

}  // namespace handler
