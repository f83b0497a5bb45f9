#!/usr/bin/env python3
# Regenerates print_table.hpp from Python's copy of the Unicode Character Database.
import unicodedata

ranges, start = [], None
for cp in range(0x110000):
    ok = unicodedata.category(chr(cp))[0] in "LMNPS"
    if ok and start is None:
        start = cp
    if not ok and start is not None:
        ranges.append((start, cp - 1))
        start = None
if start is not None:
    ranges.append((start, 0x10FFFF))
row = ["{0x%X, 0x%X}" % r for r in ranges]
out = "// Generated from the Unicode Character Database (version %s): ranges of code\n" % unicodedata.unidata_version
out += "// points in the letter, mark, number, punctuation and symbol categories.\n"
out += "#pragma once\n\n#include <array>\n#include <cstdint>\n\nnamespace tessera::platform::text::detail {\n\n"
out += "struct RuneRange {\n  std::uint32_t lo, hi;\n};\n\n"
out += "inline constexpr std::array<RuneRange, %d> kPrintRanges{{\n" % len(ranges)
for i in range(0, len(row), 6):
    out += "    " + ", ".join(row[i : i + 6]) + ",\n"
out += "}};\n\n}  // namespace tessera::platform::text::detail\n"
open(__file__.rsplit("/", 1)[0] + "/print_table.hpp", "w").write(out)
