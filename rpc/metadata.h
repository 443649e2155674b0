// Call metadata: an ordered set of entries, each a lower-case key with its
// values in arrival order. Sets are nearly always tiny, so entries live in a
// flat vector searched in order; only a set that grows past a few dozen keys
// (a client may send thousands of distinct headers) gets a hash index, so
// building it never turns quadratic.
#pragma once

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

class Metadata {
 public:
  struct Entry {
    std::string key;  // lower case
    std::vector<std::string> values;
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
  void Append(std::string_view key, const char* value) { Append(key, std::string_view(value)); }
  // Empty when absent; the key is lower-cased before the lookup.
  std::span<const std::string> Get(std::string_view key) const;
  // Every value of `other`, after the values a key already has.
  void Merge(const Metadata& other);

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
  std::vector<std::string>& ValuesFor(std::string_view key);

  std::vector<Entry> entries_;
  // Key -> position in entries_; empty while the set is small.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace kelm::rpc
