#pragma once

// Test-side pieces for the end-to-end tests of the information, upload,
// file-status and file-access commands: the fixture that starts the master
// against the scripted data server, a reader of the data server's typed values that keeps
// every map in wire order and knows the kinds the master's own decoder does
// not read (LONGS, TABLE), ZIP archives built with libzip, unique names under
// /tmp that are removed afterwards, and a bounded wait for a named message on
// a scripted slave.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AppConfig/command_names.h"
#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/input_packet_data.h"
#include "base/bytes.h"
#include "common/enums.h"
#include "fakes/eventually.h"
#include "fakes/proxy_process.h"
#include "fakes/read_into.h"
#include "fakes/scripted_data_server.h"
#include "fakes/slave_client.h"
#include "fakes/temp_dir.h"

namespace info_e2e {

// One typed value as it arrived. Null has kind 0.
struct Value {
  // A map or property entry, in wire order. Declared here and defined below
  // Value: a std::pair<std::string, Value> member would need Value complete.
  struct Entry;

  std::uint8_t kind = common::DT_NULL;
  std::int64_t number = 0;               // BYTE, SHORT, INT, LONG
  std::string text;                      // the texts and LONG_BYTES
  std::vector<std::int64_t> numbers;     // INTS, LONGS
  std::vector<std::string> texts;        // STRINGS
  std::vector<Value> list;               // TLIST
  std::vector<Entry> map;                // TMAP, in wire order
  std::vector<std::string> head;         // TABLE columns
  std::vector<std::vector<Value>> rows;  // TABLE cells
  std::vector<Entry> props;              // TABLE properties, in wire order
  bool hasProps = false;

  bool IsNull() const { return kind == common::DT_NULL; }

