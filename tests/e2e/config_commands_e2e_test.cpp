// The master binary answering the data server's configuration commands
// (advanced options, GUID and user-id extraction rules) and agent-control
// commands (garbage collection, service dumps with their listing, fetch and
// delete, text reset), with scripted slaves on its socket. Every answer is
// decoded; the configuration file and the dump files are read back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e/config_e2e_support.h"

namespace {

using namespace conf_e2e;
namespace fs = std::filesystem;

constexpr auto kWithInfo = common::CommandResultSuccessWithInfo;
constexpr auto kNoInfo = common::CommandResultSuccessWithNoInfo;

bool Lacks(const Options& options, std::string_view key) { return !OptionOf(options, key); }

// An empty TLIST as the whole body, or followed by `tail`.
void ExpectEmptyList(const common::ByteBuffer& body, const common::ByteBuffer& tail = {}) {
  common::ByteBuffer rest;
  auto value = DecodeFront(body, &rest);
  const auto* list = As<PE::TLIST>(value.get());
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->Data.empty());
  EXPECT_EQ(rest, tail);
}

class ConfigCommandsE2E : public ProxyFixture {
 protected:
  void SetUp() override { StartProxy(); }
};

// --- advanced options ------------------------------------------------------

TEST_F(ConfigCommandsE2E, AdvancedOptionsAreReportedChangedSavedAndApplied) {
  const Options local = {{"log_max_age", {"5"}}, {"service_dump_dir", {dumpDir_}}};
  // Only what differs from the built-in defaults is reported.
  EXPECT_EQ(Report(105), local);
  EXPECT_EQ(Report(106), local);

  // One option changed, one the operator set (the data server may not change
  // it), one the configuration does not know.
  auto answer = Command(
      120, 102,
      OptionsBody(
          {{"max_number_of_sql", {"5000"}}, {"log_max_age", {"9"}}, {"no_such_option", {"x"}}}));
  ASSERT_TRUE(answer) << Log();
  EXPECT_EQ(answer->result, kWithInfo);
  ExpectEmptyList(answer->body);
  ASSERT_TRUE(fakes::Eventually(
      [&] { return ValuesIn(config_, "[SERVER]", "max_number_of_sql").size() == 1; }, 20s))
      << fakes::TempDir::Read(config_);
  EXPECT_EQ(ValuesIn(config_, "[SERVER]", "max_number_of_sql"), std::vector<std::string>{"5000"});
  EXPECT_TRUE(ValuesIn(config_, "[SERVER]", "log_max_age").empty());
  EXPECT_TRUE(ValuesIn(config_, "[SERVER]", "no_such_option").empty());
  EXPECT_EQ(ValuesIn(config_, "[TALVOREN]", "log_max_age"), std::vector<std::string>{"5"});
  EXPECT_TRUE(WaitForLog("Duplicate key in LOCAL Config: log_max_age"));

  // The next load of the saved file applies it; the agent's own settings
  // stay those of the operator.
  ASSERT_TRUE(AppliedEventually([](const Options& o) {
    return OptionOf(o, "max_number_of_sql") == std::vector<std::string>{"5000"};
  })) << Log();
  EXPECT_EQ(OptionOf(Report(106), "log_max_age"), std::vector<std::string>{"5"});
  EXPECT_EQ(Report(105), local);

  // 107: the same work, the acknowledgement after the list. The default
  // value removes the line and applies at once.
  answer = Command(120, 107, OptionsBody({{"max_number_of_sql", {"10000"}}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kWithInfo);
  ExpectEmptyList(answer->body, kOk);
  EXPECT_EQ(Report(106), local);
  ASSERT_TRUE(fakes::Eventually(
      [&] { return ValuesIn(config_, "[SERVER]", "max_number_of_sql").empty(); }, 20s))
      << fakes::TempDir::Read(config_);

  // An empty map changes nothing and is still acknowledged.
  answer = Command(120, 102, OptionsBody({}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kWithInfo);
  ExpectEmptyList(answer->body);

  // A body of another shape: nothing applied, an empty answer.
  PE::TLIST notAMap;
  struct Bad {
    common::SubCommandKey sub;
    common::ByteBuffer body;
  } bad[] = {{102, Body(notAMap)}, {107, Body(PE::BYTE(1))}, {102, {}}, {107, {0x32, 0x7f}}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.sub);
    answer = Command(120, b.sub, b.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, kNoInfo);
    EXPECT_TRUE(answer->body.empty());
  }
  EXPECT_EQ(Report(106), local);
  EXPECT_EQ(server_.Connections(), 1);
}

// --- extraction rules ------------------------------------------------------

TEST_F(ConfigCommandsE2E, ExtractionRulesAreSavedAndReadBackAsApplied) {
  struct Case {
    common::SubCommandKey sub;
    const char* paramKey;
    const char* returnKey;
  } cases[] = {
      {70, "service_guid_param", "service_guid_return"},
      {71, "service_guid_param", "service_guid_return"},
      {80, "service_user_param", "service_user_return"},
      {81, "service_user_param", "service_user_return"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    const std::string tag = std::to_string(c.sub);
    const std::string login = "app.auth.login" + tag;
    const std::string current = "app.auth.current" + tag;
    auto answer = Command(120, c.sub,
                          RulesBody({{4, login, 0, std::vector<std::int32_t>{0, 2}},
                                     {4, current, 1, std::vector<std::int32_t>{}},
                                     {4, "app.one" + tag, 0, std::vector<std::int32_t>{4}},
                                     // Another language needs no positions.
                                     {1, "com.example.Skip", 0, std::nullopt}}));
    ASSERT_TRUE(answer) << Log();
    EXPECT_EQ(answer->result, kWithInfo);
    EXPECT_EQ(answer->body, kOk);

    const std::vector<std::string> params = {"app.auth.login" + tag + " {1,3}",
                                             "app.one" + tag + " {5}"};
    const std::vector<std::string> returns = {current};
    // Both lists reach the file in the one save of the request.
    ASSERT_TRUE(fakes::Eventually(
        [&] {
          return ValuesIn(config_, "[SERVER]", c.paramKey) == params &&
                 ValuesIn(config_, "[SERVER]", c.returnKey) == returns;
        },
        20s))
        << fakes::TempDir::Read(config_);
    ASSERT_TRUE(AppliedEventually([&](const Options& o) {
      return OptionOf(o, c.paramKey) == params && OptionOf(o, c.returnKey) == returns;
    })) << Log();
    // The agent's own settings are the operator's.
    Options own = Report(105);
    EXPECT_TRUE(Lacks(own, c.paramKey));
    EXPECT_TRUE(Lacks(own, c.returnKey));

    // Malformed requests store nothing and are answered empty.
    const common::ByteBuffer malformed[] = {
        RulesBody({{4, "app.x", 0, std::nullopt}}),  // Python entry without positions
        Body(PE::BYTE(4)),                           // not a list
        OptionsBody({{"languageType", {"4"}}}),      // a map, not a list
    };
    for (const auto& body : malformed) {
      answer = Command(120, c.sub, body);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result, kNoInfo);
      EXPECT_TRUE(answer->body.empty());
    }
    EXPECT_EQ(ValuesIn(config_, "[SERVER]", c.paramKey), params);
    EXPECT_EQ(ValuesIn(config_, "[SERVER]", c.returnKey), returns);

    // No Python entries: both lists are stored empty, the lines go.
    answer = Command(120, c.sub, RulesBody({{1, "com.example.Other", 1, std::nullopt}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, kOk);
    ASSERT_TRUE(fakes::Eventually(
        [&] {
          return ValuesIn(config_, "[SERVER]", c.paramKey).empty() &&
                 ValuesIn(config_, "[SERVER]", c.returnKey).empty();
        },
        20s))
        << fakes::TempDir::Read(config_);
    ASSERT_TRUE(AppliedEventually([&](const Options& o) {
      return Lacks(o, c.paramKey) && Lacks(o, c.returnKey);
    })) << Log();
  }
}

// --- values that would break the file's lines -----------------------------

// A request with a value that would not stay on its line is refused whole:
// answered empty, nothing of it applied or written, the sound values beside
// the refused one included, and the lists an extraction command would
// replace stay as they were.
TEST_F(ConfigCommandsE2E, RefusedValuesAnswerEmptyAndWriteNothing) {
  const std::vector<std::string> operatorLines = LinesOf(config_, "[TALVOREN]");

  // Extraction lists already stored, which a refused request must not clear.
  auto answer = Command(120, 70,
                        RulesBody({{4, "app.kept.p", 0, std::vector<std::int32_t>{1}},
                                   {4, "app.kept.r", 1, std::vector<std::int32_t>{}}}));
  ASSERT_TRUE(answer) << Log();
  ASSERT_EQ(answer->body, kOk);
  ASSERT_TRUE(fakes::Eventually(
      [&] {
        return ValuesIn(config_, "[SERVER]", "service_guid_param") ==
                   std::vector<std::string>{"app.kept.p {2}"} &&
               ValuesIn(config_, "[SERVER]", "service_guid_return") ==
                   std::vector<std::string>{"app.kept.r"};
      },
      20s))
      << fakes::TempDir::Read(config_);
  ASSERT_TRUE(AppliedEventually([](const Options& o) {
    return OptionOf(o, "service_guid_return") == std::vector<std::string>{"app.kept.r"};
  })) << Log();
  const std::string before = fakes::TempDir::Read(config_);

  struct Refused {
    common::SubCommandKey sub;
    common::ByteBuffer body;
  } refused[] = {
      {102, OptionsBody({{"guid_http_header_key", {"X-A\n[TALVOREN]\nserver_port = 1"}},
                         {"max_number_of_text", {"700"}}})},
      {107, OptionsBody({{"ignore_url", {"/ok", "/b\r\n[EVIL]\r\nx = y"}},
                         {"max_number_of_text", {"700"}}})},
      {102, OptionsBody({{"topology_http_header_key", {std::string("a\0b", 3)}},
                         {"enable_sql_trace", {"false"}}})},
      {107, OptionsBody({{"service_guid_param", {"m.x\n[EVIL]"}}, {"log_rotation", {"false"}}})},
      // The bad text in the parameter list, then in the return list.
      {70, RulesBody({{4, "m.one\n[EVIL]\ninst_id = 9", 0, std::vector<std::int32_t>{0}},
                      {4, "app.ok", 1, std::vector<std::int32_t>{}}})},
      {71, RulesBody({{4, "m.two", 0, std::vector<std::int32_t>{}},
                      {4, "m.three\r", 1, std::vector<std::int32_t>{1}}})},
      {80, RulesBody({{4, "m.four", 1, std::vector<std::int32_t>{}},
                      {4, "m.five = 1", 0, std::vector<std::int32_t>{1}}})},
      {81, RulesBody({{4, "m.six # cut", 1, std::vector<std::int32_t>{}}})},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.sub);
    answer = Command(120, r.sub, r.body);
    ASSERT_TRUE(answer) << Log();
    EXPECT_EQ(answer->result, kNoInfo);
    EXPECT_TRUE(answer->body.empty());
  }
  EXPECT_EQ(fakes::TempDir::Read(config_), before);
  for (const char* key :
       {"guid_http_header_key", "ignore_url", "topology_http_header_key", "service_guid_param",
        "service_guid_return", "service_user_param", "service_user_return"}) {
    EXPECT_TRUE(WaitForLog(std::string("refused value for ") + key)) << key;
  }

  // A sound change afterwards: once it is applied, the file holds all that
  // the master was going to write.
  answer = Command(120, 102, OptionsBody({{"max_number_of_sql", {"4321"}}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kWithInfo);
  ASSERT_TRUE(AppliedEventually([](const Options& o) {
    return OptionOf(o, "max_number_of_sql") == std::vector<std::string>{"4321"};
  })) << Log();

  const std::string file = fakes::TempDir::Read(config_);
  EXPECT_EQ(Sections(config_), (std::vector<std::string>{"[TALVOREN]", "[SERVER]"})) << file;
  EXPECT_EQ(LinesOf(config_, "[TALVOREN]"), operatorLines) << file;
  std::vector<std::string> server;
  for (const IniLine& l : ReadIni(config_)) {
    if (l.section == "[SERVER]" && !l.key.empty()) server.push_back(l.key + "=" + l.value);
  }
  std::sort(server.begin(), server.end());
  EXPECT_EQ(server,
            (std::vector<std::string>{"max_number_of_sql=4321", "service_guid_param=app.kept.p {2}",
                                      "service_guid_return=app.kept.r"}))
      << file;
  EXPECT_EQ(file.find("EVIL"), std::string::npos) << file;
  EXPECT_EQ(file.find('\r'), std::string::npos) << file;
  EXPECT_EQ(file.find('\0'), std::string::npos) << file;

  // Nothing of it reached the applied settings, and the link stayed.
  Options applied = Report(106);
  for (const char* key :
       {"guid_http_header_key", "ignore_url", "topology_http_header_key", "max_number_of_text",
        "enable_sql_trace", "service_user_param", "service_user_return"}) {
    EXPECT_TRUE(Lacks(applied, key)) << key;
  }
  EXPECT_EQ(OptionOf(applied, "service_guid_param"), std::vector<std::string>{"app.kept.p {2}"});
  EXPECT_EQ(OptionOf(applied, "service_guid_return"), std::vector<std::string>{"app.kept.r"});
  EXPECT_EQ(server_.Connections(), 1);
}

// --- a reset right after a change -----------------------------------------

// The server sets an option and puts it back to its default before the
// master's reload has taken the change. The reset must reach the file, or the
// reload brings the first value back.
TEST_F(ConfigCommandsE2E, ResetToTheDefaultRightAfterAChangeLeavesNoLine) {
  // Each reload of the file is announced to the slaves.
  auto slave = Slave(8101);
  auto answer = Command(120, 107, OptionsBody({{"max_number_of_text", {"15000"}}}));
  ASSERT_TRUE(answer) << Log();
  ExpectEmptyList(answer->body, kOk);
  ASSERT_TRUE(fakes::Eventually(
      [&] {
        return ValuesIn(config_, "[SERVER]", "max_number_of_text") ==
               std::vector<std::string>{"15000"};
      },
      20s))
      << fakes::TempDir::Read(config_);
  // At once, well within the second before the reload.
  answer = Command(120, 107, OptionsBody({{"max_number_of_text", {"20000"}}}));
  ASSERT_TRUE(answer) << Log();
  ExpectEmptyList(answer->body, kOk);

  // The reload of the first save comes; after it the file and the applied
  // settings settle without the option.
  ASSERT_TRUE(ReadUntil(*slave, "reload_config")) << Log();
  EXPECT_TRUE(fakes::Eventually(
      [&] {
        return ValuesIn(config_, "[SERVER]", "max_number_of_text").empty() &&
               Lacks(Report(106), "max_number_of_text");
      },
      20s))
      << fakes::TempDir::Read(config_);
  EXPECT_TRUE(ValuesIn(config_, "[SERVER]", "max_number_of_text").empty())
      << fakes::TempDir::Read(config_);
}

// --- agent control with three slaves ---------------------------------------

struct DumpEntry {
  std::string address;
  std::int64_t startMillis;
  double elapsed;
};

std::string LocalDumpTime(std::int64_t millis) {
  std::time_t t = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d/%H:%M:%S", &tm);
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ConfigCommandsE2E, GcTextResetAndAServiceDumpWithThreeSlaves) {
  // No slave yet: still acknowledged.
  auto answer = Command(100, 10);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kWithInfo);
  EXPECT_EQ(answer->body, kOk);

  const std::int32_t pids[] = {5101, 5102, 5103};
  std::vector<std::unique_ptr<fakes::SlaveClient>> slaves;
  for (std::int32_t pid : pids) slaves.push_back(Slave(pid));

  answer = Command(100, 10);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, kOk);
  for (auto& s : slaves) {
    auto m = ReadUntil(*s, "agent_control_gc");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->param, "");
  }

  answer = Command(721, 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kWithInfo);
  EXPECT_EQ(answer->body, kOk);
  for (auto& s : slaves) {
    auto m = ReadUntil(*s, "reset_text");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->param, "");
  }
  EXPECT_TRUE(WaitForLog("ResetTextCache"));

  // Files of the dump directory that the listing must pass over, and one
  // of this instance that it must show.
  fs::create_directories(dumpDir_);
  const std::string older = "service_dump_4_00000000_000000_9.txt";
  for (const char* other : {"service_dump_8_20240101_000000_1.txt", "service_dump_4_x.log",
                            "notes.txt", "service_dump_40_20240101_000000_1.txt"}) {
    dir_.Write(std::string("dumps/") + other, "other");
  }
  dir_.Write("dumps/" + older, "");

  // The dump: no answer, one command per slave naming the file.
  const std::uint32_t dumpKey = Send(100, 60, {});
  std::string path;
  for (auto& s : slaves) {
    auto m = ReadUntil(*s, "agent_control_service_dump");
    ASSERT_TRUE(m) << Log();
    auto param = nlohmann::json::parse(m->param);
    EXPECT_EQ(param.size(), 3u);
    EXPECT_EQ(param.at("request_id").get<std::uint32_t>(), dumpKey);
    EXPECT_EQ(param.at("prevent_call_stack"), false);
    if (path.empty()) path = param.at("dump_file_path").get<std::string>();
    EXPECT_EQ(param.at("dump_file_path"), path);
  }
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(path, dumpDir_ + "/" + name);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(service_dump_4_\d{8}_\d{6}_1\.txt)"))) << name;

  // Each slave appends its running transactions, one after the other.
  const std::int64_t start = 1709625550000;  // an instant; shown in local time
  const std::vector<std::vector<DumpEntry>> lists = {
      {},
      {{"10.0.0.7", start, 12.25}},
      {{"10.0.0.8", start + 1000, 0}, {"::1", start + 61000, 1500.125}},
  };
  for (std::size_t i = 0; i < slaves.size(); ++i) {
    nlohmann::json list = nlohmann::json::array();
    for (const DumpEntry& e : lists[i]) {
      list.push_back(
          {{"client_address", e.address}, {"start_time", e.startMillis}, {"elapsed", e.elapsed}});
    }
    nlohmann::json param = {{"request_id", dumpKey},
                            {"dump_file_path", path},
                            {"process_info", {{"pid", pids[i]}, {"ppid", 1}}},
                            {"service_list", list}};
    ASSERT_TRUE(slaves[i]->Send("agent_control_service_dump", param.dump()));
    ASSERT_TRUE(fakes::Eventually(
        [&] { return Count(fakes::TempDir::Read(path), "[Python Process") == i + 1; }, 20s))
        << fakes::TempDir::Read(path);
  }

  // The dump got no answer: a later request is answered, the dump is not.
  ASSERT_TRUE(Command(170, 30));
  for (const auto& p : server_.Packets()) {
    EXPECT_FALSE(p.type == PE::PacketType_Response && p.requestKey == dumpKey);
  }

  // The header, then three blocks.
  const std::string content = fakes::TempDir::Read(path);
  const std::vector<std::string> lines = SplitLines(content);
  ASSERT_EQ(lines.size(), 14u + 4 + 5 + 6) << content;
  auto session = DecodeFront(server_.Requests(1, 1).front().body);
  const auto* sessionMap = As<PE::TMAP>(session.get());
  ASSERT_NE(sessionMap, nullptr);
  const std::string proxyPid = sessionMap->Find("agentProcessKey")->ToString();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  utsname uts{};
  ::uname(&uts);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(Dump Time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << lines[0];
  EXPECT_EQ(lines[1], std::string("Host Name: ") + host);
  EXPECT_EQ(lines[2], "User Id: " + std::to_string(::getuid()));
  EXPECT_EQ(lines[3], "Group Id: " + std::to_string(::getgid()));
  EXPECT_EQ(lines[4], "Process ID: " + proxyPid);
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(Boot time: [1-9]\d*)"))) << lines[5];
  EXPECT_EQ(lines[6], std::string("OS Version: ") + uts.machine + " " + uts.release);
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(Process Platform: [a-z0-9]+)"))) << lines[7];
#if defined(__x86_64__)
  EXPECT_EQ(lines[7], "Process Platform: amd64");
#endif
  EXPECT_EQ(lines[8], sizeof(void*) == 8 ? "64bit Process: true" : "64bit Process: false");
  EXPECT_TRUE(std::regex_match(lines[9], std::regex(R"(IP Address: ([0-9a-f.:%A-Za-z]+, )*)")))
      << lines[9];
  EXPECT_NE(lines[9].find("127.0.0.1, "), std::string::npos) << lines[9];
  EXPECT_EQ(lines[10], "");
  std::smatch cpu;
  ASSERT_TRUE(std::regex_match(
      lines[11], cpu,
      std::regex(
          R"(System CPU\(%\): (\d+\.\d\d)% \(user: (\d+\.\d\d)%, system: (\d+\.\d\d)%, idle: (\d+\.\d\d)%\))")))
      << lines[11];
  EXPECT_NEAR(std::stod(cpu[1]), std::stod(cpu[2]) + std::stod(cpu[3]), 0.011);
  std::smatch mem;
  ASSERT_TRUE(std::regex_match(
      lines[12], mem, std::regex(R"(System Memory \(MB\) total: (\d+), used: (\d+), free: (\d+))")))
      << lines[12];
  EXPECT_EQ(std::stoll(mem[1]) - std::stoll(mem[2]), std::stoll(mem[3]));
  EXPECT_EQ(lines[13], "");
  const std::vector<std::string> blocks = {
      "[Python Process - pid(5101), ppid(1)]",
      "[Current Active List: 0 count(s)]",
      "",
      "",
      "[Python Process - pid(5102), ppid(1)]",
      "[Current Active List: 1 count(s)]",
      "D:10.0.0.7:" + LocalDumpTime(start) + ":12",
      "",
      "",
      "[Python Process - pid(5103), ppid(1)]",
      "[Current Active List: 2 count(s)]",
      "D:10.0.0.8:" + LocalDumpTime(start + 1000) + ":0",
      "D:::1:" + LocalDumpTime(start + 61000) + ":1500",
      "",
      "",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 14, lines.end()), blocks) << content;

  // The listing: this instance's dumps in name order, the empty one with
  // the null byte for its size.
  answer = Command(100, 61);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kWithInfo);
  auto table = ReadTable(answer->body);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->head, (std::vector<std::string>{"fileName", "size", "lastModified"}));
  ASSERT_EQ(table->rows.size(), 2u);
  auto modifiedMs = [](const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
  };
  const std::pair<std::string, std::int64_t> want[] = {
      {older, 0}, {name, static_cast<std::int64_t>(content.size())}};
  for (std::size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const auto& row = table->rows[r];
    ASSERT_EQ(row.size(), 3u);
    ASSERT_TRUE(As<PE::STRING>(row[0].get()));
    EXPECT_EQ(row[0]->ToString(), want[r].first);
    if (want[r].second == 0) {
      EXPECT_TRUE(row[1] == nullptr);
    } else {
      ASSERT_TRUE(As<PE::LONG>(row[1].get()));
      EXPECT_EQ(As<PE::LONG>(row[1].get())->Data, want[r].second);
    }
    ASSERT_TRUE(As<PE::LONG>(row[2].get()));
    EXPECT_EQ(As<PE::LONG>(row[2].get())->Data, modifiedMs(dumpDir_ + "/" + want[r].first));
  }
  const auto* props = As<PE::TMAP>(table->properties.get());
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(props->Data.size(), 2u);
  EXPECT_EQ(props->GetString("dir"), dumpDir_);
  ASSERT_TRUE(As<PE::INT>(props->Find("agent_id")));
  EXPECT_EQ(As<PE::INT>(props->Find("agent_id"))->Data, 65536 + kInstId);

  // The fetch: the whole file as LONG_BYTES; an empty file as length 0.
  answer = Command(100, 62, FileNameBody(name));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kWithInfo);
  auto fetched = DecodeFront(answer->body);
  ASSERT_TRUE(As<PE::LONG_BYTES>(fetched.get()));
  const auto& bytes = As<PE::LONG_BYTES>(fetched.get())->Data;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
  answer = Command(100, 62, FileNameBody(older));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kWithInfo);
  EXPECT_EQ(answer->body, (common::ByteBuffer{common::DT_LONG_BYTES, 0, 0, 0, 0}));

  // The delete, then neither listed nor fetched.
  answer = Command(100, 63, FileNameBody(name));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kWithInfo);
  EXPECT_EQ(answer->body, kOk);
  EXPECT_FALSE(fs::exists(path));
  answer = Command(100, 61);
  ASSERT_TRUE(answer);
  table = ReadTable(answer->body);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->rows.size(), 1u);
  EXPECT_EQ(table->rows[0][0]->ToString(), older);
  answer = Command(100, 62, FileNameBody(name));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kNoInfo);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_TRUE(WaitForLog("AgentControlServiceDumpGet - filePath not found: " + path));

  // The next dump counts on.
  Send(100, 60, {});
  auto m = ReadUntil(*slaves[0], "agent_control_service_dump");
  ASSERT_TRUE(m);
  const std::string second = nlohmann::json::parse(m->param).at("dump_file_path");
  EXPECT_TRUE(std::regex_match(fs::path(second).filename().string(),
                               std::regex(R"(service_dump_4_\d{8}_\d{6}_2\.txt)")))
      << second;
}

