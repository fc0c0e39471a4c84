#!/usr/bin/env python3
"""Writes the handmade seed disks of the guest_volumes fuzzer into
fuzz/corpus/guest_volumes/: small raw images with an MBR, a GPT, an
extended-partition chain, and LVM2 physical volumes with their metadata,
plus one sparse disk (the harness's "GMSPARSE" form) whose extended chain
lies past the first and last MiB. Run it from anywhere; it needs only
Python's standard library."""

import os
import struct
import zlib

SECTOR = 512
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "guest_volumes")


def mbr_entry(kind, start, sectors, boot=0):
    # Status, CHS start (left as 0xfe/0xff/0xff), type, CHS end, LBA, count.
    return struct.pack("<B3sB3sII", boot, b"\xfe\xff\xff", kind, b"\xfe\xff\xff", start, sectors)


def boot_sector(entries):
    sector = bytearray(SECTOR)
    for i, entry in enumerate(entries):
        sector[446 + 16 * i : 446 + 16 * (i + 1)] = entry
    sector[510:512] = b"\x55\xaa"
    return sector


def put(disk, offset, data):
    disk[offset : offset + len(data)] = data


def mbr_two_partitions():
    disk = bytearray(64 * 1024)
    put(disk, 0, boot_sector([mbr_entry(0x83, 8, 40), mbr_entry(0x83, 48, 64)]))
    return disk


def guid(text):
    # A GUID as GPT stores it: the first three fields little-endian.
    a, b, c, d, e = text.split("-")
    return (struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d) +
            bytes.fromhex(e))


def gpt():
    sectors = 128
    disk = bytearray(sectors * SECTOR)
    put(disk, 0, boot_sector([mbr_entry(0xEE, 1, sectors - 1)]))
    linux = guid("0FC63DAF-8483-4772-8E79-3D69D8477DE4")
    entries = bytearray(128 * 128)
    parts = [(34, 65, "root"), (66, 94, "data")]
    for i, (first, last, name) in enumerate(parts):
        entry = (linux + guid("11111111-2222-3333-4444-%012d" % (i + 1)) +
                 struct.pack("<QQQ", first, last, 0) + name.encode("utf-16-le").ljust(72, b"\0"))
        entries[128 * i : 128 * (i + 1)] = entry
    entries_crc = zlib.crc32(entries) & 0xFFFFFFFF

    def header(current, backup, entries_lba):
        fields = struct.pack("<8sIII4sQQQQ16sQIII", b"EFI PART", 0x00010000, 92, 0, b"\0" * 4,
                             current, backup, 34, 94,
                             guid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"), entries_lba, 128,
                             128, entries_crc)
        crc = zlib.crc32(fields) & 0xFFFFFFFF
        return fields[:16] + struct.pack("<I", crc) + fields[20:]

    put(disk, 1 * SECTOR, header(1, sectors - 1, 2))
    put(disk, 2 * SECTOR, entries)
    put(disk, 95 * SECTOR, entries)
    put(disk, (sectors - 1) * SECTOR, header(sectors - 1, 1, 95))
    return disk


def extended_chain(disk, extended_start, links):
    # links: (EBR sector relative to the container, logical start relative
    # to that EBR, logical sectors, next EBR relative to the container or
    # None, next length).
    for ebr, start, count, nxt, nxt_count in links:
        entries = [mbr_entry(0x83, start, count)]
        if nxt is not None:
            entries.append(mbr_entry(0x05, nxt, nxt_count))
        put(disk, (extended_start + ebr) * SECTOR, boot_sector(entries))


def extended():
    disk = bytearray(64 * 1024)
    put(disk, 0, boot_sector([mbr_entry(0x83, 8, 16), mbr_entry(0x05, 32, 96)]))
    extended_chain(disk, 32, [(0, 2, 30, 32, 32), (32, 2, 30, 64, 32), (64, 2, 30, None, 0)])
    return disk