  const Value* Find(std::string_view key) const;
  const Value* Prop(std::string_view key) const;
  std::vector<std::string> Keys() const;
  std::vector<std::string> PropKeys() const;
};

struct Value::Entry {
  std::string first;
  Value second;
};

namespace detail {

inline const Value* FindEntry(const std::vector<Value::Entry>& entries, std::string_view key) {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

inline std::vector<std::string> EntryKeys(const std::vector<Value::Entry>& entries) {
  std::vector<std::string> keys;
  for (const auto& entry : entries) keys.push_back(entry.first);
  return keys;
}

}  // namespace detail

inline const Value* Value::Find(std::string_view key) const { return detail::FindEntry(map, key); }
inline const Value* Value::Prop(std::string_view key) const {
  return detail::FindEntry(props, key);
}
inline std::vector<std::string> Value::Keys() const { return detail::EntryKeys(map); }
inline std::vector<std::string> Value::PropKeys() const { return detail::EntryKeys(props); }

namespace detail {

inline bool ReadText(ByteOrder::Reader& r, std::size_t n, std::string& out) {
  if (r.Remaining() < n) return false;
  auto bytes = r.Take(n);
  out.assign(bytes.begin(), bytes.end());
  return true;
}

inline bool ReadKey(ByteOrder::Reader& r, std::string& key) {
  std::uint8_t n = 0;
  return fakes::ReadInto(r, n) && ReadText(r, n, key);
}

template <typename Length>
bool ReadSized(ByteOrder::Reader& r, std::string& out) {
  Length n = 0;
  return fakes::ReadInto(r, n) && n >= 0 && ReadText(r, static_cast<std::size_t>(n), out);
}

bool ReadValue(ByteOrder::Reader& r, Value& v, int depth);

inline bool ReadEntries(ByteOrder::Reader& r, std::vector<Value::Entry>& out, int depth) {
  std::int32_t count = 0;
  if (!fakes::ReadInto(r, count) || count < 0) return false;
  for (std::int32_t i = 0; i < count; ++i) {
    auto& [key, value] = out.emplace_back();
    if (!ReadKey(r, key) || !ReadValue(r, value, depth)) return false;
  }
  return true;
}

inline bool ReadValue(ByteOrder::Reader& r, Value& v, int depth) {
  if (depth > 16 || !fakes::ReadInto(r, v.kind)) return false;
  switch (v.kind) {
    case common::DT_NULL:
      return true;
    case common::DT_BYTE: {
      std::uint8_t b = 0;
      if (!fakes::ReadInto(r, b)) return false;
      v.number = b;
      return true;
    }
    case common::DT_SHORT: {
      std::int16_t s = 0;
      if (!fakes::ReadInto(r, s)) return false;
      v.number = s;
      return true;
    }
    case common::DT_INT: {
      std::int32_t i = 0;
      if (!fakes::ReadInto(r, i)) return false;
      v.number = i;
      return true;
    }
    case common::DT_LONG:
      return fakes::ReadInto(r, v.number);
    case common::DT_TINY_STRING:
      return ReadKey(r, v.text);
    case common::DT_STRING:
      return ReadSized<std::int16_t>(r, v.text);
    case common::DT_LONG_STRING:
    case common::DT_LONG_BYTES:
      return ReadSized<std::int32_t>(r, v.text);
    case common::DT_INTS:
    case common::DT_LONGS: {
      std::int16_t count = 0;
      if (!fakes::ReadInto(r, count) || count < 0) return false;
      for (std::int16_t i = 0; i < count; ++i) {
        if (v.kind == common::DT_INTS) {
          std::int32_t n = 0;
          if (!fakes::ReadInto(r, n)) return false;
          v.numbers.push_back(n);
        } else {
          std::int64_t n = 0;
          if (!fakes::ReadInto(r, n)) return false;
          v.numbers.push_back(n);
        }
      }
      return true;
    }
    case common::DT_STRINGS: {
      std::int16_t count = 0;
      if (!fakes::ReadInto(r, count) || count < 0) return false;
      for (std::int16_t i = 0; i < count; ++i) {
        if (!ReadSized<std::int16_t>(r, v.texts.emplace_back())) return false;
      }
      return true;
    }
    case common::DT_TLIST: {
      std::int32_t count = 0;
      if (!fakes::ReadInto(r, count) || count < 0) return false;
      for (std::int32_t i = 0; i < count; ++i) {
        if (!ReadValue(r, v.list.emplace_back(), depth + 1)) return false;
      }
      return true;
    }
    case common::DT_TMAP:
      return ReadEntries(r, v.map, depth + 1);
    case common::DT_TABLE: {
      std::int32_t rows = 0, cols = 0;
      if (!fakes::ReadInto(r, rows) || !fakes::ReadInto(r, cols) || rows < 0 || cols < 0) {
        return false;
      }
      for (std::int32_t c = 0; c < cols; ++c) {
        if (!ReadKey(r, v.head.emplace_back())) return false;
      }
      for (std::int32_t row = 0; row < rows; ++row) {
        auto& cells = v.rows.emplace_back();
        for (std::int32_t c = 0; c < cols; ++c) {
          if (!ReadValue(r, cells.emplace_back(), depth + 1)) return false;
        }
      }
      // The property map, or BYTE 0 when the table has none.
      std::uint8_t code = 0;
      if (!fakes::ReadInto(r, code)) return false;
      if (code == common::DT_BYTE) {
        std::uint8_t zero = 0;
        return fakes::ReadInto(r, zero) && zero == 0;
      }
      if (code != common::DT_TMAP) return false;
      v.hasProps = true;
      return ReadEntries(r, v.props, depth + 1);
    }
    default:
      return false;
  }
}

}  // namespace detail

// The one value an answer body holds; none when the bytes are not exactly one
// well-formed value.
inline std::optional<Value> Parse(const common::ByteBuffer& body) {
  ByteOrder::Reader r(body);
  Value v;
  if (!detail::ReadValue(r, v, 0) || !r.Empty()) return std::nullopt;
  return v;
}

// One entry of a ZIP archive built for a test.
struct ZipEntry {
  std::string name;
  std::string data;
  // Type and permission bits recorded for the entry (a Unix archive).
  std::optional<zip_uint32_t> unixMode = std::nullopt;
};

// Builds the archive at `path` (DEFLATE entries, in the given order) and
// returns its bytes; empty when libzip refused.
inline std::string BuildZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return {};
  for (const ZipEntry& e : entries) {
    zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) {
      if (source != nullptr) zip_source_free(source);
      zip_discard(archive);
      return {};
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    if (e.unixMode) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       *e.unixMode << 16);
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names that no other test run uses, for files the master writes into /tmp
// (and, if it went wrong, next to it); every path handed out is removed when
// the object goes.
class UniqueNames {
 public:
  UniqueNames() = default;
  UniqueNames(const UniqueNames&) = delete;
  UniqueNames& operator=(const UniqueNames&) = delete;
  ~UniqueNames() {
    for (const std::string& p : paths_) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  }

  // "talvoren-e2e-<pid>-<n><suffix>".
  std::string Next(std::string_view suffix) {
    static int counter = 0;
    std::string name =
        "talvoren-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    name.append(suffix);
    return name;
  }
  // Remembers a path to remove at the end.
  std::string Own(std::string path) {
    paths_.push_back(path);
    return path;
  }

 private:
  std::vector<std::string> paths_;
};

// The next message that `slave` receives with one of `names`, passing over
// any other; none when the connection ends or nothing comes. The limit only
// keeps a broken test from hanging.
inline std::optional<fakes::SlaveClient::Message> NextOf(
    fakes::SlaveClient& slave, std::initializer_list<std::string_view> names) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{slave.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    auto message = slave.Read();
    if (!message) return std::nullopt;
    for (std::string_view name : names) {
      if (message->name == name) return message;
    }
  }
  return std::nullopt;
}

// The real master against the scripted data server, in a temporary
// directory with its own configuration, log, dump and application
// directories: the base of the command tests.
class CommandE2E : public ::testing::Test {
 protected:
  struct Reply {
    common::CommandResultType result{};
    common::ByteBuffer body;
  };

