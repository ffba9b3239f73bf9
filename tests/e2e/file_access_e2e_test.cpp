// The master binary against a scripted data server that asks for files: the
// directories it works in (the dump and log directories, /tmp for uploads,
// the configuration file's directory) are shared with other programs, whose
// files, sockets and FIFOs must come through every command untouched, while
// the agent's own dumps, logs, uploads and configuration file are served,
// deleted, cleaned and replaced as before. Also: passwords in URLs never
// leave the host in the environment check.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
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
#include "fakes/listening_socket.h"
#include "fakes/proxy_process.h"
#include "fakes/scripted_data_server.h"
#include "fakes/slave_client.h"
#include "fakes/temp_dir.h"

namespace {

using fakes::Eventually;
using info_e2e::Parse;
using info_e2e::Value;
namespace PE = ProtocolExtension;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace AppConfig;  // the command constants

const common::ByteBuffer kByteOne = {0x01, 0x01};
const common::ByteBuffer kByteZero = {0x01, 0x00};

// A request body: one streamed map filled by `fill`.
common::ByteBuffer Body(const std::function<void(PE::StreamTMAP&)>& fill) {
  PE::StreamTMAP map;
  fill(map);
  common::ByteBuffer out;
  map.WriteStream(out);
  return out;
}

common::ByteBuffer FileNameBody(const std::string& name) {
  return Body([&](PE::StreamTMAP& m) { m.AppendString("fileName", name); });
}

std::string Read(const std::string& path) { return fakes::TempDir::Read(path); }

mode_t KindOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// True when a client can still connect to the socket at `path`: the other
// program's socket is still its own.
bool Accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

void SetYear2000(const std::string& path) {
  timespec times[2] = {{946728000, 0}, {946728000, 0}};  // 2000-01-01 12:00 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The environment-check table's value for `key`; none when no row has it.
std::optional<std::string> EnvValue(const Value& table, const std::string& key) {
  for (const auto& row : table.rows) {
    if (row.size() == 3 && row[0].text == key) return row[2].text;
  }
  return std::nullopt;
}

bool BodyHolds(const common::ByteBuffer& body, std::string_view text) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size()).find(text) !=
         std::string_view::npos;
}

class FileAccessE2E : public info_e2e::CommandE2E {
 protected:
  // The answer's body (none: empty); fails the test when no answer comes.
  common::ByteBuffer Ask(common::CommandKey cmd, common::SubCommandKey sub,
                         const common::ByteBuffer& body = {}) {
    auto reply = WaitReply(Send(cmd, sub, body));
    EXPECT_TRUE(reply.has_value()) << "no answer to " << cmd << "/" << sub;
    if (!reply) return {};
    EXPECT_EQ(reply->result, reply->body.empty() ? common::CommandResultSuccessWithNoInfo
                                                 : common::CommandResultSuccessWithInfo);
    return reply->body;
  }

  Value AskValue(common::CommandKey cmd, common::SubCommandKey sub,
                 const common::ByteBuffer& body = {}) {
    auto value = Parse(Ask(cmd, sub, body));
    EXPECT_TRUE(value.has_value()) << "answer to " << cmd << "/" << sub << " is not one value";
    return value.value_or(Value{});
  }
};

// ---- service dumps: fetch and delete ----

