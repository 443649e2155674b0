// Call metadata: an ordered set of entries, each a lower-case key with its
// values in arrival order. Sets are nearly always tiny, so entries live in a
// flat vector searched in order; only a set that grows past a few dozen keys
// (a client may send thousands of distinct headers) gets a hash index, so
// building it never turns quadratic.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelm::rpc {

// The values of one key, contiguous: the usual single value is held inline,
// so that a key with one value costs no allocation of its own.
class MetadataValues {
 public:
  const std::string* data() const { return many_.empty() ? &one_ : many_.data(); }
  std::size_t size() const { return many_.empty() ? (has_one_ ? 1 : 0) : many_.size(); }
  bool empty() const { return size() == 0; }
  const std::string* begin() const { return data(); }
  const std::string* end() const { return data() + size(); }

  void push_back(std::string value) {
    if (!has_one_) {
      one_ = std::move(value);
      has_one_ = true;
      return;
    }
    if (many_.empty()) {
      many_.reserve(2);
      many_.push_back(std::move(one_));
      one_ = std::string();
    }
    many_.push_back(std::move(value));
  }

  friend bool operator==(const MetadataValues& a, const MetadataValues& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::string one_;                // the only value, until a second comes
  std::vector<std::string> many_;  // all of them, once there are two
  bool has_one_ = false;
};

class Metadata {
 public:
  struct Entry {
    std::string key;  // lower case
    MetadataValues values;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  Metadata() = default;

  static Metadata FromPairs(
      std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

  // The key is lower-cased; a new key goes to the end, a known one gets the
  // value after its earlier ones.
  void Append(std::string_view key, std::string_view value);
  void Append(std::string_view key, std::string&& value);  // takes the buffer
  void Append(std::string&& key, std::string&& value);     // takes both buffers
  void Append(std::string_view key, const char* value) { Append(key, std::string_view(value)); }
  // Empty when absent; the key is lower-cased before the lookup.
  std::span<const std::string> Get(std::string_view key) const;
  // Every value of `other`, after the values a key already has.
  void Merge(const Metadata& other);
  // Empties the set; a set of the usual few keys keeps its buffer for the
  // next use.
  void Clear();
  // Entries there is room for without growing.
  std::size_t capacity() const { return entries_.capacity(); }
  // What the set takes from the heap, about as the allocator counts it:
  // its vectors' room, the buffers of its strings and the index's nodes.
  std::size_t HeapBytes() const;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const Metadata& a, const Metadata& b) { return a.entries_ == b.entries_; }

 private:
  // Beyond this many keys lookups go through index_.
  static constexpr std::size_t kLinearKeys = 32;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const Entry* Find(std::string_view key) const;
  const Entry* Find(std::string_view key, bool lower) const;  // `lower`: IsLower(key)
  // A new entry takes its key from `owned` (which `key` views) when that is
  // lower case already.
  MetadataValues& ValuesFor(std::string_view key, std::string* owned = nullptr);

  std::vector<Entry> entries_;
  // Key -> position in entries_; empty while the set is small.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace kelm::rpc
