#include "rpc/metadata.h"

#include <algorithm>
#include <bit>

namespace kelm::rpc {
namespace {

constexpr std::size_t kTypicalKeys = 6;

// A block of the heap: the request, rounded as glibc's allocator rounds it,
// and its header.
std::size_t Block(std::size_t n) { return n == 0 ? 0 : (n + sizeof(std::size_t) + 15) / 16 * 16; }
std::size_t Heap(const std::string& s) {
  return s.capacity() > std::string().capacity() ? Block(s.capacity() + 1) : 0;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsLower(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string ToLower(std::string_view s) {
  std::string out(s.size(), '\0');
  std::transform(s.begin(), s.end(), out.begin(), Lower);
  return out;
}

// `stored` is lower case already; `key` may not be.
bool KeyEquals(std::string_view stored, std::string_view key) {
  return stored.size() == key.size() && std::equal(stored.begin(), stored.end(), key.begin(),
                                                   [](char s, char k) { return s == Lower(k); });
}

}  // namespace

Metadata Metadata::FromPairs(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  Metadata md;
  md.entries_.reserve(pairs.size());
  for (const auto& [key, value] : pairs) md.Append(key, value);
  return md;
}

const Metadata::Entry* Metadata::Find(std::string_view key) const {
  // Keys on the wire are lower case already; only odd callers pay for folding.
  return Find(key, IsLower(key));
}

const Metadata::Entry* Metadata::Find(std::string_view key, bool lower) const {
  if (index_.empty()) {
    for (const Entry& e : entries_) {
      if (lower ? e.key == key : KeyEquals(e.key, key)) return &e;
    }
    return nullptr;
  }
  const auto it = lower ? index_.find(key) : index_.find(ToLower(key));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

MetadataValues& Metadata::ValuesFor(std::string_view key, std::string* owned) {
  const bool lower = IsLower(key);
  if (const Entry* e = Find(key, lower)) return const_cast<Entry*>(e)->values;
  // Incoming sets hold a handful of keys: one allocation for the usual case.
  if (entries_.capacity() == 0) entries_.reserve(kTypicalKeys);
  Entry& e = entries_.emplace_back();
  e.key = owned != nullptr && lower ? std::move(*owned) : ToLower(key);
  if (!index_.empty()) {
    index_.emplace(e.key, entries_.size() - 1);
  } else if (entries_.size() > kLinearKeys) {
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
  }
  return e.values;
}

void Metadata::Append(std::string_view key, std::string_view value) {
  ValuesFor(key).push_back(std::string(value));
}

void Metadata::Append(std::string_view key, std::string&& value) {
  ValuesFor(key).push_back(std::move(value));
}

void Metadata::Append(std::string&& key, std::string&& value) {
  const std::string_view view = key;  // not read after `key` is moved from
  ValuesFor(view, &key).push_back(std::move(value));
}

std::span<const std::string> Metadata::Get(std::string_view key) const {
  const Entry* e = Find(key);
  if (e == nullptr) return {};
  return {e->values.data(), e->values.size()};
}

void Metadata::Clear() {
  // Assigning {} would keep the buffers.
  if (entries_.capacity() > kTypicalKeys) {
    std::vector<Entry>().swap(entries_);
  } else {
    entries_.clear();
  }
  if (!index_.empty()) decltype(index_)().swap(index_);
}

std::size_t Metadata::HeapBytes() const {
  std::size_t n = Block(entries_.capacity() * sizeof(Entry));
  for (const Entry& e : entries_) {
    n += Heap(e.key);
    const std::size_t values = e.values.size();
    // Grown from room for two by doubling.
    if (values > 1) n += Block(std::bit_ceil(values) * sizeof(std::string));
    for (const std::string& v : e.values) n += Heap(v);
  }
  if (!index_.empty()) {
    // A node holds the key, its position, the next node's pointer and the hash.
    constexpr std::size_t kNode = sizeof(std::pair<const std::string, std::size_t>) + 16;
    n += Block(index_.bucket_count() * sizeof(void*));
    for (const auto& [key, at] : index_) n += Block(kNode) + Heap(key);
  }
  return n;
}

void Metadata::Merge(const Metadata& other) {
  if (&other == this) {
    // The loop below would grow the very vectors it reads.
    const Metadata copy = other;  // NOLINT(performance-unnecessary-copy-initialization)
    Merge(copy);
    return;
  }
  for (const Entry& theirs : other.entries_) {
    auto& values = ValuesFor(theirs.key);
    for (const std::string& v : theirs.values) values.push_back(v);
  }
}

}  // namespace kelm::rpc
