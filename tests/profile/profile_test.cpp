/*
 * Tests NewData, which turns a JSON list of profile elements into common::ProfileData, along with
 * the helpers for SQL parameters, ports and number formatting that it relies on. Build is the
 * shared path: it parses the JSON with simdjson and passes NewData a callback that captures every
 * text it registers. It then hands back either the built data or the error message. El and
 * SqlElement assemble elements from fixed common keys plus extra text, and Only and ContentOf pull
 * out a single element and its typed content. LogCapture sends the process log to a temporary file
 * so tests can count the lines a call writes.
 */
#include "profile/profile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "common/log.h"
#include "fakes/temp_dir.h"

namespace profile {
namespace {

// One text NewData handed to the record callback, with the kind and hash it gave.
struct RecordedText {
  common::TextRecordType type;
  std::string text;
  std::int32_t hash;
};

// What one Build call produced: data on success or the error message otherwise, plus every
// recorded text, which is kept in both cases.
struct Outcome {
  std::optional<common::ProfileData> data;
  std::string error;
  std::vector<RecordedText> texts;
};

// The three NewData settings, with the defaults most tests use: SQL parsing on, table-name parsing
// on, and parameter values cut at 50.
struct Options {
  bool enableParseSql = true;
  bool enableParseSqlTableName = true;
  std::int32_t bindParameterLength = 50;
};

Outcome Build(const std::string& json, Options options = {}) {
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  // The input must be a JSON array. A parse failure fails the test and returns an empty Outcome,
  // which no later check can take for a NewData error.
  auto err = parser.parse(json).get_array().get(list);
  EXPECT_EQ(err, simdjson::SUCCESS) << json;
  Outcome out;
  if (err != simdjson::SUCCESS) return out;
  // The callback captures by reference into out, so texts recorded before NewData fails are still
  // seen by the caller.
  RecordTextFunc record = [&out](common::TextRecordType type, std::string_view text,
                                 std::int32_t hash) {
    out.texts.push_back({type, std::string(text), hash});
    // Every registration answers 0, so no test here depends on what the callback returns.
    return std::int32_t{0};
  };
  // 77 and 88 come back as Txid and ServiceHash, as CommonFieldsAndEveryKind checks.
  auto built = NewData(77, 88, list, record, options.enableParseSql,
                       options.enableParseSqlTableName, options.bindParameterLength);
  if (built.ok()) {
    out.data = std::move(built).value();
  } else {
    out.error = built.message();
    // Every failure must carry a message.
    EXPECT_FALSE(out.error.empty());
  }
  return out;
}

// One element object: the common keys, then `extra` (starting with a comma).
std::string El(int type, std::string_view extra) {
  // The doubled braces are literal braces in fmt. extra is inserted before the closing brace, so
  // it has to start with its own comma.
  return fmt::format(
      R"({{"type":{},"index":3,"parent_index":2,"start_time":1000,"start_cpu":40{}}})", type,
      extra);
}

std::string List(const std::string& element) { return "[" + element + "]"; }

// Fails the test unless exactly one element was built. at(0) throws instead of reading past the
// end when there is none.
const common::PiData& Only(const Outcome& out) {
  EXPECT_TRUE(out.data.has_value()) << out.error;
  EXPECT_EQ(out.data->Profiles.size(), 1u);
  return out.data->Profiles.at(0);
}

template <typename T>
const T& ContentOf(const Outcome& out) {
  // A content of another type gives null here and fails the check.
  const auto* content = dynamic_cast<const T*>(Only(out).Content.get());
  EXPECT_NE(content, nullptr);
  return *content;
}

// Captures the process log (and the agent log lines that go through it).
class LogCapture : public ::testing::Test {
 protected:
  // The log file must be open before the first line of a test is written. The marker line means
  // the test's first line is never dropped as a repeat of an earlier one.
  void SetUp() override {
    ASSERT_TRUE(common::OpenProcessLogFile(path_).ok());
    LetTheNextLineThrough();
  }
  void TearDown() override { common::CloseProcessLogFile(); }
  // The process log drops a line that repeats the last one within 5 seconds;
  // a line of its own in between lets the next repeat be written.
  static void LetTheNextLineThrough() { common::LogDeduplicate("(test: next case)"); }
  // Reads the whole file again on each call, so counts taken before and after a call show only the
  // lines that call added.
  std::string Log() const { return fakes::TempDir::Read(path_); }
  int Count(std::string_view needle) const {
    std::string log = Log();
    int n = 0;
    // Searching again from one past each hit counts every occurrence, overlapping ones included.
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  fakes::TempDir dir_;
  std::string path_ = dir_.File("process.log");
};

// One element of every kind in a single list. Each element keeps its list position, takes the
// common fields, and has content of the matching type.
TEST(NewDataTest, CommonFieldsAndEveryKind) {
  std::string json = "[" + El(1, R"(,"error_type":70000,"error_hash":-5)") + "," +
                     El(16, R"(,"key":9,"error_hash":4,"end_time":350,"end_cpu":12)") + "," +
                     El(0x40, R"(,"count":12.9,"end_time":1,"end_cpu":2)") + "," +
                     El(0x50, R"(,"message":"hello")") + "," +
                     El(0x60, R"(,"message":"m","message_type":300,"end_time":1,"end_cpu":2)") +
                     "," + El(0x80, R"(,"name":"/tmp/x","mode":2)") + "," +
                     El(0x90, R"(,"host":"10.0.0.1","port":5432,"local_port":5000000000)") + "," +
                     El(0xd0, R"(,"key":-3,"param":"p")") + "," +
                     El(0xe0, R"(,"key":3,"ret":"r")") + "]";
  auto out = Build(json);
  ASSERT_TRUE(out.data) << out.error;
  EXPECT_EQ(out.data->Txid, 77);
  EXPECT_EQ(out.data->ServiceHash, 88);
  const auto& p = out.data->Profiles;
  ASSERT_EQ(p.size(), 9u);
  for (const auto& e : p) {
    EXPECT_EQ(e.Index, 3);
    EXPECT_EQ(e.ParentIndex, 2);
    EXPECT_EQ(e.StartTime, 1000);
    EXPECT_EQ(e.StartCPU, 40);
  }
  const common::DataTypeId kinds[] = {
      common::PiError,   common::PiMethod,      common::PiSQLFetch,
      common::PiMessage, common::PiDBMessage,   common::PiFile,
      common::PiSocket,  common::PiMethodParam, common::PiMethodReturn};
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].Content->Type(), kinds[i]);

