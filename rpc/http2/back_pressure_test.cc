/*
 * Runs Assess() over a table of output states with small bounds and compares the three flags of
 * each result. Several rows sit exactly on a bound or just below it, so a changed comparison shows
 * up.
 */
#include "rpc/http2/back_pressure.h"

#include <gtest/gtest.h>

namespace kelm::rpc::http2 {
namespace {

TEST(BackPressureTest, WhatOutputHoldsUp) {
  // The bounds differ widely so that a row can reach 100 unsent bytes while staying far below 1000
  // pending ones.
  TransportOptions o;
  o.max_pending_output_bytes = 1000;
  o.max_pending_output_frames = 10;
  o.max_unsent_output_bytes = 100;
  struct Case {
    const char* name;
    OutputState state;
    Pressure want;
  };
  // Fields left out are false or zero. The large write meets the byte bound with 950 + 50 = 1000,
  // though its 50 unsent bytes stay under 100. With 500 + 99 neither bound is met. Ten queued
  // frames without a write ask for a flush but refuse nothing, since refusal looks at bytes alone.
  const Case cases[] = {
      {"idle", {}, {}},
      {"answers below every bound",
       {.writing = false, .pending_answer_bytes = 999, .queued_frames = 9},
       {}},
      {"answers piled up, nothing written: send first, refuse new calls",
       {.writing = false, .pending_answer_bytes = 1000},
       {.flush_first = true, .refuse_new_calls = true}},
      {"many frames queued, nothing written: send first only",
       {.writing = false, .pending_answer_bytes = 10, .queued_frames = 10},
       {.flush_first = true}},
      {"a write in flight with little behind it",
       {.writing = true, .write_bytes = 500, .pending_answer_bytes = 99, .queued_frames = 1},
       {}},
      {"a write in flight and unsent answers behind it",
       {.writing = true, .pending_answer_bytes = 100, .queued_frames = 1},
       {.stop_reading = true}},
      {"a large write in flight and answers behind it",
       {.writing = true, .write_bytes = 950, .pending_answer_bytes = 50, .queued_frames = 1},
       {.stop_reading = true}},
      {"a write in flight and many frames queued",
       {.writing = true, .queued_frames = 10},
       {.stop_reading = true}},
      {"a write in flight on a connection over its memory",
       {.writing = true, .write_bytes = 10, .over_memory = true},
       {.stop_reading = true}},
      {"over its memory with nothing written: reading goes on",
       {.writing = false, .over_memory = true},
       {}},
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
