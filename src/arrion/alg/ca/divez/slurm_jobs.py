"""The Slurm jobs of a parallel run, as scripts/slurm-submit.sh records them.

`logs/job-n.slurm-id` holds the id of job n and that of its record job,
each as `sbatch --parsable` printed it: `12`, or `12;cluster` when sbatch
was told the cluster(s) (`SBATCH_CLUSTERS`, `-M`). Slurm is asked about a
job in its own cluster only, and its answer counts only for that very job:
the script gives each job the comment `arrion:<run id>:<job name>`, since
a controller restarted with a clean state gives the same numbers to other
jobs.
"""
import os
import pathlib
import re
import shutil
import subprocess
from typing import NamedTuple, Optional

from arrion.jobs import job_files

SLURM_ID_SUFFIX = job_files.SLURM_ID_SUFFIX
COMMENT_PREFIX = "arrion:"

_ID = re.compile(r"([0-9]+)(?:;([^;\s]+))?")
# Seconds that one squeue call may take.
_SQUEUE_TIMEOUT = 60


class SlurmJob(NamedTuple):
    """A Slurm job: its number, its cluster (None: the default one) and the
    name it was queued under."""

    number: str
    cluster: Optional[str]
    name: str

    def __str__(self):
        return self.number + (";" + self.cluster if self.cluster else "")


def parse_id(text, name=""):
    """The job of an id as sbatch --parsable prints it, or None."""
    match = _ID.fullmatch(text.strip())
    if match is None:
        return None
    return SlurmJob(match.group(1), match.group(2), name)


def id_file(logs_folder, job_number):
    return pathlib.Path(logs_folder) / job_files.SLURM_ID.name_of(job_number)


def recorded_jobs(logs_folder, job_number):
    """[job, record job] (the record job may be missing) that the
    submitter recorded for job `job_number`, or None."""
    try:
        words = id_file(logs_folder, job_number).read_text().split()
    except (OSError, UnicodeDecodeError):
        return None
    name = "job-" + str(job_number)
    jobs = [parse_id(word) for word in words]
    jobs = [job for job in jobs if job is not None][:2]
    if not jobs:
        return None
    return [job._replace(name=name + suffix)
            for job, suffix in zip(jobs, ("", "-record"))]


def comment(run_id, job_name):
    """The comment that scripts/slurm-submit.sh gives a job of the run."""
    return COMMENT_PREFIX + (run_id or "") + ":" + job_name


def states(jobs, run_id, environ=None):
    """Ask Slurm about `jobs`, each in its own cluster: a dict from each job
    of a cluster that answered to its state, or to None when Slurm no
    longer knows it (also when the job of that number is another one).
    Jobs of a cluster that could not be asked (no squeue on the PATH, no
    answer) are left out."""
    by_cluster = {}
    for job in jobs:
        by_cluster.setdefault(job.cluster, []).append(job)
    squeue = shutil.which("squeue",
                          path=(environ or os.environ).get("PATH"))
    if squeue is None:
        return {}
    found = {}
    for cluster, asked in by_cluster.items():
        answer = _squeue(squeue, cluster, asked, run_id, environ)
        if answer is not None:
            found.update(answer)
    return found


def _squeue(squeue, cluster, jobs, run_id, environ):
    command = [squeue, "-h", "-t", "all", "-o", "%i|%T|%j|%k", "-j",
               ",".join(sorted({job.number for job in jobs}))]
    if cluster is not None:
        command += ["-M", cluster]
    try:
        done = subprocess.run(command, capture_output=True, text=True,
                              errors="replace", timeout=_SQUEUE_TIMEOUT,
                              env=environ)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode != 0:
        # Said when Slurm knows none of them; any other failure tells
        # nothing about them.
        if "Invalid job id" in done.stderr:
            return dict.fromkeys(jobs)
        return None
    rows = {}
    for line in done.stdout.splitlines():
        # With -M, squeue puts a "CLUSTER: name" line before the jobs.
        fields = line.split("|", 3)
        if len(fields) == 4:
            rows.setdefault(fields[0].strip(), []).append(fields[1:])
    return {job: _state_of(job, rows.get(job.number, ()), run_id)
            for job in jobs}


def _state_of(job, rows, run_id):
    """The state of `job` among squeue's rows for its number; None when
    none of them is that job."""
    for state, name, text in rows:
        text = text.strip()
        if name.strip() != job.name:
            continue
        # A comment that is not ours (a site's plugin may set its own)
        # leaves the name to tell.
        if text.startswith(COMMENT_PREFIX) and text != comment(run_id,
                                                                job.name):
            continue
        return state.strip()
    return None


def cancel_commands(jobs):
    """scancel command lines for `jobs`, one per cluster."""
    by_cluster = {}
    for job in jobs:
        by_cluster.setdefault(job.cluster, []).append(job.number)
    return ["scancel " + ("-M " + cluster + " " if cluster else "")
            + " ".join(numbers) for cluster, numbers in by_cluster.items()]
