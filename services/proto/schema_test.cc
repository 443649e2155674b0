// The schema must be in the process-wide registry as soon as core_proto is
// linked, before any generated class is named (the --undefined link option
// in this folder's CMakeLists.txt); nothing here names one.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace {

TEST(SchemaTest, LinkingAloneRegistersBothFiles) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* method = pool->FindMethodByName("core.Core.Check");
  ASSERT_NE(method, nullptr) << "kelm/proto/core.proto is not registered";
  // Its types come from the other file, which must have come along.
  EXPECT_EQ(method->input_type()->file(), pool->FindFileByName("kelm/proto/health.proto"));
  EXPECT_EQ(method->output_type()->full_name(), "core.HealthCheckResponse");
}

}  // namespace
