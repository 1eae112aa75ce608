#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target (Fuzz/Corpus/<Target>/).

The seeds follow the input layouts the targets read (see the comments at the
top of each *Fuzz.cpp); each is a small case the fuzzer grows from. Run it
from anywhere; it rewrites the seed files next to it.
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def u8(v): return struct.pack("<B", v & 0xFF)
def u16(v): return struct.pack("<H", v & 0xFFFF)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def u64(v): return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)
def ucs2(text): return b"".join(u16(ord(c)) for c in text)


# ---- FontConsole: screen pick, u16 section length, section data, text ------

def narrow(char, rows, attributes=0):
    return u16(char) + u8(attributes) + bytes(rows[:19]).ljust(19, b"\0")


def wide(char, left, right, attributes=0):
    return u16(char) + u8(attributes) + bytes(left[:19]).ljust(19, b"\0") + bytes(right[:19]).ljust(19, b"\0") + b"\0" * 3


def package(narrows, wides, length=None, kind=0x07):
    body = u16(len(narrows)) + u16(len(wides)) + b"".join(narrows) + b"".join(wides)
    total = 4 + len(body) if length is None else length
    return struct.pack("<I", (total & 0xFFFFFF) | (kind << 24)) + body


def font_seed(pick, section, text):
    return u8(pick) + u16(len(section)) + section + ucs2(text)


SUBTYPE = bytes(range(16))
BAR = [0x18] * 19
BOX = [0xFF] + [0x81] * 17 + [0xFF]
small_font = package(
    [narrow(0x41, BOX), narrow(0x42, BAR), narrow(0x20, [0] * 19), narrow(0xFFFD, BOX, 0x08), narrow(0x0301, [0xC0] + [0] * 18, 0x01)],
    [wide(0x4E00, BAR, BOX)])
write("FontConsole", "builtin-font-text", font_seed(0x40, b"", "Early console\r\nline two\x08\x08!\n\n\n\nlast"))
write("FontConsole", "font-file-narrow-wide-nonspacing", font_seed(0x00, SUBTYPE + small_font, "AB A\u0301\u4E00B\u4E00\u4E00\u4E00\u4E00\u4E00\u4E00\n"))
write("FontConsole", "font-file-missing-character", font_seed(0x01, SUBTYPE + small_font, "ABZ\0AB"))
write("FontConsole", "font-file-counts-past-length", font_seed(0x02, SUBTYPE + package([narrow(0x41, BOX)], [], length=8 + 21), "A"))
write("FontConsole", "font-file-wrong-type", font_seed(0x03, SUBTYPE + package([narrow(0x41, BOX)], [], kind=0x06), "A"))
write("FontConsole", "font-file-no-replacement-transparent",
      font_seed(0x84, SUBTYPE + package([narrow(0x41, BOX), narrow(0x000C, BAR)], [wide(0x42, BAR, BAR)]), "A\u000cAB\u0009"))
write("FontConsole", "section-shorter-than-subtype", font_seed(0x00, SUBTYPE[:7], "A"))


# ---- BltConsole: screen pick, then operations ------------------------------
# Operation byte < 0x60: Blt (operation, sx, sy, dx, dy, w, h, delta pick,
# buffer seed); otherwise console operation (byte % 10) with its arguments.

def blt(op, sx, sy, dx, dy, w, h, delta=0x80, seed=0x11):
    return u8(0x00) + u8(op) + bytes([sx, sy, dx, dy, w, h]) + u8(delta) + u8(seed)


def console(which, *args):
    return u8(0x60 + which) + bytes(args)


def text(s):
    return u8(len(s)) + bytes(ord(c) - 0x20 for c in s)


write("BltConsole", "blt-every-operation",
      u8(0) + blt(0, 0, 0, 0, 0, 101, 61) + blt(2, 3, 2, 10, 10, 20, 9) + blt(3, 0, 0, 1, 1, 40, 30) +
      blt(3, 5, 5, 0, 0, 40, 30) + blt(1, 2, 3, 4, 5, 17, 13, delta=0x05))