// --- the text reset -------------------------------------------------------

// SQL text records that carry `marker`, as the server received them.
int SqlTextsWith(ScriptedDataServer& server, const std::string& marker) {
  int n = 0;
  for (const auto& p : server.Packets()) {
    const auto& b = p.body;
    if (p.type != PE::PacketType_Request || b.size() < 3) continue;
    if (b[0] != (common::RecordFields_TYPE_TEXT >> 8) ||
        b[1] != (common::RecordFields_TYPE_TEXT & 0xff) || b[2] != common::TextRecordTypeSql) {
      continue;
    }
    if (std::search(b.begin(), b.end(), marker.begin(), marker.end()) != b.end()) ++n;
  }
  return n;
}

// True when a packet carrying `marker` arrived.
bool Arrived(ScriptedDataServer& server, const std::string& marker) {
  return fakes::Eventually(
      [&] {
        for (const auto& p : server.Packets()) {
          if (std::search(p.body.begin(), p.body.end(), marker.begin(), marker.end()) !=
              p.body.end()) {
            return true;
          }
        }
        return false;
      },
      20s);
}

TEST_F(ConfigCommandsE2E, TheTextResetMakesTheMasterSendKnownTextsAgain) {
  auto slave = Slave(7001);
  const std::string marker = "marker_col_e2e";
  const std::string endService =
      R"({"profile_data":{"txid":77,"service_hash":-9,"profiles":[{"type":48,"index":1,)"
      R"("parent_index":0,"start_time":10,"start_cpu":1,"query":"select )" +
      marker +
      R"( from t where id = ?","query_format":"qmark","params":[5],"host":"db","port":5432,)"
      R"("method_type":1,"error_hash":0,"end_time":30,"end_cpu":2}]}})";
  // A slave's messages are handled in order and a text goes out before the
  // handler goes on, so once the sync text arrived, any text of the
  // transaction before it has arrived too.
  auto transaction = [&](const std::string& sync) {
    EXPECT_TRUE(slave->Send("end_service", endService));
    EXPECT_TRUE(slave->Send("record_text", R"({"type":3,"text_hash":1,"text":")" + sync + R"("})"));
    EXPECT_TRUE(Arrived(server_, sync)) << Log();
  };

  transaction("sync-one");
  EXPECT_EQ(SqlTextsWith(server_, marker), 1);
  transaction("sync-two");
  EXPECT_EQ(SqlTextsWith(server_, marker), 1);  // known: not sent again

  auto answer = Command(721, 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kWithInfo);
  EXPECT_EQ(answer->body, kOk);
  auto reset = ReadUntil(*slave, "reset_text");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->param, "");

  transaction("sync-three");
  EXPECT_EQ(SqlTextsWith(server_, marker), 2);  // forgotten: sent once more
  transaction("sync-four");
  EXPECT_EQ(SqlTextsWith(server_, marker), 2);
}