  auto& error = dynamic_cast<const PiError&>(*p[0].Content);
  // 70000 - 65536 = 4464.
  EXPECT_EQ(error.ErrorType, 4464);  // low 16 bits of 70000
  EXPECT_EQ(error.ErrorHash, -5);
  auto& method = dynamic_cast<const PiMethod&>(*p[1].Content);
  EXPECT_EQ(method.Key, 9);
  EXPECT_EQ(method.ErrorHash, 4);
  EXPECT_EQ(p[1].ElapsedTime, 350);
  EXPECT_EQ(p[1].ElapsedCPU, 12);
  EXPECT_EQ(dynamic_cast<const PiDBFetch&>(*p[2].Content).Count, 12);
  EXPECT_EQ(dynamic_cast<const PiMessage&>(*p[3].Content).Message, "hello");
  auto& db_message = dynamic_cast<const PiDBMessage&>(*p[4].Content);
  EXPECT_EQ(db_message.Message, "m");
  // 300 - 256 = 44, so message_type is narrowed to its low 8 bits, while error_type keeps 16.
  EXPECT_EQ(db_message.MessageType, 44);  // low 8 bits of 300
  auto& file = dynamic_cast<const PiFile&>(*p[5].Content);
  EXPECT_EQ(file.Name, "/tmp/x");
  EXPECT_EQ(file.Mode, 2);
  auto& socket = dynamic_cast<const PiSocket&>(*p[6].Content);
  EXPECT_EQ(socket.Host, "10.0.0.1");
  EXPECT_EQ(socket.HostPort, 5432);
  // Unlike the other port fields, local_port is not narrowed: 5000000000 stays whole.
  EXPECT_EQ(socket.LocalPort, 5000000000);  // 64-bit field keeps it whole
  auto& param = dynamic_cast<const PiMethodParam&>(*p[7].Content);
  EXPECT_EQ(param.Key, -3);
  EXPECT_EQ(param.Param, "p");
  auto& ret = dynamic_cast<const PiMethodReturn&>(*p[8].Content);
  EXPECT_EQ(ret.Key, 3);
  EXPECT_EQ(ret.Ret, "r");
  // Only SQL elements register texts, so none of these kinds records one.
  EXPECT_TRUE(out.texts.empty());
}

TEST(NewDataTest, EmptyListGivesEmptyProfile) {
  auto out = Build("[]");
  ASSERT_TRUE(out.data);
  EXPECT_TRUE(out.data->Profiles.empty());
}

// For kinds that carry end data, end_time and end_cpu are both required. A present elapsed_time
// takes the place of end_time, as 120 does over 350 in the second row. A null or text value fails
// the element.
TEST(NewDataTest, EndData) {
  struct Case {
    int type;
    const char* extra;
    bool ok;
    std::int64_t elapsed;
    std::int64_t elapsed_cpu;
  };
  const Case cases[] = {
      {16, R"(,"key":1,"error_hash":0,"end_time":350,"end_cpu":5)", true, 350, 5},
      {16, R"(,"key":1,"error_hash":0,"end_time":350,"elapsed_time":120,"end_cpu":5)", true, 120,
       5},
      {16, R"(,"key":1,"error_hash":0,"end_time":350)", false, 0, 0},
      {16, R"(,"key":1,"error_hash":0,"end_cpu":5)", false, 0, 0},
      {16, R"(,"key":1,"error_hash":0,"end_time":350,"elapsed_time":null,"end_cpu":5)", false, 0,
       0},
      {16, R"(,"key":1,"error_hash":0,"end_time":"350","end_cpu":5)", false, 0, 0},
      // Kinds without end data ignore the keys.
      {0x50, R"(,"message":"x","end_time":350,"end_cpu":5)", true, 0, 0},
      {0x01, R"(,"error_type":1,"error_hash":1,"end_time":350,"end_cpu":5)", true, 0, 0},
      {0x80, R"(,"name":"f","mode":1,"end_time":"not even a number")", true, 0, 0},
      // Times are 64-bit and truncated toward zero.
      {0x40, R"(,"count":1,"end_time":-1e15,"end_cpu":9007199254740993.7)", true, -1000000000000000,
       9007199254740994},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto out = Build(List(El(c.type, c.extra)));
    ASSERT_EQ(out.data.has_value(), c.ok) << out.error;
    if (!c.ok) continue;
    EXPECT_EQ(Only(out).ElapsedTime, c.elapsed);
    EXPECT_EQ(Only(out).ElapsedCPU, c.elapsed_cpu);
  }
}

// Each element below fails on its own. Wrong kinds include a type given as text, a null index, a
// time given as a list, and a numeric field given as text or an object.
TEST(NewDataTest, RequiredKeysMustBePresentAndOfTheirKind) {
  struct Case {
    const char* element;
  };
  // Each element lacks or mistypes exactly one key its kind requires.
  const Case cases[] = {
      {R"({"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"message":"m"})"},
      {R"({"type":"80","index":1,"parent_index":0,"start_time":1,"start_cpu":1,"message":"m"})"},
      {R"({"type":80,"parent_index":0,"start_time":1,"start_cpu":1,"message":"m"})"},
      {R"({"type":80,"index":1,"parent_index":null,"start_time":1,"start_cpu":1,"message":"m"})"},
      {R"({"type":80,"index":1,"parent_index":0,"start_cpu":1,"message":"m"})"},
      {R"({"type":80,"index":1,"parent_index":0,"start_time":[1],"start_cpu":1,"message":"m"})"},
      {R"({"type":80,"index":1,"parent_index":0,"start_time":1,"message":"m"})"},
      {R"({"type":80,"index":1,"parent_index":0,"start_time":1,"start_cpu":1})"},
      {R"({"type":80,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"message":7})"},
      {R"({"type":1,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"error_hash":1})"},
      {R"({"type":1,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"error_type":1,
           "error_hash":true})"},
      {R"({"type":16,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"error_hash":1,
           "end_time":1,"end_cpu":1})"},
      {R"({"type":32,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"host":5,
           "port":1,"text_hash":1,"desc_hash":1,"error_hash":1,"end_time":1,"end_cpu":1})"},
      {R"({"type":32,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"host":"h",
           "port":"1","text_hash":1,"desc_hash":1,"error_hash":1,"end_time":1,"end_cpu":1})"},
      {R"({"type":32,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"host":"h",
           "port":1,"text_hash":1,"error_hash":1,"end_time":1,"end_cpu":1})"},
      {R"({"type":32,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"host":"h",
           "port":1,"text_hash":1,"desc_hash":1,"error_hash":1,"end_time":1,"end_cpu":1,
           "outgoing_remote_call":5})"},
      {R"({"type":32,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"host":"h",
           "port":1,"text_hash":1,"desc_hash":1,"error_hash":1,"end_time":1,"end_cpu":1,
           "outgoing_remote_call":{"call_type":"12","request_hash":0,"recv_sid":0,
           "recv_oid":0,"desc_hash":0}})"},
      {R"({"type":64,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"count":{},
           "end_time":1,"end_cpu":1})"},
      {R"({"type":96,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"message":"m",
           "end_time":1,"end_cpu":1})"},
      {R"({"type":128,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"name":"n"})"},
      {R"({"type":144,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"host":"h",
           "port":1})"},
      {R"({"type":208,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"key":1})"},
      {R"({"type":224,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"ret":"r"})"},
      {R"({"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,
           "query_format":"qmark","host":"h","method_type":1,"error_hash":1,"end_time":1,
           "end_cpu":1})"},
      {R"({"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"query":"q",
           "host":"h","method_type":1,"error_hash":1,"end_time":1,"end_cpu":1})"},
      {R"({"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"query":"q",
           "query_format":"qmark","host":"h","error_hash":1,"end_time":1,"end_cpu":1})"},
      {R"({"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"query":"q",
           "query_format":"qmark","host":"h","method_type":1,"end_time":1,"end_cpu":1})"},
      {R"({"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"query":"q",
           "query_format":"qmark","host":"h","method_type":1,"error_hash":1,"end_time":1})"},
      // Not an object at all.
      {R"([1,2,3])"},
      {R"("text")"},
      {R"(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    // The bad element follows a good one: nothing at all is built.
    auto out = Build("[" + El(0x50, R"(,"message":"ok")") + "," + c.element + "]");
    EXPECT_FALSE(out.data.has_value());
  }
}