TEST_F(FileAccessE2E, DumpFetchAndDeleteReachOnlyDumpFiles) {
  const std::string secret = dumpDir_ + "/secret.txt";
  std::ofstream(secret) << "password=hunter2\n";
  fakes::ListeningSocket appSocket(dumpDir_ + "/app.sock");
  ASSERT_TRUE(appSocket.listening());
  fakes::ListeningSocket dumpNamedSocket(dumpDir_ + "/service_dump_4_sock.txt");
  ASSERT_TRUE(dumpNamedSocket.listening());
  ASSERT_EQ(::mkfifo((dumpDir_ + "/service_dump_4_fifo.txt").c_str(), 0600), 0);
  const std::string earlier = "service_dump_2_20240101_000000_1.txt";
  std::ofstream(dumpDir_ + "/" + earlier) << "an earlier instance's dump";
  Start();

  // Another program's file is not answered.
  auto reply = WaitReply(
      Send(CommandAgentControl, SubCommandAgentControlServiceDumpGet, FileNameBody("secret.txt")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->result, common::CommandResultSuccessWithNoInfo);
  EXPECT_TRUE(reply->body.empty());
  EXPECT_TRUE(WaitForLog("AgentControlServiceDumpGet - filePath not found: " + secret))
      << MasterLog();
  for (const char* name : {"app.sock", "service_dump_4_sock.txt", "service_dump_4_fifo.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(
        Ask(CommandAgentControl, SubCommandAgentControlServiceDumpGet, FileNameBody(name)).empty());
  }

  // Nor removed: the design's acknowledgement, the "remove failed" line.
  for (const char* name :
       {"secret.txt", "app.sock", "service_dump_4_sock.txt", "service_dump_4_fifo.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Ask(CommandAgentControl, SubCommandAgentControlServiceDumpDelete, FileNameBody(name)),
              kByteOne);
    EXPECT_TRUE(
        WaitForLog("AgentControlServiceDumpDelete - remove failed: " + dumpDir_ + "/" + name))
        << MasterLog();
  }
  EXPECT_EQ(Read(secret), "password=hunter2\n");
  EXPECT_TRUE(Accepts(dumpDir_ + "/app.sock"));
  EXPECT_TRUE(Accepts(dumpDir_ + "/service_dump_4_sock.txt"));
  EXPECT_EQ(KindOf(dumpDir_ + "/service_dump_4_fifo.txt"), static_cast<mode_t>(S_IFIFO));

  if (::geteuid() == 0) {
    // A dump-named file of another user: the master running as root could
    // remove it, and does not.
    const std::string theirs = dumpDir_ + "/service_dump_4_20240101_000000_7.txt";
    std::ofstream(theirs) << "theirs";
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Ask(CommandAgentControl, SubCommandAgentControlServiceDumpDelete,
                  FileNameBody(fs::path(theirs).filename())),
              kByteOne);
    EXPECT_EQ(Read(theirs), "theirs");
  }

  // The agent's own dumps, of this instance and of an earlier one, are
  // fetched and deleted as before.
  Send(CommandAgentControl, SubCommandAgentControlServiceDump);
  std::string own;
  ASSERT_TRUE(Eventually([&] {
    Value list = AskValue(CommandAgentControl, SubCommandAgentControlServiceDumpList);
    for (const auto& row : list.rows) {
      if (!row.empty() && row[0].text.starts_with("service_dump_4_") &&
          row[0].text.ends_with("_1.txt")) {
        own = row[0].text;
      }
    }
    return !own.empty();
  })) << MasterLog();
  for (const std::string& name : {own, earlier}) {
    SCOPED_TRACE(name);
    const std::string path = dumpDir_ + "/" + name;
    Value fetched =
        AskValue(CommandAgentControl, SubCommandAgentControlServiceDumpGet, FileNameBody(name));
    EXPECT_EQ(fetched.kind, common::DT_LONG_BYTES);
    EXPECT_EQ(fetched.text, Read(path));
    EXPECT_FALSE(fetched.text.empty());
    EXPECT_EQ(Ask(CommandAgentControl, SubCommandAgentControlServiceDumpDelete, FileNameBody(name)),
              kByteOne);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
}

// ---- module upload into /tmp ----

class UploadAccessE2E : public FileAccessE2E {
 protected:
  common::ByteBuffer Upload(const std::string& name, std::string_view data) {
    return Ask(CommandAgentModule, SubCommandAgentModuleUpload, Body([&](PE::StreamTMAP& m) {
                 m.AppendString("fileName", name);
                 PE::LONG_BYTES bytes(common::ByteBuffer(data.begin(), data.end()));
                 m.AppendComplexType("data", &bytes);
               }));
  }
  // /tmp/<a unique name ending in suffix>, removed after the test.
  std::string TmpPath(std::string_view suffix) { return names_.Own("/tmp/" + names_.Next(suffix)); }
  static std::string Name(const std::string& path) { return fs::path(path).filename(); }

  info_e2e::UniqueNames names_;
};

TEST_F(UploadAccessE2E, OnlyTheMastersOwnFileOrLinkIsReplaced) {
  Start();
  auto slave = Connect(7101);

  // Another program's FIFO at the module's name.
  const std::string fifo = TmpPath(".py");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Upload(Name(fifo), "module"), kByteZero);
  EXPECT_EQ(KindOf(fifo), static_cast<mode_t>(S_IFIFO));
  EXPECT_TRUE(WaitForLog("AgentModuleUpload - cannot replace " + fifo + ": ")) << MasterLog();

  // Another program's listening socket at the name of the archive's entry.
  const std::string sock = TmpPath(".whl");
  fakes::ListeningSocket listening(sock);
  ASSERT_TRUE(listening.listening());
  const std::string zipPath = TmpPath(".zip");
  const std::string zip =
      info_e2e::BuildZip(dir_.File("pkg.zip"), {{Name(sock), "wheel", S_IFREG | 0644}});
  ASSERT_FALSE(zip.empty());
  EXPECT_EQ(Upload(Name(zipPath), zip), kByteZero);
  EXPECT_TRUE(Accepts(sock));
  EXPECT_TRUE(WaitForLog("AgentModuleUpload - cannot replace " + sock + ": ")) << MasterLog();

  if (::geteuid() == 0) {
    const std::string theirs = TmpPath(".py");
    std::ofstream(theirs) << "theirs";
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Upload(Name(theirs), "module"), kByteZero);
    EXPECT_EQ(Read(theirs), "theirs");
  }

  // The master's own file and link are replaced as before; the link's target
  // keeps its bytes.
  const std::string ownFile = TmpPath(".py");
  std::ofstream(ownFile) << "previous upload";
  EXPECT_EQ(Upload(Name(ownFile), "module v2"), kByteOne);
  EXPECT_EQ(Read(ownFile), "module v2");
  const std::string target = dir_.File("link-target");
  std::ofstream(target) << "target";
  const std::string ownLink = TmpPath(".py");
  fs::create_symlink(target, ownLink);
  EXPECT_EQ(Upload(Name(ownLink), "module v3"), kByteOne);
  EXPECT_EQ(KindOf(ownLink), static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(Read(ownLink), "module v3");
  EXPECT_EQ(Read(target), "target");

  // Nothing was handed over for the refused uploads.
  for (const std::string& path : {ownFile, ownLink}) {
    auto message = info_e2e::NextOf(*slave, {"upgrade_agent"});
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(nlohmann::json::parse(message->param), (nlohmann::json{{"agent_file_path", path}}));
  }
}

