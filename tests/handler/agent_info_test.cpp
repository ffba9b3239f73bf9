/*
 * Tests the agent-information handlers: the probe for the installed agent's version, the
 * pending-upgrade answer, log file listing and fetch, forwarding of the loaded-class tree query,
 * class search under the application directory, disk usage per mount point, and configuration file
 * listing and fetch. Each test builds a request with infotest::Request, calls a handler that
 * writes into a ByteBuffer, and decodes the bytes with DecodeAnswer, ReadTable or a raw reader to
 * check value kinds and contents. Fixtures own temporary directories, so files, links and FIFOs
 * are created fresh for each test. Process-wide state (proxy version, loaded configuration,
 * process log) is restored or reset by the test that changes it.
 */
#include "handler/agent_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AppConfig/app_config.h"
#include "AppConfig/log_file.h"
#include "common/log.h"
#include "common/settings.h"
#include "fakes/hex_bytes.h"
#include "fakes/read_into.h"
#include "fakes/temp_dir.h"
#include "handler/info_test_support.h"

namespace handler {
namespace {

namespace fs = std::filesystem;
using infotest::As;
using infotest::DecodeAnswer;
using infotest::MapOf;
using infotest::ReadTable;
using infotest::RecordingMaster;
using infotest::Request;
using ProtocolExtension::BYTE;
using ProtocolExtension::INT;
using ProtocolExtension::LONG;
using ProtocolExtension::LONG_BYTES;
using ProtocolExtension::LONG_STRING;
using ProtocolExtension::STRING;
using ProtocolExtension::STRINGS;
using ProtocolExtension::TLIST;
using ProtocolExtension::TMAP;
using testutil::Hex;
using testutil::ToHex;

// Sets both the access and the modification time to `seconds` with zero nanoseconds.
// AT_SYMLINK_NOFOLLOW changes a link itself instead of its target. A failed ASSERT here returns
// only from this helper, and the calling test goes on.
void SetMtime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// ---- version of the installed agent ----

TEST(GetVersionFromPipShowText, FirstVersionLineTrimmed) {
  // The expected version comes from the first line that starts exactly with "Version:", with
  // surrounding blanks and a trailing \r removed. For example, "Version:\t2.0  " gives "2.0". A
  // line with a leading space does not match, and text with no such line gives "".
  struct Case {
    std::string text;
    std::string version;
  };
  const Case cases[] = {
      {"Name: talvoren-python\nVersion: 1.4.2\r\nSummary: x\n", "1.4.2"},
      {"Version:\t2.0  ", "2.0"},
      {"Version: 1\nVersion: 2\n", "1"},
      {"Name: talvoren-python\nSummary: none\n", ""},
      {" Version: 3\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Labels any failure with the input text, because the cases share one EXPECT.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetVersionFromPipShowText(c.text), c.version);
  }
}

TEST(GetPythonAgentVersion, AsksThePackageQueryOfTheReportedInterpreter) {
  std::string program;
  std::vector<std::string> args;
  // The runner records the program and arguments it was given, so the test can check the exact
  // command line the version probe builds.
  auto run = [&](const std::string& p, std::span<const std::string> a) {
    program = p;
    args.assign(a.begin(), a.end());
    return common::StatusOr<std::string>(std::string("Version: 9.1\n"));
  };
  EXPECT_EQ(GetPythonAgentVersion("/opt/app/bin/python3", run), "9.1");
  EXPECT_EQ(program, "/opt/app/bin/python3");
  EXPECT_EQ(args, (std::vector<std::string>{"-m", "pip", "show", "talvoren-python"}));

  // A runner that returns an error status makes the version "" instead of propagating the error.
  auto fails = [](const std::string&, std::span<const std::string>) {
    return common::StatusOr<std::string>(common::Status::Error("exit status 1"));
  };
  EXPECT_EQ(GetPythonAgentVersion("/opt/app/bin/python3", fails), "");

  bool ran = false;
  // With an empty interpreter path the runner must not be called at all, which `ran` checks.
  auto never = [&](const std::string&, std::span<const std::string>) {
    ran = true;
    return common::StatusOr<std::string>(std::string());
  };
  EXPECT_EQ(GetPythonAgentVersion("", never), "");
  EXPECT_FALSE(ran);
}

class PendingUpgradeTest : public ::testing::Test {
 protected:
  // SetProxyVersion changes process-wide state, so each test's value is undone in TearDown.
  void SetUp() override { savedVersion_ = common::GetProxyVersion(); }
  void TearDown() override { common::SetProxyVersion(savedVersion_); }

  // An interpreter stand-in that answers the package query with `version`
  // only when it is asked exactly that query.
  std::string Interpreter(const std::string& version) {
    // The script joins all its arguments and compares them with the one expected query, exiting 1
    // on anything else. Its printf output puts \r\n after the version, so the answer also depends
    // on the trimming checked above.
    std::string path = dir_.Write("python3",
                                  "#!/bin/sh\n"
                                  "[ \"$*\" = \"-m pip show talvoren-python\" ] || exit 1\n"
                                  "printf 'Name: talvoren-python\\nVersion: " +
                                      version + "\\r\\nLocation: /x\\n'\n");
    // owner_all makes the script executable. Without it, running it fails and every answer would
    // be the empty map.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  common::ByteBuffer Ask(const std::string& pythonBinPath) {
    // The handler reads the interpreter path from the recording master's info, so it is set before
    // each call. The handler must answer Reply synchronously.
    master_.info.PythonBinPath = pythonBinPath;
    common::ByteBuffer result;
    auto request = Request(nullptr);
    EXPECT_EQ(GetPendingUpgradeInfo(result, request, master_), Answer::Reply);
    return result;
  }

  fakes::TempDir dir_;
  RecordingMaster master_;
  std::string savedVersion_;
};

TEST_F(PendingUpgradeTest, DifferentInstalledVersionGivesTheThreeEntries) {
  common::SetProxyVersion("1.0.0.0");
  common::ByteBuffer result = Ask(Interpreter("1.4.2"));
  auto value = DecodeAnswer(result);
  auto* map = As<TMAP>(value.get());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Data.size(), 3u);
  auto* version = As<STRING>(map->Find("version"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->Data, "1.4.2");
  auto* jar = As<BYTE>(map->Find("requireJavaBaseJarUpgrade"));
  auto* code = As<BYTE>(map->Find("agentResultCodeOrZero"));
  ASSERT_TRUE(jar && code);
  EXPECT_EQ(jar->Data, 0);
  EXPECT_EQ(code->Data, 2);
}

TEST_F(PendingUpgradeTest, SameVersionOrNoVersionGivesTheEmptyMap) {
  common::SetProxyVersion("1.4.2");
  const std::string emptyMap = Hex("32 00 00 00 00");
  // The same version, an empty path, a missing file and a script that exits 1 all give the same
  // empty map. Any failure to learn the version reads as no pending upgrade.
  EXPECT_EQ(ToHex(Ask(Interpreter("1.4.2"))), emptyMap);
  EXPECT_EQ(ToHex(Ask("")), emptyMap);
  EXPECT_EQ(ToHex(Ask(dir_.File("missing-python"))), emptyMap);
  std::string failing = dir_.Write("failing", "#!/bin/sh\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  EXPECT_EQ(ToHex(Ask(failing)), emptyMap);
}

// ---- log files ----

class LogFilesTest : public ::testing::Test {
 protected:
  std::string logDir() const { return dir_.path().string(); }

  common::ByteBuffer GetLog(const TMAP* body) {
    common::ByteBuffer result;
    auto request = Request(body);
    // WriteLog takes the directory as an argument, so tests point it at the temporary directory
    // instead of the configured one.
    WriteLog(result, request, logDir());
    return result;
  }
  common::ByteBuffer GetLogNamed(std::string name) {
    // Wraps the name as a STRING under "fileName". RequestOfAnotherShapeAnswersEmpty shows this is
    // the only shape accepted.
    TMAP body = MapOf("fileName", std::make_unique<STRING>(std::move(name)));
    return GetLog(&body);
  }

  fakes::TempDir dir_;
  fakes::TempDir outside_;
};

TEST_F(LogFilesTest, ListShowsOnlyAgentLogFilesInNameOrder) {
  // Both kept names hold "agent_" followed by eight digits and end in ".log". agent_1.log, the
  // rotated ".log.1" file and other.txt must be left out.
  dir_.Write("myagent_20240101_extra.log", "12345");
  dir_.Write("agent_20240101.log", "abc");
  dir_.Write("agent_1.log", "");
  dir_.Write("agent_20240101.log.1", "");
  dir_.Write("other.txt", "");
  // lastModified is reported in milliseconds: 1704067200 seconds becomes 1704067200000.
  SetMtime(dir_.File("agent_20240101.log"), 1704067200);
  SetMtime(dir_.File("myagent_20240101_extra.log"), 1704153600);

  common::ByteBuffer result;
  WriteLogList(result, logDir());
  auto table = ReadTable(result);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->head, (std::vector<std::string>{"path", "name", "lastModified", "length"}));
  ASSERT_EQ(table->rows.size(), 2u);
  // Rows come in name order, so "agent_…" comes before "myagent_…". The path column holds the full
  // joined path, and the name column holds the bare name.
  EXPECT_EQ(table->TextAt(0, 0), dir_.File("agent_20240101.log"));
  EXPECT_EQ(table->TextAt(0, 1), "agent_20240101.log");
  EXPECT_EQ(table->LongAt(0, 2), 1704067200000);
  EXPECT_EQ(table->LongAt(0, 3), 3);
  EXPECT_EQ(table->TextAt(1, 1), "myagent_20240101_extra.log");
  EXPECT_EQ(table->LongAt(1, 2), 1704153600000);
  EXPECT_EQ(table->LongAt(1, 3), 5);
  // A log list carries no properties section.
  EXPECT_EQ(table->properties, nullptr);
}

TEST_F(LogFilesTest, MissingDirectoryGivesAnEmptyTable) {
  common::ByteBuffer result;
  // A missing directory still yields a well-formed table with zero rows, not an empty buffer.
  WriteLogList(result, dir_.File("missing"));
  auto table = ReadTable(result);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->rows.empty());
}

TEST_F(LogFilesTest, LogIsReadWholeWhenSmall) {
  dir_.Write("agent_20240101.log", "abc");
  // A small file comes back whole as a single value holding its three bytes.
  EXPECT_EQ(ToHex(GetLogNamed("agent_20240101.log")), Hex("23 00 00 00 03 61 62 63"));
}

// The log directory is shared (/tmp by default): a fetch answers only what
// the list shows, the agent's log files, never another program's file.
TEST_F(LogFilesTest, FetchAnswersOnlyTheListedAgentLogFiles) {
  // Each of these names exists with content in the log directory, yet a fetch writes nothing at
  // all, not even an empty value. A fetch must match the same names the list keeps.
  for (const char* name :
       {"secret.txt", "app.log", "agent_1.log", "agent_20240101.log.1", "agent_20240101.txt"}) {
    dir_.Write(name, "another program's");
    SCOPED_TRACE(name);
    EXPECT_TRUE(GetLogNamed(name).empty());
  }
  for (const char* name : {"agent_20240101.log", "myagent_20240101_extra.log"}) {
    dir_.Write(name, "abc");
    SCOPED_TRACE(name);
    EXPECT_EQ(ToHex(GetLogNamed(name)), Hex("23 00 00 00 03 61 62 63"));
  }
}

// Traversal names, links, FIFOs and other kinds answer empty, and nothing
// outside the log directory is read.
TEST_F(LogFilesTest, HostileNamesAndFilesAnswerEmpty) {
  // The fixture builds a link to a file outside the log directory, a FIFO and a subdirectory
  // holding a file, so each kind of non-regular or out-of-place target is present.
  std::string secret = outside_.Write("secret.log", "outside");
  fs::create_symlink(secret, dir_.path() / "link.log");
  ASSERT_EQ(::mkfifo(dir_.File("fifo.log").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "sub");
  dir_.Write("sub/inner.log", "inner");

  // The names cover relative traversal, an absolute path, a nested path, dot names, the empty
  // name, the link, the FIFO, the directory and a missing file. They also include a 14-byte string
  // that keeps an embedded NUL and the text after it, and a name with a line break.
  const std::string names[] = {
      "../" + outside_.path().filename().string() + "/secret.log",
      secret,
      "sub/inner.log",
      "..",
      ".",
      "",
      "link.log",
      "fifo.log",
      "sub",
      "missing.log",
      std::string("agent.log\0../x", 14),
      "agent\n.log",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(GetLogNamed(name).empty());
  }
}

TEST_F(LogFilesTest, RequestOfAnotherShapeAnswersEmpty) {
  dir_.Write("agent_20240101.log", "abc");
  // The right key with a LONG_STRING, a STRING under another key, and no body each answer nothing.
  TMAP longString = MapOf("fileName", std::make_unique<LONG_STRING>("agent_20240101.log"));
  TMAP otherKey = MapOf("name", std::make_unique<STRING>("agent_20240101.log"));
  EXPECT_TRUE(GetLog(&longString).empty());
  EXPECT_TRUE(GetLog(&otherKey).empty());
  EXPECT_TRUE(GetLog(nullptr).empty());

  common::ByteBuffer result;
  auto request = Request(nullptr);
  // Replaces the request stream with two bytes that start a value but end early. A body that fails
  // to decode answers empty.
  request.GetWriteStream() = {0x2B, 0x7F};  // a cut value
  WriteLog(result, request, logDir());
  EXPECT_TRUE(result.empty());

  result.clear();
  TMAP body = MapOf("fileName", std::make_unique<STRING>("agent_20240101.log"));
  auto good = Request(&body);
  // A well-formed request against a missing directory also answers empty.
  WriteLog(result, good, dir_.File("missing"));
  EXPECT_TRUE(result.empty());
}

// ---- loaded-class tree ----

TEST(SearchChildLoadedClassNodes, CompleteRequestIsForwardedToTheFirstSlave) {
  RecordingMaster master;
  TMAP body;
  body.Set("treePath", std::make_unique<STRINGS>(std::vector<std::string>{"app", "models"}));
  body.Set("onlyProfilable", std::make_unique<BYTE>(1));
  // The second argument of Request shows up below as request_id.
  auto request = Request(&body, 4242);
  common::ByteBuffer result;
  // The handler answers Later and writes nothing, because the reply comes from the slave. Exactly
  // one command is queued, marked to go only to the first slave.
  EXPECT_EQ(AgentInfoSearchChildLoadedClassNodes(result, request, master), Answer::Later);
  EXPECT_TRUE(result.empty());
  ASSERT_EQ(master.Commands().size(), 1u);
  EXPECT_TRUE(master.Commands()[0].onlyFirst);
  EXPECT_EQ(master.Commands()[0].name, "agent_info_search_child_loaded_class_nodes");
  // path_value joins treePath with ".", namespace_count is its element count (2 here), and the
  // BYTE 1 flag becomes true.
  EXPECT_EQ(master.Commands()[0].param,
            R"({"request_id":4242,"path_value":"app.models","namespace_count":2,)"
            R"("only_profileable":true})");
}

TEST(SearchChildLoadedClassNodes, IncompleteRequestGetsAnEmptyListAtOnce) {
  // A missing flag, treePath as a single STRING, the flag as an INT, and no body are each
  // incomplete. They get an immediate Reply with the empty list, and no command is sent.
  TMAP withoutFlag = MapOf("treePath", std::make_unique<STRINGS>(std::vector<std::string>{"app"}));
  TMAP wrongKinds;
  wrongKinds.Set("treePath", std::make_unique<STRING>("app"));
  wrongKinds.Set("onlyProfilable", std::make_unique<BYTE>(1));
  TMAP flagAsInt;
  flagAsInt.Set("treePath", std::make_unique<STRINGS>(std::vector<std::string>{"app"}));
  flagAsInt.Set("onlyProfilable", std::make_unique<INT>(1));
  const TMAP* bodies[] = {&withoutFlag, &wrongKinds, &flagAsInt, nullptr};
  for (const TMAP* body : bodies) {
    SCOPED_TRACE(body ? body->ToString() : "no body");
    RecordingMaster master;
    auto request = Request(body);
    common::ByteBuffer result;
    EXPECT_EQ(AgentInfoSearchChildLoadedClassNodes(result, request, master), Answer::Reply);
    EXPECT_EQ(ToHex(result), Hex("31 00 00 00 00"));
    EXPECT_TRUE(master.Commands().empty());
  }
}

// ---- class search ----

class ClassSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree is app/a.py, app/b.txt, app/sub/c.py and app/z.py, with outside.py beside app.
    // app/link is a directory link back to the temporary root, so following it would reach
    // outside.py and app itself again.
    app_ = (dir_.path() / "app").string();
    fs::create_directories(fs::path(app_) / "sub");
    for (const char* name : {"a.py", "b.txt", "sub/c.py", "z.py"}) {
      dir_.Write(std::string("app/") + name, "");
    }
    SetMtime(app_ + "/a.py", 1700000000);
    dir_.Write("outside.py", "");
    fs::create_directory_symlink(dir_.path(), fs::path(app_) / "link");
  }

