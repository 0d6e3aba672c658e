"""What the visualisation tests share: running `hostsim vis` and reading the BMP shots it writes."""
import json
import os
import struct
import subprocess

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "run-windows.sh")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def hostsim_vis(build, path, out, area, colors, *options):
    """Runs `hostsim vis` on path with the area's size and the host's colours; the JSON report."""
    os.makedirs(out, exist_ok=True)
    args = ["bash", RUN, os.path.join(build, "hostsim.exe"), "vis", windows_path(path),
            "--out", windows_path(out), "--size", f"{area[0]}x{area[1]}", "--colors", colors,
            *options]
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    try:
        return json.loads(done.stdout)
    except ValueError:
        raise AssertionError(f"hostsim {options} printed no JSON (exit code {done.returncode}):\n"
                             f"{done.stdout}\n{done.stderr}")


def read_bmp(windows_file):
    """(width, height, rows) of a 32-bit BMP; rows[y][x] = (r, g, b), top row first."""
    path = windows_file[2:].replace("\\", "/") if windows_file[1:2] == ":" else windows_file
    with open(path, "rb") as f:
        data = f.read()
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits = struct.unpack_from("<iihH", data, 18)
    assert bits == 32, f"{path}: {bits} bits per pixel"
    rows = []
    for y in range(abs(height)):
        start = offset + y * width * 4
        row = data[start:start + width * 4]
        rows.append([(row[x + 2], row[x + 1], row[x]) for x in range(0, width * 4, 4)])
    if height > 0:
        rows.reverse()
    return width, abs(height), rows


def near(a, b, tolerance):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def region_problem(rows, x0, y0, x1, y1, colour, tolerance, share=1.0):
    """None when at least share of the pixels in [x0,x1) x [y0,y1) are within tolerance of colour;
    else a description."""
    total = bad = 0
    example = None
    for y in range(y0, y1):
        for x in range(x0, x1):
            total += 1
            if not near(rows[y][x], colour, tolerance):
                bad += 1
                example = example or (x, y, rows[y][x])
    if total and bad > total * (1.0 - share):
        return f"{bad} of {total} pixels in ({x0},{y0})-({x1},{y1}) are not {colour}, e.g. {example}"
    return None
