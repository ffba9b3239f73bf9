// The master binary answering the data server's questions about the agent's
// installation (installed version, log files, configuration files, disk
// usage, the application's classes and files) and taking agent module
// uploads, with a scripted data server and scripted slaves. Every answer is
// decoded by the test's own reader and compared field by field; the hostile
// names and archives must leave nothing behind outside their one target.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "AppConfig/command_names.h"
#include "ProtocolExtension/input_packet_data.h"
#include "ProtocolExtension/stream_builders.h"
#include "e2e/info_e2e_support.h"
#include "fakes/eventually.h"
#include "fakes/proxy_process.h"
#include "fakes/scripted_data_server.h"
#include "fakes/slave_client.h"
#include "fakes/temp_dir.h"
#include "handler/module_upload.h"

namespace {

using fakes::Eventually;
using fakes::ScriptedDataServer;
using info_e2e::Parse;
using info_e2e::Value;
namespace PE = ProtocolExtension;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace AppConfig;  // the command constants

// Whole answer bodies that replies are compared against byte for byte: the empty map and the empty
// list, and the two acknowledgement bodies named one and zero.
constexpr std::uint8_t kEmptyMap[] = {0x32, 0, 0, 0, 0};
constexpr std::uint8_t kEmptyList[] = {0x31, 0, 0, 0, 0};
constexpr std::uint8_t kByteOne[] = {0x01, 0x01};
constexpr std::uint8_t kByteZero[] = {0x01, 0x00};

// Copies one of the constant arrays above into a ByteBuffer so that it compares directly with a
// reply's body.
common::ByteBuffer Bytes(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// A request body: one streamed map filled by `fill`.
common::ByteBuffer Body(const std::function<void(PE::StreamTMAP&)>& fill) {
  PE::StreamTMAP map;
  fill(map);
  common::ByteBuffer out;
  map.WriteStream(out);
  return out;
}

// Sets a file's (or a link's own) modification time to `ms` milliseconds
// since the epoch and some nanoseconds more, which the answers must drop.
void SetTime(const std::string& path, std::int64_t ms) {
  // Both the access and the modification time get the same value. For example, ms = 1704110400123
  // gives tv_sec 1704110400 and tv_nsec 123000456. The extra 456 nanoseconds must vanish from any
  // millisecond answer.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000 + 456;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Uses lstat, so a link's own time is read, not its target's. Nanoseconds are truncated to whole
// milliseconds, which undoes SetTime exactly. A missing path gives -1, which no expected time
// equals.
std::int64_t MillisOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// lstat does not follow links, so a dangling link counts as existing. The mustNotExist checks rely
// on this to catch a link left behind as well as a file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// umask can only be read by setting it. The mask is set to 0 and the old value restored at once,
// so later files are created as before. The result lets the tests predict created modes such as
// 0644 & ~mask.
mode_t Umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string Read(const std::string& path) { return fakes::TempDir::Read(path); }

// Opens in binary mode with truncation, so embedded NUL bytes and the exact length are kept. An
// empty `bytes` leaves an empty file, which the zero-length cases need.
void Write(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Expected cell kinds and contents, one line per check.
void ExpectText(const Value* v, std::uint8_t kind, std::string_view text, std::string_view what) {
  // An ASSERT inside a void helper only leaves the helper and the calling test goes on. The null
  // check still keeps `v` from being dereferenced.
  ASSERT_NE(v, nullptr) << what;
  EXPECT_EQ(v->kind, kind) << what;
  EXPECT_EQ(v->text, text) << what;
}
void ExpectNumber(const Value* v, std::uint8_t kind, std::int64_t number, std::string_view what) {
  ASSERT_NE(v, nullptr) << what;
  EXPECT_EQ(v->kind, kind) << what;
  EXPECT_EQ(v->number, number) << what;
}

// Adds ask-and-check helpers on top of CommandE2E's Send and WaitReply; each one sends one request
// and waits for its own reply.
class InfoE2E : public info_e2e::CommandE2E {
 protected:
  // Returns the raw reply, or nullopt when none arrives, so that callers can check results and
  // bodies that are not one decoded value.
  std::optional<Reply> Ask(common::CommandKey cmd, common::SubCommandKey sub,
                           const common::ByteBuffer& body = {}) {
    return WaitReply(Send(cmd, sub, body));
  }

  // The answer decoded; fails the test when there is none or it is not one
  // well-formed value.
  Value AskValue(common::CommandKey cmd, common::SubCommandKey sub,
                 const common::ByteBuffer& body = {}) {
    auto reply = Ask(cmd, sub, body);
    EXPECT_TRUE(reply.has_value()) << "no answer to " << cmd << "/" << sub;
    // Returns an empty Value after a recorded failure, so the caller's later checks fail one by
    // one instead of crashing on a missing reply.
    if (!reply) return {};
    EXPECT_EQ(reply->result, common::CommandResultSuccessWithInfo);
    auto value = Parse(reply->body);
    EXPECT_TRUE(value.has_value()) << "answer to " << cmd << "/" << sub << " is not one value";
    return value.value_or(Value{});
  }

  // Asks and expects the empty answer (no body).
  void ExpectNoAnswerBody(common::CommandKey cmd, common::SubCommandKey sub,
                          const common::ByteBuffer& body) {
    // A refused request is expected as a success without info and with an empty body, not as an
    // error result. A missing reply stops the test here.
    auto reply = Ask(cmd, sub, body);
    ASSERT_TRUE(reply.has_value()) << "no answer to " << cmd << "/" << sub;
    EXPECT_EQ(reply->result, common::CommandResultSuccessWithNoInfo);
    EXPECT_TRUE(reply->body.empty());
  }
};

// ---- installed version: the interpreter a slave reported ----

TEST_F(InfoE2E, PendingUpgradeRunsTheInterpreterASlaveReported) {
  Start();
  auto slave = Connect(4101);
  // The fake interpreter writes its argument list to this file, which shows exactly how the master
  // ran it.
  const std::string argsFile = dir_.File("args.txt");
  const std::string script = dir_.File("python-fake");
  // Replaced by rename, so that the file is never run half written.
  auto setScript = [&](const std::string& body) {
    const std::string next = script + ".new";
    // The script is the shebang, a line that echoes "$@" into argsFile, and then the case's own
    // lines. Each case therefore both records its arguments and prints its output.
    Write(next, "#!/bin/sh\necho \"$@\" > '" + argsFile + "'\n" + body);
    ASSERT_EQ(::chmod(next.c_str(), 0755), 0);
    fs::rename(next, script);
  };
  // The lines end in CR LF. The version is expected as "7.7.7", so the master must strip the CR.
  setScript("printf 'Name: talvoren-python\\r\\nVersion: 7.7.7\\r\\nSummary: agent\\r\\n'\n");
  nlohmann::json startup = {{"python_bin_path", script}};
  ASSERT_TRUE(slave->Send("startup_info", startup.dump()));

  // The report is handled on the slave's thread: ask until it shows.
  Value answer;
  // The pending-upgrade answer stays an empty map until the slave's report has been taken in, so
  // the question is repeated until the map fills.
  ASSERT_TRUE(Eventually([&] {
    answer = AskValue(CommandAgentInfo, SubCommandAgentInfoGetPendingUpgradeInfo);
    return !answer.map.empty();
  })) << MasterLog();
  EXPECT_EQ(answer.kind, common::DT_TMAP);
  // Keys() keeps the answer's order, so the order of the three keys is checked, not just their
  // presence.
  EXPECT_EQ(answer.Keys(), (std::vector<std::string>{"version", "requireJavaBaseJarUpgrade",
                                                     "agentResultCodeOrZero"}));
  ExpectText(answer.Find("version"), common::DT_STRING, "7.7.7", "version, CR removed");
  ExpectNumber(answer.Find("requireJavaBaseJarUpgrade"), common::DT_BYTE, 0, "jar upgrade");
  ExpectNumber(answer.Find("agentResultCodeOrZero"), common::DT_BYTE, 2, "result code");
  // Run directly with the four arguments.
  EXPECT_EQ(Read(argsFile), "-m pip show talvoren-python\n");

  // The master's own version, as its session request announced it.
  auto session = Parse(server_.Requests(1, 1).front().body);
  ASSERT_TRUE(session.has_value());
  ASSERT_NE(session->Find("version"), nullptr);
  const std::string masterVersion = session->Find("version")->text;
  // The session's version must be known; otherwise the first empty case below would compare
  // against nothing.
  ASSERT_FALSE(masterVersion.empty());

  struct Case {
    const char* name;
    std::string body;
  };
  // Each case must give the empty map. In the first, the reported version equals the master's own,
  // so nothing is pending. "Version 8.0" has no colon, so no Version line matches. A nonzero exit
  // makes the query fail even though it printed a Version line.
  const Case empties[] = {
      {"the master's own version", "echo 'Version: " + masterVersion + "'\n"},
      {"no Version line", "echo 'Name: talvoren-python'\necho 'Version 8.0'\n"},
      {"the query fails", "echo 'Version: 9.9'\nexit 3\n"},
  };
  for (const Case& c : empties) {
    SCOPED_TRACE(c.name);
    setScript(c.body);
    auto reply = Ask(CommandAgentInfo, SubCommandAgentInfoGetPendingUpgradeInfo);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, common::CommandResultSuccessWithInfo);
    EXPECT_EQ(reply->body, Bytes(kEmptyMap));
  }
  // The failing run is logged with the full command line, which names the script and its four
  // arguments.
  EXPECT_TRUE(WaitForLog("Agent - " + script + " -m pip show talvoren-python: ")) << MasterLog();

  // The reported path is run as one program, never through a shell; an
  // empty one runs nothing.
  const std::string marker = dir_.File("shell-ran");
  struct Reported {
    std::string path;
    std::string logged;
  };
  // The first path is a whole shell command and the second appends a ";touch". Each expected log
  // line quotes the path unchanged in front of its arguments, so it was used as one program name.
  // If either had gone through a shell, the marker file would exist when checked further down.
  const Reported reported[] = {
      {"/bin/sh -c 'touch " + marker + "'",
       "Agent - /bin/sh -c 'touch " + marker + "' -m pip show talvoren-python: "},
      {script + ";touch " + marker, "Agent - " + script + ";touch " + marker + " -m pip"},
      {"", "pythonBinPath is null"},
  };
  for (const Reported& r : reported) {
    SCOPED_TRACE(r.path);
    ASSERT_TRUE(slave->Send("startup_info", nlohmann::json{{"python_bin_path", r.path}}.dump()));
    // The new report is taken on the slave's thread: ask until it is used.
    ASSERT_TRUE(Eventually(
        [&] {
          // Every reply while waiting must still be the empty map. The loop ends only when the log
          // shows this report's path in use, because the report is taken on the slave's thread.
          auto reply = Ask(CommandAgentInfo, SubCommandAgentInfoGetPendingUpgradeInfo);
          EXPECT_TRUE(reply.has_value() && reply->body == Bytes(kEmptyMap));
          return MasterLog().find(r.logged) != std::string::npos;
        },
        20s))
        << MasterLog();
  }
  EXPECT_FALSE(Exists(marker));
}

// ---- log files ----

TEST_F(InfoE2E, LogListAndLogTail) {
  // `listed` says whether the name must appear in the log list. The short name and the rotated
  // ".log.1" must not.
  struct Planted {
    const char* name;
    std::string content;
    bool listed;
  };
  // Each planted file gets t0 plus a further 1000 ms, so all their times differ and keep a
  // non-zero millisecond part.
  const std::int64_t t0 = 1704110400123;
  const Planted planted[] = {
      {"agent_20240101.log", "abc", true},  // 18 bytes long: the shortest listed
      {"agent_1.log", "short name", false},
      {"myagent_20240101_extra.log", "extra", true},
      {"agent_20240101.log.1", "rotated", false},
      {"agent_20240102.log", "", true},  // length 0 is written as null
  };
  std::int64_t t = t0;
  for (const Planted& p : planted) {
    Write(logDir_ + "/" + p.name, p.content);
    SetTime(logDir_ + "/" + p.name, t += 1000);
  }
  Start();
  // The master's own log is also listed, so its name is needed for the expected list. Its time and
  // size change while the master writes, so only its kinds are checked.
  ASSERT_TRUE(Eventually([&] { return !MasterLogPath().empty(); }));
  const std::string ownLog = fs::path(MasterLogPath()).filename().string();

  Value table = AskValue(CommandAgentInfo, SubCommandAgentInfoGetLogList);
  ASSERT_EQ(table.kind, common::DT_TABLE);
  EXPECT_EQ(table.head, (std::vector<std::string>{"path", "name", "lastModified", "length"}));
  EXPECT_FALSE(table.hasProps);
  std::vector<std::string> want = {ownLog};
  for (const Planted& p : planted) {
    if (p.listed) want.push_back(p.name);
  }
  // Rows are expected in name order, so the expected names are sorted before the comparison.
  std::sort(want.begin(), want.end());
  std::vector<std::string> names;
  for (const auto& row : table.rows) names.push_back(row.at(1).text);
  ASSERT_EQ(names, want);
  for (const auto& row : table.rows) {
    const std::string& name = row.at(1).text;
    SCOPED_TRACE(name);
    // The path cell holds the absolute path under the log directory, as a TINY_STRING like the
    // name cell.
    ExpectText(&row[0], common::DT_TINY_STRING, logDir_ + "/" + name, "path");
    EXPECT_EQ(row[1].kind, common::DT_TINY_STRING);
    if (name == ownLog) {
      EXPECT_EQ(row[2].kind, common::DT_LONG);
      continue;
    }
    ExpectNumber(&row[2], common::DT_LONG, MillisOf(logDir_ + "/" + name), "lastModified");
    const auto size = static_cast<std::int64_t>(fs::file_size(logDir_ + "/" + name));
    // A zero length must be written as null, not as a LONG of 0.
    if (size == 0) {
      EXPECT_TRUE(row[3].IsNull());
    } else {
      ExpectNumber(&row[3], common::DT_LONG, size, "length");
    }
  }

  auto askLog = [&](const std::string& fileName) {
    return Body([&](PE::StreamTMAP& m) { m.AppendString("fileName", fileName); });
  };
  Value small = AskValue(CommandAgentInfo, SubCommandAgentInfoGetLog, askLog("agent_20240101.log"));
  ExpectText(&small, common::DT_LONG_BYTES, "abc", "a 3-byte log");

  // 15 MiB: only the last 10 MiB travel.
  const std::string big = logDir_ + "/agent_20240103.log";
  // 15u << 20 is 15728640 bytes. The letters vary with position, and the added i / 4099 term
  // breaks the plain period of 26, so a tail taken from a wrong offset would not match.
  std::string bigContent(15u << 20, '\0');
  for (std::size_t i = 0; i < bigContent.size(); ++i) {
    bigContent[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  }
  Write(big, bigContent);
  Value tail = AskValue(CommandAgentInfo, SubCommandAgentInfoGetLog, askLog("agent_20240103.log"));
  EXPECT_EQ(tail.kind, common::DT_LONG_BYTES);
  // 10485760 is 10 << 20, the last 10 MiB. They start at byte 5242880 of the 15 MiB file.
  ASSERT_EQ(tail.text.size(), 10485760u);
  // EXPECT_TRUE on an == keeps gtest from printing two 10 MiB strings when the check fails.
  EXPECT_TRUE(tail.text == std::string_view(bigContent).substr(bigContent.size() - 10485760));
  // The big file is removed and its buffer freed, so it neither shows up in later requests nor
  // holds memory for the rest of the test.
  fs::remove(big);
  bigContent.clear();

  // Names that would lead elsewhere, and files that are not plain files.
  const std::string outside = dir_.Write("outside.log", "secret");
  // The link, the FIFO and the directory all carry agent-like log names. Each must be refused for
  // its kind, not for its name.
  fs::create_symlink(outside, logDir_ + "/agent_link_0000000.log");
  ASSERT_EQ(::mkfifo((logDir_ + "/agent_fifo_0000000.log").c_str(), 0644), 0);
  fs::create_directory(logDir_ + "/agent_dir_00000000.log");
  const char* refused[] = {"../outside.log",
                           "../conf/talvoren.ini",
                           "..",
                           ".",
                           "",
                           "logs/agent_20240101.log",
                           "agent_link_0000000.log",
                           "agent_fifo_0000000.log",
                           "agent_dir_00000000.log",
                           "agent_missing_000.log"};
  std::vector<std::string> names_refused(std::begin(refused), std::end(refused));
  names_refused.push_back(outside);  // absolute
  names_refused.push_back("agent_20240101.log\n");
  // The explicit length keeps the NUL. "agent_20240101.log" is 18 characters, plus '\0' and 'x'
  // makes 20. Without the length the string would stop at the NUL and name an existing log.
  names_refused.push_back(std::string("agent_20240101.log\0x", 20));
  for (const std::string& name : names_refused) {
    SCOPED_TRACE(name);
    ExpectNoAnswerBody(CommandAgentInfo, SubCommandAgentInfoGetLog, askLog(name));
  }
  // The name's kind is part of the protocol: a LONG_STRING is not read.
  ExpectNoAnswerBody(CommandAgentInfo, SubCommandAgentInfoGetLog, Body([](PE::StreamTMAP& m) {
                       m.AppendLongString("fileName", "agent_20240101.log");
                     }));
  // This is a hand-written body, not a map built by Body(); it too must get the empty answer.
  ExpectNoAnswerBody(CommandAgentInfo, SubCommandAgentInfoGetLog, {0x03, 0, 0, 0, 1});
}

// ---- loaded-class tree, through the first slave ----

TEST_F(InfoE2E, ClassTreeIsForwardedAndTheSlaveAnswerRelayed) {
  Start();
  auto slave = Connect(4102);
  const std::string tree[] = {"app", "models"};

  // Incomplete: answered at once with an empty list, nothing forwarded.
  auto incomplete =
      Ask(CommandAgentInfo, SubCommandAgentInfoSearchChildLoadedClassNodes,
          Body([&](PE::StreamTMAP& m) { m.AppendStringsFromStringArray("treePath", tree); }));
  ASSERT_TRUE(incomplete.has_value());
  EXPECT_EQ(incomplete->result, common::CommandResultSuccessWithInfo);
  EXPECT_EQ(incomplete->body, Bytes(kEmptyList));

  const std::uint32_t key = Send(CommandAgentInfo, SubCommandAgentInfoSearchChildLoadedClassNodes,
                                 Body([&](PE::StreamTMAP& m) {
                                   m.AppendStringsFromStringArray("treePath", tree);
                                   m.AppendByte("onlyProfilable", 1);
                                 }));
  // Waits for the slave's next message of the given name. The forward's fields show how the tree
  // path and flags were translated.
  auto forwarded = info_e2e::NextOf(*slave, {"agent_info_search_child_loaded_class_nodes"});
  ASSERT_TRUE(forwarded.has_value());
  auto param = nlohmann::json::parse(forwarded->param);
  // The first forward is this request's: the incomplete one went nowhere.
  EXPECT_EQ(param["request_id"], key);
  // The two tree parts are joined with a dot, and namespace_count is their number.
  EXPECT_EQ(param["path_value"], "app.models");
  EXPECT_EQ(param["namespace_count"], 2);
  EXPECT_EQ(param["only_profileable"], true);

  // Five nodes are sent back, and only three come back to the server. The node with an empty name
  // and the one with node_type 9 must be dropped, in the order kept by the relay.
  nlohmann::json answer = {
      {"request_id", key},
      {"class_info",
       {{{"name", "app.models.user"}, {"node_type", 1}, {"super_class_name", ""}},
        {{"name", "User"}, {"node_type", 2}, {"super_class_name", "Model"}},
        {{"name", ""}, {"node_type", 2}, {"super_class_name", ""}},
        {{"name", "save(self)"}, {"node_type", 3}, {"super_class_name", ""}},
        {{"name", "odd"}, {"node_type", 9}, {"super_class_name", ""}}}}};
  ASSERT_TRUE(slave->Send("agent_info_search_child_loaded_class_nodes", answer.dump()));
  auto relayed = WaitReply(key);
  ASSERT_TRUE(relayed.has_value()) << MasterLog();
  EXPECT_EQ(relayed->result, common::CommandResultSuccessWithInfo);
  auto list = Parse(relayed->body);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->kind, common::DT_TLIST);
  ASSERT_EQ(list->list.size(), 3u);
  struct Node {
    const char* name;
    int type;
    int hasChild;
    const char* extra;
  };
  // Each node type gets its own extra key, which carries the node's name. Types 1 and 2 must
  // report hasChild 1 and type 3 must report 0.
  const Node nodes[] = {{"app.models.user", 1, 1, "packageNodeName"},
                        {"User", 2, 1, "simpleClassName"},
                        {"save(self)", 3, 0, "classPartRemovedFullMethodDescription"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(nodes[i].name);
    const Value& node = list->list[i];
    ASSERT_EQ(node.kind, common::DT_TMAP);
    // Both key lists are sorted, because only the set of keys of a relayed node is checked, not
    // their order.
    auto keys = node.Keys();
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> want = {"hasChild", "key", "languageType", "nodeType", nodes[i].extra};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
    ExpectText(node.Find("key"), common::DT_STRING, nodes[i].name, "key");
    ExpectNumber(node.Find("nodeType"), common::DT_BYTE, nodes[i].type, "nodeType");
    ExpectNumber(node.Find("languageType"), common::DT_BYTE, 4, "languageType");
    ExpectNumber(node.Find("hasChild"), common::DT_BYTE, nodes[i].hasChild, "hasChild");
    ExpectText(node.Find(nodes[i].extra), common::DT_STRING, nodes[i].name, nodes[i].extra);
  }
}

// ---- class search under the application directory ----

TEST_F(InfoE2E, ClassSearchStaysInTheApplicationDirectory) {
  fs::create_directories(appDir_ + "/sub");
  // The files' times are 1111 ms apart, so each entry's lastModified can be told from its
  // neighbours'.
  std::int64_t t = 1704110400000;
  for (const char* name : {"a.py", "b.txt", "sub/c.py", "z.py"}) {
    Write(appDir_ + "/" + name, name);
    SetTime(appDir_ + "/" + name, t += 1111);
  }
  // A Python file outside, reachable only through a link.
  fs::create_directories(dir_.File("outside"));
  Write(dir_.File("outside/secret.py"), "x");
  // The only path to outside/secret.py is through this directory link inside the application
  // directory.
  fs::create_directory_symlink(dir_.File("outside"), appDir_ + "/escape");
  Start();
  auto slave = Connect(4103);

  auto search = [&](std::int32_t limit, const std::string& name) {
    return AskValue(CommandAgentInfo, SubCommandAgentInfoSearchClassFromDirectoryOrFile,
                    Body([&](PE::StreamTMAP& m) {
                      m.AppendByte("searchType", 1);
                      m.AppendInt32("countLimit", limit);
                      m.AppendString("directoryOrFileName", name);
                    }));
  };
  struct Found {
    std::string name;
    std::string directory;
  };
  // `count` must equal the number of entries returned, so it reports the limited number rather
  // than all matches. Entry keys are checked in order, and the lastModified of each entry is
  // compared with the file's own time.
  auto expectFound = [&](const Value& answer, const std::vector<Found>& want) {
    ASSERT_EQ(answer.kind, common::DT_TMAP);
    EXPECT_EQ(answer.Keys(), (std::vector<std::string>{"count", "limitedList"}));
    ExpectNumber(answer.Find("count"), common::DT_INT, static_cast<std::int64_t>(want.size()),
                 "count");
    const Value* list = answer.Find("limitedList");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->kind, common::DT_TLIST);
    ASSERT_EQ(list->list.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      const Value& entry = list->list[i];
      EXPECT_EQ(entry.Keys(), (std::vector<std::string>{"className", "lastModified", "jarFileName",
                                                        "directory", "used"}));
      ExpectText(entry.Find("className"), common::DT_STRING, want[i].name, "className");
      ExpectNumber(entry.Find("lastModified"), common::DT_LONG,
                   MillisOf(want[i].directory + "/" + want[i].name), "lastModified");
      ExpectText(entry.Find("jarFileName"), common::DT_STRING, want[i].name, "jarFileName");
      ExpectText(entry.Find("directory"), common::DT_STRING, want[i].directory, "directory");
      ExpectNumber(entry.Find("used"), common::DT_BYTE, 1, "used");
    }
  };

  // With limit 2, the walk stops after a.py and sub/c.py. b.txt is skipped as not .py, and sub is
  // visited before z.py.
  expectFound(search(2, "*"), {{"a.py", appDir_}, {"c.py", appDir_ + "/sub"}});
  expectFound(search(10, "."), {{"a.py", appDir_}, {"c.py", appDir_ + "/sub"}, {"z.py", appDir_}});
  // A file named directly is returned whatever its extension.
  expectFound(search(5, "./b.txt"), {{"b.txt", appDir_}});
  expectFound(search(5, "./sub"), {{"c.py", appDir_ + "/sub"}});
  // A limit of 0 gives a map with no keys at all, not a zero count.
  EXPECT_EQ(search(0, "*").map.size(), 0u);

  // Outside the application directory nothing is found.
  for (const char* name :
       {"../outside", "./../outside", "./sub/../../outside", "./escape/secret.py", "/etc"}) {
    SCOPED_TRACE(name);
    Value answer = search(10, name);
    ExpectNumber(answer.Find("count"), common::DT_INT, 0, "count");
  }
  // A link is never followed into the directory it names.
  for (const char* name : {"./escape", "./escape/"}) {
    SCOPED_TRACE(name);
    Value answer = search(10, name);
    const Value* list = answer.Find("limitedList");
    ASSERT_NE(list, nullptr);
    for (const Value& entry : list->list) {
      ASSERT_NE(entry.Find("className"), nullptr);
      EXPECT_NE(entry.Find("className")->text, "secret.py");
    }
  }
  EXPECT_TRUE(WaitForLog("searchClass- path not found: ")) << MasterLog();
}

// ---- fixed answers and disk usage ----

TEST_F(InfoE2E, PendingOptionsAndDiskUsage) {
  Start();
  auto pending = Ask(CommandAgentInfo, SubCommandAgentInfoIsPendingAdvancedAgentOptions);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->result, common::CommandResultSuccessWithInfo);
  // The answer to this question is always the fixed body named zero.
  EXPECT_EQ(pending->body, Bytes(kByteZero));

  Value usage = AskValue(CommandAgentInfo, SubCommandAgentInfoGetDiskUsageByFileSystem);
  ASSERT_EQ(usage.kind, common::DT_TMAP);
  ASSERT_FALSE(usage.map.empty());

  // The mount points in the order the host reports them (the master shares
  // the test's mount table).
  std::vector<std::string> mounts;
  // /proc/self/mounts holds one mount per line: device, mount point, and the rest of the line. The
  // order of the lines is the order the answer must keep.
  std::ifstream table("/proc/self/mounts");
  std::string device, point, rest;
  while (table >> device >> point && std::getline(table, rest)) {
    std::string unescaped;
    for (std::size_t i = 0; i < point.size(); ++i) {
      // Special characters in mount points appear as backslash and three octal digits. For example
      // "/mnt/a\040b" becomes "/mnt/a b", with 040 octal being 32, a space.
      if (point[i] == '\\' && i + 3 < point.size()) {
        unescaped.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        unescaped.push_back(point[i]);
      }
    }
    mounts.push_back(unescaped);
  }
  // `next` only moves forward, so every key of the answer must be found at or after the previous
  // key's line in the host's table.
  std::size_t next = 0;
  bool root = false;
  for (const auto& [mount, value] : usage.map) {
    SCOPED_TRACE(mount);
    while (next < mounts.size() && mounts[next] != mount) ++next;
    EXPECT_LT(next, mounts.size()) << "not a mount point, or out of the host's order";
    ++next;
    ASSERT_EQ(value.kind, common::DT_LONGS);
    ASSERT_EQ(value.numbers.size(), 3u);
    // The first of the three numbers must be positive and bound the second, and the third must
    // equal the second.
    EXPECT_GT(value.numbers[0], 0);
    EXPECT_GE(value.numbers[1], 0);
    EXPECT_LE(value.numbers[1], value.numbers[0]);
    EXPECT_EQ(value.numbers[2], value.numbers[1]);
    struct statvfs vfs {};
    if (::statvfs(mount.c_str(), &vfs) == 0) {
      // The first number is the file system's total size in bytes, f_blocks times f_frsize,
      // whenever statvfs can read the mount point.
      EXPECT_EQ(value.numbers[0], static_cast<std::int64_t>(vfs.f_blocks * vfs.f_frsize));
    }
    root = root || mount == "/";
    // File systems without a size (proc, sysfs) are left out.
    EXPECT_NE(mount, "/proc");
  }
  EXPECT_TRUE(root);
}

// ---- configuration files ----

TEST_F(InfoE2E, ConfigFileListAndContent) {
  // Besides the configuration file, the directory gets another file, a link to a file outside, a
  // FIFO and a subdirectory; only talvoren.ini may be listed.
  Write(confDir_ + "/extra.conf", "[extra]\nkey = value\n");
  const std::string outside = dir_.Write("outside.conf", "secret");
  fs::create_symlink(outside, confDir_ + "/link.conf");
  ASSERT_EQ(::mkfifo((confDir_ + "/fifo.conf").c_str(), 0644), 0);
  fs::create_directory(confDir_ + "/sub");
  Start();

  Value list = AskValue(CommandAgentInfo, SubCommandAgentInfoGetConfigFileList);
  ASSERT_EQ(list.kind, common::DT_TLIST);
  ASSERT_EQ(list.list.size(), 1u);
  const Value& entry = list.list[0];
  ASSERT_EQ(entry.kind, common::DT_TMAP);
  auto keys = entry.Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"lastModified", "length", "name", "path"}));
  // config_ is the full path of the configuration file; its directory is confDir_.
  ExpectText(entry.Find("path"), common::DT_TINY_STRING, config_, "path");
  ExpectText(entry.Find("name"), common::DT_TINY_STRING, "talvoren.ini", "name");
  ExpectNumber(entry.Find("lastModified"), common::DT_LONG, MillisOf(config_), "lastModified");
  ExpectNumber(entry.Find("length"), common::DT_LONG,
               static_cast<std::int64_t>(fs::file_size(config_)), "length");

  // This command reads the name as a LONG_STRING. The log fetch above reads a STRING and refuses a
  // LONG_STRING.
  auto askFile = [&](const std::string& name) {
    return Body([&](PE::StreamTMAP& m) { m.AppendLongString("fileName", name); });
  };
  Value own = AskValue(CommandAgentInfo, SubCommandAgentInfoGetConfigFile, askFile("talvoren.ini"));
  ExpectText(&own, common::DT_LONG_BYTES, Read(config_), "the configuration file");

  // Only the configuration file itself: not a file beside it.
  std::vector<std::string> refused = {"extra.conf",
                                      "../outside.conf",
                                      "../logs",
                                      "sub/../talvoren.ini",
                                      "..",
                                      ".",
                                      "",
                                      "link.conf",
                                      "fifo.conf",
                                      "sub",
                                      "missing.conf",
                                      outside,
                                      "talvoren.ini\r"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    ExpectNoAnswerBody(CommandAgentInfo, SubCommandAgentInfoGetConfigFile, askFile(name));
  }
  // The log shows that "../outside.conf" was joined under confDir_ as given, and then refused as
  // not found.
  EXPECT_TRUE(
      WaitForLog("AgentInfoGetConfigFile - path not found: " + confDir_ + "/../outside.conf"))
      << MasterLog();
  // A STRING is not the kind this command reads.
  ExpectNoAnswerBody(CommandAgentInfo, SubCommandAgentInfoGetConfigFile,
                     Body([](PE::StreamTMAP& m) { m.AppendString("fileName", "talvoren.ini"); }));
}