TEST(NewDataTest, TypeKeepsItsLowEightBits) {
  auto out = Build(List(El(304, R"(,"query":"SELECT 1","query_format":"qmark","host":"h",
      "method_type":1,"error_hash":0,"end_time":1,"end_cpu":1)")));
  // 304 - 256 = 48 = 0x30, the SQL execution kind, so only the low byte of type chooses the kind.
  EXPECT_EQ(Only(out).Content->Type(), common::PiSQLExec);
}

TEST(NewDataTest, HugeAndOddNumbersAreNarrowedNotFatal) {
  struct Case {
    const char* number;
    std::int32_t index;
  };
  // Numbers are narrowed, never refused. 2^32 + 1 keeps its low 32 bits, 1, and 2^31 becomes the
  // most negative int32. Fractions truncate toward zero, while 1e300, -1e300, 2^64 - 1 and the
  // largest double all give 0.
  const Case cases[] = {
      {"1e300", 0},
      {"-1e300", 0},
      {"4294967297", 1},
      {"2147483648", -2147483647 - 1},
      {"-0.0", 0},
      {"12.9", 12},
      {"-12.9", -12},
      {"18446744073709551615", 0},
      {"1.7976931348623157e308", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    auto out = Build(fmt::format(
        R"([{{"type":80,"index":{},"parent_index":0,"start_time":{},"start_cpu":0,"message":""}}])",
        c.number, c.number));
    ASSERT_TRUE(out.data) << out.error;
    EXPECT_EQ(Only(out).Index, c.index);
  }
}

TEST(NewDataTest, ExternalCall) {
  struct Case {
    const char* call;
    bool ok;
    bool has_call;
  };
  // The outgoing call is optional and may be null, but when present it must be an object. A list
  // or text fails the whole element.
  const Case cases[] = {
      {"", true, false},
      {R"(,"outgoing_remote_call":null)", true, false},
      {R"(,"outgoing_remote_call":{"call_type":300,"request_hash":5,"recv_sid":70000,
          "recv_oid":-12.9,"desc_hash":4,"ip_port":{"host":"db","port":3306}})",
       true, true},
      {R"(,"outgoing_remote_call":[])", false, false},
      {R"(,"outgoing_remote_call":"x")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto out = Build(List(El(0x20, std::string(R"(,"host":"api","port":70000,"text_hash":1,
        "desc_hash":2,"error_hash":3,"end_time":4,"end_cpu":5)") +
                                       c.call)));
    ASSERT_EQ(out.data.has_value(), c.ok) << out.error;
    if (!c.ok) continue;
    const auto& call = ContentOf<PiExternalCall>(out);
    EXPECT_EQ(call.Host, "api");
    // The port 70000 keeps its low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(call.Port, 4464);
    EXPECT_EQ(call.TextHash, 1);
    EXPECT_EQ(call.DescHash, 2);
    EXPECT_EQ(call.ErrorHash, 3);
    EXPECT_EQ(Only(out).ElapsedTime, 4);
    ASSERT_EQ(call.OutgoingRemoteCall.has_value(), c.has_call);
    if (!c.has_call) continue;
    // Inside the call, call_type keeps its low 8 bits (300 becomes 44), recv_sid keeps 16 bits
    // (70000 becomes 4464), and recv_oid truncates -12.9 to -12.
    EXPECT_EQ(call.OutgoingRemoteCall->CallType, 44);
    EXPECT_EQ(call.OutgoingRemoteCall->HttpRequestKeyOrZero, 5);
    EXPECT_EQ(call.OutgoingRemoteCall->ReceiverSidOrZero, 4464);
    EXPECT_EQ(call.OutgoingRemoteCall->ReceiverInstanceOidOrZero, -12);
    EXPECT_EQ(call.OutgoingRemoteCall->RemoteIpPortOrNull.IpAddress, "db");
    EXPECT_EQ(call.OutgoingRemoteCall->RemoteIpPortOrNull.Port, 3306);
  }
}