write("BltConsole", "blt-refusals",
      u8(1) + blt(0, 0, 0, 0, 0, 0, 5) + blt(2, 0, 0, 60, 0, 5, 1) + blt(1, 0, 0xC3, 0, 0, 1, 1) +
      blt(2, 0, 0, 0, 0, 1, 1, delta=0xFF) + u8(0) + u8(0xF0) + u32(4) + bytes(8))
write("BltConsole", "console-print-scroll-cursor",
      u8(0) + console(4, 1) + console(0) + text("Hello") + console(3, 5, 2) + console(0) + text("abcdefghijklmno") +
      console(2, 0x1E) + console(0) + text("xyz") + console(4, 0) + console(7, 0) + console(8, 1) + console(9, 0) +
      console(6, 0) + console(5))
write("BltConsole", "console-bitmask-transparent",
      u8(0x82) + console(0) + text("AB CD") + console(3, 1, 0) + console(0) + text("  ") + blt(3, 0, 0, 0, 1, 48, 37) +
      console(2, 0x80, 0x00, 0x01) + console(1) + text("ok"))


# ---- StoredHashFv ----------------------------------------------------------
# algorithm pick, size pick, mode pick, count pick, records (volume,
# offset, length, flag pick [, flags] [, high halves]), digest pick.

def record(volume, offset, length, flag_pick):
    return u8(volume) + u16(offset) + u16(length) + u8(flag_pick)


write("StoredHashFv", "sha384-three-volumes-proven",
      u8(1) + u8(0) + u8(0) + u8(3) + record(0, 0, 0x4000, 0x01) + record(1, 0x10, 0x100, 0x02) + record(2, 0, 0x100, 0x01) + u8(0))
write("StoredHashFv", "sha256-s3-skip-bit",
      u8(0) + u8(0) + u8(1) + u8(2) + record(0, 0, 0x800, 0x05) + record(3, 0, 1, 0x01) + u8(0))
write("StoredHashFv", "sha384-last-byte-differs",
      u8(0x81) + u8(0) + u8(0) + u8(1) + record(0, 0, 0x1000, 0x01) + u8(1) + u8(47) + u8(0))
write("StoredHashFv", "sha512-too-long-for-the-caller", u8(2) + u8(0) + u8(0) + u8(1) + record(0, 0, 16, 0x01) + u8(0))
write("StoredHashFv", "null-and-unknown-algorithms", u8(3) + u8(0) + u8(0) + u8(0))
write("StoredHashFv", "unknown-algorithm", u8(4) + u8(0) + u8(0) + u8(0))
write("StoredHashFv", "count-that-wraps", u8(1) + u8(0) + u8(0) + u8(0x80) + u32(0xFFFFFFFF))
write("StoredHashFv", "size-differs-from-algorithm", u8(1) + u8(2) + u8(20) + u8(0) + u8(1) + record(0, 0, 4, 0x01) + u8(0))


# ---- Dpe -------------------------------------------------------------------
# fault pick [, hang confirm], fault arguments, busy reads, then up to four
# operations (0 get-profile, 1 derive with size and digest, 2 destroy).

digest48 = hashlib.sha384(b"boot block").digest()
write("Dpe", "no-faults-profile-derive-destroy", u8(0) + u8(2) + u8(0) + u8(1) + u8(48) + digest48 + u8(2))
write("Dpe", "derive-refused", u8(0x04) + u8(1) + u32(1) + u8(0) + u8(1) + u8(48) + digest48 + u8(2))
write("Dpe", "response-length-13", u8(0x02) + u16(13) + u8(1) + u8(0))
write("Dpe", "response-too-long-for-derive", u8(0x02) + u16(48) + u8(0) + u8(1) + u8(32) + digest48[:32])
write("Dpe", "error-state-2-at-response", u8(0x01) + u8(1) + u8(1) + u8(0) + u8(0) + u8(0) + u8(0) + u8(2))
write("Dpe", "short-response-frame", u8(0x08) + u8(6) + b"\x52\x45\x50\x44\0\0" + u8(0) + u8(0) + u8(2))
write("Dpe", "digest-too-long", u8(0) + u8(0) + u8(1) + u8(49) + bytes(49))
write("Dpe", "echo-never-matches", u8(0x90) + u8(0x5A) + u32(0x1004) + u8(0) + u8(0) + u8(2))


