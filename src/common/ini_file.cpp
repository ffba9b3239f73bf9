/*
 * Keeps an INI file as its list of text lines, comments and blank lines included, and works on
 * that list in place. Each lookup strips comments and finds headers and "key = value" lines afresh
 * on every scan. Edits insert or drop whole lines, and Save writes the list back joined by
 * newlines. Reads take syncLock shared and edits take it exclusively; loading and saving any file
 * also hold the process-wide _iniLoaderLock, taken before syncLock. The value parsers turn a
 * looked-up text into a bool or an integer, and a failure quotes the text.
 */
#include "common/ini_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/log.h"
#include "common/utf8.h"
#include "platform/unique_fd.h"

namespace common {

namespace {

// Held for the whole of every load and every save of any INI file.
std::mutex _iniLoaderLock;

// Strips spaces only, so tabs stay part of a key or value; an empty or all-space text gives an
// empty view.
std::string_view TrimBlanks(std::string_view s) {
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::string_view TrimTrailing(std::string_view s, std::string_view chars) {
  std::size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

Status OsError(std::string_view op, const std::string& path, int err) {
  return Status::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Each "\n", "\r", "\r\n" or "\n\r" ends one line, so "a\r\nb\n\nc" gives "a", "b", "", "c"; a
// line ended by a break is trimmed of spaces, and a last line without a break is kept only when
// not empty.
std::vector<std::string> SplitLines(std::string_view data) {
  std::vector<std::string> lines;
  std::string current;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t size = data.size();
  std::size_t i = 0;
  while (i < size) {
    unsigned char c = bytes[i];
    if (c == '\n' || c == '\r') {
      const unsigned char pair = c == '\n' ? '\r' : '\n';
      ++i;
      // Only the other break character joins the pair: "\r\r" is two breaks with an empty line
      // between them.
      if (i < size && bytes[i] == pair) ++i;
      lines.emplace_back(TrimBlanks(current));
      current.clear();
      continue;
    }
    std::size_t n = common::Utf8SequenceLength(bytes + i, size - i);
    // A byte that starts no valid UTF-8 sequence becomes one replacement character, and the scan
    // moves on by that single byte.
    if (n == 0) {
      current.append(kUtf8Replacement);
      ++i;
    } else {
      current.append(data.substr(i, n));
      i += n;
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// Reads a whole regular file. A FIFO, a device or a file above the size limit
// is refused rather than read, so a wrong path can neither block nor exhaust
// memory.
StatusOr<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK makes the open of a FIFO without a writer return at once, so the check below
  // refuses it instead of the open waiting.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return OsError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Errorf("read {}: not a regular file", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    if (n == 0) return out;
    // The limit is checked before appending, so the text never grows past kMaxIniFileBytes; a file
    // of exactly that size is still read.
    if (out.size() + static_cast<std::size_t>(n) > kMaxIniFileBytes) {
      return Status::Errorf("read {}: file larger than {} bytes", path, kMaxIniFileBytes);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status NotAccepted(std::string_view text, std::string_view what) {
  return Status::Errorf("'{}' is not {}", text, what);
}

template <class Int>
StatusOr<Int> ParseSigned(std::string_view text) {
  const std::string_view whole = text;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return NotAccepted(whole, "an integer");
  }
  Int v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != text.data() + text.size()) {
    return NotAccepted(whole, "an integer");
  }
  if (ec != std::errc()) return NotAccepted(whole, "in range");
  return v;
}

template <class UInt>
StatusOr<UInt> ParseUnsigned(std::string_view text) {
  // The leading-digit check refuses any sign, "-1" and "+1" alike, with the unsigned message;
  // "70000" as uint16 fails as not in range.
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return NotAccepted(text, "an unsigned integer");
  }
  UInt v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ptr != text.data() + text.size()) return NotAccepted(text, "an unsigned integer");
  if (ec != std::errc()) return NotAccepted(text, "in range");
  return v;
}

}  // namespace

std::string removeAfter(std::string_view text, std::string_view cut) {
  std::size_t pos = text.find(cut);
  if (pos != std::string_view::npos) text = text.substr(0, pos);
  return std::string(TrimBlanks(text));
}

// The text is cut at the first "#", then at the first ";", with no quoting, so "a = x;y # z"
// leaves "a = x" and no value can hold either character.
std::string removeComment(std::string_view line) {
  return removeAfter(removeAfter(line, "#"), ";");
}

// Needs at least three characters, so "[]" is no header; the name inside is not trimmed, so "[ A
// ]" never matches section "A".
bool isSection(std::string_view cut_text) {
  return cut_text.size() >= 3 && cut_text.front() == '[' && cut_text.back() == ']';
}

// Exactly one "=" is required: "a = b = c" gives none and scans skip the line. Either side may be
// empty, so "= x" yields key "" and value "x".
std::optional<std::pair<std::string, std::string>> splitKeyValue(std::string_view cut_text) {
  std::size_t eq = cut_text.find('=');
  if (eq == std::string_view::npos || cut_text.find('=', eq + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(TrimBlanks(cut_text.substr(0, eq))),
                        std::string(TrimBlanks(cut_text.substr(eq + 1))));
}

// Writes "key = value" with single spaces, which splitKeyValue reads back as the same trimmed
// pair.
std::string getKeyWithValue(std::string_view key, std::string_view value) {
  std::string line(TrimBlanks(key));
  line.append(" = ").append(TrimBlanks(value));
  return line;
}

std::vector<std::string> getKeyWithValues(std::string_view key,
                                          const std::vector<std::string>& values) {
  std::vector<std::string> lines;
  lines.reserve(values.size());
  for (const std::string& v : values) lines.push_back(getKeyWithValue(key, v));
  return lines;
}

// Case-sensitive exact match against six words each way, so "yes", "tRue" or "TRUE " fail.
StatusOr<bool> ParseIniBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return NotAccepted(text, "a truth word");
}

template <class Int>
StatusOr<Int> ParseIniInt(std::string_view text) {
  if constexpr (std::is_signed_v<Int>) {
    return ParseSigned<Int>(text);
  } else {
    return ParseUnsigned<Int>(text);
  }
}
// Only these six integer types are instantiated here for callers.
template StatusOr<std::int16_t> ParseIniInt(std::string_view);
template StatusOr<std::int32_t> ParseIniInt(std::string_view);
template StatusOr<std::int64_t> ParseIniInt(std::string_view);
template StatusOr<std::uint16_t> ParseIniInt(std::string_view);
template StatusOr<std::uint32_t> ParseIniInt(std::string_view);
template StatusOr<std::uint64_t> ParseIniInt(std::string_view);

IniFile::IniFile(std::string file_path, std::vector<std::string> lines_in)
    : filePath_(std::move(file_path)), lines(std::move(lines_in)) {}

// Returns a copy taken under the shared lock, so later edits do not change it.
std::vector<std::string> IniFile::Lines() const {
  std::shared_lock lock(syncLock);
  return lines;
}

// The header must equal "[section]" exactly after comment removal; lines before the first header
// belong to no section, and a section that appears twice is visited in both parts. The visitor
// runs with syncLock held shared, so it must not call a method of this object that edits it.
void IniFile::ScanKeyLines(std::string_view section, const KeyLineVisitor& visit) const {
  const std::string header = fmt::format("[{}]", section);
  std::shared_lock lock(syncLock);
  bool in_section = false;
  for (const std::string& line : lines) {
    std::string cut = removeComment(line);
    if (isSection(cut)) {
      in_section = cut == header;
      continue;
    }
    if (!in_section) continue;
    if (auto kv = splitKeyValue(cut)) visit(kv->first, kv->second);
  }
}

// Collects every value of the key in the section, sorts them and joins them with newlines: lines
// "b = 2" then "b = 1" give "1\n2". A key with an empty value is still found and gives "".
StatusOr<std::string> IniFile::GetValue(std::string_view section, std::string_view key) const {
  std::vector<std::string> values;
  bool found = false;
  ScanKeyLines(section, [&](std::string_view k, std::string_view v) {
    if (k != key) return;
    found = true;
    values.emplace_back(v);
  });
  if (!found) return Status::Errorf("not found '{}'", key);
  std::sort(values.begin(), values.end());
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(values[i]);
  }
  return joined;
}

// Drops every line of the key in every part of the section, together with any comment on that
// line, and keeps all other lines in their order.
void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  const std::string header = fmt::format("[{}]", section);
  std::unique_lock lock(syncLock);
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  bool in_section = false;
  for (std::string& line : lines) {
    std::string cut = removeComment(line);
    if (isSection(cut)) {
      in_section = cut == header;
    } else if (in_section) {
      auto kv = splitKeyValue(cut);
      if (kv && kv->first == key) continue;
    }
    kept.push_back(std::move(line));
  }
  lines = std::move(kept);
}

// Gives the index after the last line of the section's last part, blank and comment lines
// included, or -1 when there is no header. For "[A]", "x = 1", "", "[B]" and section A it returns
// 3, so new lines go before "[B]". syncLock must be held.
int IniFile::InsertPositionLocked(std::string_view section) const {
  const std::string header = fmt::format("[{}]", section);
  int position = -1;
  bool in_section = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string cut = removeComment(lines[i]);
    if (isSection(cut)) in_section = cut == header;
    if (in_section) position = static_cast<int>(i) + 1;
  }
  return position;
}

int IniFile::findInsertablePositionInSection(std::string_view section) const {
  std::shared_lock lock(syncLock);
  return InsertPositionLocked(section);
}

void IniFile::InsertLines(std::string_view section, const std::vector<std::string>& new_lines) {
  std::unique_lock lock(syncLock);
  int position = InsertPositionLocked(section);
  // With no header for the section the new lines are dropped, and no failure is reported.
  if (position < 0 || new_lines.empty()) return;
  lines.insert(lines.begin() + position, new_lines.begin(), new_lines.end());
}

// Adds a line and leaves earlier lines of the key, so after two calls GetValue returns both values
// sorted and joined.
void IniFile::SetValue(std::string_view section, std::string_view key, std::string_view value) {
  InsertLines(section, {getKeyWithValue(key, value)});
}

void IniFile::addItems(std::string_view section, std::string_view key,
                       const std::vector<std::string>& values) {
  InsertLines(section, getKeyWithValues(key, values));
}

// Writes "true" or "false", both words that ParseIniBool accepts.
void IniFile::NewKey(std::string_view section, std::string_view key, bool value) {
  SetValue(section, key, value ? "true" : "false");
}
void IniFile::NewKey(std::string_view section, std::string_view key, std::int16_t value) {
  SetValue(section, key, std::to_string(value));
}
void IniFile::NewKey(std::string_view section, std::string_view key, std::int32_t value) {
  SetValue(section, key, std::to_string(value));
}
void IniFile::NewKey(std::string_view section, std::string_view key, std::int64_t value) {
  SetValue(section, key, std::to_string(value));
}
void IniFile::NewKey(std::string_view section, std::string_view key, std::string_view value) {
  SetValue(section, key, value);
}
// One "key = value" line for each element, in the vector's order.
void IniFile::NewKey(std::string_view section, std::string_view key,
                     const std::vector<std::string>& values) {
  addItems(section, key, values);
}

// An open failure is logged, not returned. O_TRUNC empties the file before the content is built,
// so that content is written into an empty file.
void IniFile::Save() const {
  std::scoped_lock loader(_iniLoaderLock);
  int fd = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    WriteAgentLog(AgentLogCodeDef_Agent_DiagInfo, "failed to write ini file: {}",
                  OsError("open", filePath_, errno).message());
    return;
  }
  std::string content;
  {
    std::shared_lock lock(syncLock);
    std::size_t total = 0;
    for (const std::string& line : lines) total += line.size() + 1;
    content.reserve(total);
    // Every line, the last one included, ends with "\n".
    for (const std::string& line : lines) content.append(line).push_back('\n');
  }
  // One buffer, written in as few calls as the kernel allows, keeps the window
  // in which the file is partly written as short as possible.
  std::string_view rest = content;
  // Loops over short writes and retries EINTR; any other write failure ends the loop, and the file
  // keeps what was written up to then.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

StatusOr<std::shared_ptr<IniFile>> LoadINIFile(const std::string& path) {
  // The loader lock keeps this read from seeing a file that a Save in this process is still
  // writing.
  std::scoped_lock loader(_iniLoaderLock);
  StatusOr<std::string> data = ReadWholeFile(path);
  if (!data.ok()) return data.status();
  std::vector<std::string> lines = SplitLines(*data);
  bool has_server = false;
  for (std::string& line : lines) {
    // The breaks are already gone, so this mainly strips trailing spaces from a last line that had
    // no break; "[SERVER]" is then matched exactly.
    line.resize(TrimTrailing(line, "\n\r ").size());
    if (line == "[SERVER]") has_server = true;
  }
  // Without a "[SERVER]" line, a blank line, the header and another blank line are appended in
  // memory so that inserts into SERVER have a place. An empty file becomes "", "[SERVER]", "" with
  // insert position 3. The file itself changes only on Save.
  if (!has_server) {
    lines.emplace_back();
    lines.emplace_back("[SERVER]");
    lines.emplace_back();
  }
  return std::make_shared<IniFile>(path, std::move(lines));
}

}  // namespace common
