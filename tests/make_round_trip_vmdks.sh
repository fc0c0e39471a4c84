#!/bin/sh
# Makes hosted-sparse VMDKs with qemu-img for the backup round-trip tests:
# for each sample <name>, <name>.vmdk and <name>.map.json (the allocation map
# that `qemu-img map` reports: logical offset, length and file offset of
# every stored run), and round_trip.txt listing the names, written last.
# With "long" as the second argument it adds the sample of the longer suite
# (a few hundred MiB of disk).
# Usage: make_round_trip_vmdks.sh OUTPUT_DIR [long]
set -eu
out=$1
long=${2:-}
if ! command -v qemu-img >/dev/null 2>&1; then
  echo "make_round_trip_vmdks.sh: qemu-img not found; install qemu-utils (scripts/install-deps)" >&2
  exit 1
fi
mkdir -p "$out"
rm -f "$out/round_trip.txt"
names=""

# random RAW OFFSET BYTES: random bytes at any offset.
random() {
  head -c "$3" /dev/urandom | dd of="$1" bs=65536 seek="$2" oflag=seek_bytes conv=notrunc 2>/dev/null
}
# repeated RAW OFFSET BYTES: one 4 KiB block of text over and over.
repeated() {
  i=0
  block=""
  while [ $i -lt 64 ]; do block="${block}Grain and extent, repeated: $i "; i=$((i + 1)); done
  yes "$block" | head -c "$3" | dd of="$1" bs=65536 seek="$2" oflag=seek_bytes conv=notrunc 2>/dev/null
}
make_sample() {
  qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse "$out/$1.raw" "$out/$1.vmdk"
  qemu-img map --output=json -f vmdk "$out/$1.vmdk" >"$out/$1.map.json"
  rm -f "$out/$1.raw"
  names="$names$1
"
}
fresh() {
  rm -f "$out/$1.raw"
  truncate -s "$2" "$out/$1.raw"
}

M=1048576

# random: 4 MiB of random data, every grain stored.
fresh random $((4 * M))
random "$out/random.raw" 0 $((4 * M))
make_sample random

# mixed: random, zero and repeated stretches; runs that end inside a grain,
# a grain holding 4 KiB of data, and the last grain of the disk.
fresh mixed $((12 * M))
random "$out/mixed.raw" 0 $((1 * M))
repeated "$out/mixed.raw" $((2 * M)) $((1 * M))
random "$out/mixed.raw" $((3 * M)) 307200
random "$out/mixed.raw" $((6 * M + 8192)) 4096
random "$out/mixed.raw" $((8 * M)) $((2 * M))
repeated "$out/mixed.raw" $((10 * M + 65536)) 100000
random "$out/mixed.raw" $((12 * M - 65536)) 65536
make_sample mixed

# zeros: 8 MiB of zeros; no grain is stored and the file is its header
# region alone.
fresh zeros $((8 * M))
make_sample zeros

# repeat: 3 MiB of one repeated block.
fresh repeat $((3 * M))
repeated "$out/repeat.raw" 0 $((3 * M))
make_sample repeat

# odd: a disk of 5 MiB + 1536 bytes, random throughout; its last grain is
# stored whole though the disk ends 1536 bytes into it.
fresh odd $((5 * M + 1536))
random "$out/odd.raw" 0 $((5 * M + 1536))
make_sample odd

# wide: a 3 GiB disk, so that the grain tables fill more than one window
# and the header region (B) is larger than the write chunks, with data near
# its start, far into it and at its end.
fresh wide $((3072 * M))
random "$out/wide.raw" 0 $((1 * M))
repeated "$out/wide.raw" $((1024 * M)) $((2 * M))
random "$out/wide.raw" $((2048 * M + 12345 * 512)) $((1 * M))
random "$out/wide.raw" $((3072 * M - 131072)) 131072
make_sample wide

# fault: 1.5 MiB with one zero grain, small enough to be backed up once
# for every injected fault.
fresh fault $((3 * M / 2))
random "$out/fault.raw" 0 $((M / 2))
random "$out/fault.raw" $((M / 2 + 65536)) $((M - 65536))
make_sample fault

if [ "$long" = long ]; then
  # long: 384 MiB of disk with 160 MiB of data in stretches of all three
  # kinds.
  fresh long $((384 * M))
  random "$out/long.raw" 0 $((64 * M))
  repeated "$out/long.raw" $((96 * M)) $((32 * M))
  random "$out/long.raw" $((160 * M + 12345 * 512)) $((48 * M))
  random "$out/long.raw" $((320 * M)) $((16 * M))
  make_sample long
fi

printf '%s' "$names" >"$out/round_trip.txt"
