#!/usr/bin/env python3
"""Static checks of quenvo.dll: machine, the one export, system-only imports, version resource."""
import re
import subprocess
import sys

dll, triplet = sys.argv[1], sys.argv[2]
dump = subprocess.run([f"{triplet}-objdump", "-p", dll], capture_output=True, text=True, check=True).stdout
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


expected_format = "pei-i386" if triplet.startswith("i686") else "pei-x86-64"
check(f"file format {expected_format}" in dump, f"not a {expected_format} image")
check(re.search(r"Characteristics 0x[0-9a-f]+\n(?:.*\n)*?\s+DLL", dump) is not None, "not a DLL")

exports = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s+\[\s*\d+\].*\n)*)", dump)
names = re.findall(r"\]\s+(\S+)", exports.group(1)) if exports else []
check(names == ["XMPIN_GetInterface"], f"export names {names}")

system = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "ws2_32.dll", "bcrypt.dll",
          "ole32.dll", "oleaut32.dll", "msvcrt.dll", "crypt32.dll", "secur32.dll", "shell32.dll",
          "shlwapi.dll", "comctl32.dll", "comdlg32.dll", "winmm.dll", "iphlpapi.dll", "ncrypt.dll",
          "userenv.dll", "version.dll", "psapi.dll"}
imports = [d.lower() for d in re.findall(r"DLL Name: (\S+)", dump)]
for d in imports:
    check(d in system or d.startswith("api-ms-win-"), f"imports non-system DLL {d}")
check("kernel32.dll" in imports, f"imports {imports}")

data = open(dll, "rb").read()
check(b"\x00quenvo.dll\x00" in data, "the export table does not name quenvo.dll")


def utf16(s):
    return s.encode("utf-16-le")


for key, value in [("FileDescription", "XMPlay input plugin - FFmpeg-based all-format playback with automatic video window"),
                   ("FileVersion", "1.3"), ("ProductVersion", "1.3"), ("InternalName", "quenvo"),
                   ("ProductName", "quenvo"), ("OriginalFilename", "quenvo.dll")]:
    check(re.search(re.escape(utf16(key)) + rb"(?:\x00\x00)+" + re.escape(utf16(value)) + b"\x00\x00", data) is not None,
          f"version string {key}")
# VS_FIXEDFILEINFO: signature, struct version, then file and product version 1.3.0.0 (MS, LS words).
fixed = data.find(b"\xbd\x04\xef\xfe")
check(fixed > 0 and data[fixed + 8:fixed + 24] == bytes([3, 0, 1, 0, 0, 0, 0, 0, 3, 0, 1, 0, 0, 0, 0, 0]),
      "fixed file info is not 1.3.0.0")
check(utf16("040904b0") in data, "string table 040904b0")

for f in failures:
    print("FAIL:", f)
print(f"{dll}: {'failed' if failures else 'ok'}")
sys.exit(1 if failures else 0)
