#!/bin/sh
# Makes hosted-sparse VMDK samples with qemu-img for the grain-table tests:
# for each sample <name>, <name>.vmdk and <name>.map.json (the allocation map
# that `qemu-img map` reports), and samples.txt listing the names, written
# last. Usage: make_sparse_vmdks.sh OUTPUT_DIR
set -eu
out=$1
if ! command -v qemu-img >/dev/null 2>&1; then
  echo "make_sparse_vmdks.sh: qemu-img not found; install qemu-utils (scripts/install-deps)" >&2
  exit 1
fi
mkdir -p "$out"
rm -f "$out/samples.txt"

# put RAW OFFSET_BYTES COUNT_64K: random data over whole 64 KiB blocks.
put() {
  dd if=/dev/urandom of="$1" bs=65536 seek=$(($2 / 65536)) count="$3" conv=notrunc 2>/dev/null
}
# poke RAW OFFSET_BYTES: a few bytes inside one grain.
poke() {
  printf 'grain' | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}
make_sample() {
  qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse "$out/$1.raw" "$out/$1.vmdk"
  qemu-img map --output=json -f vmdk "$out/$1.vmdk" >"$out/$1.map.json"
  rm -f "$out/$1.raw"
}

# small: 64 MiB (two grain tables); runs at the start, a grain holding only
# a few bytes, a run across the boundary of the two grain tables, the last
# grain of the disk.
raw=$out/small.raw
rm -f "$raw"
truncate -s 64M "$raw"
put "$raw" 0 3
poke "$raw" $((5 * 1048576 + 100))
put "$raw" $((31 * 1048576)) 32
put "$raw" $((64 * 1048576 - 65536)) 1
make_sample small

# large: 3 GiB (96 grain tables, more than one 128 KiB window of entries);
# data in the first window, far into it, past its end and at the disk's end.
raw=$out/large.raw
rm -f "$raw"
truncate -s 3G "$raw"
put "$raw" 0 1
put "$raw" $((1024 * 1048576)) 16
put "$raw" $((2048 * 1048576 + 1048576)) 16
poke "$raw" $((2560 * 1048576 + 4096))
put "$raw" $((3072 * 1048576 - 131072)) 2
make_sample large

printf 'small\nlarge\n' >"$out/samples.txt"
