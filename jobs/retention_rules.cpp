#include "jobs/retention_rules.h"

#include <limits>

namespace grainmere_host {
namespace {

constexpr int64_t kDaySeconds = 86400;

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  int64_t era = FloorDiv(days, 146097);
  int64_t dayOfEra = days - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t shifted = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  *month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// The day counted from 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  int64_t era = FloorDiv(year, 400);
  int64_t yearOfEra = year - era * 400;
  int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int DaysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The moment `span` before `time`.
int64_t SpanBefore(int64_t time, const RetentionSpan& span) {
  int64_t days = FloorDiv(time, kDaySeconds);
  int64_t secondOfDay = time - days * kDaySeconds;
  int64_t year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);
  int64_t monthIndex = year * 12 + (month - 1) - span.years * 12 - span.months;
  year = FloorDiv(monthIndex, 12);
  month = static_cast<int>(monthIndex - year * 12) + 1;
  if (day > DaysInMonth(year, month)) day = DaysInMonth(year, month);
  return DaysFromCivil(year, month, day) * kDaySeconds + secondOfDay - span.seconds;
}

// The period a snapshot falls in, for the rules that keep one a period.
int64_t DayOf(int64_t time) { return FloorDiv(time, kDaySeconds); }
// 1970-01-01 was a Thursday: three days on, weeks start on Mondays.
int64_t WeekOf(int64_t time) { return FloorDiv(DayOf(time) + 3, 7); }
int64_t MonthOf(int64_t time) {
  int64_t year;
  int month, day;
  CivilFromDays(DayOf(time), &year, &month, &day);
  return year * 12 + (month - 1);
}

}  // namespace

bool ParseRetentionSpan(const std::string& text, RetentionSpan* span, std::string* error) {
  *span = RetentionSpan();
  const std::string what = "must be a span such as 7d, 2w or 1y6m (units y, m, w, d, h)";
  RetentionSpan parsed;
  size_t i = 0;
  // Each count at most a hundred thousand years' worth of hours, so that
  // no sum or product below can overflow.
  constexpr int64_t kLargest = 876000000;
  while (i < text.size()) {
    int64_t value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      if (value > kLargest) {
        *error = what;
        return false;
      }
      ++i;
      ++digits;
    }
    if (digits == 0 || i == text.size()) {
      *error = what;
      return false;
    }
    switch (text[i++]) {
      case 'y': parsed.years += value; break;
      case 'm': parsed.months += value; break;
      case 'w': parsed.seconds += value * 7 * kDaySeconds; break;
      case 'd': parsed.seconds += value * kDaySeconds; break;
      case 'h': parsed.seconds += value * 3600; break;
      default: *error = what; return false;
    }
  }
  if (parsed.Empty()) {
    *error = what;
    return false;
  }
  *span = parsed;
  return true;
}

std::vector<RetentionDecision> ApplyRetention(const std::vector<SnapshotTime>& snapshots,
                                              const RetentionRules& rules) {
  std::vector<RetentionDecision> decisions(snapshots.size());
  for (size_t i = 0; i < snapshots.size(); ++i) decisions[i].id = snapshots[i].id;
  if (snapshots.empty() || !rules.Any()) {
    for (RetentionDecision& decision : decisions) decision.keep = true;
    return decisions;
  }

  // Each periodic rule walks from the newest snapshot back and keeps the
  // first one it meets in each new period, until it has kept its count.
  struct Periodic {
    const char* name;
    uint64_t count;  // periods to keep
    uint64_t left;   // of them still to find
    int64_t (*period)(int64_t);
    bool started;
    int64_t current;
  } periodic[] = {
      {"daily", rules.daily, rules.daily, DayOf, false, 0},
      {"weekly", rules.weekly, rules.weekly, WeekOf, false, 0},
      {"monthly", rules.monthly, rules.monthly, MonthOf, false, 0},
  };
  const int64_t newest = snapshots.back().time;
  const int64_t withinFrom =
      rules.within.Empty() ? std::numeric_limits<int64_t>::max() : SpanBefore(newest, rules.within);
  uint64_t lastKept = 0;

  auto keep = [](RetentionDecision* decision, const std::string& reason) {
    decision->keep = true;
    decision->reasons.push_back(reason);
  };
  for (size_t k = snapshots.size(); k-- > 0;) {
    RetentionDecision& decision = decisions[k];
    const int64_t time = snapshots[k].time;
    if (lastKept < rules.last) keep(&decision, "last " + std::to_string(++lastKept));
    for (Periodic& rule : periodic) {
      if (rule.left == 0) continue;
      int64_t period = rule.period(time);
      if (rule.started && period == rule.current) continue;
      rule.started = true;
      rule.current = period;
      --rule.left;
      keep(&decision, std::string(rule.name) + " " + std::to_string(rule.count - rule.left));
    }
    // Made less than the span before the newest snapshot.
    if (time > withinFrom) keep(&decision, "within " + rules.withinText);
  }
  return decisions;
}

}  // namespace grainmere_host
