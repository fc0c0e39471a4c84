// The store's and the command's own message texts, each in one place.
// Names and paths are always arguments; the levels they are logged at are
// the interface's (protocol/protocol_codes.h).
#ifndef GRAINMERE_STORE_LOG_MESSAGES_H_
#define GRAINMERE_STORE_LOG_MESSAGES_H_

#include <cstdint>

#include "protocol/protocol_codes.h"

namespace grainmere_host {

// Store log lines (printf formats; %s is UTF-8).
constexpr const char* kMsgStoreOpened = "store: opened %s (chunker %s)";
// Arguments must match in order and type: %llu takes an unsigned long long, which uint64_t is not
// on every platform, and %zu takes a size_t.
constexpr const char* kMsgCommitted = "store: committed %s (%llu bytes, %zu chunks)";
constexpr const char* kMsgDiscarded = "store: discarded the unfinished %s";
// The file count comes first, then bytes and chunks in the same order as in kMsgCommitted.
constexpr const char* kMsgCheckpointed =
    "store: checkpoint of %zu files being written (%llu bytes in %zu chunks kept)";
constexpr const char* kMsgCheckpointFailed = "store: no checkpoint this time: %s";
constexpr const char* kMsgChunkWriteFailed = "store: cannot store a chunk: %s";
constexpr const char* kMsgChunkReadFailed = "store: cannot read a chunk: %s";
constexpr const char* kMsgCommitFailed = "store: cannot commit %s: %s";
constexpr const char* kMsgIndexFailed = "store: index lookup failed: %s";
// The text promises that the commit adds the rows, so it fits only a failure the commit still
// makes up for.
constexpr const char* kMsgEarlyRowsFailed =
    "store: chunk rows were not written ahead (the commit adds them): %s";
constexpr const char* kMsgFilterUnusable =
    "store: no filter of stored chunks (every chunk is looked up in the index): %s";
constexpr const char* kMsgFilterUnsaved =
    "store: the filter of stored chunks was not written (the next job catches up): %s";
// HintedSink::ReadPart logs this with the index's error text and then sets ended_, so one sink
// logs it at most once.
constexpr const char* kMsgHintUnusable =
    "store: the previous recipe cannot be read (its chunks are looked up one by one): %s";
constexpr const char* kMsgLockFailed = "store: cannot lock %s: %s";
constexpr const char* kMsgNameBusy = "store: %s is being written already";
// The snapshot number comes before the name; swapped arguments would make printf take an integer
// for a string pointer.
constexpr const char* kMsgForgotten = "store: forgot snapshot %lld of %s";
// The two snapshot numbers stand on either side of the name: first the new snapshot, last the one
// whose files it shares.
constexpr const char* kMsgRepeated =
    "store: snapshot %lld of %s holds the files of snapshot %lld (its source is unchanged)";
constexpr const char* kMsgSourceNotRecorded =
    "store: where snapshot %lld came from is not recorded: %s";
// Here the name comes first and the number second, the reverse of kMsgForgotten.
constexpr const char* kMsgContentMismatch =
    "store: %s of snapshot %lld does not match its recorded SHA-256";
constexpr const char* kMsgSnapshotListDamaged =
    "store: the files the index holds for snapshot %lld of %s are not those it was committed with";
constexpr const char* kMsgPruneCommitted =
    "store: prune dropped %llu unused chunks and moved %llu into new packs";
// %u takes an unsigned int, and the reason follows as text.
constexpr const char* kMsgSettingsNotHanded =
    "store: cannot hand the minimum segment size %u to the filter: %s";
constexpr const char* kMsgWaitingForSideFile =
    "store: %s waits for its other side file to be committed with it";

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_LOG_MESSAGES_H_
