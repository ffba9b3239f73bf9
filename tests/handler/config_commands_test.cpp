/*
 * Tests the configuration commands that store extraction rules and advanced options in the agent
 * configuration and read settings back. Each test loads a file through ConfigFileFixture, runs a
 * handler on a request built by Request, and compares the answer bytes, the server-section values
 * seen through Server, and the saved text from FileText. Tests call WaitForConfigSave before
 * comparing the file, so a pending save has finished. TearDown checks that no command reached the
 * fake master and resets AppConfig, so every test starts unloaded.
 */
#include "handler/config_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "AppConfig/app_config.h"
#include "AppConfig/log_file.h"
#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/input_packet_data.h"
#include "fakes/config_file_fixture.h"
#include "fakes/fake_master.h"
#include "fakes/hex_bytes.h"
#include "fakes/temp_dir.h"

namespace handler {
namespace {

using namespace std::chrono_literals;
using ProtocolExtension::BYTE;
using ProtocolExtension::INTS;
using ProtocolExtension::STRING;
using ProtocolExtension::STRINGS;
using ProtocolExtension::TLIST;
using ProtocolExtension::TMAP;
using testutil::Hex;
using testutil::ToHex;

// Every request uses the same RequestKey and CmdKey. The body is written only when given, so
// nullptr yields a request without a body.
ProtocolExtension::InputPacketData Request(const common::TYPE* body) {
  ProtocolExtension::InputPacketData p;
  p.RequestKey = 41;
  p.CmdKey = AppConfig::CommandAgentConfig;
  if (body != nullptr) p.WriteType(*body);
  return p;
}

// Builds one extraction rule. Leaving out positions omits the parameterIndexForExtraction key
// entirely, which the malformed cases use.
std::unique_ptr<TMAP> Rule(std::uint8_t language, std::string method, std::uint8_t useReturn,
                           std::optional<std::vector<std::int32_t>> positions) {
  auto m = std::make_unique<TMAP>();
  m->Set("languageType", std::make_unique<BYTE>(language));
  m->Set("fullMethodDescription", std::make_unique<STRING>(std::move(method)));
  m->Set("useReturnForExtraction", std::make_unique<BYTE>(useReturn));
  if (positions) m->Set("parameterIndexForExtraction", std::make_unique<INTS>(*positions));
  return m;
}

std::unique_ptr<TMAP> Options(std::vector<std::pair<std::string, std::vector<std::string>>> kv) {
  auto m = std::make_unique<TMAP>();
  // Each option name maps to a STRINGS list of its values.
  for (auto& [k, v] : kv) m->Set(k, std::make_unique<STRINGS>(std::move(v)));
  return m;
}

class ConfigCommandsTest : public fakes::ConfigFileFixture {
 protected:
  void SetUp() override { AppConfig::ResetForTesting(); }
  void TearDown() override {
    // The configuration commands never reach the slaves.
    EXPECT_TRUE(master_.Commands().empty());
    // No handler asked the master to reset text either.
    EXPECT_EQ(master_.resetTextCount.load(), 0);
    AppConfig::CloseLogStream();
    AppConfig::ResetForTesting();
  }

  common::ByteBuffer Run(CommandHandler handler, const common::TYPE* body) {
    common::ByteBuffer result;
    ProtocolExtension::InputPacketData request = Request(body);
    // Every configuration command must answer Reply synchronously.
    EXPECT_EQ(handler(result, request, master_), Answer::Reply);
    return result;
  }

