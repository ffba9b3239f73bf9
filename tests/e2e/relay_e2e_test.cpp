// The relay end to end: the master binary between scripted slaves on its
// Unix socket and the scripted data server. Each slave message arrives at the
// server as the records it stands for, read back here from the wire format;
// the statistics pass sends its realtime record and raw records every
// second; the server's commands reach the slaves and their answers come
// back under the request's key, or the master answers for them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolExtension/input_packet_data.h"
#include "ProtocolExtension/stream_builders.h"
#include "e2e/relay_e2e_support.h"
#include "fakes/eventually.h"
#include "fakes/hex_bytes.h"
#include "fakes/proxy_process.h"
#include "fakes/scripted_data_server.h"
#include "fakes/slave_client.h"
#include "fakes/temp_dir.h"
#include "net/link_test_support.h"

namespace {

using fakes::Eventually;
using fakes::ProxyProcess;
using fakes::ScriptedDataServer;
using fakes::SlaveClient;
using json = nlohmann::json;
using namespace relay_test;
using namespace std::chrono_literals;
namespace PE = ProtocolExtension;

const std::vector<std::string> kUnset = {"DBG_SERVER_ADDRESS", "EKVAR_LOG_LEVEL", "AGENT_PY_DBG",
                                         "APP_DIR_ROOT", "TALVOREN_CONFIG_FILE"};

// inst_id 12 in the configuration below gives this agent id.
constexpr std::int32_t kAgentId = 65548;

std::string ReadFile(const std::string& path) { return fakes::TempDir::Read(path); }

std::string EndServiceSample() {
  return ReadFile(std::string(TALVOREN_SOURCE_DIR) + "/bench/data/end_service.json");
}

bool ExitedWithZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A body holding one streamed map.
template <typename Fill>
Bytes MapBody(Fill fill) {
  PE::StreamTMAP map;
  fill(map);
  Bytes out;
  map.WriteStream(out);
  return out;
}

class RelayE2E : public ::testing::Test {
 protected:
  RelayE2E()
      : socket_(dir_.File("proxy.sock")), logDir_(dir_.File("logs")), dumpDir_(dir_.File("dumps")) {
    config_ = dir_.Write("talvoren.ini", "[TALVOREN]\nserver_address = 127.0.0.1\nserver_port = " +
                                             std::to_string(server_.port()) +
                                             "\ndomain_id = 3\ninst_id = 12\nlog_dir = " + logDir_ +
                                             "\nservice_dump_dir = " + dumpDir_ + "\n");
  }

  // Starts the master and waits until it listens and its session stands
  // (the first realtime record has arrived).
  void Start(const std::vector<std::string>& env = {}, bool debug = false) {
    startedAtMs_ = NowMs();
    std::vector<std::string> args = {config_, socket_};
    if (debug) args.push_back("debug");
    proxy_ = std::make_unique<ProxyProcess>(dir_.path().string(), args, env, kUnset);
    ASSERT_TRUE(proxy_->started());
    ASSERT_TRUE(Eventually([&] {
      return Log().find("startUnixSocket: listening...") != std::string::npos;
    })) << Log();
    ASSERT_TRUE(Eventually([&] { return !Realtimes().empty(); })) << Log();
  }

  // Every master ends in order, by its last slave leaving or by SIGTERM, and
  // the sanitizer build has found nothing on the way, leaks included.
  void TearDown() override {
    if (!proxy_ || ended_) return;
    proxy_->Signal(SIGTERM);
    EndAndCheck();
  }

  void EndAndCheck() {
    ended_ = true;
    const int status = proxy_->Wait();
    const std::string err = proxy_->Stderr();
    EXPECT_TRUE(ExitedWithZero(status)) << status << "\n" << err;
    for (const char* report :
         {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error"}) {
      EXPECT_EQ(err.find(report), std::string::npos) << err;
    }
  }

  // A slave that has greeted and taken its "connected" reply.
  std::unique_ptr<SlaveClient> Greet(std::int32_t pid) {
    auto slave = std::make_unique<SlaveClient>(socket_);
    EXPECT_TRUE(slave->connected()) << slave->error();
    EXPECT_TRUE(slave->Greet(pid));
    auto reply = slave->Read();
    EXPECT_TRUE(reply && reply->name == "connected");
    return slave;
  }

  static std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::string Log() {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logDir_, ec)) {
      text += ReadFile(entry.path().string());
    }
    return proxy_ ? text + proxy_->Stderr() : text;
  }

  // Sends a server request and returns its request key.
  std::uint32_t Request(common::CommandKey cmd, common::SubCommandKey sub, const Bytes& body = {}) {
    std::optional<std::uint32_t> key = server_.SendRequest(cmd, sub, body);
    EXPECT_TRUE(key.has_value());
    return key.value_or(0);
  }

  std::vector<ScriptedDataServer::Received> Responses(std::uint32_t key) {
    std::vector<ScriptedDataServer::Received> out;
    for (auto& p : server_.Packets()) {
      if (p.type == PE::PacketType_Response && p.requestKey == key) out.push_back(std::move(p));
    }
    return out;
  }
  // Waits for the first response to `key`.
  std::optional<ScriptedDataServer::Received> WaitResponse(std::uint32_t key) {
    if (!Eventually([&] { return !Responses(key).empty(); }, 20s)) return std::nullopt;
    return Responses(key).front();
  }

  std::vector<RawRecord> Raw(std::int32_t kind) {
    std::vector<RawRecord> out;
    for (const auto& p : server_.Requests(722, 2)) {
      auto record = ReadRawRecord(p.body);
      if (!record) {
        ADD_FAILURE() << "a 722/2 body that is no raw record";
        continue;
      }
      if (record->kind == kind) out.push_back(std::move(*record));
    }
    return out;
  }

  // The 722/1 bodies by their head.
  std::vector<Bytes> RecordBodies(std::int16_t head) {
    std::vector<Bytes> out;
    for (const auto& p : server_.Requests(722, 1)) {
      if (p.body.size() >= 2 && ((p.body[0] << 8) | p.body[1]) == head) out.push_back(p.body);
    }
    return out;
  }
  std::vector<TextRecord> Texts() {
    std::vector<TextRecord> out;
    for (const Bytes& body : RecordBodies(302)) {
      auto t = ReadTextRecord(body);
      if (t) {
        out.push_back(*t);
      } else {
        ADD_FAILURE() << "a text record that does not read";
      }
    }
    return out;
  }
  std::vector<RealtimeRecord> Realtimes() {
    std::vector<RealtimeRecord> out;
    for (const Bytes& body : RecordBodies(103)) {
      auto r = ReadRealtimeRecord(body);
      if (r) {
        out.push_back(*r);
      } else {
        ADD_FAILURE() << "a realtime record that does not read";
      }
    }
    return out;
  }

  // Reads the slave's messages until one named `name`; other names are
  // skipped (a fan-out such as "reset_text" may come first).
  static std::optional<json> ReadCommand(SlaveClient& slave, const std::string& name) {
    for (int i = 0; i < 16; ++i) {
      auto m = slave.Read();
      if (!m) return std::nullopt;
      if (m->name != name) continue;
      if (m->param.empty()) return json();
      return json::parse(m->param);
    }
    return std::nullopt;
  }

  fakes::TempDir dir_;
  ScriptedDataServer server_;
  std::string socket_;
  std::string logDir_;
  std::string dumpDir_;
  std::string config_;
  std::int64_t startedAtMs_ = 0;
  std::unique_ptr<ProxyProcess> proxy_;
  bool ended_ = false;
};

// ----------------------------------------------------------- end_service

