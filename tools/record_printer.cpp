/*
 * Turns each packet a master sends into one printable line for the demo data server, and builds
 * the map the server sends back for a session request. RecordPrinter::Describe sorts packets by
 * type, command and subcommand. Raw records (722/2) carry a 4-byte big-endian kind and a body of
 * length-prefixed items read through ItemReader. Records (722/1) carry a 2-byte type and
 * fixed-width fields read through ByteOrder::Reader. Each describer returns a line or an error
 * status, and Line turns an error into a "does not decode" line. Raw totals are remembered per
 * kind, so a repeated line is suppressed.
 */
#include "record_printer.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/stream_builders.h"
#include "base/status.h"
#include "common/enums.h"
#include "common/utf8.h"

namespace demo {

namespace {

using Bytes = std::span<const std::uint8_t>;
using common::Status;
using common::StatusOr;

// Packets with keys other than these fall through to the generic byte-count line.
constexpr common::CommandKey kCommandSession = 1;
constexpr common::CommandKey kCommandAgentDataPut = 722;
constexpr common::SubCommandKey kSubCommandRecord = 1;
constexpr common::SubCommandKey kSubCommandRawRecord = 2;

// Every item and list of a raw record starts with this length prefix: one
// byte up to 127, else a marker byte and 2, 3 or 4 big-endian bytes.
class ItemReader {
 public:
  explicit ItemReader(Bytes bytes) : bytes_(bytes) {}

  // The reader only moves forward; pos_ never passes bytes_.size() because Take checks before
  // advancing.
  bool Empty() const { return pos_ == bytes_.size(); }
  Bytes Rest() const { return bytes_.subspan(pos_); }

  // One byte up to 0x7F is the length itself. The markers 0xFE, 0xFD and 0xFC announce 2, 3 or 4
  // big-endian bytes: for example, FE 01 2C gives 300. Any other byte above 0x7F is refused, and a
  // 4-byte value with its top bit set is refused as negative.
  StatusOr<std::uint32_t> Length() {
    StatusOr<std::uint8_t> first = Byte();
    if (!first.ok()) return first.status();
    int width = 0;
    switch (*first) {
      case 0xFE:
        width = 2;
        break;
      case 0xFD:
        width = 3;
        break;
      case 0xFC:
        width = 4;
        break;
      default:
        if (*first > 0x7F) return Status::Errorf("bad length marker 0x{:02x}", *first);
        return std::uint32_t{*first};
    }
    std::uint32_t length = 0;
    for (int i = 0; i < width; ++i) {
      StatusOr<std::uint8_t> b = Byte();
      if (!b.ok()) return b.status();
      length = (length << 8) | *b;
    }
    if (length > 0x7FFFFFFF) return Status::Error("negative length");
    return length;
  }

  // One item: its length prefix and that many payload bytes.
  StatusOr<Bytes> Item() {
    StatusOr<std::uint32_t> length = Length();
    if (!length.ok()) return length.status();
    // Take refuses a length larger than the bytes left.
    return Take(*length);
  }

