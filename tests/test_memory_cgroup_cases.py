"""Inside real memory cgroups: a step either runs to its end or is refused
in one line before it starts, never killed by the kernel (status 137), and
what a refusal suggests runs to its end in the same cgroup."""
import contextlib
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from memory_cgroup import CgroupUnavailable, MemoryCgroup
from outside import private_mounts
from support import child_env

ARRION = [sys.executable, "-m", "arrion.cli"]
ROOT = Path(__file__).resolve().parents[1]
CASA = ROOT / "bench" / "models" / "casa"
WEBSHOP = ROOT / "examples" / "webshop.acts"
MIB = 1024 ** 2


def cgroup_or_skip(limit, name="arrion-test"):
    try:
        return MemoryCgroup(limit, name)
    except CgroupUnavailable as error:
        pytest.skip(str(error))


@pytest.fixture(scope="module")
def cgroup_512():
    group = cgroup_or_skip(512 * MIB)
    yield group
    group.remove()


def run_in(group, argv, timeout=600):
    return subprocess.run(group.command(argv), env=child_env(),
                          capture_output=True, text=True, timeout=timeout)


def refusal_line(result):
    assert result.returncode == 1, (result.returncode, result.stderr)
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert "(its memory cgroup's limit)" in lines[0]
    assert "--no-memory-check" in lines[0]
    return lines[0]


def runs_to_the_end(result, out_file):
    assert result.returncode == 0, (result.returncode, result.stderr)
    assert "VALIDATION OK" in result.stdout and out_file.exists()


def test_estimate_beyond_the_cgroup_is_refused_and_its_advice_runs(
        cgroup_512, tmp_path):
    # The estimate (some 0.6 GiB) is above the limit but its lower side was
    # not: the kernel killed it at 541 MB.
    out_file = tmp_path / "suite.csv"
    # Each MaxSAT call bounded, as in the run the kernel killed: the
    # estimate prices the set-up, not what a long search learns.
    command = ARRION + ["vuruzi-rev", CASA / "Syn_9.acts", "-t", "2",
                        "--maxsat-timeout", "5", "--out-file", out_file]
    line = refusal_line(run_in(cgroup_512, command))
    assert line.startswith("The MaxSAT set-up of vuruzi-rev for 8,555 "
                           "combinations would need about ")
    assert "give --soft-param-tupls" in line
    runs_to_the_end(run_in(cgroup_512, command + ["--soft-param-tupls"]),
                    out_file)


def test_pool_advice_fits_the_cgroup(cgroup_512, tmp_path):
    out_file = tmp_path / "suite.csv"
    command = ARRION + ["DIVEZ-its", CASA / "gcc.acts", "-t", "3",
                        "--out-file", out_file]
    line = refusal_line(run_in(cgroup_512, command))
    budget = re.search(r"--max-mem-GB ([0-9.]+)\)", line).group(1)
    # The budget that the refusal's earlier advice gave: its bounded pool
    # is refused now, with advice that fits.
    line = refusal_line(run_in(cgroup_512, command + ["--max-mem-GB",
                                                      "0.24"]))
    assert line.startswith("The DIVEZ-its pool of at most ")
    assert "--max-mem-GB " + budget + ")" in line
    runs_to_the_end(run_in(cgroup_512, command + ["--max-mem-GB", budget]),
                    out_file)


def pairs_model(path):
    """8 parameters of 10 values whose 70 constraints forbid pairs but no
    single value."""
    path.write_text(
        "[Parameter]\n" + "".join("P%d (int) : %s\n" % (
            p, ", ".join(map(str, range(10)))) for p in range(8))
        + "[Constraint]\n" + "".join(
            "P0 != %d || P%d == %d\n" % (v, p, v)
            for p in range(1, 8) for v in range(10)))
    return path


def test_run_whose_allowed_combinations_fit_runs(tmp_path):
    # Every combination counted, the encoding of 400 tests was some 0.98
    # GiB; the allowed ones take a fraction of that.
    model = pairs_model(tmp_path / "pairs.acts")
    group = cgroup_or_skip(450 * MIB)
    try:
        out_file = tmp_path / "suite.csv"
        result = run_in(group, ARRION + [
            "VAZOV", model, "--ub", "400", "--timeout", "60",
            "--out-file", out_file])
        runs_to_the_end(result, out_file)
    finally:
        group.remove()