class UnknownKindTest : public LogCapture {};

TEST_F(UnknownKindTest, IsLoggedAndFails) {
  // 0x100 + 0xa0 narrows to 160 like the first entry, so the same log line must be written twice.
  for (int type : {160, 0, 2, 255, 0x100 + 0xa0}) {
    SCOPED_TRACE(type);
    // The logged number is the narrowed type, which is why the line is built from type & 0xFF.
    std::string line = fmt::format("unknown profile type: {}\n", type & 0xFF);
    int before = Count(line);
    auto out = Build(List(El(type, R"(,"message":"m","end_time":1,"end_cpu":1)")));
    EXPECT_FALSE(out.data.has_value());
    EXPECT_EQ(Count(line) - before, 1) << Log();
  }
  // Written plainly: no code, no suppression of the repeat of 160.
  EXPECT_EQ(Count("unknown profile type: 160\n"), 2);
  // The unknown-kind line goes out plainly, not as a diagnostic line like the port failures.
  EXPECT_EQ(Count("[Diag]"), 0);
}

// --- SQL execution elements ---

std::string SqlElement(std::string_view query, std::string_view format, std::string_view rest) {
  // Escapes quotes and backslashes so the query can be placed inside a JSON string.
  std::string quoted;
  for (char c : query) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  // Every SQL element has the same host, method type, error hash and end figures, which
  // TextsRegisteredAndHashes checks. rest adds params or nothing.
  return El(0x30, fmt::format(R"(,"query":"{}","query_format":"{}","host":"db1","method_type":2,
      "error_hash":6,"end_time":50,"end_cpu":5{})",
                              quoted, format, rest));
}