def sparse_extended():
    # An 8 MiB disk whose extended container runs from 1 MiB to its end,
    # with links at 1 MiB, 4 MiB and 6 MiB: only the first is in the
    # regions copied up front.
    mib = 2048  # sectors
    size = 8 * mib
    disk = {}
    disk[0] = boot_sector([mbr_entry(0x83, 64, mib - 64), mbr_entry(0x05, mib, size - mib)])
    links = [(0, 64, 1024, 3 * mib, 2 * mib), (3 * mib, 64, 1024, 5 * mib, mib),
             (5 * mib, 64, 1024, None, 0)]
    for ebr, start, count, nxt, nxt_count in links:
        entries = [mbr_entry(0x83, start, count)]
        if nxt is not None:
            entries.append(mbr_entry(0x05, nxt, nxt_count))
        disk[(mib + ebr) * SECTOR] = boot_sector(entries)
    return sparse(size * SECTOR, sorted(disk.items()))


AREA_MAGIC = b" LVM2 x[5A%r0N*>"
INITIAL_CRC = 0xF597A6CF


def lvm_crc(data):
    # LVM2's checksum: CRC-32 from its own initial value, not inverted.
    return ~zlib.crc32(data, ~INITIAL_CRC & 0xFFFFFFFF) & 0xFFFFFFFF


def physical_volume(size, uuid, area_offset, area_size, pe_start_sectors, text):
    """The first area_offset + area_size bytes of a physical volume of
    `size` bytes: its label in sector 1, one data area from pe_start and
    one metadata area holding `text` right after its header."""
    pv = bytearray(area_offset + area_size)
    header = (uuid.encode() + struct.pack("<Q", size) +
              struct.pack("<QQQQ", pe_start_sectors * SECTOR, 0, 0, 0) +
              struct.pack("<QQQQ", area_offset, area_size, 0, 0))
    label = bytearray(SECTOR)
    label[0:8] = b"LABELONE"
    struct.pack_into("<QII", label, 8, 1, 0, 32)
    label[24:32] = b"LVM2 001"
    label[32 : 32 + len(header)] = header
    struct.pack_into("<I", label, 16, lvm_crc(bytes(label[20:])))
    put(pv, SECTOR, label)
    text = text.encode()
    mda = bytearray(SECTOR)
    mda[4:20] = AREA_MAGIC
    struct.pack_into("<IQQ", mda, 20, 1, area_offset, area_size)
    struct.pack_into("<QQII", mda, 40, SECTOR, len(text), zlib.crc32(text) & 0xFFFFFFFF, 0)
    struct.pack_into("<I", mda, 0, lvm_crc(bytes(mda[4:])))
    put(pv, area_offset, mda)
    put(pv, area_offset + SECTOR, text)
    return pv


def dashed(uuid):
    cuts = [6, 4, 4, 4, 4, 4, 6]
    parts, at = [], 0
    for cut in cuts:
        parts.append(uuid[at : at + cut])
        at += cut
    return "-".join(parts)


def metadata(uuid, pe_start_sectors, volumes, extent_sectors=8):
    """Metadata text of group vg0 on one physical volume pv0; volumes
    lists each volume's name and segments (logical extents, physical
    extent)."""
    lines = ['vg0 {', 'id = "%s"' % dashed("G" * 32), "seqno = 3",
             "extent_size = %d" % extent_sectors,
             "physical_volumes {", "pv0 {", 'id = "%s"' % dashed(uuid),
             "pe_start = %d" % pe_start_sectors, "}", "}", "logical_volumes {"]
    for name, segments in volumes:
        lines += ["%s {" % name, 'status = ["READ", "WRITE", "VISIBLE"]',
                  "segment_count = %d" % len(segments)]
        start = 0
        for i, (count, first) in enumerate(segments):
            lines += ["segment%d {" % (i + 1), "start_extent = %d" % start,
                      "extent_count = %d" % count, 'type = "striped"', "stripe_count = 1",
                      'stripes = ["pv0", %d]' % first, "}"]
            start += count
        lines.append("}")
    lines += ["}", "}", 'contents = "Text Format Volume Group"', "version = 1"]
    return "\n".join(lines) + "\n"


