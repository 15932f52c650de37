#!/usr/bin/python3
"""Seed inputs of the fuzz targets, taken from the recorded fixture cases.

extract_seeds.py DATA_DIR OUT_DIR writes OUT_DIR/<target>/<case>-<n> for every
recorded tool output and file that a target parses, and each recording itself
for the recording reader. OUT_DIR is emptied first.
"""

import base64
import json
import shutil
import sys
from pathlib import Path


def content(value):
    """The text or bytes of a recorded value (markers of the record codec undone)."""
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, dict) and len(value) == 1:
        marker, data = next(iter(value.items()))
        if marker in ("$bytes", "$raw") and isinstance(data, str):
            return base64.b64decode(data)
    return None


def target_of_command(argv):
    if not argv:
        return None
    tool = argv[0].rsplit("/", 1)[-1]
    if tool.startswith("dmidecode"):
        return "dmidecode"
    if tool == "lsblk":
        if "-r" in argv or "-J" in argv:
            return "lsblk_raw"
        if "-i" in argv:
            return "lsblk_tree"
    if tool in ("free", "ip", "systemctl", "lsusb", "dpkg-query", "rpm", "pacman"):
        return "linux_texts"
    return {"df": "df", "dmsetup": "dmsetup", "udevadm": "udevadm"}.get(tool)


def target_of_file(path):
    if path.endswith("/edid"):
        return "edid"
    if path.endswith("printers.conf"):
        return "printers_conf"
    if "anydesk" in path.lower() and path.endswith("system.conf"):
        return "anydesk"
    if path in ("/proc/meminfo", "/proc/uptime", "/proc/net/route", "/etc/resolv.conf",
                "/etc/teamviewer/global.conf") or path.endswith("/os-release"):
        return "linux_texts"
    return None


def seeds_of(recording):
    for call in recording.get("calls", []):
        name = call.get("call", "")
        args = call.get("args") or []
        result = call.get("result")
        if name.endswith(".command.run") and args and isinstance(result, dict):
            target = target_of_command(args[0] if isinstance(args[0], list) else [])
            output = content(result.get("stdout"))
        elif name.endswith((".file.read", ".file.read_user")) and args and isinstance(args[0], str):
            target = target_of_file(args[0])
            output = content(result)
        else:
            continue
        if target and output:
            yield target, output


def main():
    data_dir, out_dir = Path(sys.argv[1]), Path(sys.argv[2])
    shutil.rmtree(out_dir, ignore_errors=True)
    for calls in sorted(data_dir.glob("*/*/calls.json")):
        case = f"{calls.parent.parent.name}-{calls.parent.name}"
        (out_dir / "recording").mkdir(parents=True, exist_ok=True)
        shutil.copyfile(calls, out_dir / "recording" / case)
        seen = set()
        for n, (target, output) in enumerate(seeds_of(json.loads(calls.read_text()))):
            if (target, output) in seen:
                continue
            seen.add((target, output))
            (out_dir / target).mkdir(parents=True, exist_ok=True)
            (out_dir / target / f"{case}-{n}").write_bytes(output)


if __name__ == "__main__":
    main()