// The expected state of one bound parameter slot. In these cases type is 1 for JSON strings, 2 for
// numbers, and 0 for a slot with no matching parameter.
struct Slot {
  bool present;
  const char* value;
  int type;
};

void ExpectSlots(const PiDBSqlExec& sql, const std::vector<Slot>& slots) {
  ASSERT_EQ(sql.BoundParams.size(), slots.size());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    SCOPED_TRACE(k);
    // A slot that exists but holds no value is a check of its own, separate from the value and
    // type.
    ASSERT_EQ(sql.BoundParams[k].has_value(), slots[k].present);
    if (!slots[k].present) continue;
    EXPECT_EQ(sql.BoundParams[k]->Value, slots[k].value);
    EXPECT_EQ(static_cast<int>(sql.BoundParams[k]->ParamType), slots[k].type);
  }
}

TEST(NewDataSqlTest, BoundParameterPairing) {
  struct Case {
    const char* name;
    const char* query;
    const char* format;
    const char* params;
    std::vector<Slot> slots;
  };
  // With qmark and format, placeholders pair with list entries in order. Extra placeholders get a
  // present slot with empty text and type 0, while null, boolean, object and list values leave the
  // slot empty. pyformat looks names up upper-cased, so "id" misses and "ID" matches, and it
  // writes 1234567 in g form. numeric and named leave every slot empty.
  const Case cases[] = {
      {"qmark mixed kinds",
       "SELECT * FROM t WHERE a=? AND b=? AND c=? AND d=?",
       "qmark",
       R"(,"params":["a",5,2.5,true])",
       {{true, "a", 1}, {true, "5", 2}, {true, "2.5", 2}, {false, "", 0}}},
      {"qmark short list",
       "UPDATE t SET a=? WHERE b=? AND c=?",
       "qmark",
       R"(,"params":[1])",
       {{true, "1", 2}, {true, "", 0}, {true, "", 0}}},
      {"qmark no params", "DELETE FROM t WHERE a=?", "qmark", "", {{true, "", 0}}},
      {"qmark params object",
       "DELETE FROM t WHERE a=?",
       "qmark",
       R"(,"params":{"a":1})",
       {{true, "", 0}}},
      {"qmark null, object and list values",
       "SELECT ?, ?, ?, ?",
       "qmark",
       R"(,"params":[null,{},[1],false])",
       {{false, "", 0}, {false, "", 0}, {false, "", 0}, {false, "", 0}}},
      {"qmark whole and huge numbers",
       "SELECT ?, ?, ?, ?, ?",
       "qmark",
       R"(,"params":[1234567,-7,1e300,-0.0,0.00001])",
       {{true, "1234567", 2},
        {true, "-7", 2},
        {true, "1e+300", 2},
        {true, "0", 2},
        {true, "1e-05", 2}}},
      {"format",
       "UPDATE t SET a=%s WHERE b=%s",
       "format",
       R"(,"params":["x",3])",
       {{true, "x", 1}, {true, "3", 2}}},
      {"capitals count as format",
       "UPDATE t SET a=%s",
       "QMARK",
       R"(,"params":["x"])",
       {{true, "x", 1}}},
      {"pyformat lower-case key misses",
       "SELECT %(id)s",
       "pyformat",
       R"(,"params":{"id":5})",
       {{false, "", 0}}},
      {"pyformat",
       "SELECT %(id)s, %(name)s",
       "pyformat",
       R"(,"params":{"ID":5,"NAME":"bob"})",
       {{true, "5", 2}, {true, "bob", 1}}},
      {"pyformat g form",
       "SELECT %(id)s",
       "pyformat",
       R"(,"params":{"ID":1234567})",
       {{true, "1.234567e+06", 2}}},
      {"pyformat list params", "SELECT %(id)s", "pyformat", R"(,"params":[5])", {{false, "", 0}}},
      {"pyformat other kinds",
       "SELECT %(a)s, %(b)s",
       "pyformat",
       R"(,"params":{"A":null,"B":[1]})",
       {{false, "", 0}, {false, "", 0}}},
      {"numeric leaves slots empty",
       "SELECT ? FROM t WHERE a = :1",
       "numeric",
       R"(,"params":[1,2])",
       {{false, "", 0}}},
      {"named leaves slots empty",
       "SELECT ? FROM t WHERE a = :a",
       "named",
       R"(,"params":{"a":1})",
       {{false, "", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Build(List(SqlElement(c.query, c.format, c.params)));
    ASSERT_TRUE(out.data) << out.error;
    ExpectSlots(ContentOf<PiDBSqlExec>(out), c.slots);
  }
}

TEST(NewDataSqlTest, BoundParameterPlacesAndNames) {
  // Positions are byte offsets into the query, and the span covers only the name. The query has
  // "%(msg)s" at 35, so msg covers [37, 40), and lvl covers [46, 49).
  auto out = Build(List(SqlElement("INSERT INTO log (msg, lvl) VALUES (%(msg)s, %(lvl)s)",
                                   "pyformat", R"(,"params":{"MSG":"hi","LVL":2})")));
  const auto& sql = ContentOf<PiDBSqlExec>(out);
  ASSERT_EQ(sql.BoundParams.size(), 2u);
  EXPECT_EQ(sql.BoundParams[0]->Key, "MSG");
  EXPECT_EQ(sql.BoundParams[0]->StartIndex, 37);
  EXPECT_EQ(sql.BoundParams[0]->EndIndex, 40);
  EXPECT_EQ(sql.BoundParams[1]->Key, "LVL");
  EXPECT_EQ(sql.BoundParams[1]->StartIndex, 46);
  EXPECT_EQ(sql.BoundParams[1]->EndIndex, 49);

  auto q = Build(List(SqlElement("SELECT name FROM users WHERE id = ? AND status = 'active'",
                                 "qmark", R"(,"params":[4])")));
  const auto& qs = ContentOf<PiDBSqlExec>(q);
  ASSERT_EQ(qs.BoundParams.size(), 1u);
  // A qmark slot is keyed by "?" itself and spans just that one character, offset 34. The quoted
  // 'active' counts as an inline parameter, not a bound one.
  EXPECT_EQ(qs.BoundParams[0]->Key, "?");
  EXPECT_EQ(qs.BoundParams[0]->StartIndex, 34);
  EXPECT_EQ(qs.BoundParams[0]->EndIndex, 35);
  ASSERT_EQ(qs.InlineParams.size(), 1u);
  EXPECT_EQ(qs.InlineParams[0].Value, "active");
}

TEST(NewDataSqlTest, ValuesAreCutToTheBindParameterLength) {
  struct Case {
    std::int32_t length;
    const char* value;
    const char* sent;
  };
  // The length counts bytes and "..." marks a cut. A length of 0 or below cuts any non-empty
  // value, while an empty one stays as it is. In the last row, 2 keeps exactly the two bytes of
  // the first UTF-8 character.
  const Case cases[] = {
      {3, "abcdef", "abc..."},
      {3, "abc", "abc"},
      {0, "a", "..."},
      {0, "", ""},
      {-1, "abc", "..."},
      {50, "x", "x"},
      {2, "\xC3\xA9t\xC3\xA9", "\xC3\xA9..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The helper and the full NewData path must give the same text.
    EXPECT_EQ(GetSqlParameterValue(c.value, c.length), c.sent);
    Options options;
    options.bindParameterLength = c.length;
    auto out =
        Build(List(SqlElement("SELECT ?", "qmark", fmt::format(R"(,"params":["{}"])", c.value))),
              options);
    const auto& sql = ContentOf<PiDBSqlExec>(out);
    ASSERT_EQ(sql.BoundParams.size(), 1u);
    EXPECT_EQ(sql.BoundParams[0]->Value, c.sent);
  }
}

TEST(NewDataSqlTest, HostTextOrFirstOfList) {
  struct Case {
    const char* host;
    bool ok;
    const char* value;
  };
  // host is either text or a list whose first entry is text. An empty list, a non-text first
  // entry, any other kind, and a missing host all fail the element.
  const Case cases[] = {
      {R"("db1")", true, "db1"}, {R"(["db1","db2"])", true, "db1"},
      {R"([])", false, ""},      {R"([1,"db2"])", false, ""},
      {R"(5)", false, ""},       {R"(null)", false, ""},
      {R"({})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto out = Build(fmt::format(
        R"([{{"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"query":"SELECT 1",
        "query_format":"qmark","host":{},"method_type":1,"error_hash":0,"end_time":1,"end_cpu":1}}])",
        c.host));
    ASSERT_EQ(out.data.has_value(), c.ok) << out.error;
    if (c.ok) {
      EXPECT_EQ(ContentOf<PiDBSqlExec>(out).Host, c.value);
    }
  }
  auto absent = Build(
      R"([{"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":1,"query":"SELECT 1",
      "query_format":"qmark","method_type":1,"error_hash":0,"end_time":1,"end_cpu":1}])");
  EXPECT_FALSE(absent.data.has_value());
}