// The common items of one profile element and the items of its kind.
void CheckElement(const json& e, const Bytes& elementItem, std::set<std::int32_t>& queryHashes) {
  const int kind = e["type"].get<int>();
  SCOPED_TRACE("element " + std::to_string(e["index"].get<int>()) + " kind " +
               std::to_string(kind));
  auto element = Nested(elementItem, false);
  ASSERT_TRUE(element && element->size() == 3);
  EXPECT_EQ((*element)[0], Bytes{static_cast<std::uint8_t>(kind)});
  auto position = Nested((*element)[1], false);
  ASSERT_TRUE(position && position->size() == 2);
  EXPECT_EQ(Enc((*position)[0]), e["index"].get<std::int64_t>());
  EXPECT_EQ(Enc((*position)[1]), e["parent_index"].get<std::int64_t>());
  auto detail = Nested((*element)[2], false);
  ASSERT_TRUE(detail);
  const std::vector<Bytes>& d = *detail;
  ASSERT_GE(d.size(), 3u);
  EXPECT_EQ(Enc(d[0]), e["start_time"].get<std::int64_t>());
  EXPECT_EQ(Enc(d[1]), e["start_cpu"].get<std::int64_t>());
  auto elapsed = [&] {
    return e.contains("elapsed_time") ? e["elapsed_time"].get<std::int64_t>()
                                      : e["end_time"].get<std::int64_t>();
  };
  switch (kind) {
    case 1: {
      ASSERT_EQ(d.size(), 3u);
      auto error = Nested(d[2], false);
      ASSERT_TRUE(error && error->size() == 2);
      EXPECT_EQ(Fixed((*error)[0]), e["error_type"].get<std::int64_t>());
      EXPECT_EQ(Enc((*error)[1]), e["error_hash"].get<std::int64_t>());
      break;
    }
    case 16:
      ASSERT_EQ(d.size(), 7u);
      EXPECT_EQ(Enc(d[2]), elapsed());
      EXPECT_EQ(Enc(d[3]), e["end_cpu"].get<std::int64_t>());
      EXPECT_EQ(Enc(d[4]), e["key"].get<std::int64_t>());
      EXPECT_EQ(Enc(d[5]), e["error_hash"].get<std::int64_t>());
      EXPECT_TRUE(d[6].empty());
      break;
    case 32: {
      ASSERT_EQ(d.size(), 9u);
      EXPECT_EQ(Enc(d[2]), elapsed());
      EXPECT_EQ(Enc(d[3]), e["end_cpu"].get<std::int64_t>());
      const json& out = e["outgoing_remote_call"];
      auto call = Nested(d[4], true);
      ASSERT_TRUE(call && call->size() == 6);
      EXPECT_EQ((*call)[0], Bytes{static_cast<std::uint8_t>(out["call_type"].get<int>())});
      auto address = Nested((*call)[1], true);
      ASSERT_TRUE(address && address->size() == 2);
      EXPECT_EQ(TextOf((*address)[0]), out["ip_port"]["host"].get<std::string>());
      EXPECT_EQ(Enc((*address)[1]), out["ip_port"]["port"].get<std::int64_t>());
      EXPECT_EQ(Enc((*call)[2]), out["request_hash"].get<std::int64_t>());
      EXPECT_EQ(Enc((*call)[5]), out["desc_hash"].get<std::int64_t>());
      EXPECT_EQ(d[5], Bytes{static_cast<std::uint8_t>(out["call_type"].get<int>())});
      EXPECT_EQ(Fixed(d[6]), e["text_hash"].get<std::int64_t>());
      EXPECT_EQ(Fixed(d[7]), e["desc_hash"].get<std::int64_t>());
      break;
    }
    case 48:
      ASSERT_EQ(d.size(), 15u);
      EXPECT_EQ(Enc(d[2]), elapsed());
      EXPECT_EQ(Enc(d[3]), e["end_cpu"].get<std::int64_t>());
      EXPECT_TRUE(d[4].empty());  // no outgoing call
      EXPECT_EQ(d[5], Bytes{static_cast<std::uint8_t>(e["method_type"].get<int>())});
      queryHashes.insert(static_cast<std::int32_t>(Fixed(d[6])));
      EXPECT_EQ(d[7], Bytes{0xFF});
      EXPECT_TRUE(d[8].empty());
      EXPECT_TRUE(Nested(d[9], false).has_value());   // inline parameters
      EXPECT_TRUE(Nested(d[10], false).has_value());  // bound parameters
      EXPECT_EQ(Enc(d[11]), e["error_hash"].get<std::int64_t>());
      EXPECT_TRUE(d[12].empty() && d[13].empty());
      EXPECT_EQ(d[14], Bytes{0xFF});
      break;
    case 64:
      ASSERT_EQ(d.size(), 4u);
      EXPECT_EQ(Enc(d[2]), elapsed());
      EXPECT_EQ(Enc(d[3]), e["count"].get<std::int64_t>());
      break;
    case 80:
      ASSERT_EQ(d.size(), 4u);
      EXPECT_EQ(Enc(d[2]), 0);
      EXPECT_EQ(NullableText(d[3]), e["message"].get<std::string>());
      break;
    case 96:
      ASSERT_EQ(d.size(), 7u);
      EXPECT_EQ(Enc(d[2]), elapsed());
      EXPECT_EQ(Enc(d[3]), e["end_cpu"].get<std::int64_t>());
      EXPECT_EQ(d[4], Bytes{static_cast<std::uint8_t>(e["message_type"].get<int>())});
      EXPECT_EQ(NullableText(d[5]), e["message"].get<std::string>());
      break;
    case 128:
      ASSERT_EQ(d.size(), 4u);
      EXPECT_EQ(d[2], Bytes{static_cast<std::uint8_t>(e["mode"].get<int>())});
      EXPECT_EQ(TextOf(d[3]), e["name"].get<std::string>());
      break;
    case 144:
      ASSERT_EQ(d.size(), 4u);
      EXPECT_EQ(Enc(d[2]), 7);
      EXPECT_EQ(TextOf(d[3]), "Socket[addr=" + e["host"].get<std::string>() +
                                  ",port=" + std::to_string(e["port"].get<int>()) +
                                  ",localport=" + std::to_string(e["local_port"].get<int>()) + "]");
      break;
    case 208:
    case 224:
      ASSERT_EQ(d.size(), 4u);
      EXPECT_EQ(Fixed(d[2]), e["key"].get<std::int64_t>());
      EXPECT_EQ(TextOf(d[3]), e[kind == 208 ? "param" : "ret"].get<std::string>());
      break;
    default:
      ADD_FAILURE() << "the sample holds a kind this test does not know";
  }
}

TEST_F(RelayE2E, EndServiceSendsItsProfileItsPointAndEachTextOnce) {
  Start();
  auto slave = Greet(::getpid());
  const std::string sample = EndServiceSample();
  const json doc = json::parse(sample);
  const json& point = doc["zoriv_data"];
  const json& profile = doc["profile_data"];

  ASSERT_TRUE(slave->Send("end_service", sample));
  ASSERT_TRUE(Eventually([&] { return !Raw(7).empty() && !Raw(6).empty(); })) << Log();

  // The profile: transaction id, service hash, one element per object.
  RawRecord profileRecord = Raw(7).front();
  ASSERT_EQ(profileRecord.items.size(), 3u);
  EXPECT_EQ(Fixed(profileRecord.items[0]), profile["txid"].get<std::int64_t>());
  EXPECT_EQ(Fixed(profileRecord.items[1]), profile["service_hash"].get<std::int64_t>());
  auto elements = Nested(profileRecord.items[2], false);
  ASSERT_TRUE(elements);
  ASSERT_EQ(elements->size(), profile["profiles"].size());
  std::set<std::int32_t> queryHashes;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    CheckElement(profile["profiles"][i], (*elements)[i], queryHashes);
  }

  // The transaction point, item by item.
  RawRecord pointRecord = Raw(6).front();
  ASSERT_EQ(pointRecord.items.size(), 22u);
  const std::vector<Bytes>& p = pointRecord.items;
  EXPECT_EQ(p[0], Bytes{6});
  EXPECT_EQ(Enc(p[1]), point["end_time"].get<std::int64_t>());
  EXPECT_EQ(Enc(p[2]), point["elapsed"].get<std::int64_t>());
  EXPECT_EQ(Enc(p[3]), point["elapsed_cpu"].get<std::int64_t>());
  EXPECT_EQ(Enc(p[4]), point["sql_count"].get<std::int64_t>());
  EXPECT_EQ(Enc(p[5]), point["sql_time"].get<std::int64_t>());
  EXPECT_EQ(Enc(p[6]), point["external_call_count"].get<std::int64_t>());
  EXPECT_EQ(Enc(p[7]), point["external_call_time"].get<std::int64_t>());
  EXPECT_EQ(Enc(p[8]), point["fetch_count"].get<std::int64_t>());
  EXPECT_EQ(Enc(p[9]), point["fetch_time"].get<std::int64_t>());
  EXPECT_EQ(Fixed(p[10]), point["txid"].get<std::int64_t>());
  EXPECT_EQ(p[11], (Bytes{0x01, 203, 0, 113, 7}));  // 203.0.113.7
  EXPECT_EQ(Enc(p[12]), point["tmonid"].get<std::int64_t>());
  EXPECT_EQ(Enc(p[13]), point["user_hash"].get<std::int64_t>());
  EXPECT_EQ(NullableText(p[14]), point["guid"].get<std::string>());
  EXPECT_EQ(Enc(p[15]), point["browser_info_hash"].get<std::int64_t>());
  EXPECT_EQ(Fixed(p[16]), point["error_code"].get<std::int64_t>());
  EXPECT_TRUE(p[17].empty());  // incoming type 3: no incoming call
  EXPECT_EQ(Fixed(p[18]), point["service_hash"].get<std::int64_t>());
  EXPECT_TRUE(p[19].empty() && p[20].empty() && p[21].empty());

  // Every statement went out as an SQL text under its CRC-32, once; every
  // query hash of the profile names a text the server has.
  auto sqlTexts = [&] {
    std::vector<TextRecord> out;
    for (const TextRecord& t : Texts()) {
      if (t.div == 2) out.push_back(t);
    }
    return out;
  };
  std::set<std::string> statements;
  for (const json& e : profile["profiles"]) {
    if (e["type"] == 48) statements.insert(e["query"].get<std::string>());
  }
  const std::vector<TextRecord> first = sqlTexts();
  for (const std::string& s : statements) {
    SCOPED_TRACE(s);
    EXPECT_EQ(std::count_if(first.begin(), first.end(),
                            [&](const TextRecord& t) { return t.text == s && t.key == Crc32(s); }),
              1);
  }
  std::set<std::int32_t> sentHashes;
  for (const TextRecord& t : first) {
    EXPECT_TRUE(sentHashes.insert(t.key).second) << "text sent twice: " << t.text;
    EXPECT_EQ(t.key, Crc32(t.text)) << t.text;
  }
  for (std::int32_t h : queryHashes) EXPECT_TRUE(sentHashes.count(h)) << h;

  // The same transaction again: the same two records, no text again.
  ASSERT_TRUE(slave->Send("end_service", sample));
  ASSERT_TRUE(Eventually([&] { return Raw(7).size() == 2 && Raw(6).size() == 2; })) << Log();
  EXPECT_EQ(Raw(7)[1].items, profileRecord.items);
  EXPECT_EQ(Raw(6)[1].items, pointRecord.items);

  // A partial profile: a profile record without a point.
  ASSERT_TRUE(
      slave->Send("mid_profile", R"({"profile_data":{"txid":5,"service_hash":9,"profiles":[]}})"));
  ASSERT_TRUE(Eventually([&] { return Raw(7).size() == 3; })) << Log();
  RawRecord mid = Raw(7)[2];
  ASSERT_EQ(mid.items.size(), 3u);
  EXPECT_EQ(Fixed(mid.items[0]), 5);
  EXPECT_EQ(Fixed(mid.items[1]), 9);
  EXPECT_EQ(mid.items[2], (Bytes{0x00}));  // the nested empty list: count 0
  EXPECT_EQ(Raw(6).size(), 2u);
  EXPECT_EQ(sqlTexts().size(), first.size());
}