  fakes::FakeMaster master_;
};

TEST(ToParamConfigText, Table) {
  struct Case {
    std::vector<std::int32_t> positions;
    std::string text;
  } cases[] = {
      {{}, ""}, {{0, 2}, " {1,3}"}, {{4}, " {5}"}, {{-1}, " {0}"}, {{INT32_MAX}, " {2147483648}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toParamConfigText(c.positions), c.text);
  }
}

struct ExtractionCommand {
  const char* name;
  CommandHandler handler;
  const char* paramKey;
  const char* returnKey;
};

// The GUID and user-ID settings each have a plain command and an apply-pending command that write
// the same pair of keys.
const ExtractionCommand kExtractionCommands[] = {
    {"70", AgentConfigSetTargetGuidExtractionSetting, "service_guid_param", "service_guid_return"},
    {"71", AgentConfigSetApplyPendingTargetGuidExtractionSetting, "service_guid_param",
     "service_guid_return"},
    {"80", AgentConfigSetTargetUserIdExtractionSetting, "service_user_param",
     "service_user_return"},
    {"81", AgentConfigSetApplyPendingTargetUserIdExtractionSetting, "service_user_param",
     "service_user_return"},
};

TEST_F(ConfigCommandsTest, ExtractionRulesAreStoredInTheirKeysAndAcknowledged) {
  for (const ExtractionCommand& c : kExtractionCommands) {
    SCOPED_TRACE(c.name);
    // Each command starts from a freshly loaded empty file, so its keys cannot come from the
    // previous command.
    Load("");
    TLIST rules;
    // Entries of language 4 are stored, and others are passed over. useReturn 0 goes to the param
    // key with its positions text. useReturn 1 goes to the return key with the method alone.
    rules.Add(Rule(4, "app.auth.login", 0, std::vector<std::int32_t>{0, 2}));
    rules.Add(Rule(4, "app.auth.current", 1, std::vector<std::int32_t>{}));
    rules.Add(Rule(1, "com.example.Ignored", 0, std::nullopt));  // not Python: passed over

    EXPECT_EQ(ToHex(Run(c.handler, &rules)), "01 01");
    EXPECT_EQ(Server(c.paramKey), "app.auth.login {1,3}");
    EXPECT_EQ(Server(c.returnKey), "app.auth.current");

    SaveAndReload();
    const std::string text = FileText();
    // After the save and reload, each key is a "key = value" line of its own.
    EXPECT_NE(text.find(std::string("\n") + c.paramKey + " = app.auth.login {1,3}\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("\n") + c.returnKey + " = app.auth.current\n"),
              std::string::npos)
        << text;
  }
}

TEST_F(ConfigCommandsTest, ExtractionWithoutPythonEntriesStoresTwoEmptyLists) {
  Load("", "service_guid_param = old.method {1}\nservice_guid_return = old.result\n");
  TLIST rules;
  // With no language-4 entry both keys are cleared, and the old values vanish from the saved file.
  rules.Add(Rule(1, "com.example.Other", 1, std::nullopt));
  EXPECT_EQ(ToHex(Run(AgentConfigSetTargetGuidExtractionSetting, &rules)), "01 01");
  EXPECT_EQ(Server("service_guid_param"), std::nullopt);
  EXPECT_EQ(Server("service_guid_return"), std::nullopt);
  SaveAndReload();
  EXPECT_EQ(FileText().find("old."), std::string::npos) << FileText();
}

// A request of another shape stores nothing and is answered empty, also when
// its good elements come first.
TEST_F(ConfigCommandsTest, MalformedExtractionRequestChangesNothing) {
  // Most malformed lists start with a valid rule, so the handler must check the whole list before
  // storing any of it.
  auto good = [] { return Rule(4, "app.ok", 0, std::vector<std::int32_t>{1}); };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<common::TYPE>()> body;
  } cases[] = {
      {"no body", [] { return nullptr; }},
      {"a map", [&] { return std::unique_ptr<common::TYPE>(good()); }},
      {"a text", [] { return std::make_unique<STRING>("x"); }},
      {"element not a map",
       [&] {
         auto l = std::make_unique<TLIST>();
         l->Add(good());
         l->Add(std::make_unique<STRING>("x"));
         return l;
       }},
      {"null element",
       [&] {
         auto l = std::make_unique<TLIST>();
         l->Add(good());
         l->Add(nullptr);
         return l;
       }},
      {"no languageType",
       [&] {
         auto l = std::make_unique<TLIST>();
         l->Add(good());
         auto r = good();
         r->Data.erase("languageType");
         l->Add(std::move(r));
         return l;
       }},
      {"method of another kind",
       [&] {
         auto l = std::make_unique<TLIST>();
         auto r = good();
         r->Set("fullMethodDescription", std::make_unique<ProtocolExtension::INT>(3));
         l->Add(std::move(r));
         return l;
       }},
      {"useReturn missing on a passed-over entry",
       [&] {
         auto l = std::make_unique<TLIST>();
         auto r = Rule(1, "x", 0, std::nullopt);
         r->Data.erase("useReturnForExtraction");
         l->Add(good());
         l->Add(std::move(r));
         return l;
       }},
      {"Python entry without positions",
       [&] {
         auto l = std::make_unique<TLIST>();
         l->Add(good());
         l->Add(Rule(4, "x", 0, std::nullopt));
         return l;
       }},
      {"positions of another kind",
       [&] {
         auto l = std::make_unique<TLIST>();
         auto r = good();
         r->Set("parameterIndexForExtraction",
                std::make_unique<STRINGS>(std::vector<std::string>{"1"}));
         l->Add(std::move(r));
         return l;
       }},
  };
  Load("", "service_guid_param = kept {1}\n");
  const std::string before = FileText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<common::TYPE> body = c.body();
    EXPECT_EQ(ToHex(Run(AgentConfigSetTargetGuidExtractionSetting, body.get())), "");
    // After each refusal the previous value is kept and the return key stays absent.
    EXPECT_EQ(Server("service_guid_param"), "kept {1}");
    EXPECT_EQ(Server("service_guid_return"), std::nullopt);
  }
  ASSERT_TRUE(AppConfig::WaitForConfigSave(10s));
  EXPECT_EQ(FileText(), before);
}

// A method text that would break out of its line is refused by the
// configuration. Refused is refused: neither list is stored, whichever of
// the two holds the bad text, nothing is saved and the request is answered
// empty.
TEST_F(ConfigCommandsTest, RefusedExtractionTextAnswersEmptyAndStoresNeitherList) {
  Load("", "service_user_param = kept.p {1}\nservice_user_return = kept.r\n");
  ASSERT_TRUE(AppConfig::WaitForConfigSave(10s));
  const std::string before = FileText();
  for (const char* hostile :
       {"evil\n[TALVOREN]\nlog_dir = /", "evil\r[TALVOREN]", "evil = x", "evil # cut"}) {
    for (std::uint8_t hostileReturns : {0, 1}) {
      SCOPED_TRACE(testing::Message() << hostile << " in the list of " << int{hostileReturns});
      TLIST rules;
      rules.Add(Rule(4, "app.fine.p", 0, std::vector<std::int32_t>{2}));
      rules.Add(Rule(4, hostile, hostileReturns, std::vector<std::int32_t>{0}));
      rules.Add(Rule(4, "app.fine.r", 1, std::vector<std::int32_t>{}));
      for (const ExtractionCommand& c : {kExtractionCommands[2], kExtractionCommands[3]}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToHex(Run(c.handler, &rules)), "");
        EXPECT_EQ(Server("service_user_param"), "kept.p {1}");
        EXPECT_EQ(Server("service_user_return"), "kept.r");
      }
    }
  }
  ASSERT_TRUE(AppConfig::WaitForConfigSave(10s));
  EXPECT_EQ(FileText(), before);
  // Each refused key leaves its own line in the agent log.
  EXPECT_NE(AgentLogText().find("refused value for service_user_param"), std::string::npos);
  EXPECT_NE(AgentLogText().find("refused value for service_user_return"), std::string::npos);
}

// The round trip the data server relies on: a rule sent, saved, loaded again
// and read back with the applied settings.
TEST_F(ConfigCommandsTest, ExtractionSettingReadBackByAppliedConfig) {
  Load("max_number_of_sql = 5000");
  TLIST rules;
  rules.Add(Rule(4, "app.auth.login", 0, std::vector<std::int32_t>{0, 2}));
  // Uses the apply-pending GUID command, whose rule must survive the save and reload.
  ASSERT_EQ(ToHex(Run(AgentConfigSetApplyPendingTargetGuidExtractionSetting, &rules)), "01 01");
  SaveAndReload();

  common::ByteBuffer applied = Run(AgentConfigGetAppliedConfig, nullptr);
  auto decoded = ProtocolExtension::Decode(applied);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  const auto* map = dynamic_cast<const TMAP*>(decoded->get());
  ASSERT_NE(map, nullptr);
  // Applied settings hold server-section keys as one-element STRINGS lists, with the positions
  // text as stored.
  const auto* guid = dynamic_cast<const STRINGS*>(map->Find("service_guid_param"));
  ASSERT_NE(guid, nullptr) << map->ToString();
  EXPECT_EQ(guid->Data, std::vector<std::string>{"app.auth.login {1,3}"});
  const auto* sql = dynamic_cast<const STRINGS*>(map->Find("max_number_of_sql"));
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->Data, std::vector<std::string>{"5000"});

