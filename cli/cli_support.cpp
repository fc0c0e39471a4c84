/*
 * Gives the subcommands their common options, error exits, text formatting and progress display.
 * The option helpers bind CLI11 options to the caller's variables, which must outlive parsing;
 * AddStoreOption also enters each --store in a shared list, which the callback from
 * AddGlobalStoreOption walks after parsing to fill in and check the store. Errors leave as a
 * thrown CommandExit or as a CLI11 validation error, and Fail works a stop signal into the first
 * kind. Names are escaped by PrintableName on the way out and turned back by NameAsListed on the
 * way in. ProgressMeter fixes its display mode when built and then follows Update until Finish.
 */
#include "cli/cli_support.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "jobs/job_support.h"
#include "platform/host/host_file.h"
#include "platform/host/stop_signals.h"

namespace grainmere_host {
namespace {

// "0:42", "12:05", "3:02:11".
std::string FormatDuration(double seconds) {
  // The negated comparison also catches NaN, which fails every comparison. The upper limit, 359999
  // seconds, is 99:59:59; it also keeps the conversion to unsigned in range.
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  // Rounds before choosing the format, so 3599.6 seconds become 3600 and print as "1:00:00", not
  // "60:00". 10931 seconds give 3 hours, 182 % 60 = 2 minutes and 11 seconds: "3:02:11".
  unsigned total = static_cast<unsigned>(seconds + 0.5);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%u:%02u:%02u", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%u:%02u", total / 60, total % 60);
  return text;
}

// The length of the valid UTF-8 sequence at text[i] that is not a C1
// control character, or 0.
size_t PrintableUtf8Length(const std::string& text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char first = byte(i);
  // The first byte gives the length. 0xC0 and 0xC1 could only start overlong forms and bytes above
  // 0xF4 only codes past U+10FFFF, so they get 0, as do ASCII and continuation bytes.
  size_t n = first >= 0xC2 && first <= 0xDF   ? 2
             : first >= 0xE0 && first <= 0xEF ? 3
             : first >= 0xF0 && first <= 0xF4 ? 4
                                              : 0;
  // A sequence cut off by the end of the text counts as invalid; the check also keeps the reads
  // below inside the string.
  if (n == 0 || i + n > text.size()) return 0;
  // The mask keeps the payload bits of the first byte: 5, 4 or 3 of them for a length of 2, 3 or
  // 4. For E2 82 AC the code goes from 0x2 to 0x82 to 0x20AC.
  uint32_t code = first & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms, codes past the Unicode range, surrogates and C1 controls. The last are
  // well-formed UTF-8, but a terminal may act on them, so PrintableName has to escape them.
  if ((n == 3 && code < 0x800) || (n == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF) || (code >= 0x80 && code <= 0x9F))
    return 0;
  return n;
}

}  // namespace

void Fail(const std::string& message, int code, const std::string& note) {
  const std::string tail = note.empty() ? std::string() : "; " + note;
  // A stop signal that has arrived overrides the caller's code, whatever the failure was: SIGINT,
  // number 2, gives status 130. The message stays unless it is kStoppedBySignal, which is
  // shortened to "stopped" because the signal's name follows.
  int signal = StopSignalNumber();
  if (signal != 0) {
    std::string text = message == kStoppedBySignal ? std::string("stopped") : message;
    throw CommandExit{128 + signal, text + " (" + SignalName(signal) + ")" + tail};
  }
  throw CommandExit{code, message + tail};
}

void StopCleanlyOnSignals() {
  std::string error;
  if (!WatchStopSignals(&error)) std::fprintf(stderr, "grainmere: %s\n", error.c_str());
}

void NoteLateStopSignal(const char* what) {
  int signal = StopSignalNumber();
  if (signal != 0)
    std::fprintf(stderr, "grainmere: %s came after the last byte; the %s was completed\n",
                 SignalName(signal).c_str(), what);
}

