// The retention rules of forget over snapshots at known UTC times: which
// are kept, by which rule, across day, week (from Monday) and month
// boundaries, and the spans --keep-within takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "jobs/retention_rules.h"

namespace grainmere_host {
namespace {

// Seconds since 1970 of a UTC time written "2027-01-02 06".
int64_t Utc(const char* text) {
  std::tm tm = {};
  if (std::sscanf(text, "%d-%d-%d %d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour) != 4)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm));
}

std::vector<int64_t> KeptIds(const std::vector<RetentionDecision>& decisions) {
  std::vector<int64_t> kept;
  for (const RetentionDecision& decision : decisions)
    if (decision.keep) kept.push_back(decision.id);
  return kept;
}

RetentionSpan Span(const char* text) {
  RetentionSpan span;
  std::string error;
  EXPECT_TRUE(ParseRetentionSpan(text, &span, &error)) << text << ": " << error;
  return span;
}

TEST(RetentionRulesTest, EachRuleKeepsItsPeriodsAndTheRulesJoin) {
  // Snapshot 3 falls on a Sunday: with weeks from Monday it ends the week
  // before the newest snapshot's.
  const std::vector<SnapshotTime> snapshots = {
      {1, Utc("2026-12-01 10")}, {2, Utc("2026-12-15 10")}, {3, Utc("2026-12-27 12")},
      {4, Utc("2026-12-31 08")}, {5, Utc("2027-01-01 08")}, {6, Utc("2027-01-01 20")},
      {7, Utc("2027-01-02 06")},
  };
  struct {
    const char* what;
    RetentionRules rules;
    std::vector<int64_t> kept;
  } cases[] = {
      {"last 2", {2, 0, 0, 0, {}, ""}, {6, 7}},
      {"daily 2: the newest of each day", {0, 2, 0, 0, {}, ""}, {6, 7}},
      {"daily past the days there are", {0, 10, 0, 0, {}, ""}, {1, 2, 3, 4, 6, 7}},
      {"weekly 3: Sunday ends a week", {0, 0, 3, 0, {}, ""}, {2, 3, 7}},
      {"monthly 2", {0, 0, 0, 2, {}, ""}, {4, 7}},
      {"last 1 and monthly 3 together", {1, 0, 0, 3, {}, ""}, {4, 7}},
      {"within 1d: less than a day before the newest", {0, 0, 0, 0, Span("1d"), "1d"}, {5, 6, 7}},
      {"within 1m: a calendar month", {0, 0, 0, 0, Span("1m"), "1m"}, {2, 3, 4, 5, 6, 7}},
      {"within 1y", {0, 0, 0, 0, Span("1y"), "1y"}, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    std::vector<RetentionDecision> decisions = ApplyRetention(snapshots, c.rules);
    ASSERT_EQ(decisions.size(), snapshots.size()) << c.what;
    EXPECT_EQ(KeptIds(decisions), c.kept) << c.what;
    for (const RetentionDecision& decision : decisions)
      EXPECT_EQ(decision.keep, !decision.reasons.empty()) << c.what << ", " << decision.id;
  }

  // Each rule that keeps a snapshot is named, with the place it gives it.
  RetentionRules both = {1, 0, 0, 3, {}, ""};
  std::vector<RetentionDecision> decisions = ApplyRetention(snapshots, both);
  EXPECT_EQ(decisions[6].reasons, (std::vector<std::string>{"last 1", "monthly 1"}));
  EXPECT_EQ(decisions[3].reasons, (std::vector<std::string>{"monthly 2"}));

  // No rule keeps everything; no snapshot gives no decision.
  EXPECT_EQ(KeptIds(ApplyRetention(snapshots, RetentionRules())).size(), snapshots.size());
  EXPECT_TRUE(ApplyRetention({}, both).empty());
}

TEST(RetentionRulesTest, AMonthBackFromTheEndOfALongMonthIsTheEndOfTheShorterOne) {
  // 31 March less a month is 28 February, not 3 March.
  const std::vector<SnapshotTime> snapshots = {{1, Utc("2027-02-28 12")},
                                               {2, Utc("2027-03-31 06")}};
  RetentionRules rules = {0, 0, 0, 0, Span("1m"), "1m"};
  EXPECT_EQ(KeptIds(ApplyRetention(snapshots, rules)), (std::vector<int64_t>{1, 2}));
}

TEST(RetentionRulesTest, SpansAreReadAsUsersWriteThem) {
  struct {
    const char* text;
    bool ok;
    RetentionSpan span;
  } cases[] = {
      {"7d", true, {0, 0, 7 * 86400}},
      {"2w", true, {0, 0, 14 * 86400}},
      {"36h", true, {0, 0, 36 * 3600}},
      {"1y6m", true, {1, 6, 0}},
      {"1m2d", true, {0, 1, 2 * 86400}},
      {"", false, {}},
      {"7", false, {}},
      {"d", false, {}},
      {"7x", false, {}},
      {"7D", false, {}},
      {"0d", false, {}},
      {"-1d", false, {}},
      {"1d2", false, {}},
      {"99999999999y", false, {}},
  };
  for (const auto& c : cases) {
    RetentionSpan span;
    std::string error;
    EXPECT_EQ(ParseRetentionSpan(c.text, &span, &error), c.ok) << c.text;
    EXPECT_EQ(span.years, c.span.years) << c.text;
    EXPECT_EQ(span.months, c.span.months) << c.text;
    EXPECT_EQ(span.seconds, c.span.seconds) << c.text;
    EXPECT_EQ(error.empty(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace grainmere_host