  // The search's answer as [className, directory] pairs, or nothing for an
  // answer that is not the expected map.
  std::optional<std::vector<std::pair<std::string, std::string>>> Search(const std::string& name,
                                                                         std::int32_t countLimit) {
    TMAP body;
    body.Set("searchType", std::make_unique<BYTE>(1));
    body.Set("countLimit", std::make_unique<INT>(countLimit));
    body.Set("directoryOrFileName", std::make_unique<STRING>(name));
    auto request = Request(&body);
    common::ByteBuffer result;
    SearchClass(result, request, app_);
    auto value = DecodeAnswer(result);
    auto* map = As<TMAP>(value.get());
    if (map == nullptr) return std::nullopt;
    auto* count = As<INT>(map->Find("count"));
    auto* list = As<TLIST>(map->Find("limitedList"));
    if (count == nullptr || list == nullptr) return std::nullopt;
    // count must equal the number of entries actually listed.
    EXPECT_EQ(count->Data, static_cast<std::int32_t>(list->Data.size()));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : list->Data) {
      auto* entry = As<TMAP>(item.get());
      // Every entry has exactly five keys. className repeats jarFileName, used is BYTE 1, and
      // lastModified is a LONG.
      if (entry == nullptr || entry->Data.size() != 5) return std::nullopt;
      EXPECT_EQ(entry->GetString("className"), entry->GetString("jarFileName"));
      auto* used = As<BYTE>(entry->Find("used"));
      EXPECT_TRUE(used && used->Data == 1);
      EXPECT_NE(As<LONG>(entry->Find("lastModified")), nullptr);
      out.emplace_back(entry->GetString("className"), entry->GetString("directory"));
    }
    return out;
  }