// ---- module upload ----

class UploadE2E : public InfoE2E {
 protected:
  // The upload request is a map with the file name as a STRING and the bytes as LONG_BYTES under
  // "data".
  common::ByteBuffer UploadBody(const std::string& name, std::string_view data) {
    return Body([&](PE::StreamTMAP& m) {
      m.AppendString("fileName", name);
      PE::LONG_BYTES bytes(common::ByteBuffer(data.begin(), data.end()));
      m.AppendComplexType("data", &bytes);
    });
  }
  // Every upload reply must be a success with info; the acknowledgement body tells
  // stored-and-handed-over apart from refused.
  common::ByteBuffer Upload(const std::string& name, std::string_view data) {
    auto reply = Ask(CommandAgentModule, SubCommandAgentModuleUpload, UploadBody(name, data));
    EXPECT_TRUE(reply.has_value()) << "no answer to the upload of " << name;
    if (!reply) return {};
    EXPECT_EQ(reply->result, common::CommandResultSuccessWithInfo);
    return reply->body;
  }
  // /tmp/<name>, removed after the test.
  std::string Tmp(const std::string& name) { return names_.Own("/tmp/" + name); }
  // A missing agent_file_path gives "", so a bad message fails the comparison without throwing.
  std::string Agent(const nlohmann::json& param) { return param.value("agent_file_path", ""); }