void FinishStandardOutput() {
  // Cleared first so that a reason is named only if this flush set one. An earlier write may have
  // failed and left just the stream's error flag; fflush can then succeed, ferror still reports
  // the loss, and the message goes without a reason.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  Fail(std::string("cannot write standard output") +
       (errno != 0 ? ": " + ErrorNumberText(errno) : std::string()));
}

bool ParseByteSize(const std::string& text, uint64_t* bytes) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    uint64_t next = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    // Finds overflow after the fact: a product that wrapped around no longer gives the old value
    // when divided by 10.
    if (next / 10 != value) return false;
    value = next;
    ++digits;
  }
  // Text without a leading digit, such as "", "K" or "-1", is refused here. What follows the
  // digits must match a unit exactly, so "1 M" and "1MB" fail below.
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
  // Compares before shifting, since the shift would silently drop high bits. For G the largest
  // value is 2^34 - 1. *bytes is written only on success.
  if (shift > 0 && value > (~static_cast<uint64_t>(0) >> shift)) return false;
  *bytes = value << shift;
  return true;
}

// The s goes at the very end, so the noun to be counted must come last: 2 and "damaged chunk" give
// "2 damaged chunks". Zero takes the plural.
std::string Counted(uint64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string PrintableName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7F) {
      // Doubled so that a backslash in the output always belongs to an escape, which NameAsListed
      // relies on to reverse the text.
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Valid sequences are copied whole. On 0 the code below escapes a single byte and tries again
    // at the next, so one bad byte does not hide good text after it; C1 controls are the exception
    // and take both their bytes.
    size_t n = c >= 0x80 ? PrintableUtf8Length(name, i) : 0;
    if (n > 0) {
      out.append(name, i, n);
      i += n;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0xC2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80) {
      // A C1 control character, U+0080 to U+009F, written by its code.
      char text[8];
      std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned char>(name[i + 1]));
      out += text;
      i += 2;
      continue;
    } else {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02x", c);
      out += text;
    }
    ++i;
  }
  return out;
}

namespace {

// A subcommand's --store and the variable it fills.
struct StoreOption {
  CLI::App* command;
  CLI::Option* option;
  std::string* store;
};

// A static inside the function is built on first use, so registration works whenever it happens.
// Entries hold raw pointers, so the subcommand, its option and the string must still exist when
// parsing ends.
std::vector<StoreOption>& RegisteredStoreOptions() {
  static std::vector<StoreOption> options;
  return options;
}

}  // namespace

CLI::Option* AddStoreOption(CLI::App* command, StoreAddress* store, const std::string& help) {
  CLI::Option* option =
      command
          ->add_option("--store", store->text,
                       help + ", or rados:POOL/NAMESPACE, or s3://BUCKET/PREFIX (default: the "
                              "--store before the subcommand, else $" +
                           kStoreVariable + ")")
          ->type_name("PLACE");
  const char* group = "Stores on storage engines";
  command
      ->add_option("--cache", store->cacheDir,
                   "this host's cache of a RADOS or S3 store's index; deleting it loses nothing "
                   "(default: a folder per store under $XDG_CACHE_HOME/grainmere/, else "
                   "~/.cache/grainmere/)")
      ->type_name("DIR")
      ->group(group);
  command
      ->add_option("--ceph-conf", store->engine.cephConf,
                   "the Ceph configuration of a RADOS store (default: $CEPH_CONF, else Ceph's "
                   "own default)")
      ->type_name("FILE")
      ->group(group);
  command
      ->add_option("--ceph-id", store->engine.cephId,
                   "the Ceph client of a RADOS store, without \"client.\" (default: admin; its "
                   "key from the keyring the configuration names)")
      ->type_name("NAME")
      ->group(group);
  command
      ->add_option("--s3-endpoint", store->engine.s3Endpoint,
                   "the S3 service of an S3 store (default: $AWS_ENDPOINT_URL); credentials from "
                   "$AWS_ACCESS_KEY_ID and $AWS_SECRET_ACCESS_KEY, region from $AWS_REGION "
                   "(default us-east-1)")
      ->type_name("URL")
      ->group(group);
  // Makes this option known to the callback in AddGlobalStoreOption; without the entry a missing
  // --store would stay empty and the address would go unchecked.
  RegisteredStoreOptions().push_back(StoreOption{command, option, &store->text});
  return option;
}