  fakes::TempDir dir_;
  std::string app_;
};

TEST_F(ClassSearchTest, PythonFilesInWalkOrderUpToTheLimit) {
  using Found = std::vector<std::pair<std::string, std::string>>;
  // The walk goes in name order and descends into a directory where it stands. So "*" with limit 2
  // yields a.py, then sub/c.py, and stops before z.py. b.txt is skipped as not a .py file, and the
  // link is not descended into.
  EXPECT_EQ(Search("*", 2), (Found{{"a.py", app_}, {"c.py", app_ + "/sub"}}));
  EXPECT_EQ(Search(".", 10), (Found{{"a.py", app_}, {"c.py", app_ + "/sub"}, {"z.py", app_}}));
  // "./sub" searches only below sub, and the directory column is the file's own directory.
  EXPECT_EQ(Search("./sub", 10), (Found{{"c.py", app_ + "/sub"}}));
  // A file is one entry whatever its extension.
  EXPECT_EQ(Search("./b.txt", 10), (Found{{"b.txt", app_}}));
}

TEST_F(ClassSearchTest, EntryCarriesTheFileTime) {
  TMAP body;
  // searchType 0 with a single file still produces a list entry carrying the file's time.
  body.Set("searchType", std::make_unique<BYTE>(0));
  body.Set("countLimit", std::make_unique<INT>(1));
  body.Set("directoryOrFileName", std::make_unique<STRING>("./a.py"));
  auto request = Request(&body);
  common::ByteBuffer result;
  SearchClass(result, request, app_);
  auto value = DecodeAnswer(result);
  auto* list = As<TLIST>(As<TMAP>(value.get())->Find("limitedList"));
  ASSERT_TRUE(list && list->Data.size() == 1);
  auto* time = As<LONG>(As<TMAP>(list->Data[0].get())->Find("lastModified"));
  ASSERT_NE(time, nullptr);
  // 1700000000 seconds become 1700000000000 milliseconds.
  EXPECT_EQ(time->Data, 1700000000000);
}

