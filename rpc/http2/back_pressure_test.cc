#include "rpc/http2/back_pressure.h"

#include <gtest/gtest.h>

namespace kelm::rpc::http2 {
namespace {

TEST(BackPressureTest, WhatOutputHoldsUp) {
  TransportOptions o;
  o.max_pending_output_bytes = 1000;
  o.max_pending_output_frames = 10;
  o.max_unsent_output_bytes = 100;
  struct Case {
    const char* name;
    OutputState state;
    Pressure want;
  };
  const Case cases[] = {
      {"idle", {}, {}},
      {"answers below every bound", {false, 0, 999, 9, false}, {}},
      {"answers piled up, nothing written: send first, refuse new calls",
       {false, 0, 1000, 0, false},
       {true, true, false}},
      {"many frames queued, nothing written: send first only",
       {false, 0, 10, 10, false},
       {true, false, false}},
      {"a write in flight with little behind it", {true, 500, 99, 1, false}, {}},
      {"a write in flight and unsent answers behind it",
       {true, 0, 100, 1, false},
       {false, false, true}},
      {"a large write in flight and answers behind it",
       {true, 950, 50, 1, false},
       {false, false, true}},
      {"a write in flight and many frames queued", {true, 0, 0, 10, false}, {false, false, true}},
      {"a write in flight on a connection over its memory",
       {true, 10, 0, 0, true},
       {false, false, true}},
      {"over its memory with nothing written: reading goes on", {false, 0, 0, 0, true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pressure p = Assess(c.state, o);
    EXPECT_EQ(p.flush_first, c.want.flush_first);
    EXPECT_EQ(p.refuse_new_calls, c.want.refuse_new_calls);
    EXPECT_EQ(p.stop_reading, c.want.stop_reading);
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