// ----------------------------------------------------------- texts, warnings

TEST_F(RelayE2E, RecordTextAndWarningGoOutAsReceived) {
  Start();
  auto slave = Greet(::getpid());
  struct Case {
    int type;
    std::string text;
    std::int32_t hash;
  };
  // A text is sent as received: no cache, and a hash of 0 stays 0.
  const Case cases[] = {
      {4, "GET /checkout", 1234}, {2, "select 1", 0},   {2, "select 1", 0},
      {9, "alice", -5},           {1, "views.pay", 77},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(slave->Send(
        "record_text", json{{"type", c.type}, {"text", c.text}, {"text_hash", c.hash}}.dump()));
  }
  ASSERT_TRUE(slave->Send("record_warning", R"({"warning_type":5,"txid":1,"oid":2})"));
  ASSERT_TRUE(slave->Send("record_warning", R"({"warning_type":0,"txid":0,"oid":0})"));
  ASSERT_TRUE(Eventually([&] {
    return Texts().size() == std::size(cases) && RecordBodies(313).size() == 2;
  })) << Log();
  std::vector<TextRecord> texts = Texts();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(texts[i].div, cases[i].type);
    EXPECT_EQ(texts[i].key, cases[i].hash);
    EXPECT_EQ(texts[i].text, cases[i].text);
  }

  auto warnings = RecordBodies(313);
  auto first = ReadWarningRecord(warnings[0]);
  ASSERT_TRUE(first) << testutil::ToHex(warnings[0]);
  EXPECT_EQ(Codes(*first),
            (std::vector<int>{0, common::DT_SHORT, common::DT_BYTE, 0, 0, common::DT_LONG,
                              common::DT_INT, 0, 0, common::DT_FLOAT}));
  EXPECT_EQ((*first)[1].number, 5);  // the warning type
  EXPECT_EQ((*first)[2].number, 4);
  EXPECT_EQ((*first)[5].number, 1);  // the transaction
  EXPECT_EQ((*first)[6].number, 2);  // the object
  EXPECT_EQ((*first)[9].real, -1.0f);
  auto zero = ReadWarningRecord(warnings[1]);
  ASSERT_TRUE(zero) << testutil::ToHex(warnings[1]);
  EXPECT_EQ(Codes(*zero),
            (std::vector<int>{0, 0, common::DT_BYTE, 0, 0, 0, 0, 0, 0, common::DT_FLOAT}));
  EXPECT_EQ((*zero)[9].real, -1.0f);
}

// ----------------------------------------------------------- statistics

// The realtime record of a pass holds its eight entries in their order.
void CheckRealtimeShape(const RealtimeRecord& r) {
  EXPECT_EQ(r.one, 1);
  EXPECT_EQ(r.agentId, kAgentId);
  EXPECT_EQ(r.Keys(), (std::vector<std::int16_t>{422, 423, 401, 424, 406, 426, 601, 408}));
  std::vector<int> types;
  for (const RealtimeEntry& e : r.entries) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<int>{5, 5, 5, 3, 4, 4, 5, 3}));
}

TEST_F(RelayE2E, EverySecondARealtimeRecordAndFourRawRecordsWithoutSlaves) {
  Start();
  ASSERT_TRUE(Eventually([&] { return Realtimes().size() >= 2; })) << Log();
  const std::int64_t now = NowMs();
  for (const RealtimeRecord& r : Realtimes()) {
    CheckRealtimeShape(r);
    EXPECT_GE(r.time, startedAtMs_);
    EXPECT_LE(r.time, now);
    EXPECT_GT(r.Find(422)->real, 0.0f);  // whole MiB of host memory in use
    EXPECT_GT(r.Find(423)->real, 0.0f);
    EXPECT_LE(r.Find(423)->real, 100.0f);
    EXPECT_EQ(r.Find(401)->real, 0.0f);
    EXPECT_EQ(r.Find(424)->integer, 0);
    EXPECT_EQ(r.Find(406)->integer, 0);
    EXPECT_EQ(r.Find(426)->integer, 0);
    EXPECT_EQ(r.Find(601)->real, 0.0f);
    EXPECT_EQ(r.Find(408)->integer, 0);
  }
  ASSERT_TRUE(Eventually([&] {
    return Raw(13).size() >= 2 && Raw(5).size() >= 2 && Raw(18).size() >= 2 && Raw(17).size() >= 2;
  })) << Log();
  for (const RawRecord& r : Raw(13)) {
    ASSERT_EQ(r.items.size(), 1u);
    auto counts = Nested(r.items[0], false);
    ASSERT_TRUE(counts && counts->size() == 3);
    EXPECT_EQ(TextOf((*counts)[0]), "default");
    EXPECT_TRUE((*counts)[1].empty() && (*counts)[2].empty());
  }
  for (const RawRecord& r : Raw(5)) EXPECT_TRUE(r.items.empty());
  for (int kind : {18, 17}) {
    for (const RawRecord& r : Raw(kind)) EXPECT_EQ(r.items, std::vector<Bytes>{Bytes{}});
  }

  // A detail request that reaches no slave is answered empty at its
  // deadline.
  const std::uint32_t key =
      Request(500, 20, MapBody([](PE::StreamTMAP& m) { m.AppendInt64("txid", 1); }));
  auto answer = WaitResponse(key);
  ASSERT_TRUE(answer) << Log();
  EXPECT_EQ(answer->result, common::CommandResultSuccessWithNoInfo);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_TRUE(Eventually([&] {
    return Log().find("lost response: " + std::to_string(key) + ", 500, 20") != std::string::npos;
  }));
}

