// grainmere demo: shows, on a generated guest (ext4, NTFS or ext4 on LVM2),
// how much better VM backups deduplicate with the filter than without it.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/cli_support.h"
#include "demo/demo_run.h"

// CLI11 keeps references to the bound variables and fills them during parsing, after this function
// has returned. The callback's copies of the shared pointers keep options and guest alive until
// then.
void RegisterDemoCommand(CLI::App& app) {
  auto options = std::make_shared<grainmere::demo::DemoOptions>();
  auto filter = std::make_shared<grainmere_host::FilterChoice>();
  CLI::App* command = app.add_subcommand(
      "demo",
      "make two generations of a guest disk (ext4, NTFS or ext4 on LVM2) as VMDKs, back both "
      "up with and without the filter for both chunkers, restore and compare every backup, "
      "and show what each way stored");
  // The guest is parsed as text and turned into options->guest only in the callback; the initial
  // ext4 takes the same path when --guest is not given.
  auto guest = std::make_shared<std::string>("ext4");
  command
      ->add_option("--guest", *guest,
                   "the guest: ext4 (default), ntfs (a Windows guest: NTFS in Windows' GPT "
                   "layout; needs root and FUSE) or ext4-lvm (ext4 on an LVM2 logical volume; "
                   "needs root)")
      ->check(CLI::IsMember({"ext4", "ntfs", "ext4-lvm"}));
  command->add_option("--scratch", options->scratchParent,
                      "where to make the scratch folder (default: $TMPDIR or /tmp)");
  command->add_flag("--keep", options->keep, "keep the scratch folder and print its path");
  command->add_option("--seed", options->seed, "seed of the guest's files (default 1)");
  command->add_option("--module", options->modulePath,
                      "the filter module (default: the one next to this program)");
  // IsMember has already limited the word to the three names by the time ParseGuestKind reads it.
  // A failed run leaves through Fail with the prefix "demo: ", which tells its message from other
  // commands' errors.
  command->callback([options, guest]() {
    grainmere::demo::ParseGuestKind(*guest, &options->guest);
    grainmere::demo::DemoResult result;
    std::string error;
    if (!grainmere::demo::RunDemo(*options, stdout, &result, &error)) {
      grainmere_host::Fail("demo: " + error);
    }
  });
}
