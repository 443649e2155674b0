#include "rpc/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <string>
#include <vector>

#include "test/support/sanitizers.h"

namespace kelm::rpc {
namespace {

using ::testing::ElementsAre;

// What the allocator has handed out, from its heaps and mapped apart.
std::size_t Allocated() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}
using ::testing::IsEmpty;

// Entries as (key, values) in iteration order.
std::vector<std::pair<std::string, std::vector<std::string>>> Dump(const Metadata& md) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [key, values] : md) {
    out.emplace_back(key, std::vector<std::string>(values.begin(), values.end()));
  }
  return out;
}

using Dumped = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST(MetadataTest, AppendKeepsKeyOrderAndValueOrderAndLowerCasesKeys) {
  Metadata md;
  md.Append("Version", "a");
  md.Append("user-agent", "x");
  md.Append("VERSION", "b");
  md.Append("version", "");
  EXPECT_EQ(Dump(md), (Dumped{{"version", {"a", "b", ""}}, {"user-agent", {"x"}}}));
  EXPECT_EQ(md.size(), 2u);

  // Keys and values handed over rather than copied: the same rules.
  const std::string long_value(100, 'v');
  md.Append(std::string("User-Agent"), std::string(long_value));
  md.Append(std::string("x-moved"), std::string("m"));
  md.Append(std::string("x-moved"), std::string(long_value));
  EXPECT_EQ(Dump(md), (Dumped{{"version", {"a", "b", ""}},
                              {"user-agent", {"x", long_value}},
                              {"x-moved", {"m", long_value}}}));
}

TEST(MetadataTest, GetLowerCasesTheKeyAndIsEmptyWhenAbsent) {
  const Metadata md = Metadata::FromPairs({{"version", "1,2"}, {"Trailer-Key", "val"}});
  EXPECT_THAT(md.Get("VERSION"), ElementsAre("1,2"));  // never split at commas
  EXPECT_THAT(md.Get("trailer-key"), ElementsAre("val"));
  EXPECT_THAT(md.Get("missing"), IsEmpty());
  EXPECT_THAT(md.Get("versio"), IsEmpty());
  EXPECT_THAT(Metadata().Get("version"), IsEmpty());
  EXPECT_TRUE(Metadata().empty());
}

TEST(MetadataTest, MergePutsNewValuesAfterOldOnes) {
  Metadata md = Metadata::FromPairs({{"a", "1"}, {"b", "2"}});
  md.Merge(Metadata::FromPairs({{"c", "3"}, {"a", "4"}, {"a", "5"}}));
  EXPECT_EQ(Dump(md), (Dumped{{"a", {"1", "4", "5"}}, {"b", {"2"}}, {"c", {"3"}}}));

  md.Merge(md);
  EXPECT_THAT(md.Get("a"), ElementsAre("1", "4", "5", "1", "4", "5"));
}

// A client may send thousands of distinct fields; past a few dozen keys the
// set is indexed, and lookups, appends, copies and merges must still agree.
TEST(MetadataTest, ManyKeysStayOrderedAndFindable) {
  Metadata md;
  constexpr int kKeys = 500;
  for (int i = 0; i < kKeys; ++i) md.Append("K" + std::to_string(i), std::to_string(i));
  md.Append("k0", "again");
  md.Append("k499", "again");
  ASSERT_EQ(md.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(md.begin()->key, "k0");
  EXPECT_THAT(md.Get("K0"), ElementsAre("0", "again"));
  EXPECT_THAT(md.Get("k250"), ElementsAre("250"));
  EXPECT_THAT(md.Get("k499"), ElementsAre("499", "again"));
  EXPECT_THAT(md.Get("k500"), IsEmpty());

  Metadata copy = md;
  copy.Append("k1", "copy");
  copy.Append("new", "n");
  EXPECT_THAT(copy.Get("k1"), ElementsAre("1", "copy"));
  EXPECT_THAT(copy.Get("new"), ElementsAre("n"));
  EXPECT_THAT(md.Get("k1"), ElementsAre("1"));
  EXPECT_THAT(md.Get("new"), IsEmpty());

  Metadata small = Metadata::FromPairs({{"k7", "x"}, {"z", "y"}});
  small.Merge(md);
  EXPECT_EQ(small.size(), static_cast<std::size_t>(kKeys + 1));
  EXPECT_THAT(small.Get("k7"), ElementsAre("x", "7"));
  EXPECT_THAT(small.Get("k300"), ElementsAre("300"));
  EXPECT_EQ(std::next(small.begin(), 2)->key, "k0");
}

// The memory account charges a large call's metadata by HeapBytes(): it
// must be what the allocator hands out for it, whatever the set's shape.
// (Small blocks come from the thread's cache, which the allocator's figures
// count as in use already: only large sets can be told apart.)
TEST(MetadataTest, HeapBytesIsWhatTheAllocatorGives) {
  if (test::kSanitized) GTEST_SKIP() << "a sanitizer's allocator counts differently";
  struct Case {
    const char* name;
    std::function<void(Metadata&)> fill;
  };
  const Case cases[] = {
      {"hundreds of distinct keys with large values, indexed",
       [](Metadata& md) {
         for (int i = 0; i < 130; ++i)
           md.Append("x-renew-" + std::to_string(i), std::string(8000, 'r'));
       }},
      {"thousands of distinct keys with short values",
       [](Metadata& md) {
         for (int i = 0; i < 10000; ++i)
           md.Append("x-pad-" + std::to_string(i), std::string(100, 'p'));
       }},
      {"one key with many values",
       [](Metadata& md) {
         for (int i = 0; i < 300; ++i) md.Append(std::string_view("x-many"), std::string(100, 'v'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Allocated();
    Metadata md;
    c.fill(md);
    const auto given = static_cast<double>(Allocated() - before);
    const auto counted = static_cast<double>(md.HeapBytes());
    EXPECT_NEAR(counted, given, given * 0.1 + 256) << "counted " << counted << ", given " << given;
    // Emptied, it gives back all but room for a usual set's few keys.
    md.Clear();
    EXPECT_LT(md.HeapBytes(), 1024u);
    EXPECT_LT(Allocated(), before + 4096);  // the thread caches a few freed blocks
  }
}

}  // namespace
}  // namespace kelm::rpc