  StatusOr<Bytes> Take(std::size_t n) {
    // The comparison is written as size minus pos so that a huge n cannot overflow pos_ + n. On
    // failure nothing is consumed.
    if (bytes_.size() - pos_ < n) return Status::Error("cut short");
    Bytes out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  StatusOr<std::uint8_t> Byte() {
    StatusOr<Bytes> b = Take(1);
    if (!b.ok()) return b.status();
    return (*b)[0];
  }

  Bytes bytes_;
  std::size_t pos_ = 0;
};

// `count` items from the reader.
StatusOr<std::vector<Bytes>> Items(ItemReader& reader, std::uint32_t count) {
  std::vector<Bytes> items;
  for (std::uint32_t i = 0; i < count; ++i) {
    StatusOr<Bytes> item = reader.Item();
    if (!item.ok()) return item.status().Prefixed(fmt::format("item {}", i + 1));
    items.push_back(*item);
  }
  return items;
}

// A list or a nested record's payload: a count prefix, then that many items.
// Each item takes at least one byte, so a count beyond the bytes left is a
// lie that is refused before anything is reserved for it.
StatusOr<std::vector<Bytes>> CountedItems(ItemReader& reader) {
  StatusOr<std::uint32_t> count = reader.Length();
  if (!count.ok()) return count.status();
  // For example, a count of 50 with 10 bytes left is refused at once, without reading 10 items
  // first.
  if (*count > reader.Rest().size()) return Status::Errorf("count {} beyond the bytes", *count);
  return Items(reader, *count);
}

// Bytes after the last counted item are not examined.
StatusOr<std::vector<Bytes>> NestedItems(Bytes payload) {
  ItemReader reader(payload);
  return CountedItems(reader);
}

// An encoded integer: 0 to 8 bytes of two's complement, most significant
// first.
StatusOr<std::int64_t> Encoded(Bytes payload) {
  // Sign-extends from the first byte's top bit. For example, FF 38 starts from all ones and
  // becomes -200, while 00 C8 gives 200. An empty payload is 0, which is how zero fields travel as
  // empty items.
  if (payload.size() > 8) return Status::Errorf("{}-byte integer", payload.size());
  if (payload.empty()) return std::int64_t{0};
  std::uint64_t value = (payload[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : payload) value = (value << 8) | b;
  return static_cast<std::int64_t>(value);
}

// Needs the exact width, so an 8-byte txid sent as an empty or shorter item is an error rather
// than 0.
StatusOr<std::int64_t> Fixed(Bytes payload, std::size_t width) {
  if (payload.size() != width) {
    return Status::Errorf("{} bytes where {} belong", payload.size(), width);
  }
  return Encoded(payload);
}

std::string Address(Bytes payload) {
  // A present value begins with the presence byte.
  if (payload.empty()) return "none";
  Bytes address = payload.subspan(1);
  char text[INET6_ADDRSTRLEN] = {};
  if (address.size() == 4 && ::inet_ntop(AF_INET, address.data(), text, sizeof text)) return text;
  if (address.size() == 16 && ::inet_ntop(AF_INET6, address.data(), text, sizeof text)) {
    return text;
  }
  return fmt::format("{} address bytes", address.size());
}

// A text as one line: valid UTF-8, no control characters, at most
// kMaxShownText bytes (cut at a character boundary).
std::string Plain(std::string_view text) {
  // The cut backs up over UTF-8 continuation bytes (10xxxxxx), so a multi-byte character is
  // dropped whole rather than split. text[end] is the first byte left out.
  bool cut = text.size() > kMaxShownText;
  if (cut) {
    std::size_t end = kMaxShownText;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  std::string repaired;
  // Repairing comes before the control-character pass, so each byte left is either ASCII or part
  // of a valid character, and replacing ASCII controls with spaces keeps the text on one line.
  common::AppendRepairedUtf8(repaired, text);
  for (char& c : repaired) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  if (cut) repaired += "...";
  return repaired;
}

// Quotes the text so that empty and space-only values stay visible in the line.
std::string Shown(std::string_view text) { return fmt::format("\"{}\"", Plain(text)); }

// A number of any integer kind, exactly; 0 for none and for other kinds.
std::int64_t Exact(const common::TYPE* value) {
  using namespace ProtocolExtension;
  // dynamic_cast of a null pointer gives null, so a missing map entry also ends in 0.
  if (const auto* v = dynamic_cast<const LONG*>(value)) return v->Data;
  if (const auto* v = dynamic_cast<const INT*>(value)) return v->Data;
  if (const auto* v = dynamic_cast<const SHORT*>(value)) return v->Data;
  if (const auto* v = dynamic_cast<const BYTE*>(value)) return v->Data;
  return 0;
}

// Kinds not listed here are all counted together as "other".
std::string_view ElementKindName(std::uint8_t kind) {
  switch (kind) {
    case 1:
      return "error";
    case 16:
      return "method";
    case 32:
      return "external call";
    case 48:
      return "sql";
    case 64:
      return "fetch";
    case 80:
      return "message";
    case 96:
      return "db message";
    case 128:
      return "file";
    case 144:
      return "socket";
    case 208:
      return "method param";
    case 224:
      return "method return";
  }
  return "other";
}

std::string_view TextKindName(std::uint8_t kind) {
  // Indexed by the text kind code; code 0 and codes past the end both show as "?".
  static constexpr std::string_view kNames[] = {
      "?",       "method",      "sql",          "event", "service",   "txcall",
      "browser", "thread name", "thread stack", "user",  "db source", "stack trace"};
  return kind < std::size(kNames) ? kNames[kind] : "?";
}

// --- raw records (command 722/2)

StatusOr<std::string> DescribePoint(ItemReader& body) {
  // Every field is parsed before any is checked, and the first failure in the list below is the
  // one returned.
  StatusOr<std::vector<Bytes>> items = CountedItems(body);
  if (!items.ok()) return items.status();
  const std::vector<Bytes>& it = *items;
  // 19 items is the least that still reaches index 18, the highest one read.
  if (it.size() < 19) return Status::Errorf("{} items where 22 belong", it.size());
  StatusOr<std::int64_t> txid = Fixed(it[10], 8);
  StatusOr<std::int64_t> service = Fixed(it[18], 4);
  StatusOr<std::int64_t> error = Fixed(it[16], 2);
  StatusOr<std::int64_t> elapsed = Encoded(it[2]);
  StatusOr<std::int64_t> cpu = Encoded(it[3]);
  StatusOr<std::int64_t> sqlCount = Encoded(it[4]);
  StatusOr<std::int64_t> sqlTime = Encoded(it[5]);
  StatusOr<std::int64_t> externalCount = Encoded(it[6]);
  StatusOr<std::int64_t> fetchCount = Encoded(it[8]);
  for (const auto* v : {&txid, &service, &error, &elapsed, &cpu, &sqlCount, &sqlTime,
                        &externalCount, &fetchCount}) {
    if (!v->ok()) return v->status();
  }
  return fmt::format(
      "point    txid {} service {}: elapsed {}, cpu {}, sql {} ({}), fetch {}, external {}, "
      "client {}, error {}",
      *txid, *service, *elapsed, *cpu, *sqlCount, *sqlTime, *fetchCount, *externalCount,
      Address(it[11]), *error);
}

StatusOr<std::string> DescribeProfile(ItemReader& body) {
  StatusOr<std::vector<Bytes>> items = CountedItems(body);
  if (!items.ok()) return items.status();
  // The three items are the txid (8 bytes), the service (4 bytes), and a nested list of elements
  // that is itself counted.
  if (items->size() != 3) return Status::Errorf("{} items where 3 belong", items->size());
  StatusOr<std::int64_t> txid = Fixed((*items)[0], 8);
  if (!txid.ok()) return txid.status();
  StatusOr<std::int64_t> service = Fixed((*items)[1], 4);
  if (!service.ok()) return service.status();
  StatusOr<std::vector<Bytes>> elements = NestedItems((*items)[2]);
  if (!elements.ok()) return elements.status().Prefixed("elements");

  // Element kinds in the order they first appear, with their counts.
  std::vector<std::pair<std::string_view, int>> kinds;
  for (Bytes element : *elements) {
    StatusOr<std::vector<Bytes>> parts = NestedItems(element);
    // Each element is a nested list whose first part must be a single kind byte.
    if (!parts.ok() || parts->empty() || (*parts)[0].size() != 1) {
      return Status::Error("an element without its kind");
    }
    std::string_view name = ElementKindName((*parts)[0][0]);
    auto at = std::find_if(kinds.begin(), kinds.end(), [&](auto& k) { return k.first == name; });
    if (at == kinds.end()) {
      kinds.emplace_back(name, 1);
    } else {
      ++at->second;
    }
  }
  std::string summary;
  for (const auto& [name, count] : kinds) {
    // For example, two method elements and then one sql element give " (2 method, 1 sql)".
    summary += fmt::format("{}{} {}", summary.empty() ? " (" : ", ", count, name);
  }
  if (!summary.empty()) summary += ")";
  return fmt::format("profile  txid {} service {}: {} elements{}", *txid, *service,
                     elements->size(), summary);
}

StatusOr<std::string> DescribeDbConnections(ItemReader& body) {
  StatusOr<std::vector<Bytes>> list = CountedItems(body);
  if (!list.ok()) return list.status();
  std::string line = "db connections:";
  for (Bytes entry : *list) {
    StatusOr<std::vector<Bytes>> fields = NestedItems(entry);
    if (!fields.ok()) return fields.status();
    // Each entry has three fields: the name, then the total and the active count as encoded
    // integers.
    if (fields->size() != 3) return Status::Errorf("{} fields where 3 belong", fields->size());
    StatusOr<std::int64_t> total = Encoded((*fields)[1]);
    StatusOr<std::int64_t> active = Encoded((*fields)[2]);
    if (!total.ok()) return total.status();
    if (!active.ok()) return active.status();
    std::string_view name(reinterpret_cast<const char*>((*fields)[0].data()), (*fields)[0].size());
    line += fmt::format(" {} total {}, active {}", Shown(name), *total, *active);
  }
  return line;
}

StatusOr<std::string> DescribeRunning(ItemReader& body) {
  // Only the list's count prefix is read; the service entries after it are not decoded.
  StatusOr<std::uint32_t> count = body.Length();
  if (!count.ok()) return count.status();
  return fmt::format("running transactions: {}", *count);
}

StatusOr<std::string> DescribeTotal(ItemReader& body, std::string_view what) {
  // The body is a single encoded-integer item.
  StatusOr<Bytes> item = body.Item();
  if (!item.ok()) return item.status();
  StatusOr<std::int64_t> value = Encoded(*item);
  if (!value.ok()) return value.status();
  return fmt::format("{} total: {}", what, *value);
}

// --- records (command 722/1)

StatusOr<std::string> DescribeText(ByteOrder::Reader& body) {
  StatusOr<std::uint8_t> kind = body.ReadBigEndian<std::uint8_t>();
  if (!kind.ok()) return kind.status();
  StatusOr<std::int32_t> hash = body.ReadBigEndian<std::int32_t>();
  if (!hash.ok()) return hash.status();
  std::uint32_t length = 0;
  // The prefix width follows the text kind: four bytes for sql, one for user id, two for every
  // other kind.
  if (*kind == common::TextRecordTypeSql) {
    StatusOr<std::uint32_t> n = body.ReadBigEndian<std::uint32_t>();
    if (!n.ok()) return n.status();
    length = *n;
  } else if (*kind == common::TextRecordTypeUserId) {
    StatusOr<std::uint8_t> n = body.ReadBigEndian<std::uint8_t>();
    if (!n.ok()) return n.status();
    length = *n;
  } else {
    StatusOr<std::uint16_t> n = body.ReadBigEndian<std::uint16_t>();
    if (!n.ok()) return n.status();
    length = *n;
  }
  // Checked before Take, so a declared length longer than the body is reported instead of being
  // read.
  if (body.Remaining() < length) return Status::Error("text cut short");
  Bytes text = body.Take(length);
  return fmt::format("text     {} {}: {}", TextKindName(*kind), *hash,
                     Shown({reinterpret_cast<const char*>(text.data()), text.size()}));
}

StatusOr<std::string> DescribeWarning(ByteOrder::Reader& body) {
  // Ten tagged values, zero ones as nulls; the first seven hold the type
  // (2), the transaction id (6) and the object id (7).
  std::int64_t values[7] = {};
  for (std::int64_t& v : values) {
    ProtocolExtension::DecodeResult value = ProtocolExtension::Decode(body);
    if (!value.ok()) return value.status();
    // Exact turns nulls and non-integer values into 0, so a zero field sent as null prints as 0.
    v = Exact(value->get());
  }
  return fmt::format("warning  type {} txid {} object {}", values[1], values[5], values[6]);
}

StatusOr<std::string> DescribeRealtime(ByteOrder::Reader& body) {
  // The layout is an 8-byte time, one byte that is skipped, a 4-byte agent id and a 2-byte entry
  // count; the time is read but not printed.
  StatusOr<std::int64_t> time = body.ReadBigEndian<std::int64_t>();
  if (!time.ok()) return time.status();
  body.Take(1);
  StatusOr<std::int32_t> agent = body.ReadBigEndian<std::int32_t>();
  if (!agent.ok()) return agent.status();
  StatusOr<std::uint16_t> count = body.ReadBigEndian<std::uint16_t>();
  if (!count.ok()) return count.status();

  std::string figures;
  // Each entry is a 2-byte key and a 1-byte type code, then 4 bytes for a float or an int and 8
  // bytes for a long.
  for (int i = 0; i < *count; ++i) {
    StatusOr<std::int16_t> key = body.ReadBigEndian<std::int16_t>();
    StatusOr<std::uint8_t> type = body.ReadBigEndian<std::uint8_t>();
    if (!key.ok() || !type.ok()) return Status::Errorf("entry {} cut short", i + 1);
    std::string value;
    if (*type == common::DT_FLOAT) {
      StatusOr<std::uint32_t> bits = body.ReadBigEndian<std::uint32_t>();
      if (!bits.ok()) return bits.status();
      float f = 0;
      // Reinterprets the big-endian bits as a float. For example, 41 48 00 00 becomes 12.5,
      // printed as "12.5" with the default one decimal.
      std::memcpy(&f, &*bits, sizeof f);
      // Host memory is whole MiB; the rate of a few transactions a second
      // needs two decimals to move.
      int decimals = *key == 422 ? 0 : *key == 601 ? 2 : 1;
      value = fmt::format("{:.{}f}", f, decimals);
    } else if (*type == common::DT_INT) {
      StatusOr<std::int32_t> v = body.ReadBigEndian<std::int32_t>();
      if (!v.ok()) return v.status();
      value = std::to_string(*v);
    } else if (*type == common::DT_LONG) {
      StatusOr<std::int64_t> v = body.ReadBigEndian<std::int64_t>();
      if (!v.ok()) return v.status();
      value = std::to_string(*v);
    } else {
      return Status::Errorf("entry {} of type code {}", i + 1, *type);
    }
    std::string entry;
    switch (*key) {
      case 401:
        entry = fmt::format("python cpu {}%", value);
        break;
      case 406:
        entry = fmt::format("python memory {} MiB", value);
        break;
      case 408:
        entry = fmt::format("uncollectable change {}", value);
        break;
      case 422:
        entry = fmt::format("host memory used {} MiB", value);
        break;
      case 423:
        entry = fmt::format("({}%)", value);
        break;
      case 424:
      case 426:
        // `continue` skips the append below, so these keys add nothing to the line.
        continue;  // the figure of 406 again
      case 601:
        entry = fmt::format("arrivals {}/s", value);
        break;
      default:
        entry = fmt::format("{}={}", *key, value);
    }
    // 423 follows 422 after a plain space, giving "host memory used 15872 MiB (48.0%)". Any other
    // entry is separated by a comma.
    figures += (figures.empty() || *key == 423 ? " " : ", ") + entry;
  }
  // For example, "realtime agent 7: python memory 12.5 MiB, 601=..." depending on the keys sent.
  return fmt::format("realtime agent {}:{}", *agent, figures);
}

// The session request's map: who is connecting.
StatusOr<std::string> DescribeSession(const ProtocolExtension::InputPacketData& packet) {
  ProtocolExtension::Decoded<ProtocolExtension::TMAP> map = packet.GetDataAsTMAP();
  if (!map.ok()) return map.status();
  // Missing keys print as 0 for numbers and as empty quoted-less text for strings, so a sparse map
  // still gives a full line.
  auto number = [&](std::string_view key) { return Exact((*map)->Find(key)); };
  auto text = [&](std::string_view key) -> std::string {
    const common::TYPE* v = (*map)->Find(key);
    return Plain(v ? v->ToString() : "");
  };
  return fmt::format("session  {} {} on host {} (pid {}): domain {}, instance {}, config {}",
                     text("name"), text("version"), text("hostName"), text("agentProcessKey"),
                     number("sid"), number("inst_id"), text("confFilePath"));
}

// Every describer's outcome becomes a line: an error is labelled with what was being decoded.
std::string Line(std::string_view what, const StatusOr<std::string>& described) {
  if (described.ok()) return *described;
  return fmt::format("{}: does not decode: {}", what, described.message());
}

}  // namespace

std::optional<std::string> RecordPrinter::Describe(
    const ProtocolExtension::InputPacketData& packet) {
  using ProtocolExtension::PacketType_Echo;
  using ProtocolExtension::PacketType_Request;
  // Echo packets are the only ones with no line at all.
  if (packet.Type == PacketType_Echo) return std::nullopt;
  Bytes body = packet.GetData();

  if (packet.Type == PacketType_Request && packet.CmdKey == kCommandSession && packet.SubKey == 1) {
    return Line("session", DescribeSession(packet));
  }

  // A raw record body shorter than the 4-byte kind falls through to the generic line.
  if (packet.Type == PacketType_Request && packet.CmdKey == kCommandAgentDataPut &&
      packet.SubKey == kSubCommandRawRecord && body.size() >= 4) {
    std::uint32_t kind = ByteOrder::LoadBigEndian<std::uint32_t>(body.first<4>());
    ItemReader reader(body.subspan(4));
    switch (kind) {
      case common::RootRawDataType_TRANSACTION:
        return Line("point", DescribePoint(reader));
      case common::RootRawDataType_PROFILE_LIST:
        return Line("profile", DescribeProfile(reader));
      default:
        break;
    }
    // Kinds not handled below keep this error and print as "raw record of kind N: does not decode:
    // unknown kind".
    StatusOr<std::string> total = Status::Error("unknown kind");
    if (kind == common::RootRawDataType_DB_CONNECTION_COUNT) total = DescribeDbConnections(reader);
    if (kind == common::RootRawDataType_ACTIVE_SERVICE_LIST) total = DescribeRunning(reader);
    if (kind == common::RootRawDataType_ACCUMULATED_GC_COUNT)
      total = DescribeTotal(reader, "gc count");
    if (kind == common::RootRawDataType_ACCUMULATED_GC_TIME)
      total = DescribeTotal(reader, "gc time");
    std::string line = Line(fmt::format("raw record of kind {}", kind), total);
    // operator[] creates an empty entry for a new kind. Because a line is never empty, the first
    // line for each kind is always printed; after that, a line equal to the last one for its kind,
    // errors included, is suppressed.
    std::string& last = lastTotals_[kind];
    if (line == last) return std::nullopt;
    last = line;
    return line;
  }

  if (packet.Type == PacketType_Request && packet.CmdKey == kCommandAgentDataPut &&
      packet.SubKey == kSubCommandRecord && body.size() >= 2) {
    ByteOrder::Reader reader(body.subspan(2));
    switch (ByteOrder::LoadBigEndian<std::int16_t>(body.first<2>())) {
      case common::RecordFields_TYPE_TEXT:
        return Line("text", DescribeText(reader));
      case common::RecordFields_TYPE_ERROR:
        return Line("warning", DescribeWarning(reader));
      case common::RecordFields_TYPE_REALTIME_OBJECT:
        return Line("realtime", DescribeRealtime(reader));
      default:
        break;
    }
  }

  // "request " carries a trailing space to match the width of "response", so the columns line up.
  return fmt::format("{} {}/{}: {} bytes",
                     packet.Type == PacketType_Request ? "request " : "response", packet.CmdKey,
                     packet.SubKey, body.size());
}

// keepAliveTimeout is sent as 0, and assignedInstanceId is added only when the server assigns an
// instance.
common::ByteBuffer SessionAnswer(std::optional<std::int16_t> assignedId) {
  ProtocolExtension::StreamTMAP answer;
  answer.AppendString("result", "SUCCESS");
  answer.AppendString("dataServerVersionOrEmpty", "demo");
  answer.AppendInt32("keepAliveTimeout", 0);
  if (assignedId) answer.AppendInt16("assignedInstanceId", *assignedId);
  common::ByteBuffer out;
  answer.WriteStream(out);
  return out;
}

}  // namespace demo