// --- hostile dump names ----------------------------------------------------

// Everything under `root`: path -> kind and content, links not followed.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    if (e.is_symlink()) {
      out[p] = "link:" + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[p] = "file:" + fakes::TempDir::Read(p);
    } else if (e.is_directory()) {
      out[p] = "dir";
    } else {
      out[p] = "other";
    }
  }
  return out;
}

TEST_F(ConfigCommandsE2E, HostileDumpNamesTouchNothingOutsideTheDirectory) {
  fs::create_directories(dumpDir_);
  fs::create_directories(outsideDir_ + "/deeper");
  const std::string secret = dir_.Write("outside/secret.txt", "keep");
  dir_.Write("outside/deeper/more.txt", "keep too");
  const std::string victim = dir_.Write("dumps/victim.txt", "inside");
  fs::create_symlink(secret, dumpDir_ + "/link.txt");
  fs::create_directory_symlink(outsideDir_, dumpDir_ + "/outdir");
  ASSERT_EQ(::mkfifo((dumpDir_ + "/fifo.txt").c_str(), 0600), 0);
  fs::create_directories(dumpDir_ + "/sub");
  const auto outsideBefore = Snapshot(outsideDir_);

  // The slaves' side: a dump path outside the directory, through a link or
  // to a FIFO is not written; a path of the directory is.
  auto slave = Slave(6001);
  for (const std::string& target :
       {secret, dumpDir_ + "/../outside/secret.txt", dumpDir_ + "/link.txt",
        dumpDir_ + "/outdir/secret.txt", dumpDir_ + "/fifo.txt", std::string("victim.txt"),
        outsideDir_ + "/new.txt", dumpDir_ + "/sub/../../outside/new.txt"}) {
    SCOPED_TRACE(target);
    nlohmann::json param = {{"request_id", 1},
                            {"dump_file_path", target},
                            {"process_info", {{"pid", 6001}, {"ppid", 1}}},
                            {"service_list", nlohmann::json::array()}};
    ASSERT_TRUE(slave->Send("agent_control_service_dump", param.dump()));
  }
  // Handled in order: once this one is written, the others were handled.
  const std::string sync = dumpDir_ + "/service_dump_4_sync.txt";
  nlohmann::json param = {{"request_id", 1},
                          {"dump_file_path", sync},
                          {"process_info", {{"pid", 6001}, {"ppid", 1}}},
                          {"service_list", nlohmann::json::array()}};
  ASSERT_TRUE(slave->Send("agent_control_service_dump", param.dump()));
  ASSERT_TRUE(fakes::Eventually([&] { return fs::exists(sync); }, 20s)) << Log();
  EXPECT_EQ(Snapshot(outsideDir_), outsideBefore);
  EXPECT_EQ(fakes::TempDir::Read(victim), "inside");

  const std::string nul = std::string("victim.txt\0.bak", 15);
  const std::string hostile[] = {
      "../outside/secret.txt",
      secret,  // absolute
      "outdir/secret.txt",
      "sub/../victim.txt",
      "..",
      ".",
      "",
      "victim.txt/",
      nul,
      "victim.txt\nforged line",
      "victim.txt\r",
      "link.txt",  // a link in the directory pointing outside
      "fifo.txt",  // must not stall the reader thread
      "sub",
  };
  // Fetch: nothing answered, and the reader thread goes on.
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    auto answer = Command(100, 62, FileNameBody(name));
    ASSERT_TRUE(answer) << Log();
    EXPECT_EQ(answer->result, kNoInfo);
    EXPECT_TRUE(answer->body.empty());
  }
  // A body that is not a map counts as an empty name.
  auto answer = Command(100, 62, Body(PE::BYTE(1)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, kNoInfo);
  EXPECT_TRUE(WaitForLog("AgentControlServiceDumpGet - filePath not found: "));

  // Delete: acknowledged whatever happened, removing nothing but entries of
  // the directory itself.
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    answer = Command(100, 63, FileNameBody(name));
    ASSERT_TRUE(answer) << Log();
    EXPECT_EQ(answer->result, kWithInfo);
    EXPECT_EQ(answer->body, kOk);
  }
  answer = Command(100, 63, Body(PE::BYTE(1)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, kOk);
  EXPECT_TRUE(WaitForLog("AgentControlServiceDumpDelete - remove failed: "));
  // No hostile name reaches the log as a line of its own.
  EXPECT_EQ(Log().find("\nforged line"), std::string::npos);

  EXPECT_EQ(Snapshot(outsideDir_), outsideBefore);
  EXPECT_EQ(fakes::TempDir::Read(victim), "inside");
  EXPECT_TRUE(fs::is_directory(dumpDir_ + "/sub"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(outsideDir_)));
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(ConfigCommandsE2E, AFetchAnswersAtMostFourMebibytes) {
  fs::create_directories(dumpDir_);
  std::string big(5 << 20, 'a');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('b' + i % 23);
  dir_.Write("dumps/service_dump_4_big.txt", big);
  auto answer = Command(100, 62, FileNameBody("service_dump_4_big.txt"));
  ASSERT_TRUE(answer) << Log();
  EXPECT_EQ(answer->result, kWithInfo);
  auto fetched = DecodeFront(answer->body);
  ASSERT_TRUE(As<PE::LONG_BYTES>(fetched.get()));
  const auto& bytes = As<PE::LONG_BYTES>(fetched.get())->Data;
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), std::size_t{4} << 20);
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), big.begin()));
}

}  // namespace