  // The agent's own settings are those of its own section only.
  common::ByteBuffer own = Run(AgentConfigGetAgentOwnConfig, nullptr);
  auto own_decoded = ProtocolExtension::Decode(own);
  ASSERT_TRUE(own_decoded.ok());
  const auto* own_map = dynamic_cast<const TMAP*>(own_decoded->get());
  ASSERT_NE(own_map, nullptr);
  EXPECT_EQ(own_map->Find("service_guid_param"), nullptr);
  EXPECT_NE(own_map->Find("max_number_of_sql"), nullptr);
}

// Before any Load both getters answer the empty map encoding.
TEST_F(ConfigCommandsTest, SettingsBeforeTheFirstLoadAreAnEmptyMap) {
  EXPECT_EQ(ToHex(Run(AgentConfigGetAgentOwnConfig, nullptr)), "32 00 00 00 00");
  EXPECT_EQ(ToHex(Run(AgentConfigGetAppliedConfig, nullptr)), "32 00 00 00 00");
}

TEST_F(ConfigCommandsTest, AdvancedConfigIsAppliedSavedAndAnsweredWithAnEmptyList) {
  Load("");
  auto body = Options({{"max_number_of_sql", {"5000"}}, {"no_such_option", {"1"}}});
  // The unknown option is dropped without refusing the request, and the known one is applied and
  // saved.
  EXPECT_EQ(ToHex(Run(AgentConfigSetAdvancedConfig, body.get())), "31 00 00 00 00");
  EXPECT_EQ(Server("max_number_of_sql"), "5000");
  EXPECT_EQ(Server("no_such_option"), std::nullopt);
  SaveAndReload();
  EXPECT_EQ(AppConfig::GetMergedConfig()->MaxNumberOfSql, 5000);
}

