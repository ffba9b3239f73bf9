#include "ProtocolExtension/typed_value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/encoded_value.h"
#include "common/log.h"

namespace ProtocolExtension {

namespace {

// The element counts of INTS and STRINGS and the length of tiny bytes are
// short fields. Writing more elements than the field can say would leave the
// reader out of step with the rest of the stream, so the surplus is dropped.
constexpr std::size_t kMaxInts = 32767;
constexpr std::size_t kMaxStrings = 65535;

void WriteStringsPayload(common::ByteBuffer& buffer, std::span<const std::string> texts) {
  std::size_t n = std::min(texts.size(), kMaxStrings);
  ByteOrder::WriteInt16(buffer, static_cast<std::int16_t>(static_cast<std::uint16_t>(n)));
  for (std::size_t i = 0; i < n; ++i) ByteOrder::WriteString(buffer, texts[i]);
}

std::string NullText() { return "null"; }

}  // namespace

std::optional<bool> ParseTruthWord(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::string FloatToString(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::scientific);
  std::string out(text, result.ptr);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

void BYTE::WriteStream(common::ByteBuffer& buffer) const { buffer.push_back(Data); }
void SHORT::WriteStream(common::ByteBuffer& buffer) const { ByteOrder::WriteInt16(buffer, Data); }
void INT::WriteStream(common::ByteBuffer& buffer) const { ByteOrder::WriteInt32(buffer, Data); }
void LONG::WriteStream(common::ByteBuffer& buffer) const { ByteOrder::WriteInt64(buffer, Data); }

bool FLOAT::ToBool(bool) const {
  // NaN and infinities are not zero after truncation either.
  return std::trunc(Data) != 0;
}
void FLOAT::WriteStream(common::ByteBuffer& buffer) const { ByteOrder::WriteFloat(buffer, Data); }

template <>
void TextValue<common::DT_TINY_STRING>::WriteStream(common::ByteBuffer& buffer) const {
  ByteOrder::WriteTinyString(buffer, Data);
}
template <>
void TextValue<common::DT_STRING>::WriteStream(common::ByteBuffer& buffer) const {
  ByteOrder::WriteString(buffer, Data);
}
template <>
void TextValue<common::DT_LONG_STRING>::WriteStream(common::ByteBuffer& buffer) const {
  ByteOrder::WriteLongString(buffer, Data);
}

void LONG_BYTES::WriteStream(common::ByteBuffer& buffer) const {
  if (!Data) {
    ByteOrder::WriteInt32(buffer, 0);
    return;
  }
  std::size_t n = std::min(Data->size(), ByteOrder::kLongStringCap);
  ByteOrder::WriteInt32(buffer, static_cast<std::int32_t>(n));
  buffer.insert(buffer.end(), Data->begin(), Data->begin() + static_cast<std::ptrdiff_t>(n));
}

std::string INTS::ToString() const {
  std::string out = "int[";
  for (std::size_t i = 0; i < Data.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(Data[i]);
  }
  out += ']';
  return out;
}

void INTS::WriteStream(common::ByteBuffer& buffer) const {
  std::size_t n = std::min(Data.size(), kMaxInts);
  ByteOrder::WriteInt16(buffer, static_cast<std::int16_t>(n));
  for (std::size_t i = 0; i < n; ++i) ByteOrder::WriteInt32(buffer, Data[i]);
}

std::string STRINGS::ToString() const {
  std::string out;
  for (std::size_t i = 0; i < Data.size(); ++i) {
    if (i > 0) out += '\n';
    out += Data[i];
  }
  return out;
}

void STRINGS::WriteStream(common::ByteBuffer& buffer) const { WriteStringsPayload(buffer, Data); }

std::string TLIST::ToString() const {
  std::string out = "(TLIST){";
  bool first = true;
  for (const ValueRef& value : Data) {
    if (!first) out += ',';
    first = false;
    out += value ? value->ToString() : NullText();
  }
  out += '}';
  return out;
}

void TLIST::WriteStream(common::ByteBuffer& buffer) const {
  ByteOrder::WriteInt32(buffer, static_cast<std::int32_t>(Data.size()));
  for (const ValueRef& value : Data) WriteTagged(buffer, value.get());
}

std::string TMAP::ToString() const {
  std::string out = "(TMAP){";
  for (const auto& [key, value] : Data) {
    out += key;
    out += '=';
    out += value ? value->ToString() : NullText();
    out += ',';
  }
  out += '}';
  return out;
}

void TMAP::WriteStream(common::ByteBuffer& buffer) const {
  ByteOrder::WriteInt32(buffer, static_cast<std::int32_t>(Data.size()));
  for (const auto& [key, value] : Data) {
    ByteOrder::WriteTinyString(buffer, key);
    WriteTagged(buffer, value.get());
  }
}

void TMAP::AppendString(std::string key, std::string text) {
  Set(std::move(key), std::make_unique<STRING>(std::move(text)));
}
void TMAP::AppendTinyString(std::string key, std::string text) {
  Set(std::move(key), std::make_unique<TINY_STRING>(std::move(text)));
}
void TMAP::AppendLong(std::string key, std::int64_t value) {
  Set(std::move(key), std::make_unique<LONG>(value));
}
void TMAP::AppendByte(std::string key, std::uint8_t value) {
  Set(std::move(key), std::make_unique<BYTE>(value));
}
void TMAP::AppendBool(std::string key, bool value) {
  Set(std::move(key), std::make_unique<BYTE>(value ? 1 : 0));
}
void TMAP::AppendAsSTRINGS(std::string key, std::string text, bool isNil) {
  Set(std::move(key), NewSTRINGS(std::move(text), isNil));
}
void TMAP::AppendArrayAsSTRINGS(std::string key, std::vector<std::string> texts, bool isNil) {
  Set(std::move(key), NewArraySTRINGS(std::move(texts), isNil));
}

std::string TMAP::GetString(std::string_view key) const {
  const common::TYPE* value = nullptr;
  std::unique_ptr<common::TYPE> built;
  if (Data.encoded()) {
    // A text is taken from the received bytes, without building its value;
    // only a STRINGS is built (to join its texts), nothing else.
    std::optional<std::size_t> at = Data.FindEncoded(key);
    if (!at) return {};
    const auto bytes = Data.Encoded().bytes;
    const std::uint8_t code = bytes[*at];
    if (code == common::DT_TINY_STRING || code == common::DT_STRING ||
        code == common::DT_LONG_STRING) {
      std::span<const std::uint8_t> text = *encoded::PayloadAt(bytes, *at);
      return std::string(reinterpret_cast<const char*>(text.data()), text.size());
    }
    if (code != common::DT_STRINGS) {
      if (common::DebugMode) throw TypeError("Not supported type in TMAP: " + std::to_string(code));
      return {};
    }
    built = encoded::Make(Data.Encoded().owner, bytes, *at);
    value = built.get();
  } else {
    value = Find(key);
  }
  if (value == nullptr) return {};
  if (auto* v = dynamic_cast<const TINY_STRING*>(value)) return v->Data;
  if (auto* v = dynamic_cast<const STRING*>(value)) return v->Data;
  if (auto* v = dynamic_cast<const LONG_STRING*>(value)) return v->Data;
  if (auto* v = dynamic_cast<const STRINGS*>(value)) return v->ToString();
  if (common::DebugMode) {
    throw TypeError("Not supported type in TMAP: " + std::to_string(value->Type()));
  }
  return {};
}

std::optional<std::span<const std::uint8_t>> TMAP::GetLongBytes(std::string_view key) const {
  if (Data.encoded()) {
    std::optional<std::size_t> at = Data.FindEncoded(key);
    if (!at || Data.Encoded().bytes[*at] != common::DT_LONG_BYTES) return std::nullopt;
    return encoded::PayloadAt(Data.Encoded().bytes, *at);
  }
  auto* value = dynamic_cast<const LONG_BYTES*>(Find(key));
  if (value == nullptr) return std::nullopt;
  if (!value->Data) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(*value->Data);
}

// ---- ValueList

ValueList::ValueList(EncodedElements encoded) : decoded_(true), encoded_(std::move(encoded)) {}

// The view and the cursor go with the elements, and the list moved from is
// reset, not left as it was: its view would still point into bytes that only
// the new list keeps alive.
ValueList::ValueList(ValueList&& other) noexcept
    : owned_(std::move(other.owned_)),
      decoded_(std::exchange(other.decoded_, false)),
      encoded_(std::exchange(other.encoded_, EncodedElements())),
      reached_(std::move(other.reached_)),
      cursorIndex_(std::exchange(other.cursorIndex_, 0)),
      cursorPos_(std::exchange(other.cursorPos_, 0)) {
  other.owned_.clear();
  other.reached_.clear();
}

ValueList& ValueList::operator=(ValueList&& other) noexcept {
  if (this == &other) return *this;
  // The source may be one that this list holds (an element's own list):
  // it is taken out first, and the old elements go last, with `taken`.
  ValueList taken(std::move(other));
  using std::swap;
  swap(owned_, taken.owned_);
  swap(decoded_, taken.decoded_);
  swap(encoded_, taken.encoded_);
  swap(reached_, taken.reached_);
  swap(cursorIndex_, taken.cursorIndex_);
  swap(cursorPos_, taken.cursorPos_);
  return *this;
}

ValueList::const_iterator& ValueList::const_iterator::operator=(const const_iterator& other) {
  list_ = other.list_;
  index_ = other.index_;
  pos_ = other.pos_;
  current_ = nullptr;
  built_ = false;
  return *this;
}

ValueRef ValueList::const_iterator::operator*() const {
  if (!list_->decoded_) return ValueRef(list_->owned_[index_].get());
  if (!built_) {
    current_ = slot_.Build(list_->encoded_.owner, list_->encoded_.bytes, pos_);
    built_ = true;
  }
  return ValueRef(current_);
}

ValueList::const_iterator& ValueList::const_iterator::operator++() {
  current_ = nullptr;
  built_ = false;
  // Past the last element nothing is read: a nested list is not walked
  // just to end its parent's iteration.
  if (list_->decoded_ && index_ + 1 < list_->size()) {
    pos_ = encoded::Skip(list_->encoded_.bytes, pos_);
  }
  ++index_;
  return *this;
}

ValueRef ValueList::operator[](std::size_t index) const {
  if (index >= size()) return ValueRef();
  if (!decoded_) return ValueRef(owned_[index].get());
  auto it = std::lower_bound(reached_.begin(), reached_.end(), index,
                             [](const auto& entry, std::size_t i) { return entry.first < i; });
  if (it != reached_.end() && it->first == index) return ValueRef(it->second.get());
  if (index < cursorIndex_) {
    cursorIndex_ = 0;
    cursorPos_ = 0;
  }
  for (; cursorIndex_ < index; ++cursorIndex_) {
    cursorPos_ = encoded::Skip(encoded_.bytes, cursorPos_);
  }
  it = reached_.emplace(it, index, encoded::Make(encoded_.owner, encoded_.bytes, cursorPos_));
  return ValueRef(it->second.get());
}

void ValueList::push_back(std::unique_ptr<common::TYPE> value) {
  if (decoded_) BuildAll();
  owned_.push_back(std::move(value));
}

void ValueList::BuildAll() {
  // An element operator[] handed out becomes the list's own, not a copy, so
  // that it lives on. Nothing is taken from reached_ until nothing can
  // throw: a failed allocation leaves the list as it was.
  std::vector<std::unique_ptr<common::TYPE>> built;
  built.reserve(encoded_.count);
  std::size_t pos = 0;
  auto reached = reached_.begin();
  for (std::uint32_t i = 0; i < encoded_.count; ++i) {
    if (reached != reached_.end() && reached->first == i) {
      built.emplace_back();
      ++reached;
    } else {
      built.push_back(encoded::Make(encoded_.owner, encoded_.bytes, pos));
    }
    if (i + 1 < encoded_.count) pos = encoded::Skip(encoded_.bytes, pos);
  }
  for (auto& [index, element] : reached_) built[index] = std::move(element);
  owned_ = std::move(built);
  decoded_ = false;
  encoded_ = EncodedElements();
  reached_.clear();
  cursorIndex_ = 0;
  cursorPos_ = 0;
}

// ---- ValueMap

namespace {

// Maps of up to this many entries are checked for a repeated key pair by
// pair; larger ones through a hash table.
constexpr std::uint32_t kPairwiseEntries = 16;

// Keys of at most two bytes: 1 + 256 + 65536 of them can differ. Any longer
// key takes at least five bytes of its entry (length, three key bytes, a
// value of at least one byte), which bounds the distinct keys a map of n
// bytes can hold, and with it the table.
constexpr std::size_t kShortKeys = 1 + 256 + 65536;

// A per-process seed, so that keys cannot be chosen to collide.
std::uint64_t HashSeed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  return x ^ (x >> 32);
}

std::uint64_t HashKey(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = seed ^ (key.size() * 0x9e3779b97f4a7c15ull);
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, key.data() + i, 8);
    h = Mix(h ^ word);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, key.data() + i, key.size() - i);
  return Mix(h ^ tail);
}

