#pragma once

// Pieces of the end-to-end tests of the configuration and agent-control
// commands: the master binary with a scripted data server and a dump
// directory of its own, requests whose answers are found by their request
// key, request bodies, the answers taken apart, and the configuration file
// read back section by section.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/input_packet_data.h"
#include "ProtocolExtension/typed_value.h"
#include "fakes/eventually.h"
#include "fakes/proxy_process.h"
#include "fakes/read_into.h"
#include "fakes/scripted_data_server.h"
#include "fakes/slave_client.h"
#include "fakes/table_cells.h"
#include "fakes/temp_dir.h"

namespace conf_e2e {

namespace PE = ProtocolExtension;
using fakes::ScriptedDataServer;
using namespace std::chrono_literals;

inline const std::vector<std::string> kUnset = {"DBG_SERVER_ADDRESS", "EKVAR_LOG_LEVEL",
                                                "AGENT_PY_DBG", "APP_DIR_ROOT",
                                                "TALVOREN_CONFIG_FILE"};

// The instance id of the configuration file; the dump names and the listing
// carry it.
inline constexpr std::int16_t kInstId = 4;

// --- request bodies

inline common::ByteBuffer Body(const common::TYPE& value) {
  common::ByteBuffer out;
  PE::WriteTagged(out, &value);
  return out;
}

// A map of option keys to lists of texts, as the server sends options.
inline common::ByteBuffer OptionsBody(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& options) {
  PE::TMAP map;
  for (const auto& [key, values] : options) map.Set(key, PE::NewArraySTRINGS(values, false));
  return Body(map);
}

// One extraction rule; no positions: the entry is left out.
struct Rule {
  std::uint8_t language = 4;
  std::string method;
  std::uint8_t useReturn = 0;
  std::optional<std::vector<std::int32_t>> positions;
};

inline common::ByteBuffer RulesBody(const std::vector<Rule>& rules) {
  PE::TLIST list;
  for (const Rule& r : rules) {
    auto map = PE::NewTMAP();
    map->Set("languageType", std::make_unique<PE::BYTE>(r.language));
    map->Set("fullMethodDescription", std::make_unique<PE::STRING>(r.method));
    map->Set("useReturnForExtraction", std::make_unique<PE::BYTE>(r.useReturn));
    if (r.positions)
      map->Set("parameterIndexForExtraction", std::make_unique<PE::INTS>(*r.positions));
    list.Add(std::move(map));
  }
  return Body(list);
}

// The map {"fileName": name} of the dump fetch and delete.
inline common::ByteBuffer FileNameBody(const std::string& name) {
  PE::TMAP map;
  map.Set("fileName", std::make_unique<PE::STRING>(name));
  return Body(map);
}

// --- answers

inline const common::ByteBuffer kOk = {0x01, 0x01};

// The one value at the front of `bytes`; `rest` gets what follows it.
inline std::unique_ptr<common::TYPE> DecodeFront(const common::ByteBuffer& bytes,
                                                 common::ByteBuffer* rest = nullptr) {
  ByteOrder::Reader reader(bytes);
  auto decoded = PE::Decode(reader);
  EXPECT_TRUE(decoded.ok()) << decoded.message();
  if (!decoded.ok()) return nullptr;
  auto left = reader.Rest();
  if (rest != nullptr) {
    rest->assign(left.begin(), left.end());
  } else {
    EXPECT_TRUE(left.empty()) << "bytes after the answer's value";
  }
  return std::move(*decoded);
}

template <typename T>
const T* As(const common::TYPE* value) {
  return dynamic_cast<const T*>(value);
}

// An option map answer as key -> texts; none when the body is not a map of
// text lists.
using Options = std::vector<std::pair<std::string, std::vector<std::string>>>;
inline std::optional<Options> ReadOptions(const common::ByteBuffer& body) {
  auto value = DecodeFront(body);
  const auto* map = As<PE::TMAP>(value.get());
  if (map == nullptr) return std::nullopt;
  Options out;
  for (const auto& [key, v] : map->Data) {
    const auto* texts = As<PE::STRINGS>(v.get());
    if (texts == nullptr) return std::nullopt;
    out.emplace_back(key, texts->Data);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::optional<std::vector<std::string>> OptionOf(const Options& options,
                                                        std::string_view key) {
  for (const auto& [k, v] : options) {
    if (k == key) return v;
  }
  return std::nullopt;
}

using fakes::ReadTable;
using fakes::Table;

// --- the configuration file

struct IniLine {
  std::string section;  // "" before the first header
  std::string text;     // the whole line
  std::string key;      // key lines only
  std::string value;
};

inline std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

inline std::vector<IniLine> ReadIni(const std::string& path) {
  std::vector<IniLine> out;
  std::string text = fakes::TempDir::Read(path);
  std::string section;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    IniLine line;
    line.text = text.substr(at, end - at);
    at = end + 1;
    const std::string trimmed = Trim(line.text);
    if (trimmed.starts_with('[')) section = trimmed;
    line.section = section;
    if (auto eq = line.text.find('='); eq != std::string::npos && !trimmed.starts_with('[')) {
      line.key = Trim(std::string_view(line.text).substr(0, eq));
      line.value = Trim(std::string_view(line.text).substr(eq + 1));
    }
    out.push_back(std::move(line));
  }
  return out;
}

inline std::vector<std::string> Sections(const std::string& path) {
  std::vector<std::string> out;
  for (const IniLine& l : ReadIni(path)) {
    if (Trim(l.text).starts_with('[')) out.push_back(Trim(l.text));
  }
  return out;
}

// The values of `key` in `section`, in file order.
inline std::vector<std::string> ValuesIn(const std::string& path, std::string_view section,
                                         std::string_view key) {
  std::vector<std::string> out;
  for (const IniLine& l : ReadIni(path)) {
    if (l.section == section && l.key == key) out.push_back(l.value);
  }
  return out;
}

// The lines of `section` that are not blank, header included.
inline std::vector<std::string> LinesOf(const std::string& path, std::string_view section) {
  std::vector<std::string> out;
  for (const IniLine& l : ReadIni(path)) {
    if (l.section == section && !Trim(l.text).empty()) out.push_back(l.text);
  }
  return out;
}

// --- the running master

class ProxyFixture : public ::testing::Test {
 protected:
  ProxyFixture()
      : socket_(dir_.File("proxy.sock")),
        logDir_(dir_.File("logs")),
        dumpDir_(dir_.File("dumps")),
        outsideDir_(dir_.File("outside")) {}

  // Writes the configuration, starts the binary and waits until its session
  // with the scripted server is open.
  void StartProxy() {
    std::filesystem::create_directories(outsideDir_);
    config_ = dir_.Write(
        "talvoren.ini",
        "[TALVOREN]\nserver_address = 127.0.0.1\nserver_port = " + std::to_string(server_.port()) +
            "\ndomain_id = 3\ninst_id = " + std::to_string(kInstId) + "\nlog_dir = " + logDir_ +
            "\nservice_dump_dir = " + dumpDir_ + "\nlog_max_age = 5\n");
    proxy_ = std::make_unique<fakes::ProxyProcess>(dir_.path().string(),
                                                   std::vector<std::string>{config_, socket_},
                                                   std::vector<std::string>{}, kUnset);
    ASSERT_TRUE(proxy_->started());
    ASSERT_TRUE(WaitForSession()) << Log();
  }

  // A reply to a request read before the session is open is dropped, so a
  // probe (the pending-options question, answered 01 00) is repeated until
  // one comes back.
  bool WaitForSession() {
    for (int i = 0; i < 60; ++i) {
      if (server_.SessionRequests() == 0) {
        fakes::Eventually([&] { return server_.SessionRequests() > 0; }, 500ms);
        continue;
      }
      if (Command(170, 30, {}, 500ms)) return true;
    }
    return false;
  }

  // Sends one request and returns its key.
  std::uint32_t Send(common::CommandKey cmd, common::SubCommandKey sub,
                     const common::ByteBuffer& body) {
    std::optional<std::uint32_t> key = server_.SendRequest(cmd, sub, body);
    EXPECT_TRUE(key.has_value());
    return key.value_or(0);
  }

  std::optional<ScriptedDataServer::Received> AnswerTo(std::uint32_t key,
                                                       std::chrono::milliseconds limit = 20s) {
    std::optional<ScriptedDataServer::Received> found;
    fakes::Eventually(
        [&] {
          for (auto& p : server_.Packets()) {
            if (p.type == PE::PacketType_Response && p.requestKey == key) {
              found = std::move(p);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // Sends a request and waits for its answer.
  std::optional<ScriptedDataServer::Received> Command(common::CommandKey cmd,
                                                      common::SubCommandKey sub,
                                                      const common::ByteBuffer& body = {},
                                                      std::chrono::milliseconds limit = 20s) {
    return AnswerTo(Send(cmd, sub, body), limit);
  }

  // The advanced options that 120/105 (own) or 120/106 (applied) report.
  Options Report(common::SubCommandKey sub) {
    auto answer = Command(120, sub);
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    EXPECT_EQ(answer->result, common::CommandResultSuccessWithInfo);
    auto options = ReadOptions(answer->body);
    EXPECT_TRUE(options.has_value());
    return options.value_or(Options{});
  }
  // Polls the applied options until `holds` is true of them.
  bool AppliedEventually(const std::function<bool(const Options&)>& holds) {
    return fakes::Eventually([&] { return holds(Report(106)); }, 20s);
  }

  std::string Log() {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logDir_, ec)) {
      text += fakes::TempDir::Read(entry.path().string());
    }
    return text + (proxy_ ? proxy_->Stderr() : "");
  }
  bool WaitForLog(const std::string& text) {
    return fakes::Eventually([&] { return Log().find(text) != std::string::npos; }, 20s);
  }

  // A slave that greets and is listed by the master.
  std::unique_ptr<fakes::SlaveClient> Slave(std::int32_t pid) {
    auto slave = std::make_unique<fakes::SlaveClient>(socket_);
    EXPECT_TRUE(slave->connected()) << slave->error();
    EXPECT_TRUE(slave->Greet(pid));
    auto reply = slave->Read();
    EXPECT_TRUE(reply && reply->name == "connected");
    EXPECT_TRUE(WaitForLog("slave connected(pid: " + std::to_string(pid) + ",")) << Log();
    return slave;
  }

  // The next message named `name`; others (a reload, a text reset) are
  // passed over.
  static std::optional<fakes::SlaveClient::Message> ReadUntil(fakes::SlaveClient& slave,
                                                              std::string_view name) {
    for (int i = 0; i < 32; ++i) {
      auto m = slave.Read();
      if (!m) return std::nullopt;
      if (m->name == name) return m;
    }
    return std::nullopt;
  }

  fakes::TempDir dir_;
  std::string socket_;
  std::string logDir_;
  std::string dumpDir_;
  std::string outsideDir_;
  std::string config_;
  // Declared before the process, so the process goes first.
  ScriptedDataServer server_;
  std::unique_ptr<fakes::ProxyProcess> proxy_;
};

}  // namespace conf_e2e