// ---- log files ----

TEST_F(FileAccessE2E, LogFetchAnswersOnlyTheAgentsLogFiles) {
  std::ofstream(logDir_ + "/secret.txt") << "password=hunter2\n";
  std::ofstream(logDir_ + "/app.log") << "another program's log\n";
  Start();

  Value list = AskValue(CommandAgentInfo, SubCommandAgentInfoGetLogList);
  std::vector<std::string> listed;
  for (const auto& row : list.rows) listed.push_back(row.at(1).text);
  ASSERT_EQ(listed.size(), 1u) << MasterLog();
  EXPECT_TRUE(listed[0].starts_with("agent_")) << listed[0];
  auto askLog = [](const std::string& name) {
    return Body([&](PE::StreamTMAP& m) { m.AppendString("fileName", name); });
  };
  Value own = AskValue(CommandAgentInfo, SubCommandAgentInfoGetLog, askLog(listed[0]));
  EXPECT_EQ(own.kind, common::DT_LONG_BYTES);
  EXPECT_FALSE(own.text.empty());
  // The file only grows meanwhile.
  EXPECT_EQ(Read(logDir_ + "/" + listed[0]).substr(0, own.text.size()), own.text);

  for (const char* name : {"secret.txt", "app.log"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Ask(CommandAgentInfo, SubCommandAgentInfoGetLog, askLog(name)).empty());
  }
  EXPECT_EQ(Read(logDir_ + "/secret.txt"), "password=hunter2\n");
}