// An open-addressing table of entry offsets keyed by the entry's key, sized
// once for the most keys the map can hold. A slot holds the entry's offset
// plus one (0: empty) in its low bits and, in the bits the offset leaves
// free, a few bits of the key's hash, so that most slots of other keys are
// passed over without reading their key from the body.
template <typename Slot>
class KeyTable {
 public:
  KeyTable(std::span<const std::uint8_t> bytes, std::size_t most)
      : bytes_(bytes),
        slots_(most + most / 3 + 1, 0),
        seed_(HashSeed()),
        offsetBits_(static_cast<unsigned>(std::bit_width(bytes.size() + 1))),
        offsetMask_(offsetBits_ >= kSlotBits ? ~Slot{0} : (Slot{1} << offsetBits_) - 1) {}

  // Records `pos` as the entry of its key; the entry it replaces, if any.
  std::optional<std::size_t> Put(std::size_t pos) {
    Slot& slot = SlotOf(pos);
    std::optional<std::size_t> before;
    if ((slot & offsetMask_) != 0) before = static_cast<std::size_t>((slot & offsetMask_) - 1);
    slot = static_cast<Slot>((slot & ~offsetMask_) | static_cast<Slot>(pos + 1));
    return before;
  }
  // The entry recorded for the key of the entry at `pos`.
  std::size_t Winner(std::size_t pos) {
    return static_cast<std::size_t>((SlotOf(pos) & offsetMask_) - 1);
  }