TEST_F(ClassSearchTest, ZeroLimitGivesTheEmptyMap) {
  TMAP body;
  body.Set("searchType", std::make_unique<BYTE>(1));
  // A zero limit answers the empty map, even though the body has no directoryOrFileName.
  body.Set("countLimit", std::make_unique<INT>(0));
  auto request = Request(&body);
  common::ByteBuffer result;
  SearchClass(result, request, app_);
  EXPECT_EQ(ToHex(result), Hex("32 00 00 00 00"));
}

// Names that leave the application directory, or reach outside through a
// link, find nothing.
TEST_F(ClassSearchTest, NamesOutsideTheApplicationDirectoryFindNothing) {
  using Found = std::vector<std::pair<std::string, std::string>>;
  // The names cover the parent, relative escapes through "..", an absolute path outside, the root,
  // and a bare "sub" without the "./" form. They also cover a path through the link, a missing
  // file, an embedded NUL kept by the explicit length of 9, and a line break.
  const std::string names[] = {
      "..",
      "../outside.py",
      "./../outside.py",
      "./sub/../../outside.py",
      dir_.File("outside.py"),
      "/",
      "sub",
      "./link/outside.py",
      "./missing.py",
      std::string("./a.py\0/x", 9),
      "./a\n.py",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Search(name, 10), Found{});
  }
  // The link itself is an entry of the directory; what it points to is not
  // looked at.
  EXPECT_EQ(Search("./link", 10), (Found{{"link", app_}}));
}

