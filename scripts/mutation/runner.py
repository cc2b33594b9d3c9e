"""Builds and judges mutants in a configured build folder.

The source tree is never written. A mutant is compiled from a shadow of the
module folders (the rest of the tree reached through symbolic links) with the
build's own commands, into the build folder's object files. Each such object
keeps the time stamp ninja recorded for it, so that ninja does not compile it
again from the real source, and what is linked from it directly is removed,
so that ninja links that again; then the suite runs. Afterwards the build's
own objects are put back in the same way from a snapshot taken when the
baseline was built. A journal in the build folder names the objects that hold
mutant code until they are put back; the next run puts back what a killed run
left.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

MODULE_FOLDERS = ("BoardDxe", "BoardPei", "Common")
IMAGES = ("BoardDxe.efi", "BoardDxeDebugPrint.efi", "BoardPei.te")
IMAGE_TARGETS = ("BoardDxe_image", "BoardDxeDebugPrint_image", "BoardPei_image")


class RunError(Exception):
    """A failure of the tool or of the unmutated build, never a mutant's outcome."""


@dataclass
class Outcome:
    status: str  # no-build, killed, survived, equivalent
    detail: str = ""
    seconds: float = 0.0


def kill_group(group):
    """Kills a process group; one that has ended meanwhile is not an error."""
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(cmd, cwd, timeout=None, env=None, shell=False):
    """Runs a command in its own process group; on time-out the whole group is killed."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, shell=shell, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        return proc.returncode, out, False
    except subprocess.TimeoutExpired:
        kill_group(proc.pid)
        out, _ = proc.communicate()
        return None, out, True
    except BaseException:
        kill_group(proc.pid)
        proc.wait()
        raise


@dataclass
class Runner:
    root: Path
    build: Path
    test_timeout: int = 60
    jobs: int = 2
    # The CMake preset a missing build folder is configured with; none: a plain optimised build.
    preset: str = ""
    state: Path = field(init=False)
    shadow: Path = field(init=False)
    suite_seconds: float = field(init=False, default=0.0)
    memory_limit: int = field(init=False, default=0)
    peak_resident: int = field(init=False, default=0)

    def __post_init__(self):
        self.root = self.root.resolve()
        self.build = self.build.resolve()
        self.state = self.build / "mutation"
        self.shadow = self.state / "shadow"
        self.journal = self.state / "journal.json"
        self.snapshot = self.state / "baseline"
        self.coverage_dir = self.build / "image-coverage"
        self.coverage_kept = self.build / "image-coverage.kept-during-mutation"

    # ---- set-up -------------------------------------------------------------
    def configure(self):
        if not (self.build / "build.ninja").exists():
            flags = ["--preset", self.preset] if self.preset else ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
            code, out, _ = run(["cmake", "-S", str(self.root), "-B", str(self.build), *flags], cwd=self.root)
            if code != 0:
                raise RunError(f"configuring {self.build} failed:\n{out[-4000:]}")
        cache = (self.build / "CMakeCache.txt").read_text()
        source = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.M)
        # Mutants are compiled by rewriting this tree's paths in the build's commands: a build of another
        # tree would compile the unmutated sources and call every mutant equivalent.
        if not source or Path(source.group(1)).resolve() != self.root:
            raise RunError(f"{self.build} builds {source.group(1) if source else 'an unknown tree'}, not {self.root}")
        self.state.mkdir(exist_ok=True)
        self.restore_from_journal()

    def ninja(self, targets, timeout=None):
        # As many jobs as the suite's: several runs at once share the machine by their job counts.
        return run(["ninja", "-C", str(self.build), "-j", str(self.jobs), *targets], cwd=self.build, timeout=timeout)

    def test_targets(self):
        code, out, _ = run(["ninja", "-C", str(self.build), "-t", "targets", "all"], cwd=self.build)
        if code != 0:
            raise RunError(f"ninja -t targets failed in {self.build}:\n{out[-2000:]}")
        # The build's targets (phony names and the programs at the top of the build folder), the
        # benchmarks left out: the suite does not run them.
        names = set()
        for line in out.splitlines():
            name, _, rule = line.rpartition(": ")
            top_level = "/" not in name and "." not in name and not name.startswith("cmake_")
            if top_level and "bench" not in name and (rule == "phony" or "EXECUTABLE_LINKER" in rule):
                names.add(name)
        return sorted(names - {"all", "clean", "help", "edit_cache", "rebuild_cache", "test", "install",
                               "list_install_components"})

    def baseline(self):
        """Builds the unmutated tree, runs its suite and keeps what mutants are compared with."""
        self.targets = self.test_targets()
        code, out, _ = self.ninja(self.targets)
        if code != 0:
            raise RunError(f"the unmutated build fails in {self.build}:\n{out[-4000:]}")
        self.objects = self.module_objects()
        self.snapshot.mkdir(parents=True, exist_ok=True)
        self.baseline_digest = {}
        for obj in sorted(set().union(*self.objects.values())):
            target = self.snapshot / obj.relative_to(self.build)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(obj, target)
            self.baseline_digest[obj] = self.code_digest(obj)
        self.baseline_images = {name: self.image_digest(name) for name in IMAGES}
        self.linked_from = {}
        self.prepare_shadow()
        start = time.monotonic()
        # The unmutated suite is held to no bound but the machine's; a mutant's, to a few times what it took
        # (a build under the sanitizers takes many times the default build's memory).
        self.memory_limit = 1 << 62
        failed, detail, timed_out = self.run_suite(timeout=3600)
        self.suite_seconds = time.monotonic() - start
        if failed or timed_out:
            raise RunError(f"the unmutated suite fails in {self.build}: {detail}")
        self.memory_limit = max(SUITE_MEMORY_LIMIT, 3 * self.peak_resident)

    def module_objects(self):
        """Object files by the module source or header they depend on."""
        code, out, _ = run(["ninja", "-C", str(self.build), "-t", "deps"], cwd=self.build)
        if code != 0:
            raise RunError(f"ninja -t deps failed in {self.build}:\n{out[-2000:]}")
        objects = {}
        current = None
        for line in out.splitlines():
            if line and not line.startswith(" "):
                current = self.build / line.split(":")[0]
                if current.suffix not in (".o", ".obj"):
                    current = None
            elif line.strip() and current is not None:
                dep = Path(os.path.normpath(self.build / line.strip()))
                try:
                    rel = dep.relative_to(self.root)
                except ValueError:
                    continue
                if rel.parts[0] in MODULE_FOLDERS:
                    objects.setdefault(str(rel), set()).add(current)
        # The images' objects are custom commands: their dependencies stay in their depfiles.
        for depfile in (self.build / "firmware").rglob("*.obj.d"):
            obj = depfile.with_suffix("")
            text = depfile.read_text().replace("\\\n", " ")
            for dep in text.partition(": ")[2].split():
                try:
                    rel = Path(os.path.normpath(self.build / dep)).relative_to(self.root)
                except ValueError:
                    continue
                if rel.parts[0] in MODULE_FOLDERS:
                    objects.setdefault(str(rel), set()).add(obj)
        if not objects:
            raise RunError(f"no object in {self.build} depends on a module source (ninja -t deps is empty?)")
        return objects

    def prepare_shadow(self):
        """A tree whose module folders are copies and whose every other entry links to the real one."""
        if self.shadow.exists():
            shutil.rmtree(self.shadow)
        self.shadow.mkdir(parents=True)
        for entry in self.root.iterdir():
            if entry.name in MODULE_FOLDERS:
                shutil.copytree(entry, self.shadow / entry.name)
            else:
                (self.shadow / entry.name).symlink_to(entry)

    # ---- digests -------------------------------------------------------------
    def code_digest(self, obj):
        """Digest of an object without its debug sections, which record columns a mutant shifts."""
        stripped = self.state / "stripped.tmp"
        code, out, _ = run(["objcopy", "--strip-debug", str(obj), str(stripped)], cwd=self.build)
        if code != 0:
            raise RunError(f"objcopy --strip-debug {obj} failed: {out}")
        digest = hashlib.sha256(stripped.read_bytes()).hexdigest()
        stripped.unlink()
        return digest

    def image_digest(self, name):
        return hashlib.sha256((self.build / "images" / name).read_bytes()).hexdigest()

    # ---- one mutant -----------------------------------------------------------
    def compile_commands(self, objects):
        commands = {}
        for obj in objects:
            code, out, _ = run(["ninja", "-C", str(self.build), "-t", "commands", "-s",
                                str(obj.relative_to(self.build))], cwd=self.build)
            lines = [line for line in out.splitlines() if line.strip()]
            if code != 0 or len(lines) != 1:
                raise RunError(f"no single compile command for {obj}: {out[-1000:]}")
            commands[obj] = lines[0]
        return commands

    def outputs_linked_from(self, obj):
        """What ninja makes directly from an object: a library, a program or an image."""
        if obj not in self.linked_from:
            code, out, _ = run(["ninja", "-C", str(self.build), "-t", "query", str(obj.relative_to(self.build))],
                               cwd=self.build)
            if code != 0 or "outputs:" not in out:
                raise RunError(f"ninja -t query {obj} failed: {out[-1000:]}")
            self.linked_from[obj] = [self.build / line.strip() for line in out.split("outputs:")[1].splitlines()
                                     if line.strip()]
        return self.linked_from[obj]

    def adopt(self, objects):
        """Gives objects written behind ninja's back their recorded time stamps and has their users linked again."""
        for obj in objects:
            saved = (self.snapshot / obj.relative_to(self.build)).stat()
            os.utime(obj, ns=(saved.st_atime_ns, saved.st_mtime_ns))
            for output in self.outputs_linked_from(obj):
                output.unlink(missing_ok=True)

    def check_not_compiled_again(self, objects):
        """A mutant's object that ninja compiled again holds the real tree's code: every outcome would be wrong."""
        for obj in objects:
            if obj.stat().st_mtime_ns != (self.snapshot / obj.relative_to(self.build)).stat().st_mtime_ns:
                raise RunError(f"ninja compiled {obj.relative_to(self.build)} again from the real tree: the mutant "
                               "would not be in what the suite runs")

    def shadow_command(self, command):
        command = re.sub(r"\s-MD\b|\s-M[FTQ]\s+\S+", "", command)
        # A custom command (the images' objects) goes on to rewrite the dependency file ninja reads; from the
        # shadow it would name the shadow's source, newer than the object, and ninja would compile the object
        # again from the real tree, putting the unmutated code back into the images.
        command = re.sub(r"\s*&&\s*\S*cmake\s+-E\s+cmake_transform_depfile\b.*$", "", command)
        command = command.replace(str(self.root) + "/", str(self.shadow) + "/")
        # __FILE__ and friends name the real tree, as in the build's own objects.
        return command.replace(" -c ", f" -fmacro-prefix-map={self.shadow}={self.root} -c ", 1)

    def judge(self, mutant, source_text, mutant_timeout):
        start = time.monotonic()
        objects = sorted(self.objects.get(mutant.path, ()))
        if not objects:
            raise RunError(f"no object is built from {mutant.path}")
        shadow_file = self.shadow / mutant.path
        self.write_journal(objects)
        try:
            shadow_file.write_text(mutant.apply(source_text))
            outcome = self.build_and_test(mutant, objects, mutant_timeout)
        finally:
            shadow_file.write_text(source_text)
            self.put_back(objects)
        outcome.seconds = time.monotonic() - start
        return outcome

    def build_and_test(self, mutant, objects, mutant_timeout):
        deadline = time.monotonic() + mutant_timeout
        commands = {obj: self.shadow_command(cmd) for obj, cmd in self.compile_commands(objects).items()}
        env = dict(os.environ, CCACHE_DISABLE="1")
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            results = list(pool.map(lambda cmd: run(cmd, cwd=self.build, shell=True, env=env,
                                                    timeout=max(1, deadline - time.monotonic())),
                                    commands.values()))
        for code, out, timed_out in results:
            if timed_out:
                return Outcome("no-build", "compile timed out")
            if code != 0:
                return Outcome("no-build", first_error(out))
        self.adopt(objects)
        code, out, timed_out = self.ninja(IMAGE_TARGETS, timeout=max(1, deadline - time.monotonic()))
        if code != 0 or timed_out:
            return Outcome("no-build", "image link: " + first_error(out))
        self.check_not_compiled_again(objects)
        # The images' objects are judged by the images they make: compiled from the shadow, their names in an
        # anonymous namespace carry a hash of the source's path, so they never equal the build's own.
        host_objects = [obj for obj in objects if self.build / "firmware" not in obj.parents]
        same_objects = all(self.code_digest(obj) == self.baseline_digest[obj] for obj in host_objects)
        same_images = all(self.image_digest(name) == self.baseline_images[name] for name in IMAGES)
        if same_objects and same_images:
            return Outcome("equivalent", "host objects and images identical")
        code, out, timed_out = self.ninja(self.targets, timeout=max(1, deadline - time.monotonic()))
        if code != 0 or timed_out:
            return Outcome("no-build", "link: " + first_error(out))
        failed, detail, timed_out = self.run_suite(timeout=max(1, deadline - time.monotonic()))
        if timed_out:
            return Outcome("killed", "time limit: " + detail)
        return Outcome("killed", detail) if failed else Outcome("survived")

    def plan_suite(self):
        """The default suite as the processes that run it: each test program whole, split in as many shards as
        there are jobs, and every other test through ctest. One process per program rather than one per test
        makes a mutant's suite several times cheaper."""
        code, out, _ = run(["ctest", "--test-dir", str(self.build), "-LE", "realcore", "--show-only=json-v1"],
                           cwd=self.build)
        if code != 0:
            raise RunError(f"ctest --show-only failed in {self.build}:\n{out[-2000:]}")
        programs, others = set(), []
        for test in json.loads(out)["tests"]:
            command = test.get("command") or []
            if test["name"].startswith("image_coverage_"):
                continue
            if any(arg.startswith("--gtest_filter=") for arg in command):
                programs.add(command[0])
            else:
                others.append(test["name"])
        self.suite = [[program, "--gtest_fail_fast", "--gtest_brief=1", "--gtest_also_run_disabled_tests"]
                      for program in sorted(programs)]
        self.other_tests = others

    def suite_processes(self):
        env = dict(os.environ)
        env.pop("BOARD_COVERAGE_DIR", None)
        for command in self.suite:
            for shard in range(self.jobs):
                yield command, dict(env, GTEST_TOTAL_SHARDS=str(self.jobs), GTEST_SHARD_INDEX=str(shard))
        if self.other_tests:
            names = "|".join(re.escape(name) for name in self.other_tests)
            yield ["ctest", "--test-dir", str(self.build), "-R", f"^({names})$", "-FA", ".*", "--stop-on-failure", "--timeout",
                   str(self.test_timeout)], env

    def run_suite(self, timeout):
        """Runs the default suite (both builds, the images included); returns (failed, first failure, timed out).
        The first process to fail ends the others."""
        if not hasattr(self, "suite"):
            self.plan_suite()
        moved = self.coverage_dir.exists()
        if moved:
            self.coverage_dir.rename(self.coverage_kept)
        procs = []
        try:
            # Output goes to files: a pipe nobody reads until the end could fill and stall its writer.
            for number, (command, env) in enumerate(self.suite_processes()):
                log = (self.state / f"suite-{number}.log").open("w+")
                procs.append((command, log, subprocess.Popen(command, cwd=self.build, env=env, stdout=log,
                                                             stderr=subprocess.STDOUT, start_new_session=True)))
            return self.wait_for_suite(procs, time.monotonic() + timeout)
        finally:
            for _, log, proc in procs:
                if proc.poll() is None:
                    kill_group(proc.pid)
                proc.wait()
                log.close()
            shutil.rmtree(self.coverage_dir, ignore_errors=True)
            if moved:
                self.coverage_kept.rename(self.coverage_dir)

    def wait_for_suite(self, procs, deadline):
        pending = list(procs)
        next_memory_check = 0.0
        while pending:
            if time.monotonic() >= next_memory_check:
                next_memory_check = time.monotonic() + 0.25
                # A mutant that allocates without end would take the machine's memory from everything else.
                for command, _, proc in pending:
                    resident = group_resident_bytes(proc.pid)
                    self.peak_resident = max(self.peak_resident, resident)
                    if resident > self.memory_limit:
                        return True, f"{Path(command[0]).name} over {self.memory_limit >> 20} MiB resident", False
            for entry in list(pending):
                command, log, proc = entry
                if proc.poll() is None:
                    continue
                pending.remove(entry)
                if proc.returncode != 0:
                    log.seek(0)
                    return True, suite_failure(command, proc.returncode, log.read()), False
            if time.monotonic() > deadline:
                return True, "suite", True
            time.sleep(0.05)
        return False, "", False

    # ---- putting the build back -----------------------------------------------
    def write_journal(self, objects):
        self.journal.write_text(json.dumps([str(obj) for obj in objects]))

    def put_back(self, objects):
        for obj in objects:
            shutil.copyfile(self.snapshot / obj.relative_to(self.build), obj)
        self.adopt(objects)
        self.journal.unlink(missing_ok=True)

    def restore_from_journal(self):
        if not self.journal.exists():
            return
        self.linked_from = {}
        objects = [Path(p) for p in json.loads(self.journal.read_text())]
        missing = [obj for obj in objects if not (self.snapshot / obj.relative_to(self.build)).exists()]
        if missing:
            # Without the snapshot, the objects are rebuilt from the real sources.
            for obj in objects:
                obj.unlink(missing_ok=True)
            self.journal.unlink()
        else:
            self.put_back(objects)

    def finish(self):
        """Relinks everything from the build's own objects and checks the images are the original ones."""
        code, out, _ = self.ninja(self.targets)
        if code != 0:
            raise RunError(f"relinking the unmutated build failed:\n{out[-4000:]}")
        for name in IMAGES:
            if self.image_digest(name) != self.baseline_images[name]:
                raise RunError(f"{name} differs from the baseline after the run: rebuild {self.build}")
        shutil.rmtree(self.shadow, ignore_errors=True)