 private:
  static constexpr unsigned kSlotBits = sizeof(Slot) * 8;

  // The slot of the key of the entry at `pos`: the one holding that key, or
  // the empty one where it goes (its hash bits set).
  Slot& SlotOf(std::size_t pos) {
    const std::string_view key = encoded::KeyAt(bytes_, pos);
    const std::uint64_t hash = HashKey(key, seed_);
    const Slot tag = offsetBits_ >= kSlotBits
                         ? Slot{0}
                         : static_cast<Slot>(static_cast<Slot>(hash) & ~offsetMask_);
    const std::size_t n = slots_.size();
    auto i = static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * n) >> 64);
    for (;; i = i + 1 == n ? 0 : i + 1) {
      Slot& slot = slots_[i];
      if (slot == 0) {
        slot = tag;  // no offset yet: Put fills it in
        return slot;
      }
      if ((slot & ~offsetMask_) == tag && encoded::KeyAt(bytes_, (slot & offsetMask_) - 1) == key) {
        return slot;
      }
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::vector<Slot> slots_;
  std::uint64_t seed_;
  unsigned offsetBits_;
  Slot offsetMask_;
};

template <typename Slot>
std::size_t MarkByTable(std::span<const std::uint8_t> bytes, std::uint32_t count,
                        std::vector<std::uint64_t>& superseded) {
  KeyTable<Slot> table(bytes, std::min<std::size_t>(count, kShortKeys + bytes.size() / 5 + 1));
  std::size_t repeated = 0;
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (table.Put(pos)) ++repeated;
    pos = encoded::SkipEntry(bytes, pos);
  }
  if (repeated == 0) return 0;
  superseded.assign((count + 63) / 64, 0);
  pos = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (table.Winner(pos) != pos) superseded[i / 64] |= std::uint64_t{1} << (i % 64);
    pos = encoded::SkipEntry(bytes, pos);
  }
  return repeated;
}

}  // namespace