// The data server knows the application directory from the greeting: an
// absolute name inside it is searched like the "./" form; a name outside it,
// or one that leaves it through ".." or a link, finds nothing.
TEST_F(ClassSearchTest, AbsoluteNamesInsideTheApplicationDirectoryAreSearched) {
  using Found = std::vector<std::pair<std::string, std::string>>;
  const Found all = {{"a.py", app_}, {"c.py", app_ + "/sub"}, {"z.py", app_}};
  // A trailing slash, a trailing "/.", a doubled slash and an inner "./" are normalised before the
  // comparison with the application directory.
  EXPECT_EQ(Search(app_, 10), all);
  EXPECT_EQ(Search(app_ + "/", 10), all);
  EXPECT_EQ(Search(app_ + "/.", 10), all);
  EXPECT_EQ(Search(app_ + "/sub", 10), (Found{{"c.py", app_ + "/sub"}}));
  EXPECT_EQ(Search(app_ + "//sub/./c.py", 10), (Found{{"c.py", app_ + "/sub"}}));
  EXPECT_EQ(Search(app_ + "/b.txt", 10), (Found{{"b.txt", app_}}));
  EXPECT_EQ(Search(app_ + "/link", 10), (Found{{"link", app_}}));

  // A sibling whose name starts with the application directory's.
  fs::create_directories(app_ + "x");
  // appx shares app's name as a text prefix, so these cases need the containment check to compare
  // whole path components.
  dir_.Write("appx/sibling.py", "");
  for (const std::string& name :
       {app_ + "x", app_ + "x/sibling.py", app_ + "/../outside.py", app_ + "/sub/../../outside.py",
        app_ + "/sub/..", app_ + "/link/outside.py", dir_.File("outside.py"), dir_.path().string(),
        std::string("/"), app_ + "/missing.py"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Search(name, 10), Found{});
  }
}