# Bytes a suite process and its children may hold at least; the default build's need < 100 MiB, those of a
# build under the sanitizers up to a few hundred MiB each, with more for the programs they start.
SUITE_MEMORY_LIMIT = 2 << 30


def group_resident_bytes(group):
    """Resident memory of every process in a process group (Linux /proc)."""
    total = 0
    # Not Path.glob: it stats each match, and a process that ends meanwhile
    # makes that raise ESRCH, which glob does not take as "no such file".
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fields = Path("/proc", pid, "stat").read_text().rpartition(")")[2].split()
        except OSError:
            continue  # the process ended meanwhile
        if int(fields[2]) == group:  # after the name: state, ppid, pgrp, ...; rss is the 24th of the line
            total += int(fields[21]) * os.sysconf("SC_PAGE_SIZE")
    return total


def suite_failure(command, code, out):
    """The first failed test a suite process names, or how the process ended."""
    failures = re.findall(r"^\[  FAILED  \] (\S+)", out, re.M) or \
        [f"{name} ({why})" for name, why in re.findall(r"^\s*\d+ - (\S+) \((\w+)\)", out, re.M)]
    if failures:
        return ", ".join(dict.fromkeys(failures[:3]))
    return f"{Path(command[0]).name} exit {code}"


def first_error(out):
    for line in out.splitlines():
        if "error" in line.lower():
            return line.strip()[:200]
    tail = [line for line in out.splitlines() if line.strip()]
    return tail[-1][:200] if tail else ""