ValueMap::ValueMap(EncodedElements encoded) : decoded_(true), encoded_(std::move(encoded)) {}

// The view and the marks go with the entries, and the map moved from is
// reset, not left as it was: its view would still point into bytes that only
// the new map keeps alive.
ValueMap::ValueMap(ValueMap&& other) noexcept
    : owned_(std::move(other.owned_)),
      decoded_(std::exchange(other.decoded_, false)),
      encoded_(std::exchange(other.encoded_, EncodedElements())),
      marked_(std::exchange(other.marked_, false)),
      distinct_(std::exchange(other.distinct_, 0)),
      superseded_(std::move(other.superseded_)),
      found_(std::move(other.found_)),
      received_(std::move(other.received_)) {
  other.owned_.clear();
  other.superseded_.clear();
  other.found_.clear();
}

ValueMap& ValueMap::operator=(ValueMap&& other) noexcept {
  if (this == &other) return *this;
  // The source may be one that this map holds (an entry's own map): it is
  // taken out first, and the old entries go last, with `taken`.
  ValueMap taken(std::move(other));
  using std::swap;
  swap(owned_, taken.owned_);
  swap(decoded_, taken.decoded_);
  swap(encoded_, taken.encoded_);
  swap(marked_, taken.marked_);
  swap(distinct_, taken.distinct_);
  swap(superseded_, taken.superseded_);
  swap(found_, taken.found_);
  swap(received_, taken.received_);
  return *this;
}