TEST_F(ClassSearchTest, RequestOfAnotherShapeAnswersEmpty) {
  // countLimit as a LONG, the name as a LONG_STRING, and no body each write nothing.
  TMAP limitAsLong;
  limitAsLong.Set("searchType", std::make_unique<BYTE>(1));
  limitAsLong.Set("countLimit", std::make_unique<LONG>(2));
  limitAsLong.Set("directoryOrFileName", std::make_unique<STRING>("*"));
  TMAP nameAsLongString;
  nameAsLongString.Set("searchType", std::make_unique<BYTE>(1));
  nameAsLongString.Set("countLimit", std::make_unique<INT>(2));
  nameAsLongString.Set("directoryOrFileName", std::make_unique<LONG_STRING>("*"));
  const TMAP* bodies[] = {&limitAsLong, &nameAsLongString, nullptr};
  for (const TMAP* body : bodies) {
    auto request = Request(body);
    common::ByteBuffer result;
    SearchClass(result, request, app_);
    EXPECT_TRUE(result.empty());
  }
}

// ---- disk usage ----

TEST(ParseMountPoints, SecondFieldWithEscapesUndone) {
  // The second field of each line is taken, with octal escapes undone: \040 becomes a space and
  // \134 a backslash. The one-field line and the empty line are skipped, and the last line is
  // parsed without a trailing newline.
  const std::string table =
      "sysfs /sys sysfs rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "tmpfs /mnt/with\\040space tmpfs rw 0 0\n"
      "x /back\\134slash y rw 0 0\n"
      "broken\n"
      "\n"
      "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0";
  EXPECT_EQ(ParseMountPoints(table),
            (std::vector<std::string>{"/sys", "/", "/mnt/with space", "/back\\slash",
                                      "/var/lib/docker/overlay2/x/merged"}));
}

// Mount points without usage, or of size 0, are left out; the free bytes
// appear twice.
TEST(DiskUsage, EntryPerMountPointWithTotalFreeFree) {
  fakes::TempDir dir;
  // Only the temporary directory should produce an entry. The missing path has no usage, and /proc
  // reports size 0.
  const std::string points[] = {dir.path().string(), dir.File("missing"), "/proc"};
  common::ByteBuffer result;
  WriteDiskUsage(result, points);

  // The raw layout checked below is a map code, a four-byte count, a one-byte key length, the key,
  // a longs code, a two-byte element count and three eight-byte values.
  ByteOrder::Reader reader(result);
  std::uint8_t code = 0, keyLength = 0, longsCode = 0;
  std::uint32_t count = 0;
  std::int16_t n = 0;
  ASSERT_TRUE(fakes::ReadInto(reader, code) && fakes::ReadInto(reader, count));
  EXPECT_EQ(code, common::DT_TMAP);
  ASSERT_EQ(count, 1u);
  ASSERT_TRUE(fakes::ReadInto(reader, keyLength));
  auto key = reader.Take(keyLength);
  // The key length is a single byte, so the key is cut to the first 127 characters of the path.
  EXPECT_EQ(std::string(key.begin(), key.end()), dir.path().string().substr(0, 127));
  ASSERT_TRUE(fakes::ReadInto(reader, longsCode) && fakes::ReadInto(reader, n));
  EXPECT_EQ(longsCode, common::DT_LONGS);
  ASSERT_EQ(n, 3);
  std::int64_t total = 0, free1 = 0, free2 = 0;
  ASSERT_TRUE(fakes::ReadInto(reader, total) && fakes::ReadInto(reader, free1) &&
              fakes::ReadInto(reader, free2));
  // Nothing follows the three values.
  EXPECT_TRUE(reader.Empty());
  EXPECT_GT(total, 0);
  EXPECT_GE(free1, 0);
  EXPECT_LE(free1, total);
  EXPECT_EQ(free1, free2);
}

