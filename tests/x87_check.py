#!/usr/bin/env python3
"""The 32-bit build's own object files compute no floating point on the x87 unit.

The x87 unit keeps intermediates in 80 bits, so code that computes there rounds differently from
the x86_64 build the tests mostly run on. What may remain is moving values through it, which rounds
at most once, as on x86_64: the 32-bit calling convention returns a double in st(0), 64-bit
integers are converted through fild and fistp, and the C library's fabs is x87 code that only
clears the sign.
"""
import pathlib
import re
import subprocess
import sys

build, triplet = pathlib.Path(sys.argv[1]), sys.argv[2]

EXACT = {"fabs", "fchs",
         "fld", "flds", "fldl", "fldt", "fild", "filds", "fildl", "fildll", "fildq",
         "fst", "fsts", "fstl", "fstp", "fstps", "fstpl", "fstpt",
         "fist", "fists", "fistl", "fistp", "fistps", "fistpl", "fistpll", "fistpq",
         "fisttp", "fisttps", "fisttpl", "fisttpll", "fldcw", "fnstcw", "fstcw", "fxch",
         "fldz", "fld1", "fwait"}

objects = sorted(p for p in build.rglob("*.obj") if p.is_file())
failures = []
for obj in objects:
    dump = subprocess.run([f"{triplet}-objdump", "-d", "--no-show-raw-insn", str(obj)],
                          capture_output=True, text=True, check=True).stdout
    function = "?"
    for line in dump.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            function = head.group(1)
            continue
        insn = re.match(r"^\s+[0-9a-f]+:\s+(f[a-z0-9]*)\s*(.*)$", line)
        if not insn:
            continue
        mnemonic, operand = insn.group(1), insn.group(2)
        if mnemonic in EXACT:
            continue
        # An unsigned 64-bit integer becomes a double by a signed fild and, when that came out
        # negative, adding the float constant 2^64: exact in 80 bits, rounded once by the store.
        if mnemonic == "fadds" and "%st" not in operand:
            continue
        failures.append(f"{obj.relative_to(build)}: {function}: {mnemonic} {operand}".rstrip())

print(f"{len(objects)} object files checked")
for f in failures:
    print("x87 arithmetic:", f)
sys.exit(1 if failures or not objects else 0)