void ValueMap::MarkSuperseded() const {
  if (!decoded_ || marked_) return;
  marked_ = true;
  const auto bytes = encoded_.bytes;
  const std::uint32_t count = encoded_.count;
  distinct_ = count;
  if (count < 2) return;
  std::size_t repeated = 0;
  if (count <= kPairwiseEntries) {
    std::size_t at[kPairwiseEntries];
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      at[i] = pos;
      if (i + 1 < count) pos = encoded::SkipEntry(bytes, pos);
    }
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
      for (std::uint32_t j = i + 1; j < count; ++j) {
        if (encoded::KeyAt(bytes, at[i]) != encoded::KeyAt(bytes, at[j])) continue;
        if (superseded_.empty()) superseded_.assign(1, 0);
        superseded_[0] |= std::uint64_t{1} << i;
        ++repeated;
        break;
      }
    }
  } else if (bytes.size() < std::numeric_limits<std::uint32_t>::max()) {
    repeated = MarkByTable<std::uint32_t>(bytes, count, superseded_);
  } else {
    repeated = MarkByTable<std::uint64_t>(bytes, count, superseded_);
  }
  distinct_ = count - repeated;
}

std::size_t ValueMap::count(std::string_view key) const {
  if (!decoded_) return owned_.count(key);
  return FindEncoded(key) ? 1 : 0;
}

std::optional<std::size_t> ValueMap::FindEncoded(std::string_view key) const {
  if (!decoded_) return std::nullopt;
  const auto bytes = encoded_.bytes;
  std::optional<std::size_t> found;
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < encoded_.count; ++i) {
    const std::size_t value = encoded::ValueOf(bytes, pos);
    if (encoded::KeyAt(bytes, pos) == key) {
      // Once the repeated keys are marked the first unmarked entry is the
      // last of its key; before, every entry is looked at.
      if (marked_ && !Superseded(i)) return value;
      found = value;
    }
    if (i + 1 < encoded_.count) pos = encoded::Skip(bytes, value);
  }
  return found;
}

