#!/usr/bin/env python3
"""An independent parser reads the built volume, or a platform image it was
put into: UEFIExtract's report must list BoardPei as a PEI module and BoardDxe
as a DXE driver (or the modules named after the image), each with its
sections, and the parser must raise no complaint about the image or its files.

Usage: volume_report.py IMAGE [MODULE...]"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

# Said of any image that holds no reset vector: a volume of modules (not the
# top of a platform's flash) has none by design.
WHOLE_IMAGE_NOTE = "not a single Volume Top File is found"

EXPECTED = {
    "BoardPei": ("PEI module", ["PEI dependency", "TE image", "UI"]),
    "BoardDxe": ("DXE driver", ["DXE dependency", "PE32 image", "UI"]),
}


def main(volume: str, modules) -> int:
    with tempfile.TemporaryDirectory() as scratch:
        copy = pathlib.Path(scratch) / "volume.fv"
        shutil.copy(volume, copy)
        run = subprocess.run(["UEFIExtract", str(copy), "report"], capture_output=True, text=True, timeout=60)
        report = (pathlib.Path(scratch) / "volume.fv.report.txt").read_text()
    complaints = [line for line in (run.stdout + run.stderr).splitlines()
                  if line.strip() and WHOLE_IMAGE_NOTE not in line]
    failures = [f"UEFIExtract: {line}" for line in complaints]
    if run.returncode != 0:
        failures.append(f"UEFIExtract exited with {run.returncode}")
    rows = [[cell.strip() for cell in line.split("|")] for line in report.splitlines()[1:]]
    files, current = {}, None
    for row in rows:
        if len(row) < 6:
            continue
        if row[0] == "File":
            current = row[-1]
            files[current] = (row[1], [])
        elif row[0] == "Section" and current is not None:
            files[current][1].append(row[1])
        elif row[0] != "Section":
            current = None
    for name, (kind, sections) in ((name, EXPECTED[name]) for name in modules):
        if name not in files:
            failures.append(f"{name}: not in the report")
        # A raw section may stand before the TE image to align it.
        elif (files[name][0], [s for s in files[name][1] if s != "Raw"]) != (kind, sections):
            failures.append(f"{name}: {files[name]} instead of {(kind, sections)}")
    for line in report.splitlines():
        if re.search(r"invalid|corrupt|mismatch|unknown", line, re.IGNORECASE):
            failures.append(f"report: {line}")
    for failure in failures:
        print(failure)
    print(report)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:] or list(EXPECTED)))