  // Hands out unique /tmp names and removes every path given to Own when the test ends, whether or
  // not the file was made.
  info_e2e::UniqueNames names_;
};

TEST_F(UploadE2E, PlainFileAndZipAreStoredAndHandedToTheFirstSlave) {
  Start();
  // The master is expected to create files through the same umask as this test process.
  const mode_t mask = Umask();

  // No slave yet: stored all the same, but nobody took it.
  const std::string early = names_.Next(".py");
  // With no slave connected, the file is still written to /tmp, but the body named zero is
  // returned.
  EXPECT_EQ(Upload(early, "early-data"), Bytes(kByteZero));
  EXPECT_EQ(Read(Tmp(early)), "early-data");

  auto first = Connect(4201);
  auto second = Connect(4202);

  const std::string plain = names_.Next(".py");
  EXPECT_EQ(Upload(plain, "0123456789"), Bytes(kByteOne));
  const std::string plainPath = Tmp(plain);
  EXPECT_EQ(Read(plainPath), "0123456789");
  EXPECT_TRUE(S_ISREG(ModeOf(plainPath)));
  // A plain upload is created with mode 0644 masked by the umask.
  EXPECT_EQ(ModeOf(plainPath) & 07777, 0644 & ~mask);
  auto message = info_e2e::NextOf(*first, {"upgrade_agent"});
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(nlohmann::json::parse(message->param),
            (nlohmann::json{{"agent_file_path", plainPath}}));
  // The install log gives the upload's name and its size; "0123456789" is 10 bytes.
  EXPECT_TRUE(WaitForLog("install - " + plain + "(10 bytes)")) << MasterLog();

  const std::string zipName = names_.Next(".zip");
  const std::string wheel = names_.Next(".whl");
  const std::string ignored = names_.Next(".txt");
  // The archive has two entries. Only the first, the wheel with mode 0640, may be unpacked; the
  // .txt entry must not appear.
  const std::string zipBytes = info_e2e::BuildZip(
      dir_.File("pkg.zip"), {{wheel, "wheel-content", S_IFREG | 0640}, {ignored, "ignored"}});
  ASSERT_FALSE(zipBytes.empty());
  EXPECT_EQ(Upload(zipName, zipBytes), Bytes(kByteOne));
  const std::string wheelPath = Tmp(wheel);
  // The archive stays; its first entry is unpacked beside it, with the
  // entry's permission bits.
  EXPECT_EQ(Read(Tmp(zipName)), zipBytes);
  EXPECT_EQ(Read(wheelPath), "wheel-content");
  // The unpacked entry takes the archive's 0640 bits, masked by the umask, not the 0644 of a plain
  // upload.
  EXPECT_EQ(ModeOf(wheelPath) & 07777, 0640 & ~mask);
  EXPECT_FALSE(Exists(Tmp(ignored)));
  message = info_e2e::NextOf(*first, {"upgrade_agent"});
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(Agent(nlohmann::json::parse(message->param)), wheelPath);
  EXPECT_TRUE(
      WaitForLog("install - " + zipName + "(" + std::to_string(zipBytes.size()) + " bytes)"))
      << MasterLog();

  // Only the first slave was asked: what the second receives next is the
  // broadcast that follows, not an upgrade.
  auto reset = Ask(CommandAgentTextControl, SubCommandAgentTextControlResetTextRecord);
  ASSERT_TRUE(reset.has_value());
  // Waits for either message, so an upgrade sent to the second slave would arrive before the reset
  // and fail the name check.
  auto next = info_e2e::NextOf(*second, {"upgrade_agent", "reset_text"});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->name, "reset_text");
}