# ---- SlotHob ---------------------------------------------------------------
# HOB count, per HOB (type pick, length pick [, length], name pick, fill
# length, fill), edit count, per edit (HOB, field, value).

def hob(type_pick, length_pick, name_pick, fill=b""):
    return u8(type_pick) + u8(length_pick) + u8(name_pick) + u8(len(fill)) + fill


write("SlotHob", "slot-hob-behind-other-guid-hobs",
      u8(3) + hob(0, 2, 1) + hob(2, 0, 0) + hob(0, 55, 0, bytes(range(32))) + u8(0) + u8(2) + u32(0x1000))
write("SlotHob", "slot-hob-length-corrupted", u8(1) + hob(0, 55, 0) + u8(1) + u8(0) + u8(0) + u16(0x0010))
write("SlotHob", "zero-length-guid-hob-before-slot-hob",
      u8(2) + hob(0, 0, 0x2F) + hob(0, 55, 0) + u8(1) + u8(0) + u8(0) + u16(0))
write("SlotHob", "end-of-list-type-in-the-middle",
      u8(2) + u8(0xF0) + u16(0xFFFF) + u8(1) + u8(0) + u8(0) + hob(0, 55, 0) + u8(1) + u8(1) + u8(2) + u16(0xFFFF))
write("SlotHob", "misaligned-length", u8(2) + hob(0, 4, 1) + hob(0, 55, 0) + u8(1) + u8(0) + u8(1) + u8(3))


# ---- BoardFile: board file text, then NUL-separated --set assignments ------

def board(text, *settings):
    return text.encode() + b"".join(b"\0" + s.encode() for s in settings)


write("BoardFile", "file-of-every-kind", board(
    '// a board\n{"boot_mode": "0x11", "cpu": {"signature": "0xA06D3", "msr_13a": 0},\n'
    ' "dpe": {"refuse": "derive"}, "security": {"response_length_override": "-1"},\n'
    ' "stored_hash": {"fvs": [{"size_bytes": 4096, "flags": 16}]},\n'
    ' "platform": {"socket_bytes": [1, 2, 3, 4], "other_socket_stacks": [[], [{"bus_base": "0x80"}], []]},\n'
    ' "display": {"video_memory_mib": 32}, "console": {"text": "hi"}}'))
write("BoardFile", "settings-of-every-kind", board(
    "", "cpu.signature=0xA06D3", "platform.stacks[2].bus_base=0x60", "console.transparent=true",
    'stored_hash.fvs=[{"size_bytes": 4096, "flags": 16}]', 'display={"revision": 81}', "dpe.refuse=profile"))
write("BoardFile", "pitch-set-after-width", board(
    '{"foreign_graphics": {"enabled": true, "width": 1024}}', "foreign_graphics.pixels_per_scan_line=1024"))
write("BoardFile", "prebuilt-map-ranges", board(
    '{"platform": {"prebuilt_stack_resource_map": true, "prebuilt_map_ranges_32": ['
    + ",".join('{"socket": 0, "stack": 2, "base": "0xA0000000", "length": "0x100000"}' for _ in range(15)) + "]}}"))
write("BoardFile", "number-beyond-a-double", board('{"cpu": {"signature": 1e400}}', 'stored_hash.fvs=[{"flags": -1e400}]'))
write("BoardFile", "nested-deeper-than-the-limit", board('{"cpu": ' + "[" * 40 + "]" * 40 + "}", "display=" + "[" * 40))


# ---- GraphicsMode: PPI statuses, mode shape, sizes, format, masks, pitch,
# frame-buffer size, then drawing operations ---------------------------------

def size_small(v): return u8(v & 0x3F)
def size_u16(v): return u8(0x80) + u16(v)
def size_u32(v): return u8(0xC0) + u32(v)


def mode(width, height, fmt=1, masks=(0, 1, 2, 3), pitch=b"\x00", fb=b"\x00", init=0, get=0, shape=0x05):
    # A format of 4 or more is written as 0xF0 and the 32-bit value.
    form = u8(fmt) if fmt < 4 else u8(0xF0) + u32(fmt)
    return (u8(init) + u8(get) + u8(shape) + u8(0) + width + height + form
            + b"".join(u8(m) for m in masks) + pitch + fb)