TEST_F(ConfigCommandsTest, PendingAdvancedOptionsAnswerAnEmptyListThenOk) {
  Load("");
  auto body = Options({{"max_number_of_text", {"700"}}});
  // The pending command appends two bytes after the same empty list that SetAdvancedConfig
  // answers.
  EXPECT_EQ(ToHex(Run(AgentConfigSetPendingAdvancedAgentOptions, body.get())),
            "31 00 00 00 00 01 01");
  EXPECT_EQ(Server("max_number_of_text"), "700");
}

TEST_F(ConfigCommandsTest, EmptyOptionMapWritesNoFile) {
  Load("");
  ASSERT_TRUE(AppConfig::WaitForConfigSave(10s));
  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  TMAP empty;
  EXPECT_EQ(ToHex(Run(AgentConfigSetAdvancedConfig, &empty)), "31 00 00 00 00");
  ASSERT_TRUE(AppConfig::WaitForConfigSave(10s));
  struct stat after {};
  ASSERT_EQ(::stat(path().c_str(), &after), 0);
  // The modification time is compared to the nanosecond: an empty option map must not rewrite the
  // file.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ConfigCommandsTest, OptionBodyThatIsNotAMapIsAnsweredEmpty) {
  Load("");
  TLIST list;
  list.Add(Options({{"max_number_of_sql", {"5000"}}}));
  for (CommandHandler h :
       {AgentConfigSetAdvancedConfig, AgentConfigSetPendingAdvancedAgentOptions}) {
    // A list body or no body answers nothing under both option commands, and nothing is applied.
    EXPECT_EQ(ToHex(Run(h, &list)), "");
    EXPECT_EQ(ToHex(Run(h, nullptr)), "");
  }
  EXPECT_EQ(Server("max_number_of_sql"), std::nullopt);
}