TEST_F(UploadE2E, HostileNamesLinksAndArchivesAreRefused) {
  Start();
  auto slave = Connect(4301);
  // The victim lies outside /tmp. Every link below points at it, and its content must stay
  // "victim" throughout.
  const std::string victim = dir_.Write("victim.txt", "victim");

  // Names that are not plain: refused before anything is written.
  {
    const std::string up = names_.Next(".py");
    const std::string absolute = dir_.File(names_.Next(".py"));
    // "../" + up from /tmp would land at "/" + up, so that path is registered for removal in case
    // anything is written there.
    names_.Own("/" + up);
    // These are the parent, subdirectory, dot and empty names, a trailing newline, an embedded
    // NUL, and an absolute path. All must be refused before any byte is written.
    const std::string refused[] = {
        "../" + up, "tmp/" + up, "..", ".", "", up + "\n", std::string(up + '\0' + "x"), absolute};
    for (const std::string& name : refused) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Upload(name, "payload"), Bytes(kByteZero));
    }
    EXPECT_FALSE(Exists("/" + up));
    EXPECT_FALSE(Exists("/tmp/" + up));
    EXPECT_FALSE(Exists(absolute));
  }

  // Archives whose first entry is not one plain regular file of bounded size.
  struct BadZip {
    const char* what;
    std::vector<info_e2e::ZipEntry> entries;
    std::vector<std::string> mustNotExist;
  };
  // The "" suffix gives a bare unique name for the parent-directory entry.
  const std::string up = names_.Next("");
  const std::string abs = dir_.File(names_.Next(".whl"));
  const std::string linkEntry = names_.Next(".whl");
  const std::string bigEntry = names_.Next(".whl");
  // Each bad archive lists the paths its entry could have reached; none of them may exist after
  // the upload.
  std::vector<BadZip> bad = {
      {"parent", {{"../" + up, "x"}}, {names_.Own("/" + up)}},
      {"absolute", {{abs, "x"}}, {abs}},
      {"directory part", {{"sub/" + up, "x"}}, {"/tmp/sub/" + up}},
      {"link", {{linkEntry, victim, S_IFLNK | 0777}}, {Tmp(linkEntry)}},
      {"oversized",
       {{bigEntry, std::string(handler::kMaxUnpackedBytes + 1, '\0'), S_IFREG | 0644}},
       {Tmp(bigEntry)}},
  };
  for (const BadZip& b : bad) {
    SCOPED_TRACE(b.what);
    const std::string zipName = names_.Next(".zip");
    // Registers the archive's /tmp path for removal, whether or not the refused upload left it
    // there.
    Tmp(zipName);
    const std::string bytes = info_e2e::BuildZip(dir_.File("bad.zip"), b.entries);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(Upload(zipName, bytes), Bytes(kByteZero));
    for (const std::string& path : b.mustNotExist) EXPECT_FALSE(Exists(path)) << path;
  }
  {
    const std::string notZip = names_.Next(".zip");
    Tmp(notZip);
    // Bytes that are not a readable archive under a .zip name must also be refused with the body
    // named zero.
    EXPECT_EQ(Upload(notZip, "PK but not an archive"), Bytes(kByteZero));
  }
  EXPECT_EQ(Read(victim), "victim");

  // A link planted at the target is removed, never written through.
  const std::string linked = names_.Next(".py");
  const std::string linkedPath = Tmp(linked);
  // A link to the victim sits at the upload's target name. It must be replaced by a regular file,
  // with the victim left untouched.
  fs::create_symlink(victim, linkedPath);
  EXPECT_EQ(Upload(linked, "fresh"), Bytes(kByteOne));
  EXPECT_EQ(Read(victim), "victim");
  EXPECT_TRUE(S_ISREG(ModeOf(linkedPath)));
  EXPECT_EQ(Read(linkedPath), "fresh");
  // Nothing went to the slave for the refused uploads: the first upgrade it
  // sees is this one.
  auto message = info_e2e::NextOf(*slave, {"upgrade_agent"});
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(Agent(nlohmann::json::parse(message->param)), linkedPath);

  // The link points to a path that does not exist. Writing through it would create `nowhere`,
  // which must stay absent.
  const std::string dangling = names_.Next(".py");
  const std::string nowhere = dir_.File("nowhere.txt");
  fs::create_symlink(nowhere, Tmp(dangling));
  EXPECT_EQ(Upload(dangling, "fresh"), Bytes(kByteOne));
  EXPECT_FALSE(Exists(nowhere));
  EXPECT_TRUE(S_ISREG(ModeOf("/tmp/" + dangling)));

  // The same for the unpacked entry's target.
  const std::string zipName = names_.Next(".zip");
  const std::string wheel = names_.Next(".whl");
  Tmp(zipName);
  // The same planted link at the name of the archive's first entry must be replaced when the entry
  // is unpacked.
  fs::create_symlink(victim, Tmp(wheel));
  const std::string bytes =
      info_e2e::BuildZip(dir_.File("good.zip"), {{wheel, "unpacked", S_IFREG | 0644}});
  EXPECT_EQ(Upload(zipName, bytes), Bytes(kByteOne));
  EXPECT_EQ(Read(victim), "victim");
  EXPECT_TRUE(S_ISREG(ModeOf("/tmp/" + wheel)));
  EXPECT_EQ(Read("/tmp/" + wheel), "unpacked");
}