TEST_F(RelayE2E, MetricsActiveServicesAndStartsFeedTheStatisticsPass) {
  Start();
  auto slave = Greet(::getpid());  // a process whose usage can be read

  ASSERT_TRUE(slave->Send("record_metric",
                          R"({"gc_time":250,"gc_count":7,"gc_gen_time":[0.5,0,0],)"
                          R"("db_connection":[10,4,99],"uncollectable_count":3})"));
  auto hasCounts = [&](std::int64_t total, std::int64_t active) {
    for (const RawRecord& r : Raw(13)) {
      auto counts = Nested(r.items.at(0), false);
      if (counts && counts->size() == 3 && Enc((*counts)[1]) == total &&
          Enc((*counts)[2]) == active) {
        return true;
      }
    }
    return false;
  };
  auto hasSum = [&](int kind, std::int64_t sum) {
    for (const RawRecord& r : Raw(kind)) {
      if (r.items.size() == 1 && Enc(r.items[0]) == sum) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return hasCounts(10, 4) && hasSum(18, 7) && hasSum(17, 250); }))
      << Log();
  // The change of uncollectable objects: +3 in one pass, then 0.
  ASSERT_TRUE(Eventually([&] {
    auto all = Realtimes();
    auto at = std::find_if(all.begin(), all.end(),
                           [](const RealtimeRecord& r) { return r.Find(408)->integer == 3; });
    return at != all.end() && all.end() - at >= 2;
  })) << Log();
  {
    auto all = Realtimes();
    int threes = 0;
    for (const RealtimeRecord& r : all) {
      CheckRealtimeShape(r);
      threes += r.Find(408)->integer == 3 ? 1 : 0;
      EXPECT_TRUE(r.Find(408)->integer == 0 || r.Find(408)->integer == 3);
    }
    EXPECT_EQ(threes, 1);
    EXPECT_EQ(all.back().Find(408)->integer, 0);
    // The slave's resident memory: one figure three times.
    const RealtimeRecord& last = all.back();
    EXPECT_GT(last.Find(406)->integer, 0);
    EXPECT_EQ(last.Find(426)->integer, last.Find(406)->integer);
    EXPECT_EQ(last.Find(424)->integer, static_cast<std::int32_t>(last.Find(406)->integer));
  }

  // Two running transactions, the second with both kinds of call.
  const std::string services = R"({"active_services":[
    {"service_hash":2,"elapsed":1500,"txid":1,"tmonid":0,"thread_id":77,
     "client_address":"127.0.0.1","incoming_remote_call":null,"elapsed_cpu":30,
     "running_mode":2,"running_hash":555,"running_time":40,"outgoing_remote_call":null,
     "sql_count":3,"fetch_count":4,"status_code":200,"start_time":1702540000000},
    {"service_hash":-9,"elapsed":9000000000,"txid":8812399912331,"tmonid":6,
     "thread_id":4294967295,"client_address":"::1",
     "incoming_remote_call":{"type":0,"key":5,"sid":2,"agent_id":7},"elapsed_cpu":0,
     "running_mode":0,"running_hash":0,"running_time":0,
     "outgoing_remote_call":{"call_type":12,"ip_port":{"host":"10.0.0.9","port":8080},
                             "request_hash":99,"recv_sid":1,"recv_oid":2,"desc_hash":3},
     "sql_count":0,"fetch_count":0,"status_code":0,"start_time":1702540000001}]})";
  ASSERT_TRUE(slave->Send("active_service_list", services));
  ASSERT_TRUE(Eventually([&] { return !Raw(5).empty() && Raw(5).back().items.size() == 2; }))
      << Log();
  {
    const RawRecord list = Raw(5).back();
    auto a = Nested(list.items[0], false);
    auto b = Nested(list.items[1], false);
    ASSERT_TRUE(a && a->size() == 25);
    ASSERT_TRUE(b && b->size() == 25);
    const std::vector<Bytes>& s = *a;
    EXPECT_EQ(Fixed(s[0]), 2);
    EXPECT_EQ(Enc(s[1]), 1500);
    EXPECT_EQ(Fixed(s[2]), 1);
    EXPECT_EQ(Enc(s[3]), 0);
    EXPECT_EQ(Enc(s[4]), 77);
    EXPECT_EQ(s[5], (Bytes{0x01, 127, 0, 0, 1}));
    EXPECT_TRUE(s[6].empty());
    EXPECT_EQ(Enc(s[7]), 30);
    EXPECT_TRUE(s[8].empty() && s[9].empty());
    EXPECT_EQ(s[10], Bytes{2});
    EXPECT_EQ(Enc(s[11]), 555);
    EXPECT_EQ(Enc(s[12]), 40);
    EXPECT_TRUE(s[13].empty() && s[14].empty() && s[15].empty());
    EXPECT_EQ(Enc(s[16]), 3);
    EXPECT_EQ(Enc(s[17]), 4);
    EXPECT_EQ(Enc(s[18]), 200);
    EXPECT_EQ(Enc(s[19]), 1702540000000);
    EXPECT_TRUE(s[20].empty() && s[21].empty() && s[22].empty() && s[24].empty());
    EXPECT_EQ(s[23], Bytes{0xFF});

    const std::vector<Bytes>& t = *b;
    EXPECT_EQ(Fixed(t[0]), -9);
    EXPECT_EQ(Enc(t[1]), 9000000000);
    EXPECT_EQ(Fixed(t[2]), 8812399912331);
    EXPECT_EQ(Enc(t[3]), 6);
    EXPECT_EQ(Enc(t[4]), -1);  // thread id 2^32 - 1 taken as signed
    Bytes loopback6(17, 0x00);
    loopback6[0] = 0x01;
    loopback6[16] = 0x01;
    EXPECT_EQ(t[5], loopback6);
    auto incoming = Nested(t[6], true);
    ASSERT_TRUE(incoming && incoming->size() == 3);
    EXPECT_EQ(Fixed((*incoming)[0]), 5);
    EXPECT_EQ(Fixed((*incoming)[1]), 2);
    EXPECT_EQ(Fixed((*incoming)[2]), 7);
    auto outgoing = Nested(t[15], true);
    ASSERT_TRUE(outgoing && outgoing->size() == 6);
    EXPECT_EQ((*outgoing)[0], Bytes{12});
    auto address = Nested((*outgoing)[1], true);
    ASSERT_TRUE(address && address->size() == 2);
    EXPECT_EQ(TextOf((*address)[0]), "10.0.0.9");
    EXPECT_EQ(Enc((*address)[1]), 8080);
    EXPECT_EQ(Enc((*outgoing)[2]), 99);
    EXPECT_EQ(Enc((*outgoing)[3]), 1);
    EXPECT_EQ(Enc((*outgoing)[4]), 2);
    EXPECT_EQ(Enc((*outgoing)[5]), 3);
    EXPECT_EQ(Enc(t[19]), 1702540000001);
  }
  // An empty list leaves the slave without running transactions.
  ASSERT_TRUE(slave->Send("active_service_list", R"({"active_services":[]})"));
  ASSERT_TRUE(Eventually([&] { return Raw(5).back().items.empty(); })) << Log();

  // Six starts: the arrival rate over three passes reaches 6 / 3 and no more.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(slave->Send("start_service", R"({"name":"x"})"));
  ASSERT_TRUE(Eventually([&] {
    for (const RealtimeRecord& r : Realtimes()) {
      if (r.Find(601)->real == 2.0f) return true;
    }
    return false;
  })) << Log();
  for (const RealtimeRecord& r : Realtimes()) EXPECT_LE(r.Find(601)->real, 2.0f);
}

// ----------------------------------------------------------- agent check

TEST_F(RelayE2E, EnvironmentCheckWithoutASlaveDescribesTheMaster) {
  Start({"OPTS=a=b=c", "PWD=/srv/here", "OLDPWD=/srv/before", "pwd=lower", "LC_PW=x", "KEYBOARD=us",
         "DB_PASSWORD=hunter2", "MY_SECRET_X=s"});
  const std::uint32_t key = Request(150, 20);
  auto answer = WaitResponse(key);
  ASSERT_TRUE(answer) << Log();
  EXPECT_EQ(answer->result, common::CommandResultSuccessWithInfo);
  auto rows = ReadEnvTable(answer->body);
  ASSERT_TRUE(rows);
  ASSERT_GE(rows->size(), 5u);

  EXPECT_EQ((*rows)[0].key, "proxy.version");
  EXPECT_EQ((*rows)[0].type, "agent");
  EXPECT_NE((*rows)[0].value, kNull);
  const std::size_t n = rows->size();
  EXPECT_EQ((*rows)[n - 4].key, "proxy.memory (KB)");
  EXPECT_EQ((*rows)[n - 4].type, "proxy-env");
  EXPECT_TRUE(IsCommaGrouped((*rows)[n - 4].value)) << (*rows)[n - 4].value;
  EXPECT_NE((*rows)[n - 4].value, "0");
  const char* container[] = {"container.id", "k8s.pod.id", "k8s.container.name"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*rows)[n - 3 + i].key, container[i]);
    EXPECT_EQ((*rows)[n - 3 + i].type, "agent");
  }

  // The environment rows: the master's own environment in its order (the
  // master empties PYTHONPATH at start), secrets redacted.
  auto entries = link_test::MapEntries(server_.Requests(1, 1).front().body);
  const std::string pid = link_test::FindEntry(entries, "agentProcessKey")->value->ToString();
  const std::string environment = ReadFile("/proc/" + pid + "/environ");
  std::vector<EnvRow> want;
  for (std::size_t at = 0; at < environment.size();) {
    std::size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    std::string entry = environment.substr(at, end - at);
    at = end + 1;
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (name == "PYTHONPATH") continue;
    if (LooksSecret(name)) value = "[REDACTED]";
    want.push_back({name, "proxy-env", value.empty() ? std::string(kNull) : value});
  }
  std::vector<EnvRow> got;
  bool pythonPath = false;
  for (std::size_t i = 1; i + 4 < n; ++i) {
    const EnvRow& row = (*rows)[i];
    if (row.key == "PYTHONPATH") {
      pythonPath = true;
      EXPECT_EQ(row.value, kNull);
      continue;
    }
    got.push_back(row);
  }
  EXPECT_TRUE(pythonPath);
  EXPECT_EQ(got, want);
  auto value = [&](const std::string& name) {
    for (const EnvRow& row : got) {
      if (row.key == name) return row.value;
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(value("OPTS"), "a=b=c");
  EXPECT_EQ(value("PWD"), "/srv/here");
  EXPECT_EQ(value("OLDPWD"), "/srv/before");
  for (const char* secret : {"pwd", "LC_PW", "KEYBOARD", "DB_PASSWORD", "MY_SECRET_X"}) {
    EXPECT_EQ(value(secret), "[REDACTED]") << secret;
  }
  EXPECT_EQ(Responses(key).size(), 1u);
}

TEST_F(RelayE2E, EnvironmentCheckWithASlaveIsAnsweredFromTheSlaveUnderTheSameKey) {
  Start();
  const std::int32_t pid = ::getpid();
  auto slave = Greet(pid);
  ASSERT_TRUE(slave->Send("slave_info", R"({"dynamic_profile_count":7})"));
  ASSERT_TRUE(slave->Send("start_service", "{}"));
  ASSERT_TRUE(slave->Send("start_service", "{}"));

  const std::uint32_t key = Request(150, 20);
  auto forwarded = ReadCommand(*slave, "agentcheck_env");
  ASSERT_TRUE(forwarded) << Log();
  EXPECT_EQ(*forwarded, (json{{"request_id", key}}));
  EXPECT_TRUE(Responses(key).empty());  // the master itself answers nothing

  json env = {{"talvoren.request_id", std::to_string(key)},
              {"talvoren.agent_name", "web"},
              {"talvoren.a.b", "x"},
              {"DB_PASSWORD", "s3cret"},
              {"api_key", "k"},
              {"PATH", "/usr/bin"},
              {"PWD", "/srv"}};
  ASSERT_TRUE(slave->Send("agentcheck_env", env.dump()));
  auto answer = WaitResponse(key);
  ASSERT_TRUE(answer) << Log();
  EXPECT_EQ(answer->result, common::CommandResultSuccessWithInfo);
  auto rows = ReadEnvTable(answer->body);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 15u) << ::testing::PrintToString(*rows);
  const std::vector<EnvRow>& r = *rows;
  EXPECT_EQ(r[0].key, "proxy.version");
  EXPECT_EQ(r[1].key, "proxy.memory (KB)");
  EXPECT_TRUE(IsCommaGrouped(r[1].value)) << r[1].value;
  EXPECT_EQ(r[2].key, "container.id");
  EXPECT_EQ(r[3].key, "k8s.pod.id");
  EXPECT_EQ(r[4].key, "k8s.container.name");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r[i].type, "agent");
  EXPECT_EQ(r[5], (EnvRow{"agent_name", "agent", "web"}));
  EXPECT_EQ(r[6], (EnvRow{"children", "agent", "[1] (" + std::to_string(pid) + ":2), "}));
  EXPECT_EQ(r[7], (EnvRow{"dynamic_profile_count", "agent", "7"}));
  EXPECT_EQ(r[8].key, "system.memory.total (KB)");
  EXPECT_EQ(r[9].key, "system.memory.used (KB)");
  for (int i : {8, 9}) {
    EXPECT_EQ(r[i].type, "agent");
    EXPECT_TRUE(IsCommaGrouped(r[i].value)) << r[i].value;
    EXPECT_NE(r[i].value, "0");  // a pass has read the host's memory
  }
  // Then the slave's environment, in no fixed order; no debug-mode row.
  std::vector<EnvRow> python(r.begin() + 10, r.end());
  std::sort(python.begin(), python.end(),
            [](const EnvRow& a, const EnvRow& b) { return a.key < b.key; });
  EXPECT_EQ(python, (std::vector<EnvRow>{{"DB_PASSWORD", "python-env", "[REDACTED]"},
                                         {"PATH", "python-env", "/usr/bin"},
                                         {"PWD", "python-env", "/srv"},
                                         {"api_key", "python-env", "[REDACTED]"},
                                         {"talvoren.a.b", "python-env", "x"}}));
  // An answer without the request id answers nothing.
  ASSERT_TRUE(slave->Send("agentcheck_env", R"({"PATH":"/bin"})"));
  const std::uint32_t after = Request(999, 1);
  ASSERT_TRUE(WaitResponse(after));
  EXPECT_EQ(Responses(key).size(), 1u);
}

