#!/usr/bin/env python3
"""Mutation testing of the module sources (BoardDxe/, BoardPei/, Common/).

Each mutant changes one token or one statement; it is built into both the host
build and the images and judged by the default suite. Outcomes are kept in
the build folder, so that an interrupted run goes on where it stopped.

    scripts/mutate.py                          every module file
    scripts/mutate.py BoardPei Common/BaseMem.cpp
    scripts/mutate.py --sample scripts/mutation/sample.txt --build-dir build
    scripts/mutate.py --report                 the table of what has run
    scripts/mutate.py --rerun-survivors --second-build build-sanitize
                                               survivors judged again under the sanitizers
    scripts/mutate.py --workers 5              five runs at once, in build-mutation-1 ... -5
    scripts/mutate.py --workers 5 --report     the table of all five
"""

import argparse
import json
import re
import signal
import subprocess
import sys
import time
from collections import Counter, defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "mutation"))
import mutants as mutation  # noqa: E402
from runner import MODULE_FOLDERS, RunError, Runner  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent  # the tree judged; --tree names another checkout
STATUSES = ("no-build", "killed", "survived", "equivalent")


def subsystem(path):
    parts = Path(path).parts
    if parts[0] == "BoardDxe" and len(parts) > 2:
        return parts[1]
    return {"BoardDxe": "BoardDxe core"}.get(parts[0], parts[0])


def module_files(selection):
    files = []
    for folder in MODULE_FOLDERS:
        files += [p for p in sorted((ROOT / folder).rglob("*")) if p.suffix in (".cpp", ".h")]
    rel = [str(p.relative_to(ROOT)) for p in files]
    if not selection:
        return rel
    chosen = [f for f in rel if any(f == s.rstrip("/") or f.startswith(s.rstrip("/") + "/") for s in selection)]
    unknown = [s for s in selection if not any(f == s.rstrip("/") or f.startswith(s.rstrip("/") + "/") for f in rel)]
    if unknown:
        sys.exit(f"mutate: not a module file or folder: {', '.join(unknown)}")
    return chosen


def read_keyed_lines(path):
    """Lines 'KEY' or 'KEY # note' of a list file; lines starting with '#' are comments."""
    entries = {}
    if not path.exists():
        return entries
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, _, note = line.partition(" # ")
        if key.strip() in entries:
            sys.exit(f"mutate: {path}:{number}: {key.strip()} is listed twice")
        entries[key.strip()] = note.strip()
    return entries


def all_mutants(files):
    found = {}
    for path in files:
        text = (ROOT / path).read_text()
        try:
            found[path] = (text, mutation.make_mutants(path, text))
        except mutation.LexError as error:
            sys.exit(f"mutate: {path}: {error}")
    return found


def load_results(path):
    results = {}
    if path.exists():
        for line in path.read_text().splitlines():
            record = json.loads(line)
            results[record["key"]] = record
    return results


def build_dirs(args):
    """The build folders whose outcomes are read: BUILD, or BUILD-1 ... BUILD-N for N workers."""
    if not args.workers:
        return [args.build_dir]
    return [args.build_dir.with_name(f"{args.build_dir.name}-{i}") for i in range(1, args.workers + 1)]


def in_shard(mutants, shard):
    """Every N-th of the mutants, from the I-th on: shards of the same size and the same mix of files."""
    if shard is None:
        return mutants
    index, count = shard
    return [m for number, m in enumerate(mutants) if number % count == index - 1]


def parse_shard(text):
    index, _, count = text.partition("/")
    if not (index.isdigit() and count.isdigit() and 1 <= int(index) <= int(count)):
        raise argparse.ArgumentTypeError(f"not I/N with 1 <= I <= N: {text}")
    return int(index), int(count)


def run_workers(args):
    """Runs one shard of the mutants in each worker's own build folder, all at once; each logs to its folder."""
    procs = []
    for number, build in enumerate(build_dirs(args), 1):
        cmd = [sys.executable, str(Path(__file__).resolve()), *args.paths, "--tree", str(ROOT),
               "--build-dir", str(build), "--shard", f"{number}/{args.workers}", "--equivalents", str(args.equivalents),
               "--time-limit", str(args.time_limit)]
        if args.skip:
            cmd += ["--skip", *args.skip]
        if args.sample:
            cmd += ["--sample", str(args.sample)]
        if args.rerun_survivors:
            cmd.append("--rerun-survivors")
        if args.second_build:
            cmd += ["--second-build", str(args.second_build.with_name(f"{args.second_build.name}-{number}"))]
        (build / "mutation").mkdir(parents=True, exist_ok=True)
        log = (build / "mutation" / "run.log").open("a")
        print(f"mutate: worker {number} in {build}, log {log.name}", flush=True)
        procs.append((number, log.name, subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)))
    try:
        codes = [(number, name, proc.wait()) for number, name, proc in procs]
    except KeyboardInterrupt:
        # Each worker puts its build folder's objects back when it is terminated.
        for _, _, proc in procs:
            proc.terminate()
        for _, _, proc in procs:
            proc.wait()
        sys.exit("mutate: interrupted; every worker was stopped and its build folder's objects put back")
    for number, name, code in codes:
        if code != 0:
            print(f"mutate: worker {number} ended with exit code {code}; its log is {name}", flush=True)
    return max(code for _, _, code in codes)


