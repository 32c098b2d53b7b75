/*
 * Checks how CI run records become text and how run lists are decoded. Run lists are read in two
 * steps: json::decode fills a runListResponse, and toWorkflowRuns then turns its entries into
 * workflowRun values and parses their times. A wrong number type therefore fails in the first
 * step, a wrong time in the second. Duration text and log paths are plain functions of their
 * arguments, so those tests compare strings.
 */
#include "forgejo/ci_records.h"

#include <gtest/gtest.h>

namespace korva::forgejo {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. A bad literal fails the test and
// goes on with the zero time.
Timestamp at(std::string_view text) {
  auto parsed = parseRFC3339(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Timestamp{});
}

TEST(CiRecords, DurationText) {
  const struct {
    const char* created;
    const char* updated;
    const char* want;
  } cases[] = {
      {"2026-12-01T10:00:00Z", "2026-12-01T10:00:00.4Z", "0s"},
      {"2026-12-01T10:00:00Z", "2026-12-01T10:00:00.5Z", "1s"},
      {"2026-12-01T10:00:00Z", "2026-12-01T10:01:15Z", "1m15s"},
      {"2026-12-01T10:00:00Z", "2026-12-01T11:02:05Z", "1h02m05s"},
      {"2026-12-01T10:00:00Z", "2026-12-02T12:00:09Z", "26h00m09s"},
      {"2026-12-01T10:00:00Z", "2026-12-01T10:00:00Z", "-"},
      {"2026-12-01T10:00:00Z", "2026-12-01T09:59:58Z", "-"},
      {"2026-12-01T10:00:00Z", "2026-12-01T09:59:59.6Z", "0s"},  // rounds to zero first
      // Offsets differ, the instants are 75 seconds apart.
      {"2026-12-01T10:00:00+01:00", "2026-12-01T09:01:15Z", "1m15s"},
      // Spans beyond what nanoseconds hold stop at the longest duration instead of overflowing.
      {"0001-01-01T00:00:01Z", "9999-12-31T23:59:59Z", "2562047h47m17s"},
      {"9999-12-31T23:59:59Z", "0001-01-01T00:00:01Z", "-"},
  };
  // Spans round to whole seconds and hours never roll over into days. The longest duration is
  // 2^63-1 nanoseconds, about 9223372036.85 s, which rounds to 2562047h47m17s.
  for (const auto& c : cases) {
    workflowRun run{.Created = at(c.created), .Updated = at(c.updated)};
    EXPECT_EQ(duration(run), c.want) << c.created << " → " << c.updated;
  }
}

TEST(CiRecords, DurationOfAnUnfinishedRunIsUnknown) {
  EXPECT_EQ(duration(workflowRun{.Created = at("2026-12-01T10:00:00Z")}), "-");
  // Needs a zero check of its own: from the zero time to 2026 is a positive span and would print
  // as the longest duration.
  EXPECT_EQ(duration(workflowRun{.Updated = at("2026-12-01T10:00:00Z")}), "-");
}

TEST(CiRecords, LogFilePath) {
  // The directory is the number modulo 256 as two hex digits: 1326 = 5 * 256 + 46, and 46 is 2e.
  EXPECT_EQ(logFilePath("/data/gitea/actions_log", "opsowner/korva", 1326),
            "/data/gitea/actions_log/opsowner/korva/2e/1326.log.zst");
  EXPECT_EQ(logFilePath("/logs", "o/r", 256), "/logs/o/r/00/256.log.zst");
  EXPECT_EQ(logFilePath("/logs", "o/r", 7), "/logs/o/r/07/7.log.zst");
  // The root is joined as given, so its trailing slash stays doubled.
  EXPECT_EQ(logFilePath("/logs/", "o/r", 255), "/logs//o/r/ff/255.log.zst");
}

TEST(CiRecords, RunListKeepsTheOffsetAndReadsNullTimesAsZero) {
  runListResponse response;
  // Key case does not matter and the unknown "extra" is skipped.
  ASSERT_TRUE(json::decode(R"({"total_count":2,"Workflow_Runs":[
      {"id":7,"INDEX_IN_REPO":862,"prettyref":"main","title":"t","status":"running","event":"push",
       "html_url":"u","created":"2026-12-01T10:00:00+02:00","updated":null,"extra":[1]},
      {"id":8}]})",
                           response));
  auto runs = toWorkflowRuns(response);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 2u);
  const workflowRun& first = (*runs)[0];
  EXPECT_EQ(first.ID, 7);
  EXPECT_EQ(first.IndexInRepo, 862);
  EXPECT_EQ(first.PrettyRef, "main");
  EXPECT_EQ(first.Status, "running");
  EXPECT_EQ(formatRFC3339(first.Created), "2026-12-01T10:00:00+02:00");
  EXPECT_TRUE(first.Updated.isZero());
  EXPECT_TRUE((*runs)[1].Created.isZero());
}

TEST(CiRecords, MalformedTimesAndTypesAreErrors) {
  runListResponse badTime;
  ASSERT_TRUE(json::decode(R"({"workflow_runs":[{"id":1,"created":"yesterday"}]})", badTime));
  EXPECT_FALSE(toWorkflowRuns(badTime));
  runListResponse numberTime;
  ASSERT_TRUE(json::decode(R"({"workflow_runs":[{"id":1,"updated":5}]})", numberTime));
  EXPECT_FALSE(toWorkflowRuns(numberTime));
  runListResponse fractionId;
  EXPECT_FALSE(json::decode(R"({"workflow_runs":[{"id":1.5}]})", fractionId));
}

}  // namespace
}  // namespace korva::forgejo