const common::TYPE* ValueMap::Find(std::string_view key) const {
  if (!decoded_) {
    auto it = owned_.find(key);
    return it == owned_.end() ? nullptr : it->second.get();
  }
  for (const auto& [k, value] : found_) {
    if (k == key) return value.get();
  }
  std::unique_ptr<common::TYPE> value;
  if (std::optional<std::size_t> at = FindEncoded(key)) {
    value = encoded::Make(encoded_.owner, encoded_.bytes, *at);
  }
  found_.emplace_back(std::string(key), std::move(value));
  return found_.back().second.get();
}

void ValueMap::insert_or_assign(std::string key, std::unique_ptr<common::TYPE> value) {
  if (decoded_) BuildAll();
  owned_.insert_or_assign(std::move(key), std::move(value));
}

std::size_t ValueMap::erase(std::string_view key) {
  if (decoded_) BuildAll();
  auto it = owned_.find(key);
  if (it == owned_.end()) return 0;
  owned_.erase(it);
  return 1;
}

void ValueMap::BuildAll() {
  MarkSuperseded();
  // A value Find handed out becomes its key's entry, not a copy, so that it
  // lives as a built map's value does. Its key is held first, and nothing
  // is taken from found_ until nothing can throw: a failed allocation
  // leaves the map as it was.
  Owned built;
  for (const auto& [key, value] : found_) {
    if (value != nullptr) built.emplace(key, nullptr);
  }
  const auto bytes = encoded_.bytes;
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < encoded_.count; ++i) {
    const std::size_t value = encoded::ValueOf(bytes, pos);
    if (!Superseded(i)) {
      auto [it, added] = built.try_emplace(std::string(encoded::KeyAt(bytes, pos)));
      if (added) it->second = encoded::Make(encoded_.owner, bytes, value);
    }
    pos = encoded::Skip(bytes, value);
  }
  for (auto& [key, value] : found_) {
    if (value != nullptr) built.find(key)->second = std::move(value);
  }
  owned_ = std::move(built);
  decoded_ = false;
  // GetLongBytes handed out views of the received bytes, not copies.
  received_ = std::move(encoded_.owner);
  encoded_ = EncodedElements();
  marked_ = false;
  distinct_ = 0;
  superseded_.clear();
  found_.clear();
}

ValueMap::const_iterator ValueMap::begin() const {
  const_iterator it;
  it.map_ = this;
  if (!decoded_) {
    it.owned_ = owned_.begin();
    return it;
  }
  MarkSuperseded();
  while (it.index_ < encoded_.count && Superseded(it.index_)) {
    it.pos_ = encoded::SkipEntry(encoded_.bytes, it.pos_);
    ++it.index_;
  }
  return it;
}

ValueMap::const_iterator ValueMap::end() const {
  const_iterator it;
  it.map_ = this;
  it.owned_ = owned_.end();
  it.index_ = decoded_ ? encoded_.count : 0;
  return it;
}

ValueMap::const_iterator& ValueMap::const_iterator::operator=(const const_iterator& other) {
  map_ = other.map_;
  owned_ = other.owned_;
  index_ = other.index_;
  pos_ = other.pos_;
  key_.clear();
  value_ = nullptr;
  built_ = false;
  return *this;
}

ValueMap::Entry ValueMap::const_iterator::operator*() const {
  if (!map_->decoded_) return Entry(owned_->first, ValueRef(owned_->second.get()));
  if (!built_) {
    const auto bytes = map_->encoded_.bytes;
    key_.assign(encoded::KeyAt(bytes, pos_));
    value_ = slot_.Build(map_->encoded_.owner, bytes, encoded::ValueOf(bytes, pos_));
    built_ = true;
  }
  return Entry(key_, ValueRef(value_));
}

