#!/usr/bin/env python3
"""Writes the committed seed corpora under fuzz/corpus/<target>/.

Run from anywhere: python3 fuzz/make_seeds.py. The seeds are small,
hand-made examples of each input format, valid and a few broken ones, so
that every fuzzer starts from inputs that reach deep into its code.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def package(block=b"", header_len=16, archive=b"PK\x03\x04tiny", declared=None, trailer=b""):
    key = b"ZORVIKKEY01"  # 11 bytes, not examined
    version = b"V3.0.0-build"  # 12 bytes, not examined
    declared = len(archive) if declared is None else declared
    header = bytes([1, 2, 3, 0]) + struct.pack(">I", declared) + b"KERNEL01"
    return (key + version + struct.pack(">I", len(block)) + block +
            struct.pack(">I", header_len) + header + archive + trailer)


# ---- package container ----------------------------------------------------
put("package", "valid", package())
put("package", "with_block", package(block=b"app" * 20, trailer=b"tail"))
put("package", "empty_archive", package(archive=b""))
put("package", "header_len_15", package(header_len=15))
put("package", "archive_cut_short", package(archive=b"PK\x03\x04", declared=64))
put("package", "archive_over_1mib_cut", package(archive=b"PK", declared=1048577))
put("package", "ends_in_header", package()[:40])
put("package", "lead_only", package()[:26])

# ---- bill list ----------------------------------------------------------
put("bill_list", "typical",
    "# update contents\n[firmware@/tmp/fw]\nsys_dsp_rom.devfw\nversion.txt\n"
    "[bin@/usr/local/bin]\nupgrade\nfstab\n[lib@/usr/local/lib]\nlibzvk.so\n"
    "[cfg@/home/nvidia/zorvik/etc]\nzvk.json\n[data@/data]\nmodels\n")
put("bill_list", "edges",
    "dropped\n[bin]\n  # not a comment\n[a@b@c]\nmy lib.so\r\n[@/x]\n[x@]\n[]\n[\n"
    "[lib@/usr/local/lib]\n[lib@/usr/local/lib]\nlast-without-newline")
put("bill_list", "long_line", "[bin@/usr/local/bin]\n" + "x" * 1030 + "\n" + "y" * 300 + "\n")
put("bill_list", "name_too_long", "[" + "n" * 64 + "@/d]\nentry\n")
put("bill_list", "no_sections", "# nothing\n\n   \nentry before header\n")

# ---- property area ---------------------------------------------------------
SIZE = 0x8000
MAGIC, VERSION = 0x504F5250, 0x45434F76


def area(props, count=None, extra_toc=()):
    buf = bytearray(SIZE)
    records = SIZE - 248 * 128
    toc = []
    for i, (k, v) in enumerate(props):
        off = records + 128 * i
        buf[off:off + len(k)] = k.encode()
        struct.pack_into("<I", buf, off + 32, len(v) << 24)
        buf[off + 36:off + 36 + len(v)] = v.encode()
        toc.append((len(k) << 24) | off)
    toc += list(extra_toc)
    struct.pack_into("<IIII", buf, 0, len(toc) if count is None else count, 7, MAGIC, VERSION)
    for i, t in enumerate(toc):
        struct.pack_into("<I", buf, 32 + 4 * i, t)
    # Trailing zero bytes add nothing: the fuzzer fills the rest with zeros.
    return bytes(buf).rstrip(b"\0") or b"\0"


service = [("sys.ua_ver", "V3.0"), ("sys.uc_ver", "V3.1"), ("sys.update_dir", "/data/update"),
           ("sys.skip_bat_check", "true"), ("sys.log_max_size", "30")]
put("prop_area", "service_props", area(service))
put("prop_area", "hostile_count", area(service[:2], count=0xFFFFFFFF))
put("prop_area", "toc_past_area", area(service[:1], extra_toc=[(10 << 24) | 0xFFFFFF,
                                                             (10 << 24) | (SIZE - 128)]))
put("prop_area", "prefix_name", area([("sys.ua_ver_long", "x"), ("sys.ua_ver", "V3.0")]))

# ---- propertyd requests -------------------------------------------------------


def msg(name, value, cmd=1):
    return struct.pack("<I", cmd) + name.encode().ljust(32, b"\0")[:32] + value.encode().ljust(92, b"\0")[:92]


put("propertyd", "set_and_update", b"\x02" + msg("sys.a", "1") + msg("sys.a", "2") + msg("p.0", "z"))
put("propertyd", "refusals", b"\x00" + msg("", "x") + msg("bad name", "x") + msg("k", "v", cmd=2) +
    msg("k", "v" * 92) + msg("k", "v")[:60])
put("propertyd", "area_full", b"\xff" + msg("new.one", "x") + msg("p.3", "changed"))
put("propertyd", "long_fields", b"\x01" + msg("n" * 31, "v" * 91) + msg("n" * 32, "v"))

# ---- display -----------------------------------------------------------------
# FuzzedDataProvider takes integers from the end of the input, and bytes and
# strings from the start: a string ends at a backslash not followed by
# another. Starting points for text, table icons and clearing.
put("display", "text_reboot", b"reboot in 5s\\\x00\x30\x20\x00\x00")
put("display", "mixed", b"Update OK!(%)\\\x00" + bytes(range(0, 64)) + b"\x14\x0c\x00\x03\x01")
put("display", "icon", b"\x4c\x01\x00\x00\x00\x03")

# ---- signature and public key files -------------------------------------------
# Made by minisign 0.11 (minisign -G -W; minisign -Sm [-l] -t ...): its key,
# its prehashed and legacy signatures of "hello\n", the package that
# signature_fuzzer.cpp checks them against.
TOOL_PUB = ("untrusted comment: minisign public key E133414A4F89011F\n"
            "RWQfAYlPSkEz4R80PaMyMBmcWsAj5RGWB1F6Aecf0v+dFrppoDC2ksGu\n")
TOOL_SIG = ("untrusted comment: signature from minisign secret key\n"
            "RUQfAYlPSkEz4doHPK5S3dXB2V66uEBT1TNBbkXl5p7ToVvf2m4IN0cu2OXFHTnf7HTtM83qoIqhLVGbtXR581x+"
            "0pWods8Wvwo=\n"
            "trusted comment: my comment\n"
            "sdaPJdHByX6FpMiRzO1J2N3P1gFiU3b2nOBS2ij5dro0UQ0leUcBNwv1NQId/dNV0cEKQ2DqK75jhaI0DJUxBA==\n")
TOOL_LEGACY = ("untrusted comment: signature from minisign secret key\n"
               "RWQfAYlPSkEz4SaVreboR3jWd5iSlH1G2iqaD+lAJ2T/O6ibN0SlLcgHaBGWwiV98PyDExNFHk9dfswakEFF"
               "J3e/wAy3iwFSqw8=\n"
               "trusted comment: timestamp:1797412931\tfile:f\n"
               "6BHBzyApmXRtDsIo6omFnek+ddst7naYEqZ4QfpZ5sjLIvKry+LP/6TEF2j6MAUoUP0zfSnxYLLlEDBJVvKFBQ==\n")
put("signature", "minisign_signature", TOOL_SIG)
put("signature", "minisign_signature_crlf", TOOL_SIG.replace("\n", "\r\n"))
put("signature", "minisign_legacy", TOOL_LEGACY)
put("signature", "minisign_public_key", TOOL_PUB)
put("signature", "edited_comment", TOOL_SIG.replace("my comment", "my c0mment"))
put("signature", "three_lines", "".join(TOOL_SIG.splitlines(True)[:3]))