// ---- configuration file ----

TEST_F(FileAccessE2E, ConfigFileCommandServesOnlyTheConfigurationFile) {
  std::ofstream(confDir_ + "/secret.env") << "DB_PASSWORD=hunter2\n";
  std::ofstream(confDir_ + "/other.ini") << "[other]\n";
  Start();

  Value list = AskValue(CommandAgentInfo, SubCommandAgentInfoGetConfigFileList);
  ASSERT_EQ(list.list.size(), 1u);
  ASSERT_NE(list.list[0].Find("name"), nullptr);
  const std::string listed = list.list[0].Find("name")->text;
  EXPECT_EQ(listed, "talvoren.ini");

  auto askFile = [](const std::string& name) {
    return Body([&](PE::StreamTMAP& m) { m.AppendLongString("fileName", name); });
  };
  Value own = AskValue(CommandAgentInfo, SubCommandAgentInfoGetConfigFile, askFile(listed));
  EXPECT_EQ(own.kind, common::DT_LONG_BYTES);
  EXPECT_EQ(own.text, Read(config_));

  for (const char* name : {"secret.env", "other.ini"}) {
    SCOPED_TRACE(name);
    auto body = Ask(CommandAgentInfo, SubCommandAgentInfoGetConfigFile, askFile(name));
    EXPECT_TRUE(body.empty());
    EXPECT_TRUE(WaitForLog("AgentInfoGetConfigFile - path not found: " + confDir_ + "/" + name))
        << MasterLog();
  }
}

// ---- class search by absolute names ----

