// The schema as the process-wide registry holds it. Nothing here names the
// generated classes: the files must be registered just by linking core_proto.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

constexpr char kHealthPath[] = "kelm/proto/health.proto";
constexpr char kCorePath[] = "kelm/proto/core.proto";

const FileDescriptor* Find(const char* path) {
  return DescriptorPool::generated_pool()->FindFileByName(path);
}

TEST(SchemaTest, HealthFile) {
  const FileDescriptor* file = Find(kHealthPath);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "core");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->full_name(), "core.HealthCheckRequest");
  EXPECT_EQ(file->message_type(1)->full_name(), "core.HealthCheckResponse");
  EXPECT_EQ(file->message_type(0)->field_count(), 1);
  EXPECT_EQ(file->message_type(1)->field_count(), 2);

  struct Row {
    int message;
    int index;
    const char* name;
    int number;
    FieldDescriptor::Type type;
  };
  const Row rows[] = {
      {0, 0, "version", 1, FieldDescriptor::TYPE_STRING},
      {1, 0, "status", 1, FieldDescriptor::TYPE_BOOL},
      {1, 1, "message", 2, FieldDescriptor::TYPE_STRING},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FieldDescriptor* field = file->message_type(row.message)->field(row.index);
    EXPECT_EQ(field->name(), row.name);
    EXPECT_EQ(field->json_name(), row.name);
    EXPECT_EQ(field->number(), row.number);
    EXPECT_EQ(field->type(), row.type);
    EXPECT_EQ(field->label(), FieldDescriptor::LABEL_OPTIONAL);
    EXPECT_FALSE(field->has_optional_keyword());
    EXPECT_FALSE(field->has_presence());
    EXPECT_EQ(field->containing_oneof(), nullptr);
  }
}

TEST(SchemaTest, CoreFile) {
  const FileDescriptor* file = Find(kCorePath);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "core");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0), Find(kHealthPath));
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0)->full_name(), "core.Core");
  EXPECT_EQ(file->service(0)->method_count(), 1);

  const auto* method = DescriptorPool::generated_pool()->FindMethodByName("core.Core.Check");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->service(), file->service(0));
  EXPECT_EQ(method->input_type()->full_name(), "core.HealthCheckRequest");
  EXPECT_EQ(method->output_type()->full_name(), "core.HealthCheckResponse");
  EXPECT_FALSE(method->client_streaming());
  EXPECT_FALSE(method->server_streaming());

  // The descriptor object cannot tell absent options from empty ones; the
  // file's proto form can.
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  const auto& method_proto = proto.service(0).method(0);
  EXPECT_TRUE(method_proto.has_options());
  EXPECT_EQ(method_proto.options().ByteSizeLong(), 0u);
  EXPECT_FALSE(proto.has_options());
}

}  // namespace