void AddGlobalStoreOption(CLI::App& app) {
  // Shared with the callback because the option writes into this string during parsing, long after
  // this function has returned.
  auto before = std::make_shared<std::string>();
  CLI::Option* global = app.add_option(
      "--store", *before,
      std::string("the store for the subcommand that follows: a folder, rados:POOL/NAMESPACE or "
                  "s3://BUCKET/PREFIX (default: $") +
          kStoreVariable + ")")
      ->type_name("PLACE");
  // Runs once every option of the line has its value and before any
  // subcommand's action.
  app.parse_complete_callback([before, global]() {
    for (const StoreOption& entry : RegisteredStoreOptions()) {
      // The order of precedence: the subcommand's own --store, then the one before the subcommand,
      // then the environment variable. Subcommands that are not running are skipped, so they never
      // cause a usage error.
      if (!entry.command->parsed() || entry.option->count() != 0) continue;
      if (global->count() != 0) {
        *entry.store = *before;
        continue;
      }
      const char* value = std::getenv(kStoreVariable);
      // A variable that is set but empty counts as not set.
      if (value != nullptr && value[0] != '\0') {
        *entry.store = value;
        continue;
      }
      throw CommandExit{kExitUsage, entry.command->get_name() +
                                        ": no store given: --store PLACE, or " + kStoreVariable +
                                        " in the environment"};
    }
    // An address of no kind the command knows is an unusable argument, so
    // the command ends before the subcommand does anything.
    for (const StoreOption& entry : RegisteredStoreOptions()) {
      if (!entry.command->parsed()) continue;
      // Only the verdict and the reason are used; the parsed locator is dropped. Being a second
      // loop, this checks the address wherever it came from.
      grainmere_locator::StoreLocator locator;
      std::string why;
      if (!grainmere_locator::ParseStoreLocator(*entry.store, &locator, &why))
        throw CommandExit{kExitUsage, entry.command->get_name() + ": " + why};
    }
  });
}

// CLI11 passes the validator the text by reference before it is converted, so changing it changes
// the value the option receives. An empty return means accepted; any other text is the error.
CLI::Validator NameAsListed() {
  return CLI::Validator(
      [](std::string& text) {
        auto hex = [](char c) {
          return c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
        };
        std::string name;
        for (size_t i = 0; i < text.size(); ++i) {
          if (text[i] != '\\') {
            name += text[i];
            continue;
          }
          char kind = i + 1 < text.size() ? text[i + 1] : '\0';
          // Hex digits the escape needs after its letter. The test below makes sure they are all
          // there before the loop reads them, so a name ending in "\x4" is refused.
          size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
          uint32_t code = 0;
          bool ok = i + 1 + digits < text.size() || digits == 0;
          for (size_t k = 0; ok && k < digits; ++k) {
            int value = hex(text[i + 2 + k]);
            ok = value >= 0;
            code = code * 16 + static_cast<uint32_t>(value < 0 ? 0 : value);
          }
          if (kind == 'n' || kind == 't' || kind == 'r' || kind == '\\') {
            name += kind == 'n' ? '\n' : kind == 't' ? '\t' : kind == 'r' ? '\r' : '\\';
          } else if (kind == 'x' && ok) {
            // Gives one raw byte, which need not be valid UTF-8 on its own: \xff is how
            // PrintableName shows such a byte.
            name += static_cast<char>(code);
          } else if (kind == 'u' && ok && code >= 0x80 && code < 0x800) {
            // Writes the code as two UTF-8 bytes, which is why it must lie from 0x80 to 0x7FF:
            // 0x85 becomes C2 85. Lower codes are refused, since PrintableName writes those
            // controls as \xNN or by a letter.
            name += static_cast<char>(0xC0 | (code >> 6));
            name += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            return "\"" + PrintableName(text) +
                   "\" is not a name as listings print it: a backslash there starts \\n, \\t, "
                   "\\r, \\xNN, \\u00NN or \\\\";
          }
          // Skips the letter and its digits; the loop's own step takes one more. For "a\x01b" the
          // backslash is at 1, i becomes 4 and then 5, the b.
          i += 1 + digits;
        }
        text = name;
        return std::string();
      },
      "NAME");
}