ValueMap::const_iterator& ValueMap::const_iterator::operator++() {
  value_ = nullptr;
  built_ = false;
  if (!map_->decoded_) {
    ++owned_;
    return *this;
  }
  const std::uint32_t count = map_->encoded_.count;
  do {
    if (index_ + 1 < count) pos_ = encoded::SkipEntry(map_->encoded_.bytes, pos_);
    ++index_;
  } while (index_ < count && map_->Superseded(index_));
  return *this;
}

bool ValueMap::const_iterator::operator==(const const_iterator& other) const {
  if (map_ != nullptr && map_->decoded_) return index_ == other.index_;
  return owned_ == other.owned_;
}

std::unique_ptr<TMAP> NewTMAP() { return std::make_unique<TMAP>(); }

std::unique_ptr<STRINGS> NewSTRINGS(std::string text, bool isNil) {
  auto out = std::make_unique<STRINGS>();
  if (!isNil) out->Data.push_back(std::move(text));
  return out;
}

std::unique_ptr<STRINGS> NewArraySTRINGS(std::vector<std::string> texts, bool isNil) {
  auto out = std::make_unique<STRINGS>();
  if (!isNil) out->Data = std::move(texts);
  return out;
}

void WriteTagged(common::ByteBuffer& buffer, const common::TYPE* value) {
  if (value == nullptr) {
    buffer.push_back(common::DT_NULL);
    return;
  }
  if (dynamic_cast<const StreamType*>(value) == nullptr) markType(buffer, value->Type());
  value->WriteStream(buffer);
}

void WriteTinyString(common::ByteBuffer& buffer, std::string_view text, bool allowNull) {
  if (allowNull && text.empty()) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_TINY_STRING);
  ByteOrder::WriteTinyString(buffer, text);
}

void WriteString(common::ByteBuffer& buffer, std::string_view text, bool allowNull) {
  if (allowNull && text.empty()) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_STRING);
  ByteOrder::WriteString(buffer, text);
}

void WriteLongString(common::ByteBuffer& buffer, std::string_view text, bool allowNull) {
  if (allowNull && text.empty()) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_LONG_STRING);
  ByteOrder::WriteLongString(buffer, text);
}

void WriteStringList(common::ByteBuffer& buffer, std::span<const std::string> texts,
                     bool allowNull) {
  if (allowNull && texts.empty()) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_STRINGS);
  WriteStringsPayload(buffer, texts);
}

void WriteInt64(common::ByteBuffer& buffer, std::int64_t value, bool allowNull) {
  if (allowNull && value == 0) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_LONG);
  ByteOrder::WriteInt64(buffer, value);
}

void WriteInt32(common::ByteBuffer& buffer, std::int32_t value, bool allowNull) {
  if (allowNull && value == 0) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_INT);
  ByteOrder::WriteInt32(buffer, value);
}

void WriteInt16(common::ByteBuffer& buffer, std::int16_t value, bool allowNull) {
  if (allowNull && value == 0) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_SHORT);
  ByteOrder::WriteInt16(buffer, value);
}

void WriteFloat32(common::ByteBuffer& buffer, float value, bool allowNull) {
  if (allowNull && value == 0.0f) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_FLOAT);
  ByteOrder::WriteFloat(buffer, value);
}

void WriteByte(common::ByteBuffer& buffer, std::uint8_t value, bool allowNull) {
  if (allowNull && value == 0) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_BYTE);
  buffer.push_back(value);
}

void WriteTinyBytes(common::ByteBuffer& buffer, std::span<const std::uint8_t> bytes,
                    bool allowNull) {
  if (allowNull && bytes.empty()) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_TINY_BYTES);
  std::size_t n = std::min(bytes.size(), ByteOrder::kTinyStringCap);
  buffer.push_back(static_cast<std::uint8_t>(n));
  buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

void WriteBool(common::ByteBuffer& buffer, bool value, bool allowNull) {
  WriteByte(buffer, value ? 1 : 0, allowNull);
}

}  // namespace ProtocolExtension