TEST_F(RelayE2E, ClassCheckGoesToTheFirstSlaveOrIsAnsweredEmpty) {
  Start();
  auto classBody = MapBody([](PE::StreamTMAP& m) { m.AppendString("class", "app.views"); });

  // No slave: answered empty at once.
  auto alone = WaitResponse(Request(150, 10, classBody));
  ASSERT_TRUE(alone) << Log();
  EXPECT_EQ(alone->result, common::CommandResultSuccessWithNoInfo);
  EXPECT_TRUE(alone->body.empty());

  auto first = Greet(::getpid());
  auto second = Greet(::getpid());
  // A body that is not a map: answered empty, nothing forwarded.
  Bytes text;
  PE::WriteString(text, "app.views", false);
  auto notMap = WaitResponse(Request(150, 10, text));
  ASSERT_TRUE(notMap) << Log();
  EXPECT_EQ(notMap->result, common::CommandResultSuccessWithNoInfo);
  EXPECT_TRUE(notMap->body.empty());

  const std::uint32_t key = Request(150, 10, classBody);
  auto forwarded = ReadCommand(*first, "agentcheck_jar");
  ASSERT_TRUE(forwarded) << Log();
  EXPECT_EQ(*forwarded, (json{{"request_id", key}, {"class_name", "app.views"}}));
  ASSERT_TRUE(first->Send(
      "agentcheck_jar",
      json{{"talvoren.request_id", std::to_string(key)}, {"module", "/srv/app/views.py"}}.dump()));
  auto answer = WaitResponse(key);
  ASSERT_TRUE(answer) << Log();
  EXPECT_EQ(answer->result, common::CommandResultSuccessWithInfo);
  ByteOrder::Reader reader(answer->body);
  auto value = ReadTagged(reader);
  ASSERT_TRUE(value && reader.Empty()) << testutil::ToHex(answer->body);
  EXPECT_EQ(value->code, common::DT_STRING);
  EXPECT_EQ(value->bytes, "/srv/app/views.py");

  // Only the first slave was asked: the second's next message is a later
  // broadcast.
  ASSERT_TRUE(WaitResponse(Request(100, 10)));
  auto next = second->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "agent_control_gc");
}

// The loaded-class search goes to the first slave; its answer comes back as
// one node map per named node of a known kind.
TEST_F(RelayE2E, LoadedClassNodesComeBackFromTheSlaveAsNodeMaps) {
  Start();
  auto slave = Greet(::getpid());
  const std::vector<std::string> path = {"app", "views"};
  const std::uint32_t key = Request(170, 26, MapBody([&](PE::StreamTMAP& m) {
                                      m.AppendStringsFromStringArray("treePath", path);
                                      m.AppendByte("onlyProfilable", 1);
                                    }));
  auto forwarded = ReadCommand(*slave, "agent_info_search_child_loaded_class_nodes");
  ASSERT_TRUE(forwarded) << Log();
  EXPECT_EQ(*forwarded, (json{{"request_id", key},
                              {"path_value", "app.views"},
                              {"namespace_count", 2},
                              {"only_profileable", true}}));
  json classInfo = json::array();
  classInfo.push_back({{"name", "app.views"}, {"node_type", 1}});
  classInfo.push_back({{"name", "Checkout"}, {"node_type", 2}, {"super_class_name", "View"}});
  classInfo.push_back({{"name", ""}, {"node_type", 2}});
  classInfo.push_back({{"name", "post"}, {"node_type", 3}});
  classInfo.push_back({{"name", "odd"}, {"node_type", 9}});
  ASSERT_TRUE(slave->Send("agent_info_search_child_loaded_class_nodes",
                          json{{"request_id", key}, {"class_info", classInfo}}.dump()));
  auto answer = WaitResponse(key);
  ASSERT_TRUE(answer) << Log();
  EXPECT_EQ(answer->result, common::CommandResultSuccessWithInfo);
  auto nodes = ReadMapList(answer->body);
  ASSERT_TRUE(nodes) << testutil::ToHex(answer->body);
  ASSERT_EQ(nodes->size(), 3u);
  struct Want {
    std::string name;
    int nodeType;
    int hasChild;
    std::string extraKey;
  };
  const Want want[] = {{"app.views", 1, 1, "packageNodeName"},
                       {"Checkout", 2, 1, "simpleClassName"},
                       {"post", 3, 0, "classPartRemovedFullMethodDescription"}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    // A map's entries come in no fixed order.
    std::map<std::string, Tagged> entries;
    for (const MapEntry& e : (*nodes)[i]) entries[e.key] = e.value;
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries["key"].code, common::DT_STRING);
    EXPECT_EQ(entries["key"].bytes, want[i].name);
    EXPECT_EQ(entries["nodeType"].code, common::DT_BYTE);
    EXPECT_EQ(entries["nodeType"].number, want[i].nodeType);
    EXPECT_EQ(entries["languageType"].code, common::DT_BYTE);
    EXPECT_EQ(entries["languageType"].number, 4);
    EXPECT_EQ(entries["hasChild"].code, common::DT_BYTE);
    EXPECT_EQ(entries["hasChild"].number, want[i].hasChild);
    EXPECT_EQ(entries[want[i].extraKey].code, common::DT_STRING);
    EXPECT_EQ(entries[want[i].extraKey].bytes, want[i].name);
  }
}

// ----------------------------------------------------------- service dump

std::string DumpTime(std::int64_t millis) {
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d/%H:%M:%S", &local);
  return text;
}

