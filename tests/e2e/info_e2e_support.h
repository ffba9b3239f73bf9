#pragma once

// Test-side pieces for the end-to-end tests of the information, upload and
// file-status commands: a reader of the data server's typed values that keeps
// every map in wire order and knows the kinds the master's own decoder does
// not read (LONGS, TABLE), ZIP archives built with libzip, unique names under
// /tmp that are removed afterwards, and a bounded wait for a named message on
// a scripted slave.

#include <poll.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ByteOrder/byte_order.h"
#include "base/bytes.h"
#include "common/enums.h"
#include "fakes/read_into.h"
#include "fakes/slave_client.h"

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

}  // namespace info_e2e