TEST(DiskUsage, HandlerAnswersAMapOfThisHost) {
  RecordingMaster master;
  auto request = Request(nullptr);
  common::ByteBuffer result;
  EXPECT_EQ(AgentInfoGetDiskUsageByFileSystem(result, request, master), Answer::Reply);
  // At least five bytes, the map code and its four-byte count, and the first byte is the map code.
  ASSERT_GE(result.size(), 5u);
  EXPECT_EQ(result[0], common::DT_TMAP);
}

TEST(IsPendingAdvancedAgentOptions, AlwaysByteZero) {
  RecordingMaster master;
  auto request = Request(nullptr);
  common::ByteBuffer result;
  EXPECT_EQ(AgentInfoIsPendingAdvancedAgentOptions(result, request, master), Answer::Reply);
  // This handler takes no input and always writes the same two bytes.
  EXPECT_EQ(ToHex(result), Hex("01 00"));
}

// ---- configuration file ----

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file sets log_dir to dir_/logs, which HandlersReadTheLoadedConfiguration relies on. The
    // modification time is fixed for the lastModified check.
    configPath_ = dir_.Write("talvoren.ini", "[TALVOREN]\nlog_dir = " + dir_.File("logs") + "\n");
    SetMtime(configPath_, 1700000000);
  }

  common::ByteBuffer GetFile(const TMAP* body) {
    common::ByteBuffer result;
    auto request = Request(body);
    WriteConfigFile(result, request, configPath_);
    return result;
  }
  common::ByteBuffer GetFileNamed(std::string name) {
    // Configuration fetches take the name as a LONG_STRING, unlike log fetches, which take a
    // STRING.
    TMAP body = MapOf("fileName", std::make_unique<LONG_STRING>(std::move(name)));
    return GetFile(&body);
  }

  fakes::TempDir dir_;
  fakes::TempDir outside_;
  std::string configPath_;
};

TEST_F(ConfigFileTest, ListHoldsTheConfigurationFileEntry) {
  common::ByteBuffer result;
  WriteConfigFileList(result, configPath_);
  auto value = DecodeAnswer(result);
  auto* list = As<TLIST>(value.get());
  ASSERT_TRUE(list && list->Data.size() == 1);
  auto* entry = As<TMAP>(list->Data[0].get());
  ASSERT_TRUE(entry && entry->Data.size() == 4);
  // path and name are TINY_STRING values, and length must match the size on disk.
  EXPECT_EQ(As<ProtocolExtension::TINY_STRING>(entry->Find("path"))->Data, configPath_);
  EXPECT_EQ(As<ProtocolExtension::TINY_STRING>(entry->Find("name"))->Data, "talvoren.ini");
  EXPECT_EQ(As<LONG>(entry->Find("lastModified"))->Data, 1700000000000);
  EXPECT_EQ(As<LONG>(entry->Find("length"))->Data,
            static_cast<std::int64_t>(fs::file_size(configPath_)));

  result.clear();
  // A missing configuration file gives an empty buffer, not an empty list.
  WriteConfigFileList(result, dir_.File("missing.ini"));
  EXPECT_TRUE(result.empty());
}

