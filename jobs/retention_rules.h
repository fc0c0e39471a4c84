// Which snapshots of a name a forget keeps: the newest N, the newest of
// each of the last N days, weeks or months that have snapshots, and every
// snapshot made within a span before the newest one. A snapshot that any
// rule keeps is kept; the rest are forgotten. Days, weeks (Monday to
// Sunday) and months are counted in UTC, as snapshot times are kept.
#ifndef GRAINMERE_JOBS_RETENTION_RULES_H_
#define GRAINMERE_JOBS_RETENTION_RULES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace grainmere_host {

// A span of time as "1y6m", "2w", "36h": years and months are calendar
// steps back from a moment (a day past the end of the shorter month is
// its last day), weeks, days and hours a fixed number of seconds.
struct RetentionSpan {
  int64_t years = 0;
  int64_t months = 0;
  int64_t seconds = 0;  // weeks, days and hours together

  bool Empty() const { return years == 0 && months == 0 && seconds == 0; }
};

// Reads `text`: one or more of a number followed by y (years), m
// (months), w (weeks), d (days) or h (hours), such as "7d" or "1y6m".
// True with *span set; false with *error (what the text must be, without
// the text) for
// anything else, a span of nothing ("0d") or numbers too large to count.
bool ParseRetentionSpan(const std::string& text, RetentionSpan* span, std::string* error);

// The rules; a count of 0 and an empty span take no part.
struct RetentionRules {
  uint64_t last = 0;      // --keep-last: the newest N snapshots
  uint64_t daily = 0;     // --keep-daily: the newest of each of the last N days with one
  uint64_t weekly = 0;    // --keep-weekly: the same for weeks
  uint64_t monthly = 0;   // --keep-monthly: the same for months
  RetentionSpan within;   // --keep-within: all made within it before the newest
  std::string withinText; // the span as the user wrote it, for the reasons

  bool Any() const {
    return last != 0 || daily != 0 || weekly != 0 || monthly != 0 || !within.Empty();
  }
};

// One snapshot the rules are applied to.
struct SnapshotTime {
  int64_t id = 0;
  int64_t time = 0;  // seconds since 1970-01-01T00:00:00Z
};

// What the rules decided for one snapshot.
struct RetentionDecision {
  int64_t id = 0;
  bool keep = false;
  // The rules that keep it, each with the place it gives ("last 1",
  // "daily 2", "within 7d"); none when it is forgotten.
  std::vector<std::string> reasons;
};

// Applies `rules` to `snapshots` (one name's, oldest first: in order of
// id, which is the order they were made). Returns one decision per
// snapshot in the same order. With rules that take part, the newest
// snapshot is always kept. With no rule, every snapshot is kept with no
// reason (the caller refuses such a forget).
std::vector<RetentionDecision> ApplyRetention(const std::vector<SnapshotTime>& snapshots,
                                              const RetentionRules& rules);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_RETENTION_RULES_H_