def lvm_whole_disk():
    # The disk is the physical volume: 64 KiB, extents of 4 KiB from 32 KiB.
    uuid = "P" * 16 + "Q" * 16
    size = 64 * 1024
    text = metadata(uuid, 64, [("lv0", [(4, 0)]), ("lv1", [(1, 6), (1, 4)])])
    disk = bytearray(size)
    put(disk, 0, physical_volume(size, uuid, 4096, 8192, 64, text))
    return disk


def lvm_in_partition():
    # Partition 1 a plain one, partition 2 a physical volume of 40 KiB
    # whose extents start 16 KiB in; its one volume is in two segments
    # that join on the disk.
    uuid = "R" * 32
    disk = bytearray(64 * 1024)
    put(disk, 0, boot_sector([mbr_entry(0x83, 8, 40), mbr_entry(0x8E, 48, 80)]))
    text = metadata(uuid, 32, [("root", [(2, 0), (3, 2)])])
    put(disk, 48 * SECTOR, physical_volume(80 * SECTOR, uuid, 4096, 8192, 32, text))
    return disk


def sparse(size, pieces):
    # The harness's sparse form: size, no read failed, then the pieces.
    out = bytearray(b"GMSPARSE") + struct.pack("<IH", size, 0)
    for offset, data in pieces:
        out += struct.pack("<IH", offset, len(data)) + data
    return out


def sparse_lvm_in_partition():
    # An 8 MiB disk whose partition 1, from 1 MiB to the end, is a
    # physical volume laid out as the tools lay it out: a metadata area
    # filling its first MiB, extents of 1 MiB from there; one volume of
    # three extents, the last one first.
    mib = 1 << 20
    uuid = "S" * 32
    text = metadata(uuid, 2048, [("home", [(1, 4), (2, 0)])], extent_sectors=2048)
    pv = physical_volume(7 * mib, uuid, 4096, mib - 4096, 2048, text)
    table = boot_sector([mbr_entry(0x8E, 2048, 7 * 2048)])
    return sparse(8 * mib, [(0, table), (mib, pv[:SECTOR * 2]), (mib + 4096, pv[4096:4096 + 2048])])


def extended_past_disk_end():
    # Four sectors: an extended container from sector 2 that claims about
    # 500 MB, its one link there and one logical partition after it.
    disk = bytearray(4 * SECTOR)
    put(disk, 0, boot_sector([mbr_entry(0x05, 2, 1000000)]))
    extended_chain(disk, 2, [(0, 1, 1, None, 0)])
    return disk


def lvm_texts_past_limit():
    # A 64 MiB disk that is one physical volume whose label lists as many
    # metadata areas as its sector holds, all the same bytes, each listing
    # as many texts of nearly the whole area as its header holds.
    size = 64 << 20
    label = bytearray(SECTOR)
    label[0:8] = b"LABELONE"
    struct.pack_into("<QII", label, 8, 1, 0, 32)
    label[24:32] = b"LVM2 001"
    header = b"U" * 32 + struct.pack("<QQQ", size, 0, 0)
    while 32 + len(header) + 32 <= SECTOR:
        header += struct.pack("<QQ", 4096, size - 4096)
    label[32 : 32 + len(header)] = header
    mda = bytearray(SECTOR)
    mda[4:20] = AREA_MAGIC
    for at in range(40, SECTOR - 23, 24):
        struct.pack_into("<QQ", mda, at, SECTOR, size - 4096 - SECTOR)
    return sparse(size, [(SECTOR, label), (4096, mda)])


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "mbr-two-partitions": mbr_two_partitions(),
        "gpt-two-partitions": gpt(),
        "extended-chain": extended(),
        "sparse-extended-chain": sparse_extended(),
        "lvm-whole-disk": lvm_whole_disk(),
        "lvm-in-partition": lvm_in_partition(),
        "sparse-lvm-in-partition": sparse_lvm_in_partition(),
        "extended-past-disk-end": extended_past_disk_end(),
        "lvm-texts-past-limit": lvm_texts_past_limit(),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