def test_no_memory_check_starts_the_run(cgroup_512, tmp_path):
    # Refused without the option (some 0.75 GiB of estimate for 150
    # tests), the encoding really needs far less with the solver's
    # learning left out: with the option the run starts and ends.
    out_file = tmp_path / "suite.csv"
    command = ARRION + ["VAZOV", WEBSHOP, "-t", "2", "--ub", "16",
                        "--out-file", out_file, "--no-memory-check"]
    runs_to_the_end(run_in(cgroup_512, command), out_file)
    for name in ("DIVEZ-its", "vuruzi-rev", "VAZOV", "zedado-ruze"):
        result = subprocess.run(ARRION + [name, "--help"], env=child_env(),
                                capture_output=True, text=True, timeout=60)
        assert "--no-memory-check" in result.stdout, name


PROBE = ("from clausio.memory import memory_limits; "
         "print(memory_limits().cgroup)")


def test_cgroup_seen_through_an_escaped_bind_mount(tmp_path):
    # A container's view: its own group, whose name holds a space, bind
    # mounted over the hierarchy; mountinfo writes the space as \040.
    namespace = private_mounts()
    group = cgroup_or_skip(300 * MIB, name="arrion test")
    try:
        point = _mount_point(group.folder)
        script = ('point="$1"; shift; mount --make-rprivate / && '
                  'mount --bind "$0" "$point" && '
                  'echo $$ > "$point/inner/cgroup.procs" && exec "$@"')
        result = subprocess.run(
            namespace + ["sh", "-c", script, str(group.folder), point,
                         sys.executable, "-c", PROBE], env=child_env(),
            capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert 0 < int(result.stdout) <= 300 * MIB
    finally:
        group.remove()


def _mount_point(folder):
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        point = fields[4].replace("\\040", " ")
        options = fields[fields.index("-") + 3].split(",")
        if "memory" in options and str(folder).startswith(point + "/"):
            return point
    pytest.skip("no v1 memory hierarchy holds " + str(folder))


def test_without_proc_what_can_be_known_is_used_and_said(tmp_path):
    namespace = private_mounts()

    def without_proc(argv):
        return subprocess.run(
            namespace + ["sh", "-c",
             'mount --make-rprivate / && umount -l /proc && exec "$@"',
             "sh"] + [str(a) for a in argv], env=child_env(),
            capture_output=True, text=True, timeout=120)

    result = without_proc(ARRION + ["VAZOV", WEBSHOP, "--ub",
                                    "100000000000"])
    assert result.returncode == 2
    assert "--ub: must be between 1 and " in result.stderr
    out_file = tmp_path / "suite.csv"
    result = without_proc(ARRION + ["VAZOV", WEBSHOP, "-t", "2", "--ub",
                                    "16", "--out-file", out_file])
    runs_to_the_end(result, out_file)
    said = [line for line in result.stdout.splitlines()
            if "cgroup limits could not be read" in line]
    assert len(said) == 1 and said[0].startswith("c ")


FOLDERS_PROBE = """
import sys
from clausio.formulas import WCNF
from arrion.alg.ca.maxsat_mcac import _formula_folders
formula = WCNF()
formula.hard_clauses.extend([1, 2] for _ in range(int(sys.argv[1])))
print(_formula_folders(formula)[0])
"""


def test_formula_file_leaves_cgroup_memory_unless_it_fits(tmp_path):
    # A file in /dev/shm is memory of the cgroup: one that does not fit
    # beside the solver's copy goes to the temporary folder on disk.
    group = cgroup_or_skip(256 * MIB)
    try:
        env = dict(child_env(), TMPDIR=str(tmp_path))
        firsts = []
        for n_clauses in (10, 600_000):
            result = subprocess.run(
                group.command([sys.executable, "-c", FOLDERS_PROBE,
                               n_clauses]),
                env=env, capture_output=True, text=True, timeout=120)
            assert result.returncode == 0, result.stderr
            firsts.append(result.stdout.strip())
        assert firsts == ["/dev/shm/", str(tmp_path)]
    finally:
        group.remove()


SEARCH_PROBE = """
import random
from clausio.solvers.sat import Cadical
rng = random.Random(7)
solver = Cadical()
for _ in range(8520):
    solver.add_clause([rng.choice((-1, 1)) * rng.randint(1, 2000)
                       for _ in range(3)])
try:
    solver.solve()
except MemoryError as error:
    print("MemoryError:", error)
"""


def test_search_stops_short_of_the_cgroup_limit(tmp_path):
    # A search whose learned clauses would grow past the cgroup's limit,
    # where the kernel kills without a word, ends in a MemoryError that
    # names the limit instead. Here less than the search's reserve is left
    # from the start.
    group = cgroup_or_skip(72 * MIB)
    try:
        result = subprocess.run(
            group.command([sys.executable, "-c", SEARCH_PROBE]),
            env=child_env(), capture_output=True, text=True, timeout=300)
    finally:
        group.remove()
    assert result.returncode == 0, (result.returncode, result.stderr)
    assert result.stdout.startswith("MemoryError: the SAT search stopped "
                                    "with "), result.stdout
    assert "below its memory cgroup's limit" in result.stdout


# ----------------------------------------------------------------------
# What a group holds. File cache charged to it (a build, a clone, a data
# set written or read earlier) is reclaimed by the kernel before it kills
# anyone: it is room. Memory in /dev/shm cannot be reclaimed: it is held.

FILLS = {
    # Written, then read twice: the pages go to the active file list.
    "file cache": 'dd if=/dev/zero of="$0" bs=1M count=200 conv=fsync '
                  'status=none && cat "$0" > /dev/null && '
                  'cat "$0" > /dev/null',
    "/dev/shm": 'dd if=/dev/zero of="$0" bs=1M count=200 status=none',
}


@contextlib.contextmanager
def group_filled_with(kind, tmp_path):
    """A 256 MiB group to which 200 MiB of `kind` is charged."""
    if kind == "file cache":
        path = tmp_path / "data.bin"
        kind_of_folder = subprocess.run(
            ["stat", "-f", "-c", "%T", str(tmp_path)], capture_output=True,
            text=True).stdout.strip()
        if kind_of_folder == "tmpfs":
            pytest.skip(str(tmp_path) + " is in memory: no file cache")
    else:
        path = Path("/dev/shm") / ("arrion-test-%d" % os.getpid())
    group = cgroup_or_skip(256 * MIB)
    try:
        subprocess.run(group.command(["sh", "-c", FILLS[kind], path]),
                       check=True, timeout=120)
        if kind == "file cache":
            _wait_for_file_lists(group, 150 * MIB)
        yield group
    finally:
        path.unlink(missing_ok=True)
        group.remove()


def group_memory(group):
    """The group's usage and the totals of its memory.stat, in bytes."""
    v1 = group.version == "v1"
    usage = (group.folder / ("memory.usage_in_bytes" if v1
                             else "memory.current")).read_text()
    stat = {}
    for line in (group.folder / "memory.stat").read_text().splitlines():
        name, value = line.split()
        if v1 and name.startswith("total_"):
            stat[name[len("total_"):]] = int(value)
        elif not v1:
            stat[name] = int(value)
    return int(usage), stat


def _wait_for_file_lists(group, least):
    # On a busy machine the kernel can fold its per-group counters into
    # memory.stat seconds late: the pages are charged to the group while
    # its file lists still show a few MiB.
    deadline = time.monotonic() + 30
    while True:
        usage, stat = group_memory(group)
        if stat["active_file"] + stat["inactive_file"] >= least:
            return
        assert time.monotonic() < deadline, (
            "the kernel does not show the file cache on the group's file "
            "lists: usage %d, memory.stat %s" % (usage, stat))
        time.sleep(0.2)


def cgroup_room_in(group):
    result = run_in(group, [sys.executable, "-c", PROBE], timeout=60)
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def test_file_cache_in_the_group_is_room(tmp_path):
    model = pairs_model(tmp_path / "pairs.acts")
    with group_filled_with("file cache", tmp_path) as group:
        # Held, the cache would leave some 50 MiB.
        room = cgroup_room_in(group)
        assert room > 128 * MIB, (room, group_memory(group))
        # A SAT search that the room's reserve stopped at once.
        out_file = tmp_path / "spins.csv"
        runs_to_the_end(run_in(group, ARRION + [
            "VAZOV", CASA / "spins.acts", "--ub", "19", "-t", "2",
            "--out-file", out_file]), out_file)
        # An encoding of about 0.13 GiB that was refused.
        out_file = tmp_path / "pairs.csv"
        runs_to_the_end(run_in(group, ARRION + [
            "VAZOV", model, "--ub", "400", "--timeout", "60",
            "--out-file", out_file]), out_file)


def test_memory_in_dev_shm_stays_held(tmp_path):
    model = pairs_model(tmp_path / "pairs.acts")
    out_file = tmp_path / "pairs.csv"
    with group_filled_with("/dev/shm", tmp_path) as group:
        assert cgroup_room_in(group) < 64 * MIB
        line = refusal_line(run_in(group, ARRION + [
            "VAZOV", model, "--ub", "400", "--timeout", "60",
            "--out-file", out_file]))
    assert line.startswith("The SAT encoding of 400 tests would need about ")
    assert not out_file.exists()


# A cgroup v2 group's files as the kernel writes them: memory.stat's
# "file" and "shmem" hold /dev/shm; only the two file lists are reclaimed.
V2_STAT = """anon {anon}
file {file}
kernel 1052672
shmem {shmem}
file_mapped 0
file_dirty 0
active_anon 0
inactive_anon {anon}
active_file {active}
inactive_file {inactive}
unevictable 0
"""

# A mount namespace in which the only cgroup hierarchy is a cgroup2 mount
# with the fixture's folder bound over it.
V2_VIEW = """fixture="$0"; point="$1"; shift
mount --make-rprivate / || exit 3
grep -E ' - cgroup2? ' /proc/self/mountinfo | cut -d' ' -f5 | sort -r |
    while read -r mounted; do umount -l "$mounted"; done
mount -t cgroup2 none "$point" || exit 4
mount --bind "$fixture" "$point" && exec "$@"
"""


@pytest.mark.parametrize("limit, current, stat, room", [
    # 200 MiB of file cache, on both lists.
    (256, 210, dict(anon=10, file=200, shmem=0, active=150, inactive=50),
     246),
    # 200 MiB in /dev/shm: file pages on no file list.
    (256, 210, dict(anon=10, file=200, shmem=200, active=0, inactive=0),
     46),
    # Both, and the group over its limit once the shm is counted.
    (256, 310, dict(anon=10, file=300, shmem=250, active=20, inactive=30),
     0),
    # The counts are read apart: usage may read below the cache.
    (256, 100, dict(anon=0, file=120, shmem=0, active=120, inactive=0),
     256),
    ("max", 210, dict(anon=10, file=200, shmem=0, active=200, inactive=0),
     None),
])
def test_cgroup_v2_room_from_its_files(tmp_path, limit, current, stat, room):
    namespace = private_mounts()
    own = [line.split(":", 2)[2] for line in
           Path("/proc/self/cgroup").read_text().splitlines()
           if line.startswith("0::")]
    if not own:
        pytest.skip("no cgroup v2 line in /proc/self/cgroup")
    # The process's own group under the mount, the levels above it empty.
    folder = tmp_path / "fixture" / own[0].strip("/")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "memory.max").write_text(
        str(limit * MIB if limit != "max" else limit) + "\n")
    (folder / "memory.current").write_text(str(current * MIB) + "\n")
    (folder / "memory.stat").write_text(V2_STAT.format(
        **{key: value * MIB for key, value in stat.items()}))
    point = tmp_path / "cgroup2"
    point.mkdir()
    result = subprocess.run(
        namespace + ["sh", "-c", V2_VIEW, str(tmp_path / "fixture"),
                     str(point), sys.executable, "-c", PROBE],
        env=child_env(),
        capture_output=True, text=True, timeout=60)
    if result.returncode in (3, 4):
        pytest.skip("no cgroup2 mount can be made here: " + result.stderr)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == (2 ** 64 - 1 if room is None
                                  else room * MIB)
