/*
 * Checks the codec against literal wire bytes. Decode runs a table through Unmarshal and feeds
 * each success back through Marshal, so a row can pin down the error, the text form and the
 * re-encoding together. The other tests cover the reset of the target, encoding with and without
 * appending, and silence on stderr. Bytes() and NestedGroups() build the input, New() picks the
 * message type, and OnNormalThread() gives the deeply nested rows a known stack.
 */
#include "rpc/codec.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace kelm {
// GoogleTest finds this by argument-dependent lookup to print a Status in a failed comparison,
// which is why it sits in kelm and not in the anonymous namespace below.
void PrintTo(const Status& s, std::ostream* os) {
  *os << static_cast<int>(s.code()) << " \"" << s.message() << "\"";
}

namespace rpc {
namespace {

// "0A 05 31" -> the three bytes.
std::string Bytes(std::string_view hex) {
  std::string out;
  // A space moves i by one and a pair of digits by two, so the two digits of a byte must stand
  // together.
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// `depth` unknown groups of field 5, one inside the other.
std::string NestedGroups(int depth) {
  // A tag is the field number shifted left by 3, plus the wire type: 5 << 3 | 3 = 0x2B opens group
  // 5 and 5 << 3 | 4 = 0x2C closes it. Depth 2 gives 2B 2B 2C 2C.
  return std::string(depth, '\x2B') + std::string(depth, '\x2C');
}

// Runs `fn` on a thread with an ordinary 8 MiB stack, whatever the limit of
// the test's own main thread.
void OnNormalThread(std::function<void()> fn) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper alone: fn is then skipped, the failure is recorded
  // and the caller carries on.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 8 << 20), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so the lambda captures nothing and gets fn
  // through its argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  // The thread holds a pointer to fn in this frame, so it must be joined before the function
  // returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

enum class Type { kString, kBool, kBytes, kStruct, kProto2 };

std::unique_ptr<google::protobuf::Message> New(Type type) {
  switch (type) {
    case Type::kString:  // proto3: string value = 1, checked as UTF-8
      return std::make_unique<google::protobuf::StringValue>();
    case Type::kBool:
      return std::make_unique<google::protobuf::BoolValue>();
    case Type::kBytes:  // bytes value = 1: not validated
      return std::make_unique<google::protobuf::BytesValue>();
    case Type::kStruct:  // proto3 with nested messages and string map keys
      return std::make_unique<google::protobuf::Struct>();
    case Type::kProto2:  // proto2: strings are not validated
      break;
  }
  // Field 1 of FileDescriptorProto is a declared string, so 0A 01 FF puts invalid UTF-8 into a
  // real proto2 string field, not into an unknown one.
  return std::make_unique<google::protobuf::FileDescriptorProto>();
}

// A default string_view differs from both error texts, so comparing with it tells whether a row
// expects success.
constexpr std::string_view kOk;
constexpr std::string_view kUtf8 = kInvalidUtf8Error;
constexpr std::string_view kBad = kMalformedError;

// Field numbers end at 2^29 - 1. The tag F8 FF FF FF 0F is 0xFFFFFFF8, that number with wire type
// 0, and passes; 80 80 80 80 10 is 2^32, or field 2^29, and is refused.
TEST(CodecTest, Decode) {
  struct Case {
    const char* name;
    Type type;
    // To read a row, split the tag: 0A is 1 << 3 | 2, field 1 with a length, so 0A 05 is followed
    // by five bytes. 08 is field 1 as a varint; 28, 29, 2A and 2D are field 5 as varint, fixed64,
    // length-delimited and fixed32. A declared number with another wire type is kept as unknown,
    // hence the text "1: 1" for 08 01.
    std::string input;
    std::string_view error;  // kOk: decodes
    const char* text;        // the decoded message's text form; null: not compared
    // Needed where encoding does not give the input back: of a repeated "value" only the last
    // stays, a bool of 2 is written as 1, and overlong varints shrink, as 8A 80 80 80 80 00 does
    // to 0A.
    const char* reencoded;   // hex of Marshal's output; null: the input itself
  };
  // A varint carries 7 bits a byte, so the tenth byte has room for bit 63 only: ending in 01 it
  // passes, 02 overflows 64 bits, and an eleventh byte is one too many. The 10-byte bool is 2^63,
  // which a decoder keeping just the low 32 bits would read as false.
  const Case cases[] = {
      // Declared fields, unknown fields, and which strings are validated.
      {"empty string message", Type::kString, "", kOk, "", nullptr},
      {"string", Type::kString, Bytes("0A 05 31 2E 30 2E 30"), kOk, R"(value: "1.0.0")", nullptr},
      {"later wins", Type::kString, Bytes("0A 01 61 0A 01 62"), kOk, R"(value: "b")", "0A 01 62"},
      {"declared number, other wire type", Type::kString, Bytes("08 01"), kOk, "1: 1", nullptr},
      {"unknown kept after the string", Type::kString, Bytes("0A 05 31 2E 30 2E 30 28 07"), kOk,
       R"(value: "1.0.0" 5: 7)", nullptr},
      {"bool, then an unknown string", Type::kBool, Bytes("08 01 12 02 6F 6B"), kOk,
       R"(value: true 2: "ok")", nullptr},
      {"unknown string only", Type::kBool, Bytes("12 02 6F 6B"), kOk, R"(2: "ok")", nullptr},
      {"bool only", Type::kBool, Bytes("08 01"), kOk, "value: true", nullptr},
      {"empty bool message", Type::kBool, "", kOk, "", nullptr},
      {"bool from 2", Type::kBool, Bytes("08 02"), kOk, "value: true", "08 01"},
      {"bool from 10-byte varint", Type::kBool, Bytes("08 80 80 80 80 80 80 80 80 80 01"), kOk,
       "value: true", "08 01"},
      {"bytes in bool's number not checked", Type::kBool, Bytes("0A 01 FF"), kOk, nullptr, nullptr},
      {"bytes field not checked", Type::kBytes, Bytes("0A 01 FF"), kOk, nullptr, nullptr},
      {"unknown bytes not checked", Type::kString, Bytes("2A 01 FF"), kOk, nullptr, nullptr},
      {"invalid UTF-8", Type::kString, Bytes("0A 01 FF"), kUtf8, nullptr, nullptr},
      {"surrogate", Type::kString, Bytes("0A 03 ED A0 80"), kUtf8, nullptr, nullptr},
      {"highest code point", Type::kString, Bytes("0A 04 F4 8F BF BF"), kOk, nullptr, nullptr},
      {"proto2 string not checked", Type::kProto2, Bytes("0A 01 FF"), kOk, nullptr, nullptr},
      {"every occurrence checked", Type::kString, Bytes("0A 01 FF 0A 01 61"), kUtf8, nullptr,
       nullptr},
      {"lone zero byte", Type::kString, Bytes("00"), kBad, nullptr, nullptr},
      {"truncated string", Type::kString, Bytes("0A 05 31"), kBad, nullptr, nullptr},
      {"truncated fixed64", Type::kString, Bytes("29 01 02 03"), kBad, nullptr, nullptr},
      {"truncated fixed32", Type::kString, Bytes("2D 01"), kBad, nullptr, nullptr},
      {"truncated varint", Type::kString, Bytes("28 80"), kBad, nullptr, nullptr},
      {"fixed kept", Type::kString, Bytes("29 01 02 03 04 05 06 07 08 2D 01 02 03 04"), kOk,
       nullptr, nullptr},

      // Wire structure: groups, field numbers, wire types, varint lengths, nesting.
      {"stray end-group", Type::kString, Bytes("0C"), kBad, nullptr, nullptr},
      {"mismatched end-group", Type::kString, Bytes("2B 34"), kBad, nullptr, nullptr},
      {"unclosed group", Type::kString, Bytes("2B 08 01"), kBad, nullptr, nullptr},
      {"group kept", Type::kString, Bytes("2B 08 01 2C"), kOk, "5 { 1: 1 }", nullptr},
      {"field number 0", Type::kString, Bytes("02 00"), kBad, nullptr, nullptr},
      {"field number 2^29", Type::kString, Bytes("80 80 80 80 10 00"), kBad, nullptr, nullptr},
      {"field number 2^29-1", Type::kString, Bytes("F8 FF FF FF 0F 01"), kOk, nullptr, nullptr},
      {"wire type 6", Type::kString, Bytes("0E"), kBad, nullptr, nullptr},
      {"wire type 7", Type::kString, Bytes("0F"), kBad, nullptr, nullptr},
      {"10-byte varint", Type::kString, Bytes("28 FF FF FF FF FF FF FF FF FF 01"), kOk, nullptr,
       nullptr},
      {"10-byte varint overflows", Type::kString, Bytes("28 80 80 80 80 80 80 80 80 80 02"), kBad,
       nullptr, nullptr},
      {"11-byte varint", Type::kString, Bytes("28 80 80 80 80 80 80 80 80 80 80 00"), kBad, nullptr,
       nullptr},
      {"6-byte tag", Type::kString, Bytes("8A 80 80 80 80 00 01 61"), kOk, R"(value: "a")",
       "0A 01 61"},
      {"10-byte length", Type::kString, Bytes("0A 81 80 80 80 80 80 80 80 80 00 61"), kOk,
       R"(value: "a")", "0A 01 61"},
      {"6-byte tag inside a group", Type::kString, Bytes("2B 88 80 80 80 80 00 01 2C"), kOk,
       "5 { 1: 1 }", "2B 08 01 2C"},
      {"groups 10000 deep", Type::kString, NestedGroups(10000), kOk, nullptr, nullptr},
      {"groups 10001 deep", Type::kString, NestedGroups(10001), kBad, nullptr, nullptr},

      // The first fault in wire order decides.
      {"UTF-8 before malformed", Type::kString, Bytes("0A 01 FF 0F"), kUtf8, nullptr, nullptr},
      {"malformed before UTF-8", Type::kString, Bytes("0F 0A 01 FF"), kBad, nullptr, nullptr},
      {"UTF-8 before truncation", Type::kString, Bytes("0A 01 FF 0A 05 31"), kUtf8, nullptr,
       nullptr},

      // Declared sub-messages are walked with their own descriptor.
      {"nested", Type::kStruct, Bytes("0A 08 0A 01 61 12 03 1A 01 62"), kOk,
       R"(fields { key: "a" value { string_value: "b" } })", nullptr},
      {"nested invalid UTF-8", Type::kStruct, Bytes("0A 05 0A 01 FF 12 00"), kUtf8, nullptr,
       nullptr},
      {"nested truncation", Type::kStruct, Bytes("0A 02 0A 01"), kBad, nullptr, nullptr},
      {"nested long length", Type::kStruct, Bytes("0A 0D 0A 01 61 12 08 1A 81 80 80 80 80 00 62"),
       kOk, R"(fields { key: "a" value { string_value: "b" } })", "0A 08 0A 01 61 12 03 1A 01 62"},
  };
  // The row 10000 groups deep makes the parser recurse that far, so its result depends on the
  // stack size.
  OnNormalThread([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto msg = New(c.type);
      const Status s = Unmarshal(c.input, msg.get());
      if (c.error != kOk) {
        // Both faults share kInternal; the text is what tells them apart.
        EXPECT_EQ(s, Status(Code::kInternal, std::string(c.error)));
        EXPECT_EQ(msg->ByteSizeLong(), 0u);  // nothing of a failed decode stays
        continue;
      }
      // A failed ASSERT returns from the lambda, so the rows after it are not run.
      ASSERT_TRUE(s.ok()) << s.message();
      if (c.text != nullptr) {
        EXPECT_EQ(msg->ShortDebugString(), c.text);
      }
      std::string out;
      ASSERT_TRUE(Marshal(*msg, &out).ok());
      // Comparing with the input byte for byte also shows that unknown fields survive. The runtime
      // writes declared fields first, so a row that mixes both and expects its input back must put
      // the unknown ones last.
      EXPECT_EQ(out, c.reencoded != nullptr ? Bytes(c.reencoded) : c.input);
    }
  });
}

// 28 07 fills only unknown field 5, so "old" would show in the text if the target were merged into
// and not reset. The empty input then shows that unknown fields are dropped as well.
TEST(CodecTest, UnmarshalResetsTarget) {
  google::protobuf::StringValue msg;
  msg.set_value("old");
  ASSERT_TRUE(Unmarshal(Bytes("28 07"), &msg).ok());
  EXPECT_EQ(msg.ShortDebugString(), "5: 7");
  ASSERT_TRUE(Unmarshal("", &msg).ok());
  EXPECT_EQ(msg.ByteSizeLong(), 0u);
}

// Each message is encoded twice into a string that already holds "ab". MarshalAppend must keep
// that prefix and, on failure, add nothing; Marshal must replace it and, on failure, leave the
// string empty.
TEST(CodecTest, Encode) {
  google::protobuf::StringValue ok;
  ok.set_value("ok");
  google::protobuf::StringValue bad_string;
  bad_string.set_value("1.\xFF");
  google::protobuf::StringValue overlong;
  // C0 80 spells U+0000 in two bytes where one is enough; UTF-8 forbids such overlong forms,
  // though the bit pattern looks regular.
  overlong.set_value("\xC0\x80");
  google::protobuf::BytesValue bytes;
  bytes.set_value("\xFF");
  google::protobuf::Struct bad_key;
  (*bad_key.mutable_fields())["\xFF"].set_string_value("b");

  struct Case {
    const char* name;
    // Message is abstract, so the table holds references, and the messages above must outlive it.
    const google::protobuf::Message& msg;
    std::string_view error;
    const char* want;  // hex, after the existing "ab"
  };
  const Case cases[] = {
      {"string", ok, kOk, "0A 02 6F 6B"},         {"invalid UTF-8", bad_string, kUtf8, ""},
      {"overlong encoding", overlong, kUtf8, ""}, {"bytes not checked", bytes, kOk, "0A 01 FF"},
      {"nested map key", bad_key, kUtf8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "ab";
    const Status s = MarshalAppend(c.msg, &out);
    EXPECT_EQ(s, c.error == kOk ? Status() : Status(Code::kInternal, std::string(c.error)));
    EXPECT_EQ(out, "ab" + Bytes(c.want));

    out = "ab";
    EXPECT_EQ(Marshal(c.msg, &out), s);
    EXPECT_EQ(out, c.error == kOk ? Bytes(c.want) : "");
  }
}

// libprotobuf logs invalid UTF-8 on its own; none of it may reach stderr.
TEST(CodecTest, RuntimeWritesNothingToStderr) {
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  // Flushing first keeps text buffered earlier from landing in the capture file.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Redirecting the descriptor, not just the stream, also catches writes that bypass stdio.
  ASSERT_GE(dup2(fileno(capture), STDERR_FILENO), 0);

  google::protobuf::StringValue msg;
  // Decoding and encoding are each given invalid UTF-8. Their statuses are only stored here and
  // judged once stderr is back in place.
  const Status decoded = Unmarshal(Bytes("0A 01 FF"), &msg);
  msg.set_value("\xFF");
  std::string out;
  const Status encoded = Marshal(msg, &out);

  // Text still buffered has to reach the capture file before the descriptor is switched back, or
  // it would be missed.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_FALSE(decoded.ok());
  EXPECT_FALSE(encoded.ok());
  // The duplicated descriptor shares its file offset with `capture`, so anything written to stderr
  // would have moved the position from 0.
  EXPECT_EQ(std::ftell(capture), 0L);
  std::fclose(capture);
}

}  // namespace
}  // namespace rpc
}  // namespace kelm