// A service dump goes to every slave; each slave's lines follow the
// master's header as one block, and a path outside the dump directory is
// never written.
TEST_F(RelayE2E, ServiceDumpLinesOfEverySlaveLandInTheDumpFile) {
  Start();
  auto a = Greet(::getpid());
  auto b = Greet(::getpid());
  const std::uint32_t key = Request(100, 60);
  std::string path;
  for (SlaveClient* s : {a.get(), b.get()}) {
    auto param = ReadCommand(*s, "agent_control_service_dump");
    ASSERT_TRUE(param) << Log();
    EXPECT_EQ((*param)["request_id"], key);
    EXPECT_EQ((*param)["prevent_call_stack"], false);
    path = (*param)["dump_file_path"].get<std::string>();
  }
  ASSERT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(dumpDir_));

  const std::string outside = dir_.File("outside.txt");
  auto dump = [&](const std::string& file, int pid, std::int64_t start) {
    json services = json::array();
    services.push_back(
        {{"txid", 1}, {"client_address", "10.0.0.1"}, {"start_time", start}, {"elapsed", 1500.0}});
    services.push_back({{"txid", 2},
                        {"client_address", "10.0.0.2"},
                        {"start_time", start + 1000},
                        {"elapsed", 20.0}});
    return json{{"request_id", key},
                {"dump_file_path", file},
                {"process_info", {{"pid", pid}, {"ppid", 1}}},
                {"service_list", services}}
        .dump();
  };
  ASSERT_TRUE(a->Send("agent_control_service_dump", dump(outside, 1, 0)));
  ASSERT_TRUE(a->Send("agent_control_service_dump", dump(path, 41, 1702540000000)));
  ASSERT_TRUE(b->Send("agent_control_service_dump", dump(path, 42, 1702540100000)));
  auto block = [&](int pid, std::int64_t start) {
    return "[Python Process - pid(" + std::to_string(pid) +
           "), ppid(1)]\n[Current Active List: 2 count(s)]\nD:10.0.0.1:" + DumpTime(start) +
           ":1500\nD:10.0.0.2:" + DumpTime(start + 1000) + ":20\n\n\n";
  };
  ASSERT_TRUE(Eventually([&] {
    std::string text = ReadFile(path);
    return text.find(block(41, 1702540000000)) != std::string::npos &&
           text.find(block(42, 1702540100000)) != std::string::npos;
  })) << ReadFile(path);
  EXPECT_FALSE(std::filesystem::exists(outside));
  // The dump itself is never answered.
  EXPECT_TRUE(Responses(key).empty());
}

// ----------------------------------------------------------- active detail

TEST_F(RelayE2E, ActiveServiceDetailAnsweredBySlaveEmptyOrAtItsDeadline) {
  Start();
  auto a = Greet(::getpid());
  auto b = Greet(::getpid());
  auto detailRequest = [&](std::int64_t txid) {
    return Request(500, 20, MapBody([&](PE::StreamTMAP& m) {
                     m.AppendString("extra", "ignored");  // a key the master skips
                     m.AppendInt32("priority", 1);
                     m.AppendInt64("txid", txid);
                     m.AppendInt32("thread", 3);
                   }));
  };
  auto expectForward = [&](SlaveClient& slave, std::uint32_t key, std::int64_t txid) {
    auto param = ReadCommand(slave, "active_detail");
    ASSERT_TRUE(param) << Log();
    EXPECT_EQ(*param, (json{{"txid", txid}, {"request_id", key}, {"prevent_call_stack", false}}));
  };

  // Answered by the slave that runs the transaction.
  const std::uint32_t answered = detailRequest(77);
  expectForward(*a, answered, 77);
  expectForward(*b, answered, 77);
  ASSERT_TRUE(a->Send("active_detail", json{{"request_id", answered}, {"txid", 0}}.dump()));
  ASSERT_TRUE(b->Send("active_detail", json{{"request_id", answered},
                                            {"txid", 77},
                                            {"thread_id", 42},
                                            {"service_name", "/checkout"},
                                            {"elapsed", 1500},
                                            {"method", "POST"},
                                            {"query", "a=1"},
                                            {"browser_info", "curl"},
                                            {"client_address", "10.1.2.3"},
                                            {"sql_count", 3},
                                            {"sql_time", 40},
                                            {"sql_hash", 77},
                                            {"sql_cur_time", -5},
                                            {"guid", "g-1"},
                                            {"tx_count", 2},
                                            {"tx_time", 30},
                                            {"fetch_count", 9},
                                            {"cpu_time", 11},
                                            {"start_time", 1702540000000},
                                            {"stack", "frame1\nframe2"},
                                            {"login", "bob"}}
                                           .dump()));
  auto detail = WaitResponse(answered);
  ASSERT_TRUE(detail) << Log();
  EXPECT_EQ(detail->result, common::CommandResultSuccessWithInfo);
  auto entries = ReadMap(detail->body);
  ASSERT_TRUE(entries) << testutil::ToHex(detail->body);
  struct Want {
    const char* key;
    int code;
    std::string bytes;        // texts and byte strings
    std::int64_t number = 0;  // numbers
  };
  const Want want[] = {
      {"threadName", common::DT_STRING, "42"},
      {"serviceName", common::DT_STRING, "/checkout"},
      {"elapsed", common::DT_INT, "", 1500},
      {"browser", common::DT_STRING, "curl"},
      {"ipaddr", common::DT_TINY_BYTES, std::string{10, 1, 2, 3}},
      {"httpMethod", common::DT_STRING, "POST"},
      {"httpQuery", common::DT_STRING, "a=1"},
      {"sqlHash", common::DT_INT, "", 77},
      {"sqlCurTime", common::DT_LONG, "", -5},
      {"guid", common::DT_STRING, "g-1"},
      {"txid", common::DT_LONG, "", 77},
      {"sqlCount", common::DT_INT, "", 3},
      {"sqlTime", common::DT_INT, "", 40},
      {"txcallCount", common::DT_INT, "", 2},
      {"txcallTime", common::DT_INT, "", 30},
      {"fetchCount", common::DT_INT, "", 9},
      {"stack", common::DT_STRING, "frame1\nframe2"},
      {"cpuTime", common::DT_INT, "", 11},
      {"threadSuspended", common::DT_BYTE, "", 0},
      {"agentStartTime", common::DT_LONG, "", 1702540000000},
  };
  ASSERT_EQ(entries->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].key);
    const MapEntry& e = (*entries)[i];
    EXPECT_EQ(e.key, want[i].key);
    EXPECT_EQ(e.value.code, want[i].code);
    EXPECT_EQ(e.value.bytes, want[i].bytes);
    EXPECT_EQ(e.value.number, want[i].number);
  }

  // Answered empty by every slave.
  const std::uint32_t unknown = detailRequest(5);
  expectForward(*a, unknown, 5);
  expectForward(*b, unknown, 5);
  for (SlaveClient* s : {a.get(), b.get()}) {
    ASSERT_TRUE(s->Send("active_detail", json{{"request_id", unknown}, {"txid", 0}}.dump()));
  }
  auto empty = WaitResponse(unknown);
  ASSERT_TRUE(empty) << Log();
  EXPECT_EQ(empty->result, common::CommandResultSuccessWithNoInfo);
  EXPECT_TRUE(empty->body.empty());

  // Unanswered: the deadline answers it empty.
  const std::uint32_t silent = detailRequest(6);
  expectForward(*a, silent, 6);
  expectForward(*b, silent, 6);
  auto expired = WaitResponse(silent);
  ASSERT_TRUE(expired) << Log();
  EXPECT_EQ(expired->result, common::CommandResultSuccessWithNoInfo);
  EXPECT_TRUE(expired->body.empty());
  EXPECT_TRUE(Eventually([&] {
    return Log().find("lost response: " + std::to_string(silent) + ", 500, 20") !=
           std::string::npos;
  })) << Log();
  // The two earlier requests are past their deadlines as well, and were
  // answered exactly once each.
  EXPECT_EQ(Responses(answered).size(), 1u);
  EXPECT_EQ(Responses(unknown).size(), 1u);
  EXPECT_EQ(Log().find("lost response: " + std::to_string(answered) + ","), std::string::npos);

  // A request that expires after the slave list changed makes the later
  // forwards ask the slaves to spare their call stacks.
  const std::uint32_t changed = detailRequest(7);
  expectForward(*a, changed, 7);
  expectForward(*b, changed, 7);
  auto c = Greet(::getpid());
  ASSERT_TRUE(WaitResponse(changed)) << Log();
  const std::uint32_t later = detailRequest(8);
  for (SlaveClient* s : {a.get(), b.get(), c.get()}) {
    auto param = ReadCommand(*s, "active_detail");
    ASSERT_TRUE(param) << Log();
    EXPECT_EQ(*param, (json{{"txid", 8}, {"request_id", later}, {"prevent_call_stack", true}}));
  }
}