  CommandE2E()
      : socket_(dir_.File("proxy.sock")),
        confDir_(dir_.File("conf")),
        logDir_(dir_.File("logs")),
        dumpDir_(dir_.File("dumps")),
        appDir_(dir_.File("app")),
        config_(confDir_ + "/talvoren.ini") {
    for (const std::string& d : {confDir_, logDir_, dumpDir_, appDir_}) {
      std::filesystem::create_directories(d);
    }
  }

  // Starts the master on a configuration of this directory (`extraConfig`
  // adds lines to [TALVOREN]) with `env` added to its environment, and
  // waits until its session stands.
  void Start(const std::vector<std::string>& env = {}, const std::string& extraConfig = "") {
    using namespace std::chrono_literals;
    std::ofstream(config_) << "[TALVOREN]\nserver_address = 127.0.0.1\nserver_port = "
                           << server_.port()
                           << "\ndomain_id = 3\ninst_id = 4\nlog_dir = " << logDir_
                           << "\nservice_dump_dir = " << dumpDir_ << "\n"
                           << extraConfig;
    static const std::vector<std::string> kUnset = {"DBG_SERVER_ADDRESS", "EKVAR_LOG_LEVEL",
                                                    "AGENT_PY_DBG", "APP_DIR_ROOT",
                                                    "TALVOREN_CONFIG_FILE"};
    proxy_ = std::make_unique<fakes::ProxyProcess>(
        dir_.path().string(), std::vector<std::string>{config_, socket_}, env, kUnset);
    ASSERT_TRUE(proxy_->started());
    ASSERT_TRUE(fakes::Eventually([&] { return server_.SessionRequests() >= 1; })) << MasterLog();
    ASSERT_TRUE(fakes::Eventually([&] { return std::filesystem::exists(socket_); }));
    // Answers go out only once the session stands, which the master learns
    // after its request arrived here: ask a question without side effects
    // until it is answered.
    ASSERT_TRUE(fakes::Eventually([&] {
      return WaitReply(Send(AppConfig::CommandAgentInfo,
                            AppConfig::SubCommandAgentInfoIsPendingAdvancedAgentOptions),
                       200ms)
          .has_value();
    })) << MasterLog();
  }

  // A slave that has greeted with the application directory and been
  // answered.
  std::unique_ptr<fakes::SlaveClient> Connect(std::int32_t pid) {
    auto slave = std::make_unique<fakes::SlaveClient>(socket_);
    EXPECT_TRUE(slave->connected()) << slave->error();
    EXPECT_TRUE(slave->Send("talvoren", fakes::GreetingParam(pid, 2, appDir_)));
    EXPECT_TRUE(NextOf(*slave, {"connected"}).has_value());
    return slave;
  }

  // Sends one request and returns its request key.
  std::uint32_t Send(common::CommandKey cmd, common::SubCommandKey sub,
                     const common::ByteBuffer& body = {}) {
    std::optional<std::uint32_t> key = server_.SendRequest(cmd, sub, body);
    EXPECT_TRUE(key.has_value());
    return key.value_or(0);
  }

  // The master's answer under `key`.
  std::optional<Reply> WaitReply(std::uint32_t key,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<Reply> reply;
    fakes::Eventually(
        [&] {
          for (const auto& p : server_.Packets()) {
            if (p.type == ProtocolExtension::PacketType_Response && p.requestKey == key) {
              reply = Reply{p.result, p.body};
              return true;
            }
          }
          return false;
        },
        limit);
    return reply;
  }

  // The agent log file the master opened last, as it names it on its
  // standard error.
  std::string MasterLogPath() {
    const std::vector<std::string> paths = MasterLogPaths();
    return paths.empty() ? std::string() : paths.back();
  }
  // Every agent log file the master opened (a new day opens a new one), in
  // order, then its standard error.
  std::string MasterLog() {
    std::string text;
    for (const std::string& path : MasterLogPaths()) text += fakes::TempDir::Read(path);
    return text + (proxy_ ? proxy_->Stderr() : "");
  }
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return fakes::Eventually([&] { return MasterLog().find(text) != std::string::npos; }, limit);
  }

  fakes::TempDir dir_;
  std::string socket_;
  std::string confDir_;
  std::string logDir_;
  std::string dumpDir_;
  std::string appDir_;
  std::string config_;
  fakes::ScriptedDataServer server_;
  std::unique_ptr<fakes::ProxyProcess> proxy_;

 private:
  std::vector<std::string> MasterLogPaths() {
    const std::string err = proxy_ ? proxy_->Stderr() : std::string();
    const std::string mark = "agent log: ";
    std::vector<std::string> paths;
    for (std::size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
      const std::size_t from = at + mark.size();
      std::string path = err.substr(from, err.find('\n', from) - from);
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
        paths.push_back(std::move(path));
      }
    }
    return paths;
  }
};

}  // namespace info_e2e