def print_table(files, mutants_by_file, results, reviewed, out=sys.stdout):
    rows = []
    totals = defaultdict(Counter)
    for path in files:
        counts = Counter()
        for m in mutants_by_file[path][1]:
            record = results.get(m.key)
            if record is None:
                counts["reviewed" if m.key in reviewed else "not run"] += 1
                continue
            status = record["status"]
            if status == "survived" and m.key in reviewed:
                status = "reviewed"
            counts[status] += 1
        counts["made"] = len(mutants_by_file[path][1])
        rows.append((path, counts))
        totals[subsystem(path)].update(counts)
    header = (f"{'file':44} {'made':>5} {'no-build':>8} {'killed':>6} {'survived':>8} {'identical':>9} {'reviewed':>8}"
              f" {'not run':>7} {'killed%':>7}")
    print(header, file=out)

    def line(name, c):
        judged = c["killed"] + c["survived"]
        share = f"{100 * c['killed'] / judged:6.1f}%" if judged else "      -"
        print(f"{name:44} {c['made']:5} {c['no-build']:8} {c['killed']:6} {c['survived']:8} {c['equivalent']:9}"
              f" {c['reviewed']:8} {c['not run']:7} {share:>7}", file=out)

    for path, counts in rows:
        line(path, counts)
    print("-" * len(header), file=out)
    for name in sorted(totals):
        line(name, totals[name])
    print("equivalent: 'identical' host objects and images (by construction), or 'reviewed' in the equivalents file",
          file=out)
    print("killed% = killed / (killed + survived); equivalents and mutants that do not build are left out",
          file=out)


class SecondBuild:
    """The second build folder, set up only when a first survivor needs it."""

    def __init__(self, build):
        self.runner = Runner(ROOT, build, preset="sanitize")
        self.limit = None

    def judge(self, mutant, source_text, first):
        if self.limit is None:
            self.runner.configure()
            # A second build with the first one's flags would judge every survivor the same again.
            cache = (self.runner.build / "CMakeCache.txt").read_text()
            if not re.search(r"^CMAKE_CXX_FLAGS:STRING=.*-fsanitize=", cache, re.M):
                raise RunError(f"{self.runner.build} is not configured like the sanitize preset")
            print(f"mutate: building and testing the unmutated tree in {self.runner.build}", flush=True)
            self.runner.baseline()
            self.limit = int(3 * self.runner.suite_seconds + 120)
        outcome = self.runner.judge(mutant, source_text, self.limit)
        if outcome.status != "killed":
            return first  # no-build or equivalent there changes nothing: it survived the first build's suite
        outcome.detail = f"in {self.runner.build.name}: {outcome.detail}"
        outcome.seconds += first.seconds
        return outcome

    def finish(self):
        if self.limit is not None:
            self.runner.finish()