// Many slaves answer a detail request as soon as they get it, the first ones
// while the master is still writing it to the last ones. Every answer
// counts: one slave's detail is the one answer of its request, and a request
// no slave knows is answered empty by the last count-down, not by the
// deadline ("lost response").
TEST_F(RelayE2E, ADetailRequestToManySlavesIsAnsweredOnce) {
  Start();
  constexpr int kSlaves = 200;
  constexpr std::int64_t kKnown = 31;    // slave 0 runs it
  constexpr std::int64_t kUnknown = 32;  // nobody runs it
  constexpr std::int64_t kSilent = 33;   // nobody answers
  std::vector<std::unique_ptr<SlaveClient>> slaves;
  for (int i = 0; i < kSlaves; ++i) slaves.push_back(Greet(20000 + i));
  std::vector<std::thread> readers;
  for (int i = 0; i < kSlaves; ++i) {
    readers.emplace_back([&, i] {
      while (auto m = slaves[i]->Read()) {
        if (m->name != "active_detail") continue;
        auto param = json::parse(m->param);
        const std::int64_t txid = param["txid"].get<std::int64_t>();
        if (txid == kSilent) continue;
        const bool runs = txid == kKnown && i == 0;
        slaves[i]->Send("active_detail", json{{"request_id", param["request_id"]},
                                              {"txid", runs ? txid : 0},
                                              {"service_name", "/pay"}}
                                             .dump());
      }
    });
  }
  auto request = [&](std::int64_t txid) {
    return Request(500, 20, MapBody([&](PE::StreamTMAP& m) { m.AppendInt64("txid", txid); }));
  };

  const std::uint32_t known = request(kKnown);
  auto detail = WaitResponse(known);
  ASSERT_TRUE(detail) << Log();
  EXPECT_EQ(detail->result, common::CommandResultSuccessWithInfo);
  const std::uint32_t unknown = request(kUnknown);
  auto empty = WaitResponse(unknown);
  ASSERT_TRUE(empty) << Log();
  EXPECT_EQ(empty->result, common::CommandResultSuccessWithNoInfo);

  // A request nobody answers is answered at its deadline, which by then has
  // passed for the two before it as well.
  const std::uint32_t silent = request(kSilent);
  ASSERT_TRUE(WaitResponse(silent)) << Log();
  ASSERT_TRUE(Eventually([&] {
    return Log().find("lost response: " + std::to_string(silent) + ",") != std::string::npos;
  })) << Log();
  EXPECT_EQ(Responses(known).size(), 1u);
  EXPECT_EQ(Responses(unknown).size(), 1u);
  for (std::uint32_t key : {known, unknown}) {
    EXPECT_EQ(Log().find("lost response: " + std::to_string(key) + ","), std::string::npos) << key;
  }

  for (auto& s : slaves) ::shutdown(s->fd(), SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (auto& s : slaves) s->Close();
  EndAndCheck();
}

// The only agent has stopped reading, so a detail request's write to it
// waits out its bound (5 s) and fails, long after the request's 2-second
// deadline answered it. That answer must stay the only one. The requests
// fill the agent's socket themselves: the first that does not fit is the
// one whose write waits.
TEST_F(RelayE2E, ADetailRequestWhoseOnlySlaveStoppedReadingIsAnsweredOnce) {
  Start({}, /*debug=*/true);  // the master outlives its agent
  auto stuck = Greet(4201);
  constexpr int kRequests = 2000;  // far more than a socket buffer holds
  std::vector<std::uint32_t> keys;
  const Bytes body = MapBody([](PE::StreamTMAP& m) { m.AppendInt64("txid", 5); });
  for (int i = 0; i < kRequests; ++i) keys.push_back(Request(500, 20, body));
  ASSERT_TRUE(Eventually(
      [&] {
        return std::all_of(keys.begin(), keys.end(),
                           [&](std::uint32_t key) { return !Responses(key).empty(); });
      },
      120s))
      << Log();
  EXPECT_NE(Log().find("slave(pid: 4201) active_detail failed"), std::string::npos) << Log();

  // Answers that time out leave under one lock, which a new request's entry
  // waits for: once this last request is answered, every answer due before
  // it has reached the server.
  const std::uint32_t last = Request(500, 20, body);
  ASSERT_TRUE(WaitResponse(last)) << Log();
  int twice = 0;
  for (std::uint32_t key : keys) {
    auto answers = Responses(key);
    if (answers.size() != 1) ++twice;
    EXPECT_EQ(answers.front().result, common::CommandResultSuccessWithNoInfo) << key;
  }
  EXPECT_EQ(twice, 0) << Log();
  stuck->Close();
}

// ----------------------------------------------------------- fan-out

TEST_F(RelayE2E, ForwardedCommandsReachEverySlaveAndUnknownCommandsAreAnsweredEmpty) {
  Start();
  constexpr int kSlaves = 8;
  std::vector<std::unique_ptr<SlaveClient>> slaves;
  for (int i = 0; i < kSlaves; ++i) slaves.push_back(Greet(::getpid()));

  auto gc = WaitResponse(Request(100, 10));
  ASSERT_TRUE(gc) << Log();
  EXPECT_EQ(gc->result, common::CommandResultSuccessWithInfo);
  EXPECT_EQ(gc->body, (Bytes{0x01, 0x01}));
  for (auto& s : slaves) {
    auto m = s->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "agent_control_gc");
    EXPECT_EQ(m->param, "");
  }

  ASSERT_TRUE(WaitResponse(Request(721, 1))) << Log();
  for (auto& s : slaves) {
    auto m = s->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "reset_text");
  }

  const std::uint32_t detail =
      Request(500, 20, MapBody([](PE::StreamTMAP& m) { m.AppendInt64("txid", 31); }));
  for (auto& s : slaves) {
    auto param = ReadCommand(*s, "active_detail");
    ASSERT_TRUE(param);
    EXPECT_EQ((*param)["request_id"], detail);
    // Only the last of the empty answers answers the server.
    EXPECT_TRUE(Responses(detail).empty());
    ASSERT_TRUE(s->Send("active_detail", json{{"request_id", detail}, {"txid", 0}}.dump()));
  }
  auto empty = WaitResponse(detail);
  ASSERT_TRUE(empty) << Log();
  EXPECT_EQ(empty->result, common::CommandResultSuccessWithNoInfo);

  // Pairs without a handler.
  for (auto [cmd, sub] : {std::pair<int, int>{999, 1}, {170, 24}, {100, 99}}) {
    SCOPED_TRACE(std::to_string(cmd) + "/" + std::to_string(sub));
    auto answer = WaitResponse(
        Request(static_cast<common::CommandKey>(cmd), static_cast<common::SubCommandKey>(sub)));
    ASSERT_TRUE(answer) << Log();
    EXPECT_EQ(answer->result, common::CommandResultSuccessWithNoInfo);
    EXPECT_TRUE(answer->body.empty());
  }
  EXPECT_TRUE(Eventually([&] {
    return Log().find("NOT IMPL Command: 999:1") != std::string::npos;
  })) << Log();
}

// A slave that stops reading cannot hold the fan-outs up for long: once a
// write to it stalls past its bound the master drops that slave, and every
// command and the other slave's stream go on.
TEST_F(RelayE2E, ASlaveThatStopsReadingIsDroppedAndTheOthersAreServed) {
  Start();
  auto stuck = Greet(4001);
  auto live = Greet(4002);
  std::atomic<int> received{0};
  std::thread reader([&] {
    while (auto m = live->Read()) {
      if (m->name == "agent_control_gc") ++received;
    }
  });

  constexpr int kCommands = 2000;  // far more than a socket buffer holds
  std::vector<std::uint32_t> keys;
  for (int i = 0; i < kCommands; ++i) keys.push_back(Request(100, 10));
  EXPECT_TRUE(Eventually([&] { return received.load() == kCommands; }, 60s))
      << received.load() << "\n"
      << Log();
  EXPECT_TRUE(Eventually([&] { return !Responses(keys.back()).empty(); }, 30s)) << Log();
  for (std::uint32_t key : {keys.front(), keys[kCommands / 2]}) {
    EXPECT_EQ(Responses(key).size(), 1u);
  }
  EXPECT_TRUE(Eventually([&] {
    return Log().find("slave disconnected(pid: 4001") != std::string::npos;
  })) << Log();
  EXPECT_TRUE(stuck->ReadUntilClosed());
  // The statistics pass goes on.
  const std::size_t passes = Realtimes().size();
  EXPECT_TRUE(Eventually([&] { return Realtimes().size() > passes; })) << Log();

  ::shutdown(live->fd(), SHUT_RDWR);
  reader.join();
}

// The data server goes away and comes back: the same slaves' transactions
// and the server's commands flow over the new connection.
TEST_F(RelayE2E, TheRelayResumesOnTheNextConnection) {
  Start();
  auto slave = Greet(::getpid());
  const std::string sample = EndServiceSample();
  ASSERT_TRUE(slave->Send("end_service", sample));
  ASSERT_TRUE(Eventually([&] { return Raw(6).size() == 1; })) << Log();

  ASSERT_TRUE(server_.CloseCurrent());
  auto onSecond = [&](std::int16_t head) {
    for (const auto& p : server_.Requests(722, 1)) {
      if (p.connection == 2 && p.body.size() >= 2 && ((p.body[0] << 8) | p.body[1]) == head) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return onSecond(103); })) << Log();  // a pass on the new session

  ASSERT_TRUE(slave->Send("end_service", sample));
  ASSERT_TRUE(Eventually([&] { return Raw(6).size() == 2; })) << Log();
  auto points = server_.Requests(722, 2);
  int second = 0;
  for (const auto& p : points) {
    auto r = ReadRawRecord(p.body);
    if (r && r->kind == 6 && p.connection == 2) ++second;
  }
  EXPECT_EQ(second, 1);

  const std::uint32_t key = Request(150, 20);
  ASSERT_TRUE(ReadCommand(*slave, "agentcheck_env")) << Log();
  ASSERT_TRUE(
      slave->Send("agentcheck_env", json{{"talvoren.request_id", std::to_string(key)}}.dump()));
  auto answer = WaitResponse(key);
  ASSERT_TRUE(answer) << Log();
  EXPECT_EQ(answer->connection, 2);
  EXPECT_TRUE(ReadEnvTable(answer->body).has_value());
}

// ----------------------------------------------------------- load