def draw_text(s): return u8(0) + u8(len(s)) + bytes(0x20 + (ord(c) - 0x20) if c >= " " else {"\n": 0xD0, "\r": 0xE0}[c] for c in s)
def draw_fill(x, y, w, h): return u8(3) + bytes([0x10, 0x20, 0x30, 0]) + u16(x) + u16(y) + u8(w - 1) + u8(h - 1)


DRAWING = draw_text("Early console\nline two\r\n") + u8(2) + u8(0x1E) + draw_text("more") + draw_fill(10, 10, 40, 30) + u8(1)
write("GraphicsMode", "800x600-bgr", mode(size_u16(800), size_u16(600)) + DRAWING)
write("GraphicsMode", "64x40-565-pitch-wider", mode(u8(0x40) + u8(56), u8(0x40) + u8(32), fmt=2, masks=(4, 5, 6, 7), pitch=b"\x08") + DRAWING)
write("GraphicsMode", "pitch-below-width", mode(size_u16(640), size_u16(480), pitch=b"\x80" + size_u16(600)) + DRAWING)
write("GraphicsMode", "frame-buffer-below-the-rows", mode(size_u16(320), size_u16(200), fb=u8(0x7F)) + DRAWING)
write("GraphicsMode", "blt-only", mode(size_u16(320), size_u16(200), fmt=3) + DRAWING)
write("GraphicsMode", "init-fails", mode(size_u16(320), size_u16(200), init=0xF1) + DRAWING)
write("GraphicsMode", "no-text-cell", mode(size_small(7), size_small(18)) + DRAWING)
write("GraphicsMode", "unknown-pixel-format", mode(size_u16(320), size_u16(200), fmt=0x019CE3DF) + DRAWING)
write("GraphicsMode", "shadow-beyond-32-bits", mode(size_u32(0x10000), size_u32(0x10000), fb=u8(0x80) + u32(0x00400000)))


# ---- PlatformData: flags, HOB shapes and short lengths, MSR 0x128, the
# direct-attach byte, the system data block, the platform-information block,
# the PCI information, a prebuilt map ----------------------------------------

def platform(flags=0, hobs=0x02, short_pci=0, short_map=0, msr=0x00, indicator=0, index=1, words=(0, 0, 0),
             socket=0, stack_id=2, mask=0x01, stacks=(), pci_base=0xE0000000, map_mask=0x01, map_stacks=()):
    out = u8(flags) + u8(hobs) + u16(short_pci) + u16(short_map) + u64(msr) + u8(indicator)
    out += u8(index) + b"".join(u32(w) for w in words)
    out += u8(socket) + u8(stack_id) + u8(mask) + bytes([0x10, 0x11, 0x12, 0x13])
    out += u8(len(stacks))
    for (s, k, kind, base, limit, sid, mem32, length32) in stacks:
        out += u8(s) + u8(k) + u8(kind) + u8(base) + u8(limit) + u8(sid) + u8(0xFF) + u32(mem32)
        out += u8(1) + u32(length32) + u64(0x4000000000 + k * 0x100000000) + u32(0xFFFFFFFF)
    out += u32(pci_base) + u8(map_mask) + u8(len(map_stacks))
    for (s, k, count, ranges) in map_stacks:
        out += u8(s) + u8(k) + u8(1) + u8(count) + u8(0) + u8(len(ranges))
        for (index_, allocated, base, length_mib) in ranges:
            out += u8(index_) + u8(0 if allocated else 1) + u8(0xFF) + u32(base) + u8(length_mib)
    return out


BOARD_STACKS = [(0, 0, 1, 0x00, 0x1F, 0, 0x80000000, 0x10000000), (0, 1, 1, 0x20, 0x3F, 1, 0x90000000, 0x10000000),
                (0, 2, 1, 0x40, 0x5F, 2, 0xA0000000, 0x10000000)]