// ---- file status listing ----

TEST_F(InfoE2E, FileStatusListsTheApplicationFromAnOffset) {
  fs::create_directories(appDir_ + "/sub/d");
  fs::create_directories(dir_.File("outside"));
  Write(dir_.File("outside/hidden.txt"), "not listed");
  // For a link, `content` is its target, and the link's own size is that target's length. `ms` is
  // set on the link itself.
  struct File {
    const char* name;
    std::string content;  // a link's target for links
    bool link;
    std::int64_t ms;
  };
  // Bit 31 of the first time is set, so its key is negative; sub/a.py has
  // a.py's base name and time, so the same key.
  const File files[] = {
      {"a.py", "print(1)\n", false, 0x18CC4A3B5F0},
      {"b.txt", "", false, 1704110401000},
      {"link", "../conf/talvoren.ini", true, 1704110402000},
      {"out", dir_.File("outside"), true, 1704110403000},
      {"sub/a.py", "other", false, 0x18CC4A3B5F0},
      {"sub/c.py", "c", false, 1704110405000},
      {"sub/d/e.txt", "eeeee", false, 1704110406000},
      {"z.py", "zz", false, 1704110407000},
  };
  // SetTime does not follow links, so each link keeps its own time while its target keeps its own.
  for (const File& f : files) {
    const std::string path = appDir_ + "/" + f.name;
    if (f.link) {
      fs::create_symlink(f.content, path);
    } else {
      Write(path, f.content);
    }
    SetTime(path, f.ms);
  }
  Start();
  // The start offset must be an INT32; an INT64 start is refused at the end.
  auto statFiles = [](std::int32_t start) {
    return Body([&](PE::StreamTMAP& m) { m.AppendInt32("start", start); });
  };

  // No slave has named the application directory yet.
  ExpectNoAnswerBody(CommandAgentNowStat, SubCommandAgentNowStatFiles, statFiles(0));
  EXPECT_TRUE(WaitForLog("AgentNowStatFiles: pwd is empty")) << MasterLog();

  auto slave = Connect(4401);
  // This is 32-bit FNV-1a, with the usual offset basis and prime, over the file's base name.
  auto fnv = [](std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (char c : text) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return h;
  };

  struct Offset {
    std::int32_t start;
    std::size_t firstRow;
    std::int32_t total;
    std::int32_t startProperty;
  };
  // Each row gives the start, the first expected file, the row count and the "start" property. The
  // expected property equals start minus the rows skipped. For example, 11 skips all 8 rows,
  // giving 3, and -2 skips none, giving -2.
  const Offset offsets[] = {
      {0, 0, 8, 0}, {3, 3, 5, 0}, {8, 8, 0, 0}, {11, 8, 0, 3}, {-2, 0, 8, -2}};
  for (const Offset& o : offsets) {
    SCOPED_TRACE(o.start);
    Value table = AskValue(CommandAgentNowStat, SubCommandAgentNowStatFiles, statFiles(o.start));
    ASSERT_EQ(table.kind, common::DT_TABLE);
    EXPECT_EQ(table.head,
              (std::vector<std::string>{"key", "time", "name", "mode", "size", "clazz"}));
    ASSERT_EQ(table.rows.size(), static_cast<std::size_t>(o.total));
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      // Rows are expected in the order of `files`. Paths are sorted, so sub/ comes before z.py,
      // and outside/hidden.txt behind the "out" link never appears.
      const File& f = files[o.firstRow + r];
      SCOPED_TRACE(f.name);
      const auto& row = table.rows[r];
      std::string_view base = f.name;
      // The base name is what follows the last slash. For example, "sub/d/e.txt" has its last '/'
      // at 5, so base is "e.txt".
      base = base.substr(base.rfind('/') == std::string_view::npos ? 0 : base.rfind('/') + 1);
      // The low 32 bits are the hash and the high 32 bits the time in milliseconds. For a.py, bit
      // 31 of 0x18CC4A3B5F0 moves to bit 63, so the key is negative.
      const auto key = static_cast<std::int64_t>(static_cast<std::uint64_t>(fnv(base)) |
                                                 (static_cast<std::uint64_t>(f.ms) << 32));
      ExpectNumber(&row[0], common::DT_LONG, key, "key");
      ExpectNumber(&row[1], common::DT_LONG, f.ms, "time");
      ExpectText(&row[2], common::DT_STRING, f.name, "name");
      // Every row has mode "WR" and clazz "Native", whatever the file's kind.
      ExpectText(&row[3], common::DT_TINY_STRING, "WR", "mode");
      // A link's own size: the length of what it points to.
      const auto size = static_cast<std::int64_t>(f.content.size());
      if (size == 0) {
        EXPECT_TRUE(row[4].IsNull()) << "size 0 is written as null";
      } else {
        ExpectNumber(&row[4], common::DT_INT, size, "size");
      }
      ExpectText(&row[5], common::DT_STRING, "Native", "clazz");
    }
    // The properties must be exactly "total" and then "start"; "total" is the number of rows
    // returned from this start.
    EXPECT_EQ(table.PropKeys(), (std::vector<std::string>{"total", "start"}));
    ExpectNumber(table.Prop("total"), common::DT_INT, o.total, "total");
    ExpectNumber(table.Prop("start"), common::DT_INT, o.startProperty, "start");
  }
  // Same base name and time in two directories: the same key.
  Value all = AskValue(CommandAgentNowStat, SubCommandAgentNowStatFiles, statFiles(0));
  ASSERT_EQ(all.rows.size(), 8u);
  // Rows 0 and 4 are a.py and sub/a.py, which have the same base name and time, so their keys are
  // equal and negative.
  EXPECT_EQ(all.rows[0][0].number, all.rows[4][0].number);
  EXPECT_LT(all.rows[0][0].number, 0);

  // A start of another kind is no request.
  ExpectNoAnswerBody(CommandAgentNowStat, SubCommandAgentNowStatFiles,
                     Body([](PE::StreamTMAP& m) { m.AppendInt64("start", 0); }));
}

}  // namespace
