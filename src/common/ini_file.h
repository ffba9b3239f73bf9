#pragma once

// The configuration file as its list of lines. Reading scans the lines,
// editing inserts or removes whole lines and saving writes the list back, so
// the operator's comments, blank lines and ordering survive every edit.
//
// Line syntax, applied only while scanning (a stored line is never changed by
// reading):
//   - comments: the text is cut at the first '#', then at the first ';';
//   - a header is "[name]" (case-sensitive, no blanks inside the brackets);
//   - a key line has exactly one '='; key and value are trimmed of blanks.
// "Blank" means the space character only; a tab is an ordinary character.
//
// Locks: LoadINIFile and Save hold the process-wide loader lock for their
// whole run, so that a save never overlaps a load; each IniFile has its own
// reader/writer lock (syncLock) beneath it. Any thread may use an IniFile.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"

namespace common {

// Line syntax helpers.
std::string removeAfter(std::string_view text, std::string_view cut);
std::string removeComment(std::string_view line);
bool isSection(std::string_view cut_text);
// The key and value of a key line (from its comment-cut text), or nothing.
std::optional<std::pair<std::string, std::string>> splitKeyValue(std::string_view cut_text);
std::string getKeyWithValue(std::string_view key, std::string_view value);
std::vector<std::string> getKeyWithValues(std::string_view key,
                                          const std::vector<std::string>& values);

// Value conversions of the key mapping: a truth word ("1", "t", "T", "TRUE",
// "true", "True" and the false ones), a decimal integer in range (a leading
// '+' is allowed; '-' for signed types only). Anything else fails.
StatusOr<bool> ParseIniBool(std::string_view text);
// Int is one of std::int16_t, int32_t, int64_t, uint16_t, uint32_t, uint64_t.
template <class Int>
StatusOr<Int> ParseIniInt(std::string_view text);

// One field of a record that a section can set: its INI key and the member it
// goes to. Only these member types exist, so an unsupported field cannot be
// declared at all.
template <class Record>
using IniMember = std::variant<bool Record::*, std::int16_t Record::*, std::int32_t Record::*,
                               std::int64_t Record::*, std::uint16_t Record::*,
                               std::uint32_t Record::*, std::uint64_t Record::*,
                               std::string Record::*, std::vector<std::string> Record::*>;

template <class Record>
struct IniField {
  std::string_view key;
  IniMember<Record> member;
};

class IniFile {
 public:
  IniFile(std::string file_path, std::vector<std::string> lines);
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  const std::string& filePath() const { return filePath_; }
  // A copy of the current lines.
  std::vector<std::string> Lines() const;

  // For every key line of `section` in file order whose key is not empty, the
  // first field with that key takes the value: text as is, a list appends, a
  // bool or an integer only when the text converts. Never fails.
  template <class Record>
  void MapTo(std::string_view section, Record& record,
             std::span<const IniField<Record>> fields) const {
    ScanKeyLines(section, [&](std::string_view key, std::string_view value) {
      if (key.empty()) return;
      for (const IniField<Record>& field : fields) {
        if (field.key != key) continue;
        std::visit([&](auto member) { SetField(record.*member, value); }, field.member);
        return;
      }
    });
  }

  // Every value of `key` in `section`, sorted by byte and joined with "\n".
  // Fails with "not found '<key>'" when the section does not set the key.
  StatusOr<std::string> GetValue(std::string_view section, std::string_view key) const;

  // Removes every key line of `key` in `section`; all other lines stay.
  void DeleteKey(std::string_view section, std::string_view key);
  // Inserts "key = value" after the last line of the section's last
  // occurrence. Existing lines for the key stay: delete them first. Nothing
  // happens when the section does not occur.
  void SetValue(std::string_view section, std::string_view key, std::string_view value);
  // Like SetValue, one line per value, in order.
  void addItems(std::string_view section, std::string_view key,
                const std::vector<std::string>& values);

  // Writes a typed value: bool as "true"/"false", integers in decimal, a
  // text as one line, a list as one line per element.
  void NewKey(std::string_view section, std::string_view key, bool value);
  void NewKey(std::string_view section, std::string_view key, std::int16_t value);
  void NewKey(std::string_view section, std::string_view key, std::int32_t value);
  void NewKey(std::string_view section, std::string_view key, std::int64_t value);
  void NewKey(std::string_view section, std::string_view key, std::string_view value);
  void NewKey(std::string_view section, std::string_view key, const char* value) {
    NewKey(section, key, std::string_view(value));
  }
  void NewKey(std::string_view section, std::string_view key,
              const std::vector<std::string>& values);

  // Index just after the last line of the section's last occurrence, or -1.
  int findInsertablePositionInSection(std::string_view section) const;

  // Writes every line followed by "\n" to filePath (created 0644, truncated).
  // A file that cannot be opened is logged as "failed to write ini file: ..."
  // and the lines in memory stay.
  void Save() const;

 private:
  using KeyLineVisitor = std::function<void(std::string_view key, std::string_view value)>;
  void ScanKeyLines(std::string_view section, const KeyLineVisitor& visit) const;
  int InsertPositionLocked(std::string_view section) const;
  void InsertLines(std::string_view section, const std::vector<std::string>& new_lines);

  // A value that does not convert leaves the field as it was.
  static void SetField(bool& field, std::string_view value) {
    field = ParseIniBool(value).value_or(field);
  }
  template <class Int>
  static void SetField(Int& field, std::string_view value) {
    field = ParseIniInt<Int>(value).value_or(field);
  }
  static void SetField(std::string& field, std::string_view value) { field.assign(value); }
  static void SetField(std::vector<std::string>& field, std::string_view value) {
    field.emplace_back(value);
  }

  const std::string filePath_;
  mutable std::shared_mutex syncLock;
  std::vector<std::string> lines;  // guarded by syncLock
};

// Loads the file at `path` as lines (any line end: LF, CR, CR LF or LF CR;
// invalid UTF-8 bytes become U+FFFD) and appends an empty "[SERVER]" section
// when no line is exactly "[SERVER]". The file on disk is not changed. Fails
// with the reason ("open <path>: No such file or directory", "read <path>:
// not a regular file", ...).
StatusOr<std::shared_ptr<IniFile>> LoadINIFile(const std::string& path);

// Files larger than this are refused at load: a configuration file is small,
// and the limit keeps a wrong path (a device, a huge log) from exhausting
// memory.
inline constexpr std::size_t kMaxIniFileBytes = 16u << 20;

}  // namespace common