void AddFilterOptions(CLI::App* command, FilterChoice* choice, const char* noFilterHelp) {
  // The default path is only shown in the help. When the option is not given, modulePath stays
  // empty.
  command->add_option("--module", choice->modulePath,
                      "the filter module to load (default: " + DefaultModulePath() + ")");
  command->add_flag("--no-filter", choice->noFilter, noFilterHelp);
}

void AddCompressionOption(CLI::App* command, const std::string& help, Compression* compression,
                          bool* given) {
  command
      ->add_option_function<std::string>(
          "--compression",
          [compression, given](const std::string& text) {
            // *given is set only after a value was accepted, so a caller can tell a chosen setting
            // from the one *compression started with, even when the two are equal.
            std::string error;
            if (!ParseCompression(text, compression, &error))
              throw CLI::ValidationError(error + ", not \"" + PrintableName(text) + "\"");
            *given = true;
          },
          help)
      ->type_name("zstd:N|none");
}

CLI::Validator CountingFromOne() {
  return CLI::Validator(
      [](std::string& text) {
        // Up to the largest snapshot id; the option's own conversion would
        // take a larger number as that largest one.
        constexpr uint64_t kLargest = static_cast<uint64_t>(INT64_MAX);
        uint64_t value = 0;
        bool ok = !text.empty();
        for (char c : text) {
          // Tests before multiplying, so value never overflows. At 922337203685477580 a further 7
          // gives exactly the largest id and passes, while an 8 lowers the limit to
          // 922337203685477579 and is refused.
          if (c < '0' || c > '9' || value > (kLargest - static_cast<uint64_t>(c - '0')) / 10) {
            ok = false;
            break;
          }
          value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        // Zero is refused however many digits it has, while leading zeros before another number
        // are accepted: "007" is 7.
        if (ok && value != 0) return std::string();
        return "must be a whole number from 1 to " + std::to_string(kLargest) + ", not " +
               PrintableName(text);
      },
      "POSITIVE");
}

void AddReportOptions(CLI::App* command, ReportChoice* choice) {
  command->add_flag("-q,--quiet", choice->quiet, "print errors only: no progress, no summary");
  CLI::Option* on = command->add_flag(
      "--progress", choice->progress,
      "show progress even when stderr is not a terminal (a line at each quarter)");
  CLI::Option* off = command->add_flag("--no-progress", choice->noProgress,
                                       "show no progress, not even on a terminal");
  // Giving both is a usage error. --quiet may stand beside either, and the ProgressMeter
  // constructor lets it win.
  on->excludes(off);
}

ProgressMeter::ProgressMeter(std::string label, std::string afterText,
                             const ReportChoice& choice)
    : label_(std::move(label)),
      afterText_(std::move(afterText)),
      started_(std::chrono::steady_clock::now()),
      lastDraw_(started_) {
  // At most one of the three modes below is set, and none with --quiet or --no-progress. On a
  // terminal --progress changes nothing, as the bar is shown anyway.
  bool shown = !choice.quiet && !choice.noProgress;
  bool terminal = StderrIsTerminal();
  terminal_ = shown && terminal;
  quarters_ = shown && !terminal && choice.progress;
  endLine_ = shown && !terminal && !choice.progress;
}

// Clears the bar when an exception ends the job early. After an explicit Finish this does nothing.
ProgressMeter::~ProgressMeter() { Finish(false); }

void ProgressMeter::Update(uint64_t done, uint64_t total) {
  // Kept in every mode, because the closing line in Finish takes its byte count from here.
  lastDone_ = done;
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - started_).count();
  if (quarters_) {
    // Whole quarters reached: 160 of 200 bytes give 640 / 200 = 3, the 75% line. A jump over
    // several quarters prints only the highest, with the real byte counts, and an unknown total
    // prints none.
    int quarter = total > 0 ? static_cast<int>(done * 4 / total) : 0;
    if (quarter > lastQuarter_ && quarter <= 4) {
      lastQuarter_ = quarter;
      std::fprintf(stderr, "%s: %d%% (%s of %s)\n", label_.c_str(), quarter * 25,
                   FormatBytes(done).c_str(), FormatBytes(total).c_str());
      if (quarter == 4 && !afterText_.empty())
        std::fprintf(stderr, "%s: %s\n", label_.c_str(), afterText_.c_str());
    }
    return;
  }
  // Once the completion line stands, later updates must not draw a new bar below it.
  if (!terminal_ || afterShown_) return;
  bool complete = total > 0 && done >= total;
  // At most one redraw in 100 ms, except for the first bar and the last update, which must not be
  // lost.
  if (drawn_ && !complete && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  Draw(done, total, elapsed);
  if (complete) {
    // What follows the last byte can take a while (forcing data to disk,
    // committing): say so on a line of its own.
    std::fprintf(stderr, "\r\033[K%s: %s in %s", label_.c_str(), FormatBytes(total).c_str(),
                 FormatDuration(elapsed).c_str());
    if (!afterText_.empty()) std::fprintf(stderr, ", %s", afterText_.c_str());
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    // The line ended with a newline and is meant to stay, so Finish has no bar to clear.
    drawn_ = false;
    afterShown_ = true;
  }
}

void ProgressMeter::Draw(uint64_t done, uint64_t total, double elapsed) {
  double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  std::string figures;
  int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
  // The first fraction of a second gives no fair rate yet.
  bool settled = elapsed >= 0.5;
  char text[160];
  std::snprintf(text, sizeof text, " %3d%% %s / %s  %s/s", percent, FormatBytes(done).c_str(),
                FormatBytes(total).c_str(),
                settled ? FormatBytes(static_cast<uint64_t>(rate)).c_str() : "-- B");
  figures = text;
  // Time left is the remaining bytes over the average rate since the start: 600 MiB at 50 MiB/s
  // give 12 seconds, "0:12". It is left out when the total is unknown or reached.
  if (total > 0 && done < total)
    figures += "  " +
               (settled && rate > 0 ? FormatDuration(static_cast<double>(total - done) / rate)
                                    : std::string("--:--")) +
               " left";
  int columns = StderrColumns();
  // The 3 is for the space and the two brackets around the bar, the 1 for the column kept free.
  // With 80 columns, a label of 35 and figures of 40, only 1 is left, and below 10 the bar is
  // dropped.
  int width = columns - 1 - static_cast<int>(label_.size() + figures.size()) - 3;
  if (width > 40) width = 40;
  std::string line = label_;
  if (width >= 10) {
    int filled = total > 0 ? static_cast<int>(static_cast<uint64_t>(width) * done / total) : 0;
    line += " [" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(width - filled), '.') + "]";
  }
  line += figures;
  // A line that wrapped could not be redrawn in place, because \r and the erase code act on the
  // last row only.
  if (static_cast<int>(line.size()) >= columns) line.resize(static_cast<size_t>(columns - 1));
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressMeter::Finish(bool completed) {
  // Lets the destructor follow an explicit Finish without printing the closing line again.
  if (finished_) return;
  finished_ = true;
  if (drawn_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
  }
  // A failed job gets no closing line, since its error message says how it ended.
  if (completed && endLine_) {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    double rate = elapsed > 0 ? static_cast<double>(lastDone_) / elapsed : 0;
    std::fprintf(stderr, "%s: %s in %.2f s (%s/s)\n", label_.c_str(),
                 FormatBytes(lastDone_).c_str(), elapsed,
                 FormatBytes(static_cast<uint64_t>(rate)).c_str());
  }
}

ProgressFn ProgressMeter::Callback() {
  // Holds a plain pointer to this meter, so the function must not be called after the meter is
  // destroyed. Copying is deleted, so no copy can receive the updates by mistake.
  return [this](uint64_t done, uint64_t total) { Update(done, total); };
}

}  // namespace grainmere_host