write("PlatformData", "built-in-board-map-built", platform(stacks=BOARD_STACKS))
write("PlatformData", "alternate-bus-layout", platform(words=(0, 0x0A00, 0), stacks=BOARD_STACKS))
write("PlatformData", "bus-layout-index-past-the-table", platform(index=0xFF, stacks=BOARD_STACKS))
write("PlatformData", "direct-attach", platform(msr=0x80, indicator=0x04, stacks=BOARD_STACKS))
write("PlatformData", "table-without-read", platform(flags=0x10, indicator=0x04, stacks=BOARD_STACKS))
write("PlatformData", "short-pci-hob-then-whole", platform(hobs=0x03, short_pci=224, stacks=BOARD_STACKS))
write("PlatformData", "only-a-short-pci-hob", platform(hobs=0x01, short_pci=200, stacks=BOARD_STACKS))
write("PlatformData", "prebuilt-map-longest-allocated", platform(
    hobs=0x0A, stacks=BOARD_STACKS,
    map_stacks=[(0, 2, 3, [(0, True, 0xA0000000, 128), (1, False, 0xA8000001, 64), (2, False, 0xAC000000, 64)])]))
write("PlatformData", "short-map-then-whole", platform(
    hobs=0x0E, short_map=1000, stacks=BOARD_STACKS, map_stacks=[(0, 2, 1, [(0, False, 0xB0000000, 16)])]))
write("PlatformData", "display-stack-id-beyond-15", platform(stack_id=0xF0, stacks=BOARD_STACKS))
write("PlatformData", "slot-8-empty", platform(flags=0x02, stacks=BOARD_STACKS))


# ---- GuestBoundary: u16 arena length, arena bytes, u8 planted words (u16 ---
# word index, address), then calls: u8 service and its arguments. An address
# is a u8 kind and its operands (see Pointers::Next).

def in_arena(offset): return u8(1) + u16(offset)
def forbidden(offset=0): return u8(3) + u16(offset)
def null(): return u8(0)
def handed(pick=0, offset=0): return u8(5) + u8(pick) + u8(offset)


def guest(arena=b"", planted=(), calls=b""):
    out = u16(len(arena)) + arena + u8(len(planted))
    for word, address in planted:
        out += u16(word) + address
    return out + calls


GUARD_GUID = u32(0x2C0B7E44) + u16(0x19D3) + u16(0x4A6F) + bytes([0x91, 0x3E, 0x5B, 0x07, 0xC8, 0x2A, 0x64, 0xD1])
DESCRIPTOR = u32(0x80000010) + u32(0) + u32(0) + u32(0) + GUARD_GUID  # Guid planted at word 1
write("GuestBoundary", "descriptor-in-the-arena-installed-and-located", guest(
    DESCRIPTOR, [(1, in_arena(16))],
    u8(0) + in_arena(0) + u8(2) + in_arena(16) + u8(0) + null() + in_arena(64)))
write("GuestBoundary", "descriptor-guid-on-the-guard-page", guest(
    DESCRIPTOR, [(1, u8(2) + u8(8))], u8(0) + in_arena(0)))
write("GuestBoundary", "out-pointers-on-no-access-pages", guest(
    b"", (), u8(5) + forbidden(0) + u8(4) + forbidden(8) + u8(7) + u8(1) + u16(16) + forbidden(16)))
write("GuestBoundary", "copy-from-a-pool-block-onto-the-guard-page", guest(
    b"", (), u8(7) + u8(0) + u16(32) + u8(9) + u8(2) + u8(4) + handed(0, 0) + u16(64)))
write("GuestBoundary", "end-of-list-rewritten-then-a-hob", guest(
    b"", (), u8(16) + u8(0) + u64(0x1000) + u8(4) + u8(6) + u8(0) + u16(4) + u16(32)))
NOTIFY = u32(0x80000020) + u32(0) + u32(0) + u32(0) + GUARD_GUID  # callback; Guid and Notify planted
write("GuestBoundary", "callback-then-install-then-memory", guest(
    NOTIFY + DESCRIPTOR, [(1, in_arena(16)), (2, in_arena(32)), (9, in_arena(48))],
    u8(3) + in_arena(0) + u8(0) + in_arena(32) + u8(17) + u8(2) + in_arena(16) + u8(0) + null() + in_arena(96)))
write("GuestBoundary", "volume-file-walk", guest(
    b"", (), u8(12) + u8(0) + u8(6) + u8(0) + u16(0) + in_arena(0) + u8(13) + u8(0x10) + u8(6) + u8(0) + u16(0x78)
    + in_arena(8) + u8(15) + u8(6) + u8(0) + u16(0x78) + in_arena(16)))