def main():
    global ROOT
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paths", nargs="*", help="module files or folders (default: all of them)")
    parser.add_argument("--tree", type=Path, default=ROOT,
                        help="the checkout whose module sources are mutated and whose suite judges them "
                             "(default: this script's)")
    parser.add_argument("--build-dir", type=Path,
                        help="build folder to use, of the judged tree; configured when missing "
                             "(default: TREE/build-mutation)")
    parser.add_argument("--workers", type=int, default=0,
                        help="run N shards at once, in BUILD-1 ... BUILD-N; with --report, --survivors or --list, "
                             "read the outcomes of all of them")
    parser.add_argument("--shard", type=parse_shard, help="judge only shard I of N (I/N) of the chosen mutants")
    parser.add_argument("--second-build", type=Path,
                        help="a build folder of this tree with other flags (the sanitize preset's) where the "
                             "survivors of the first are judged again; configured with that preset when missing, "
                             "one per worker with --workers (NAME-1 ... NAME-N)")
    parser.add_argument("--skip", nargs="*", default=[], help="module files or folders left out")
    parser.add_argument("--sample", type=Path, help="run only the mutants this list names; fail on any survivor")
    parser.add_argument("--equivalents", type=Path, help="default: TREE/scripts/mutation/equivalents.txt")
    parser.add_argument("--time-limit", type=int, default=0,
                        help="seconds a mutant may take to build and test (default: 3 x the unmutated suite + 120)")
    parser.add_argument("--list", action="store_true", help="print the mutants and stop")
    parser.add_argument("--report", action="store_true", help="print the table of the kept outcomes and stop")
    parser.add_argument("--survivors", action="store_true",
                        help="list survivors not reviewed as equivalent, each with its line of source")
    parser.add_argument("--rerun-survivors", action="store_true",
                        help="judge again the survivors not reviewed as equivalent (after new tests)")
    args = parser.parse_args()
    ROOT = args.tree.resolve()
    args.build_dir = (args.build_dir or ROOT / "build-mutation").resolve()
    args.equivalents = (args.equivalents or ROOT / "scripts/mutation/equivalents.txt").resolve()

    files = [f for f in module_files(args.paths) if f not in set(module_files(args.skip) if args.skip else [])]
    reviewed = read_keyed_lines(args.equivalents)
    sample = read_keyed_lines(args.sample) if args.sample else None
    if sample is not None:
        files = sorted({key.split(":")[0] for key in sample})
    mutants_by_file = all_mutants(files)
    keys = {m.key for _, ms in mutants_by_file.values() for m in ms}
    stale = [key for key in (sample or {}) if key not in keys]
    if not args.paths and sample is None:
        stale += [key for key in reviewed if key not in keys]
    if stale:
        sys.exit("mutate: these entries name no mutant of the current sources:\n  " + "\n  ".join(stale))

    results = {}
    for build in build_dirs(args):
        results.update(load_results(build / "mutation" / "results.jsonl"))
    if args.list:
        for _, m in in_shard([(path, m) for path in files for m in mutants_by_file[path][1]], args.shard):
            if sample is None or m.key in sample:
                print(m.key)
        return 0
    if args.report or args.survivors:
        if args.survivors:
            # KEY # the source line: a list that --sample reads as it is.
            for path in files:
                lines = mutants_by_file[path][0].splitlines()
                for m in mutants_by_file[path][1]:
                    record = results.get(m.key)
                    if record and record["status"] == "survived" and m.key not in reviewed:
                        print(f"{m.key} # {lines[m.line - 1].strip()}")
        else:
            print_table(files, mutants_by_file, results, reviewed)
        return 0

    # A termination unwinds like an interrupt, so that the objects are put back (by each worker, with --workers).
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    if args.workers:
        return run_workers(args)
    results_path = args.build_dir / "mutation" / "results.jsonl"

    runner = Runner(ROOT, args.build_dir)
    second = SecondBuild(args.second_build) if args.second_build else None
    try:
        runner.configure()
        print(f"mutate: building and testing the unmutated tree in {runner.build}", flush=True)
        runner.baseline()
        limit = args.time_limit or int(3 * runner.suite_seconds + 120)
        print(f"mutate: unmutated suite {runner.suite_seconds:.0f} s; time limit per mutant {limit} s", flush=True)
        def wanted(m):
            if sample is not None:
                return m.key in sample
            if m.key in reviewed:
                return False  # no test can tell it from the original
            if args.rerun_survivors:
                return m.key in results and results[m.key]["status"] == "survived"
            return m.key not in results

        chosen = in_shard([(path, m) for path in files for m in mutants_by_file[path][1]], args.shard)
        todo = [(path, m) for path, m in chosen if wanted(m)]
        results_path.parent.mkdir(parents=True, exist_ok=True)
        sample_outcomes = {}
        started = time.monotonic()
        with results_path.open("a") as log:
            for number, (path, m) in enumerate(todo, 1):
                outcome = runner.judge(m, mutants_by_file[path][0], limit)
                if outcome.status == "survived" and second:
                    outcome = second.judge(m, mutants_by_file[path][0], outcome)
                record = {"key": m.key, "status": outcome.status, "detail": outcome.detail,
                          "seconds": round(outcome.seconds, 1)}
                sample_outcomes[m.key] = outcome.status
                log.write(json.dumps(record) + "\n")
                log.flush()
                results[m.key] = record
                print(f"[{number}/{len(todo)}] {outcome.status:10} {m.key}  {outcome.detail}  ({outcome.seconds:.0f} s)",
                      flush=True)
        runner.finish()
        if second:
            second.finish()
        print(f"mutate: {len(todo)} mutants in {time.monotonic() - started:.0f} s", flush=True)
    except RunError as error:
        sys.exit(f"mutate: {error}")
    except KeyboardInterrupt:
        sys.exit("mutate: interrupted; the build folder's objects were put back")

    if sample is not None:
        bad = [f"{key}: {status}" for key, status in sample_outcomes.items()
               if status == "no-build" or status == "survived" and key not in reviewed]
        if bad:
            print("mutate: sample mutants the suite does not kill:\n  " + "\n  ".join(bad))
            return 1
        print(f"mutate: all {len(sample_outcomes)} sample mutants killed or equivalent")
        return 0
    print_table(files, mutants_by_file, results, reviewed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