TEST_F(FileAccessE2E, ClassSearchTakesAbsoluteNamesInsideTheApplicationDirectory) {
  fs::create_directories(appDir_ + "/sub");
  for (const char* name : {"a.py", "sub/c.py"}) std::ofstream(appDir_ + "/" + name) << name;
  fs::create_directories(dir_.File("outside"));
  std::ofstream(dir_.File("outside/secret.py")) << "x";
  fs::create_directory_symlink(dir_.File("outside"), appDir_ + "/escape");
  fs::create_directories(appDir_ + "x");
  std::ofstream(appDir_ + "x/sibling.py") << "x";
  Start();
  auto slave = Connect(7201);  // its greeting names the application directory

  auto search = [&](const std::string& name) {
    Value answer = AskValue(CommandAgentInfo, SubCommandAgentInfoSearchClassFromDirectoryOrFile,
                            Body([&](PE::StreamTMAP& m) {
                              m.AppendByte("searchType", 1);
                              m.AppendInt32("countLimit", 10);
                              m.AppendString("directoryOrFileName", name);
                            }));
    std::vector<std::string> found;
    const Value* list = answer.Find("limitedList");
    EXPECT_NE(list, nullptr) << name;
    if (list == nullptr) return found;
    for (const Value& entry : list->list) {
      if (entry.Find("directory") && entry.Find("className")) {
        found.push_back(entry.Find("directory")->text + "/" + entry.Find("className")->text);
      }
    }
    return found;
  };
  using Found = std::vector<std::string>;
  EXPECT_EQ(search(appDir_), (Found{appDir_ + "/a.py", appDir_ + "/sub/c.py"}));
  EXPECT_EQ(search(appDir_ + "/sub"), (Found{appDir_ + "/sub/c.py"}));
  EXPECT_EQ(search(appDir_ + "/sub/c.py"), (Found{appDir_ + "/sub/c.py"}));
  EXPECT_EQ(search("./sub"), (Found{appDir_ + "/sub/c.py"}));
  // A link is an entry of its own, never followed.
  EXPECT_EQ(search(appDir_ + "/escape"), (Found{appDir_ + "/escape"}));

  for (const std::string& name :
       {dir_.File("outside"), appDir_ + "/../outside", appDir_ + "/escape/secret.py", appDir_ + "x",
        appDir_ + "x/sibling.py", std::string("/etc")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(search(name), Found{});
  }
}

// ---- passwords in URLs in the environment check ----

TEST_F(FileAccessE2E, UrlPasswordsAreRedactedInTheEnvironmentCheck) {
  Start({"DATABASE_URL=postgres://app:hunter2@db/app"});

  // No slave: the master's own table.
  auto body = Ask(CommandAgentCheck, SubCommandAgentCheckEnv);
  auto table = Parse(body);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(EnvValue(*table, "DATABASE_URL"), "postgres://app:[REDACTED]@db/app");
  EXPECT_FALSE(BodyHolds(body, "hunter2"));

  // A slave's answer: its variables are shown the same way.
  auto slave = Connect(7301);
  const std::uint32_t key = Send(CommandAgentCheck, SubCommandAgentCheckEnv);
  ASSERT_TRUE(info_e2e::NextOf(*slave, {"agentcheck_env"}).has_value());
  nlohmann::json env = {{"talvoren.request_id", std::to_string(key)},
                        {"CELERY_BROKER_URL", "redis://:s3cret@cache:6379/0"},
                        {"HOME", "/home/app"}};
  ASSERT_TRUE(slave->Send("agentcheck_env", env.dump()));
  auto relayed = WaitReply(key);
  ASSERT_TRUE(relayed.has_value()) << MasterLog();
  auto combined = Parse(relayed->body);
  ASSERT_TRUE(combined.has_value());
  EXPECT_EQ(EnvValue(*combined, "CELERY_BROKER_URL"), "redis://:[REDACTED]@cache:6379/0");
  EXPECT_EQ(EnvValue(*combined, "HOME"), "/home/app");
  EXPECT_FALSE(BodyHolds(relayed->body, "s3cret"));
}

// ---- the nightly log cleaning ----

// A time zone in which the local time is now `secondsBeforeMidnight` before
// midnight, so that the master's local midnight comes within the test.
std::string ZoneNearMidnight(int secondsBeforeMidnight) {
  const long utc = static_cast<long>(std::time(nullptr) % 86400);
  const long east = ((86400 - secondsBeforeMidnight - utc) % 86400 + 86400) % 86400;
  char zone[32];
  std::snprintf(zone, sizeof(zone), "TZ=TST-%02ld:%02ld:%02ld", east / 3600, east / 60 % 60,
                east % 60);
  return zone;
}

TEST_F(FileAccessE2E, MidnightCleaningTakesOnlyTheAgentsLogFiles) {
  struct Planted {
    const char* name;
    bool removed;
  };
  const Planted planted[] = {
      {"agent_20000101.log", true},
      {"agent_20000101_3_4.log", true},
      {"app.log", false},
      {"postgresql.log", false},
      {"myagent_20000101.log", false},
      {"agent_20000101.log.1", false},
  };
  for (const Planted& p : planted) {
    std::ofstream(logDir_ + "/" + p.name) << p.name;
    SetYear2000(logDir_ + "/" + p.name);
  }
  // Local midnight half a minute after the start: the start-up and the first
  // passes happen in hour 23, the cleaning in hour 0.
  const auto started = std::chrono::steady_clock::now();
  Start({ZoneNearMidnight(30)}, "log_max_age = 24\n");
  ASSERT_LT(std::chrono::steady_clock::now() - started, 25s)
      << "the master's session stood only after its local midnight";
  ASSERT_TRUE(WaitForLog("CleanLogFiles(" + logDir_ + ": age=24, deleted=2)", 90s)) << MasterLog();
  for (const Planted& p : planted) {
    EXPECT_EQ(fs::exists(logDir_ + "/" + p.name), !p.removed) << p.name;
  }
}

}  // namespace