// Many slaves send transactions while the server sends commands that reach
// them; every transaction arrives, every command is answered once, and the
// master ends cleanly (the sanitizer build checks memory on the way).
TEST_F(RelayE2E, ManySlavesSendWhileTheServerSendsCommands) {
  Start();
  constexpr int kSlaves = 32;
  constexpr int kTransactions = 4;
  const std::string sample = EndServiceSample();

  std::vector<std::unique_ptr<SlaveClient>> slaves;
  for (int i = 0; i < kSlaves; ++i) slaves.push_back(Greet(10000 + i));

  // A slave's answers and its own messages go out whole, one at a time.
  std::deque<std::mutex> sendLocks(kSlaves);
  auto send = [&](int i, std::string_view name, const std::string& param) {
    std::scoped_lock lock(sendLocks[i]);
    return slaves[i]->Send(name, param);
  };

  // Each slave answers what it is asked, on a reader of its own.
  std::atomic<int> asked{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kSlaves; ++i) {
    readers.emplace_back([&, i] {
      while (auto m = slaves[i]->Read()) {
        ++asked;
        if (m->name == "active_detail") {
          auto param = json::parse(m->param);
          send(i, "active_detail", json{{"request_id", param["request_id"]}, {"txid", 0}}.dump());
        } else if (m->name == "agentcheck_env") {
          auto param = json::parse(m->param);
          send(i, "agentcheck_env",
               json{{"talvoren.request_id",
                     std::to_string(param["request_id"].get<std::uint32_t>())},
                    {"HOME", "/home/app"}}
                   .dump());
        }
      }
    });
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < kSlaves; ++i) {
    senders.emplace_back([&, i] {
      for (int t = 0; t < kTransactions; ++t) {
        send(i, "start_service", "{}");
        send(i, "record_text",
             json{{"type", 4}, {"text", "svc" + std::to_string(i)}, {"text_hash", i + 1}}.dump());
        send(i, "active_service_list",
             json{{"active_services", json::array({json{{"service_hash", i}, {"txid", t + 1}}})}}
                 .dump());
        send(i, "end_service", sample);
        send(i, "record_metric",
             json{{"gc_time", i}, {"gc_count", t}, {"db_connection", {2, 1}}}.dump());
      }
    });
  }
  std::vector<std::uint32_t> keys;
  for (int round = 0; round < 6; ++round) {
    keys.push_back(
        Request(500, 20, MapBody([&](PE::StreamTMAP& m) { m.AppendInt64("txid", round + 1); })));
    keys.push_back(Request(150, 20));
    keys.push_back(Request(100, 10));
    keys.push_back(Request(999, 1));
  }
  for (auto& t : senders) t.join();

  EXPECT_TRUE(Eventually([&] { return Raw(6).size() == kSlaves * kTransactions; }, 60s))
      << Raw(6).size() << "\n"
      << Log();
  EXPECT_EQ(Raw(7).size(), static_cast<std::size_t>(kSlaves * kTransactions));
  for (std::uint32_t key : keys) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(WaitResponse(key).has_value());
  }
  // Three more passes take every detail request past its 2-second deadline:
  // an entry still queued would now have been answered a second time.
  const std::size_t passes = Realtimes().size();
  ASSERT_TRUE(Eventually([&] { return Realtimes().size() >= passes + 3; })) << Log();
  for (std::uint32_t key : keys) EXPECT_EQ(Responses(key).size(), 1u) << key;

  // The slaves leave; the last one ends the master.
  for (auto& s : slaves) ::shutdown(s->fd(), SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (auto& s : slaves) s->Close();
  EXPECT_GT(asked.load(), 0);
  EndAndCheck();
}

// ----------------------------------------------------------- a slow data server

// Bytes the master has written to the data server on `serverPort` that the
// server has not acknowledged yet: the send queue of the master's end of the
// connection, as /proc/net/tcp shows it.
std::size_t MasterUnacknowledged(std::uint16_t serverPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  std::size_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues) || state != "01") continue;
    if (std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) != serverPort) continue;
    total += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return total;
}

// Agents that send finished transactions as fast as the master takes them,
// every one with SQL statements the master has not seen, so that each sends
// its texts to the data server from its agent's thread. The agents are cut
// off when the flood goes (which ends the master when they were its last).
class Flood {
 public:
  Flood(const std::string& socket, int agents, std::int32_t firstPid) {
    const json sample = json::parse(EndServiceSample());
    for (int i = 0; i < agents; ++i) {
      auto slave = std::make_unique<SlaveClient>(socket);
      EXPECT_TRUE(slave->connected()) << slave->error();
      EXPECT_TRUE(slave->Greet(firstPid + i));
      auto reply = slave->Read();
      EXPECT_TRUE(reply && reply->name == "connected");
      threads_.emplace_back([this, i, sample, agent = slave.get()](std::stop_token stop) {
        json tx = sample;
        for (long n = 0; !stop.stop_requested(); ++n) {
          int k = 0;
          for (json& element : tx["profile_data"]["profiles"]) {
            if (element["type"] != 48) continue;
            element["query"] = "SELECT c" + std::to_string(k++) + " FROM flood_" +
                               std::to_string(i) + "_" + std::to_string(n) + " WHERE id = %(id)s";
          }
          if (!agent->Send("start_service", "{}") || !agent->Send("end_service", tx.dump())) {
            return;
          }
          transactions_.fetch_add(1);
        }
      });
      slaves_.push_back(std::move(slave));
    }
  }
  ~Flood() {
    for (auto& t : threads_) t.request_stop();
    // A send waiting on the master ends with its connection.
    for (auto& s : slaves_) ::shutdown(s->fd(), SHUT_RDWR);
    threads_.clear();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  long Transactions() const { return transactions_.load(); }

 private:
  std::vector<std::unique_ptr<SlaveClient>> slaves_;
  std::vector<std::jthread> threads_;
  std::atomic<long> transactions_{0};
};

// A slow but live data server keeps its link with the kernel's own buffer
// sizes. Reading 40 KB/s while four agents send transactions with new SQL,
// far more than it takes, it keeps its one connection while it takes
// 600 KB (15 s of its reading), and every record it reads is whole. One that
// stops reading is dropped, and a new session follows once it reads again.
TEST_F(RelayE2E, ASlowServerKeepsItsLinkWhileAgentsFloodAndAStoppedOneIsDropped) {
  Start();
  constexpr std::size_t kRate = 40 * 1000;
  server_.SetReadRate(kRate);
  Flood flood(socket_, 4, 30000);
  // The master's writes wait on the server from here on.
  ASSERT_TRUE(Eventually([&] { return MasterUnacknowledged(server_.port()) > (1 << 20); }))
      << Log();
  const std::size_t from = server_.BytesRead();
  EXPECT_TRUE(Eventually([&] { return server_.BytesRead() >= from + 15 * kRate; }, 120s))
      << server_.BytesRead() - from << "\n"
      << Log();
  EXPECT_EQ(server_.Connections(), 1) << Log();
  EXPECT_EQ(server_.Ended(), 0);
  EXPECT_EQ(Log().find("i/o timeout"), std::string::npos) << Log();
  EXPECT_GT(flood.Transactions(), 0);
  // Whole frames: each record and text taken reads back as the wire format
  // says (one that does not is a failure of its own).
  EXPECT_FALSE(Raw(7).empty());
  EXPECT_FALSE(Texts().empty());

  // A server that takes nothing more is dropped after the write's bound; it
  // does not read, so the new connection shows it.
  server_.SetReading(false);
  ASSERT_TRUE(Eventually([&] { return server_.Connections() >= 2; }, 60s)) << Log();
  server_.SetReadRate(0);
  server_.SetReading(true);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : server_.Requests(1, 1)) {
      if (p.connection >= 2) return true;
    }
    return false;
  })) << Log();
}

// SIGTERM ends the master at once whatever the data server does: the way
// out cuts the data-server connection before it joins the agents' threads,
// so a thread writing to a server that reads slowly or not at all ends its
// write there and then. An agent's answer of 8 MB, which a server reading
// 40 KB/s would take minutes to take, is cut off; the socket file goes.
struct StopCase {
  const char* name;
  std::size_t rate;  // bytes per second; 0: the server reads nothing
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopE2E : public RelayE2E, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopE2E, SigtermEndsTheMasterAtOnce) {
  Start();
  auto answering = Greet(31000);  // first in the list: it takes the check
  Flood flood(socket_, 4, 31001);
  if (GetParam().rate > 0) {
    server_.SetReadRate(GetParam().rate);
  } else {
    server_.SetReading(false);
  }
  const std::uint32_t key = Request(150, 20);
  ASSERT_TRUE(ReadCommand(*answering, "agentcheck_env")) << Log();
  json env = {{"talvoren.request_id", std::to_string(key)}};
  for (int i = 0; i < 8192; ++i) env["VAR_" + std::to_string(i)] = std::string(1000, 'v');
  ASSERT_TRUE(answering->Send("agentcheck_env", env.dump()));
  ASSERT_TRUE(Eventually([&] { return MasterUnacknowledged(server_.port()) > (2 << 20); }))
      << Log();

  const auto signalled = std::chrono::steady_clock::now();
  proxy_->Signal(SIGTERM);
  ASSERT_TRUE(Eventually([&] { return proxy_->TryWait().has_value(); }, 60s)) << Log();
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - signalled)
                                                 .count()));
  EndAndCheck();
  EXPECT_FALSE(std::filesystem::exists(socket_));
  const std::string log = Log();
  EXPECT_NE(log.find("got SIGTERM"), std::string::npos) << log;
  // Cut, not waited out.
  EXPECT_EQ(log.find("i/o timeout"), std::string::npos) << log;
  EXPECT_TRUE(Responses(key).empty());
}

INSTANTIATE_TEST_SUITE_P(Server, StopE2E,
                         ::testing::Values(StopCase{"ReadingSlowly", 40 * 1000},
                                           StopCase{"ReadingNothing", 0}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