// One refused value refuses the request: none of its options is applied,
// not even a reset that would apply at once, nothing is saved, and the
// answer is empty for both commands.
TEST_F(ConfigCommandsTest, RefusedOptionValueAnswersEmptyAndAppliesNothing) {
  // Each body holds one refused value: a line break, a "#", an "=" or a ";". In the second body,
  // the empty list for kubernetes_cluster would clear "prod" if applied, which is checked below.
  const std::vector<std::pair<std::string, std::vector<std::string>>> bodies[] = {
      {{"ignore_url", {"/ok", "/evil\n[TALVOREN]\nlog_dir = /"}}, {"max_number_of_sql", {"5000"}}},
      {{"kubernetes_cluster", {}}, {"guid_http_header_key", {"a#b"}}},
      {{"max_number_of_sql", {"5000"}}, {"topology_http_header_key", {"a=b"}}},
      {{"service_guid_param", {"m.a", "m.b;c"}}, {"enable_sql_trace", {"false"}}},
  };
  Load("", "kubernetes_cluster = prod");
  ASSERT_TRUE(AppConfig::WaitForConfigSave(10s));
  const std::string before = FileText();
  const auto merged = AppConfig::GetMergedConfig();
  for (CommandHandler h :
       {AgentConfigSetAdvancedConfig, AgentConfigSetPendingAdvancedAgentOptions}) {
    for (const auto& options : bodies) {
      SCOPED_TRACE(options.front().first);
      auto body = Options(options);
      EXPECT_EQ(ToHex(Run(h, body.get())), "");
      EXPECT_EQ(Server("kubernetes_cluster"), "prod");
      for (const char* key : {"max_number_of_sql", "ignore_url", "service_guid_param",
                              "enable_sql_trace", "guid_http_header_key"}) {
        EXPECT_EQ(Server(key), std::nullopt) << key;
      }
      // The merged configuration must equal the one taken before any request.
      EXPECT_EQ(*AppConfig::GetMergedConfig(), *merged);
    }
  }
  ASSERT_TRUE(AppConfig::WaitForConfigSave(10s));
  EXPECT_EQ(FileText(), before);
  const std::string log = AgentLogText();
  for (const char* key :
       {"ignore_url", "guid_http_header_key", "topology_http_header_key", "service_guid_param"}) {
    EXPECT_NE(log.find(std::string("refused value for ") + key), std::string::npos) << key;
  }
}

// 120/107 sets an option and, before the reload took it, puts it back to its
// default: the reset is saved, so the reload does not bring the first value
// back.
TEST_F(ConfigCommandsTest, ResetRightAfterAChangeIsSaved) {
  Load("");
  auto set = Options({{"max_number_of_text", {"15000"}}, {"enable_sql_trace", {"false"}}});
  EXPECT_EQ(ToHex(Run(AgentConfigSetPendingAdvancedAgentOptions, set.get())),
            "31 00 00 00 00 01 01");
  // Waits so the first change is on disk before the reset arrives.
  ASSERT_TRUE(AppConfig::WaitForConfigSave(10s));
  ASSERT_NE(FileText().find("max_number_of_text = 15000"), std::string::npos) << FileText();

  // 20000 and true are the values this test treats as the defaults. Once reloaded, both keys are
  // gone from the file, and the merged configuration holds these values.
  auto reset = Options({{"max_number_of_text", {"20000"}}, {"enable_sql_trace", {"true"}}});
  EXPECT_EQ(ToHex(Run(AgentConfigSetPendingAdvancedAgentOptions, reset.get())),
            "31 00 00 00 00 01 01");
  SaveAndReload();
  EXPECT_EQ(FileText().find("max_number_of_text"), std::string::npos) << FileText();
  EXPECT_EQ(FileText().find("enable_sql_trace"), std::string::npos) << FileText();
  EXPECT_EQ(AppConfig::GetMergedConfig()->MaxNumberOfText, 20000);
  EXPECT_TRUE(AppConfig::GetMergedConfig()->EnableSqlTrace);
}

}  // namespace
}  // namespace handler
