/*
 * Helpers for the subcommands: failing by exception, parsing sizes, binding the filter options and
 * drawing progress. Fail throws a CommandExit, so nothing after it in a callback runs. A
 * ProgressMeter settles at construction whether stderr is a terminal, and Update then either
 * redraws a bar or prints sparse lines until Finish clears up.
 */
#include "host/cli/cli_support.h"

#include <cstdio>

#include "host/job_support.h"
#include "host/platform/host_file.h"

namespace grainmere_host {

void Fail(const std::string& message, int code) { throw CommandExit{code, message}; }

bool ParseByteSize(const std::string& text, uint64_t* bytes) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    uint64_t next = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    // A sum that wrapped past 64 bits no longer gives the old value when divided by ten.
    if (next / 10 != value) return false;
    value = next;
    ++digits;
  }
  if (digits == 0) return false;
  std::string unit = text.substr(digits);
  int shift;
  if (unit.empty() || unit == "B")
    shift = 0;
  else if (unit == "K" || unit == "KiB" || unit == "k")
    shift = 10;
  else if (unit == "M" || unit == "MiB")
    shift = 20;
  else if (unit == "G" || unit == "GiB")
    shift = 30;
  else
    return false;
  // Refuses values whose top bits the shift would lose; "64K" passes and gives 64 << 10 = 65536.
  if (shift > 0 && value > (~static_cast<uint64_t>(0) >> shift)) return false;
  *bytes = value << shift;
  return true;
}

void AddFilterOptions(CLI::App* command, FilterChoice* choice, const char* noFilterHelp) {
  command->add_option("--module", choice->modulePath,
                      "the filter module to load (default: " + DefaultModulePath() + ")");
  command->add_flag("--no-filter", choice->noFilter, noFilterHelp);
}

ProgressMeter::ProgressMeter(std::string label)
    : label_(std::move(label)),
      terminal_(StderrIsTerminal()),
      started_(std::chrono::steady_clock::now()),
      lastDraw_(started_) {}

ProgressMeter::~ProgressMeter() { Finish(); }

void ProgressMeter::Update(uint64_t done, uint64_t total) {
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - started_).count();
  double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
  if (!terminal_) {
    int quarter = percent / 25;
    // Prints at 25, 50 and 75 percent only; a jump from 10 to 60 percent gives just the 50 line.
    if (quarter > lastQuarter_ && quarter < 4) {
      lastQuarter_ = quarter;
      std::fprintf(stderr, "%s: %d%% (%s of %s)\n", label_.c_str(), quarter * 25,
                   FormatBytes(done).c_str(), FormatBytes(total).c_str());
    }
    return;
  }
  // At most one redraw in 100 ms, except for the first and the one that reaches the total.
  if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100) && done < total) return;
  lastDraw_ = now;
  // The 40 columns leave room for the percentage and rate: 80 columns and a 6-letter label give a
  // bar of 34.
  int width = StderrColumns() - static_cast<int>(label_.size()) - 40;
  if (width < 10) width = 10;
  if (width > 50) width = 50;
  int filled = total > 0 ? static_cast<int>(static_cast<uint64_t>(width) * done / total) : 0;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %3d%% %s/s ", label_.c_str(), bar.c_str(), percent,
               FormatBytes(static_cast<uint64_t>(rate)).c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressMeter::Finish() {
  if (terminal_ && drawn_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  // Makes a second Finish, such as the destructor's, do nothing.
  drawn_ = false;
}

// The callback holds a bare this, so the meter must outlive it.
ProgressFn ProgressMeter::Callback() {
  return [this](uint64_t done, uint64_t total) { Update(done, total); };
}

}  // namespace grainmere_host