TEST(NewDataSqlTest, TextsRegisteredAndHashes) {
  const std::string literal = "SELECT a FROM t WHERE b = 3";
  const std::string plain = "SELECT a FROM t";
  struct Case {
    const char* name;
    std::string query;
    bool parse;
    std::vector<std::string> texts;
    std::string query_hash_of;
  };
  // With parsing on, a literal is replaced by '#'. Both the query and the replaced text are
  // registered, and QueryHash is the hash of the replaced text. Without a literal, or with parsing
  // off, only the query itself is registered and hashed.
  const Case cases[] = {
      {"literal",
       literal,
       true,
       {literal, "SELECT a FROM t WHERE b = #"},
       "SELECT a FROM t WHERE b = #"},
      {"nothing to change", plain, true, {plain}, plain},
      {"parsing off", literal, false, {literal}, literal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.enableParseSql = c.parse;
    auto out = Build(List(SqlElement(c.query, "qmark", "")), options);
    ASSERT_TRUE(out.data) << out.error;
    ASSERT_EQ(out.texts.size(), c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(out.texts[i].type, common::TextRecordTypeSql);
      EXPECT_EQ(out.texts[i].text, c.texts[i]);
      EXPECT_EQ(out.texts[i].hash, common::GetHashCode(c.texts[i]));
    }
    const auto& sql = ContentOf<PiDBSqlExec>(out);
    EXPECT_EQ(sql.QueryHash, common::GetHashCode(c.query_hash_of));
    EXPECT_EQ(sql.Host, "db1");
    EXPECT_EQ(sql.Method, 2);
    EXPECT_EQ(sql.ErrorHash, 6);
    EXPECT_EQ(Only(out).ElapsedTime, 50);
    // Only the parsed literal query yields an inline parameter: the 3 taken out of it.
    EXPECT_EQ(sql.InlineParams.size(), c.parse && c.query == literal ? 1u : 0u);
  }
}

// Registering a text is not undone when a later element, here a method element without end data,
// fails the list.
TEST(NewDataSqlTest, TextsStayRegisteredWhenALaterElementFails) {
  auto out = Build("[" + SqlElement("SELECT 1 FROM kept", "qmark", "") + "," +
                   El(16, R"(,"key":1)") + "]");
  EXPECT_FALSE(out.data.has_value());
  ASSERT_FALSE(out.texts.empty());
  EXPECT_EQ(out.texts[0].text, "SELECT 1 FROM kept");
}

TEST(NewDataSqlTest, MegabyteStatement) {
  std::string query = "SELECT * FROM t WHERE a IN (";
  while (query.size() < (4u << 20)) query += "?, 'x', 12, ";
  query += "?)";
  auto out = Build(List(SqlElement(query, "qmark", R"(,"params":[1,2])")));
  ASSERT_TRUE(out.data) << out.error;
  const auto& sql = ContentOf<PiDBSqlExec>(out);
  ASSERT_GT(sql.BoundParams.size(), 100000u);
  EXPECT_EQ(sql.BoundParams[0]->Value, "1");
  EXPECT_EQ(sql.BoundParams[1]->Value, "2");
  // Only two parameters are given, so every later slot is present but empty, with type 0.
  EXPECT_EQ(sql.BoundParams.back()->Value, "");
  EXPECT_EQ(static_cast<int>(sql.BoundParams.back()->ParamType), 0);
}

class PortTest : public LogCapture {};

TEST_F(PortTest, NumberOrDigitText) {
  struct Case {
    const char* port;
    std::int16_t value;
    bool logged;
  };
  // A port is a JSON number or a text of plain digits. A number wraps to 16 bits silently (70000
  // becomes 4464, 65535 becomes -1), while digit text over 65535 gives 0 and logs. Signs, spaces,
  // other characters, empty text and other kinds also give 0 and log, and leading zeros are
  // accepted.
  const Case cases[] = {
      {R"("8080")", 8080, false}, {"8080", 8080, false},    {"8080.9", 8080, false},
      {"70000", 4464, false},     {"65535", -1, false},     {R"("65535")", -1, false},
      {R"("0")", 0, false},       {R"("65536")", 0, true},  {R"("80a")", 0, true},
      {R"("-1")", 0, true},       {R"(" 80")", 0, true},    {R"("")", 0, true},
      {R"("+80")", 0, true},      {"null", 0, true},        {"true", 0, true},
      {"[80]", 0, true},          {R"({"p":80})", 0, true}, {R"("000080")", 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    simdjson::dom::parser parser;
    simdjson::dom::object obj;
    ASSERT_EQ(parser.parse(fmt::format(R"({{"port":{}}})", c.port)).get_object().get(obj),
              simdjson::SUCCESS);
    int before = Count("[Diag] failed to call GetMapDataAsUInt16: port, ");
    EXPECT_EQ(GetMapDataAsInt16(obj, "port"), c.value);
    EXPECT_EQ(Count("[Diag] failed to call GetMapDataAsUInt16: port, ") - before, c.logged ? 1 : 0);
    // Without a marker line in between, a repeated failure line from the next case would be
    // dropped.
    LetTheNextLineThrough();
  }
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  ASSERT_EQ(parser.parse(std::string(R"({"other":1})")).get_object().get(obj), simdjson::SUCCESS);
  EXPECT_EQ(GetMapDataAsInt16(obj, "port"), 0);
  // The total is the ten logged rows, so a missing key gives 0 without logging.
  EXPECT_EQ(Count("port, "), 10);
}

TEST_F(PortTest, LogLineShowsKeyValueAndKind) {
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  ASSERT_EQ(parser.parse(std::string(R"({"port":"80a"})")).get_object().get(obj),
            simdjson::SUCCESS);
  GetMapDataAsInt16(obj, "port");
  // The line carries the key, the raw value and the kind of the JSON value, in that order.
  EXPECT_EQ(Count("[Diag] failed to call GetMapDataAsUInt16: port, 80a, string\n"), 1) << Log();
}

TEST(FormatShortestGTest, Forms) {
  struct Case {
    double value;
    const char* text;
  };
  // The value is written like %g but with the fewest digits that read back to the same double.
  // Exponent form is used from 1e6 up and below 1e-4, so 123456.7 stays plain while 1234567
  // becomes 1.234567e+06. The sign of -0 is kept.
  const Case cases[] = {
      {3.5, "3.5"},
      {100000, "100000"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {123456.7, "123456.7"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e100, "1e+100"},
      {-1.5e-300, "-1.5e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatShortestG(c.value), c.text);
  }
}

}  // namespace
}  // namespace profile