// The directory of the configuration file may hold other programs' files
// (secrets among them): only the configuration file itself, the one entry
// of the list, is answered.
TEST_F(ConfigFileTest, OnlyTheConfigurationFileItselfIsAnswered) {
  auto whole = GetFileNamed("talvoren.ini");
  // Five bytes precede the file's content in the answer.
  EXPECT_EQ(whole.size(), 5 + fs::file_size(configPath_));
  EXPECT_EQ(std::string(whole.begin() + 5, whole.end()), fakes::TempDir::Read(configPath_));

  dir_.Write("secret.env", "DB_PASSWORD=hunter2\n");
  dir_.Write("other.conf", "k=v\n");
  dir_.Write("talvoren.ini.bak", "old");
  fakes::TempDir logs;
  // Opens the process log so the refusals below can be found in it. The return value is discarded
  // on purpose.
  static_cast<void>(common::OpenProcessLogFile(logs.File("process.log")));
  // "TALVOREN.INI" is refused too, so the name match is case-sensitive.
  for (const char* name : {"secret.env", "other.conf", "talvoren.ini.bak", "TALVOREN.INI"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(GetFileNamed(name).empty());
  }
  // The log is closed before it is read back.
  common::CloseProcessLogFile();
  EXPECT_NE(fakes::TempDir::Read(logs.File("process.log"))
                .find("[Diag] AgentInfoGetConfigFile - path not found: " + dir_.File("secret.env")),
            std::string::npos);
}

// The configuration file is read as the master loads it, through its path:
// a configuration mounted as a link (a Kubernetes ConfigMap) is answered.
TEST_F(ConfigFileTest, ConfigurationReachedThroughALinkIsAnswered) {
  const std::string real = outside_.Write("talvoren.ini", "[TALVOREN]\nlinked = yes\n");
  const std::string link = dir_.File("linked.ini");
  fs::create_symlink(real, link);
  common::ByteBuffer result;
  TMAP body = MapOf("fileName", std::make_unique<LONG_STRING>("linked.ini"));
  auto request = Request(&body);
  // The link's path is passed as the configuration path. A fetch by the link's own name answers
  // the target's content.
  WriteConfigFile(result, request, link);
  ASSERT_EQ(result.size(), 5 + fs::file_size(real));
  EXPECT_EQ(std::string(result.begin() + 5, result.end()), "[TALVOREN]\nlinked = yes\n");
}

TEST_F(ConfigFileTest, HostileNamesAndFilesAnswerEmpty) {
  std::string secret = outside_.Write("secret", "outside");
  fs::create_symlink(secret, dir_.path() / "link.conf");
  ASSERT_EQ(::mkfifo(dir_.File("fifo.conf").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "sub");
  dir_.Write("sub/inner.conf", "inner");
  // The names cover traversal, an absolute path, a nested file, "..", the empty name, a link, a
  // FIFO, a directory, and the configuration name with a line break appended.
  const std::string names[] = {
      "../" + outside_.path().filename().string() + "/secret",
      secret,
      "sub/inner.conf",
      "..",
      "",
      "link.conf",
      "fifo.conf",
      "sub",
      "talvoren.ini\n",
  };
  fakes::TempDir logs;
  static_cast<void>(common::OpenProcessLogFile(logs.File("process.log")));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(GetFileNamed(name).empty());
  }
  common::CloseProcessLogFile();
  // Each refusal is logged with the joined path; a line break in the name
  // cannot start a log line of its own.
  std::string log = fakes::TempDir::Read(logs.File("process.log"));
  for (const std::string& line :
       {"AgentInfoGetConfigFile - path not found: " + dir_.File("sub/inner.conf") + "\n",
        "AgentInfoGetConfigFile - path not found: " + dir_.File("fifo.conf") + "\n",
        "AgentInfoGetConfigFile - path not found: " + dir_.File("talvoren.ini?") + "\n"}) {
    EXPECT_NE(log.find("[Diag] " + line), std::string::npos) << line << " in " << log;
  }
  // The kind is part of the protocol: a STRING is not accepted here.
  TMAP asString = MapOf("fileName", std::make_unique<STRING>("talvoren.ini"));
  EXPECT_TRUE(GetFile(&asString).empty());
}

// The handlers take their directories from the loaded configuration.
TEST_F(ConfigFileTest, HandlersReadTheLoadedConfiguration) {
  // Loading sets process-wide configuration, so it is reset before the load and again after the
  // handlers ran. The log stream the load opened is closed first.
  AppConfig::ResetForTesting();
  ASSERT_TRUE(AppConfig::RefreshConfiguration(configPath_).ok());
  RecordingMaster master;
  auto noBody = Request(nullptr);
  common::ByteBuffer list;
  AgentInfoGetConfigFileList(list, noBody, master);
  common::ByteBuffer file;
  TMAP body = MapOf("fileName", std::make_unique<LONG_STRING>("talvoren.ini"));
  auto request = Request(&body);
  AgentInfoGetConfigFile(file, request, master);
  common::ByteBuffer logs;
  AgentInfoGetLogList(logs, noBody, master);
  AppConfig::CloseLogStream();
  AppConfig::ResetForTesting();

  auto listValue = DecodeAnswer(list);
  auto* entries = As<TLIST>(listValue.get());
  ASSERT_TRUE(entries && entries->Data.size() == 1);
  EXPECT_EQ(As<TMAP>(entries->Data[0].get())->GetString("path"), configPath_);
  EXPECT_EQ(std::string(file.begin() + 5, file.end()), fakes::TempDir::Read(configPath_));
  // The configuration opened today's agent log in log_dir.
  auto table = ReadTable(logs);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->rows.size(), 1u);
  // rfind(prefix, 0) == 0 is a starts-with check. The single row is the agent log that the load
  // opened under log_dir.
  EXPECT_EQ(table->TextAt(0, 0).rfind(dir_.File("logs") + "/agent_", 0), 0u);
}

}  // namespace
}  // namespace handler
