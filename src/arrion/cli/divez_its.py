"""The "DIVEZ-its" command: one DIVEZ-its run, or the parallel master."""
import argparse
import math
import os
import pathlib
import sys

from arrion.memory import estimates as memory_estimates
from arrion.memory import fit as memory_fit
from arrion.cli import utils
from arrion.memory.fit import gib_text, out_of_memory_named
from arrion.alg.ca.divez import RAZOVude, submit_divez_workers
from arrion.alg.ca.divez_orig import RAZOVudeOrig
from arrion.alg.ca.divez.parallel_divez_its import (InstanceFolderError,
                                                    MasterStopped,
                                                    parse_tuple_text)
from arrion.alg.ca.divez.pool_manager import PoolManager
from arrion.jobs.run_folder import FolderLost
from arrion.cli import divez_unsupported
from arrion.cli.job_output import JobOutput, job_path


def setup_parser(sub_parsers):
    parser = sub_parsers.add_parser(
        "DIVEZ-its",
        parents=[utils.get_input_parser(), utils.get_output_parser()],
        help="Pool-Refine Build-One-Test iterative test suite construction "
             "algorithm",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--impl", choices=["new", "orig"], default="new",
                        help="Choose which implemetation to use")
    parser.add_argument(
        "--no-complete-tests", dest="complete_tests", action="store_false",
        help="Do not complete the empty values for the tests in the final "
             "test suite")

    group = parser.add_argument_group(
        "DIVEZ-its",
        "Arguments for the DIVEZ-its algorithm. By default this will be the "
        "algorithm that will be executed.")
    group.add_argument("--seed", type=utils.solver_seed, default=1,
                       help="RNG seed")
    group.add_argument("--pv-heuristic", type=str, default="exact",
                       choices=["exact", "approx", "ipog"],
                       help="Heuristic for choosing the best param-value")
    group.add_argument(
        "--time-limit", type=utils.seconds, default=None,
        help="Time limit in seconds after which the solution will be printed")
    group.add_argument("--pool-impl", type=str, default="py",
                       choices=["py", "fast"],
                       help="Implementation of the pool")

    group = parser.add_argument_group(
        "Pool DIVEZ-its",
        "Arguments for the pool version of DIVEZ-its and of its refine "
        "version. Pool limit will be enforced when one of these parameters "
        "is set by the user.")
    pool_limit = group.add_mutually_exclusive_group(required=False)
    pool_limit.add_argument("--max-pool-size", type=utils.native_count,
                            default=None,
                            help="Maximum pool size of tuples")
    pool_limit.add_argument(
        "--max-mem-GB", type=pool_memory_gb, default=None,
        help="Maximum memory in GB consumed by the pool of tuples")

    group = parser.add_argument_group(
        "Refine DIVEZ-its",
        "Arguments for the refine version of DIVEZ-its and of its pool "
        "version. Will be activated when at least one of the timeouts is "
        "provided by the user")
    group.add_argument(
        "--maxsat-timeout", type=utils.seconds, default=None,
        help="Overall timeout in seconds for each call to MaxSAT in refine")
    group.add_argument(
        "--intermediate-maxsat-timeout", type=utils.seconds, default=None,
        help="Timeout for MaxSAT between solutions in seconds")
    group.add_argument(
        "--max-window-size", type=utils.positive_int,
        default=PoolManager.DEFAULT_MSAT_LITS_THRESHOLD,
        help="Maximum window size in literals for MaxSAT after which the "
             "refine procedure is triggered")
    group.add_argument(
        "--min-free-tests", type=utils.non_negative_int, default=10,
        help="Minimum number of 'free' tests to start refining")

    group = parser.add_argument_group(
        "Parallel DIVEZ-its",
        "Arguments for the parallel pool version of DIVEZ-its. Activated "
        "when 'parallel_num_pools' is not None.")
    group.add_argument(
        "--parallel-num-pools", type=utils.positive_int, default=None,
        help="Number of pools per parallel process. If != None, activate "
             "parallel DIVEZ-its")
    group.add_argument("--max-parallel-jobs", type=utils.positive_int, default=48,
                       help="Maximum number of parallel jobs")
    group.add_argument(
        "--out-folder", type=pathlib.Path, default=pathlib.Path("."),
        help="Output folder where partial test suites will be stored")
    group.add_argument(
        "--submitter-script", type=pathlib.Path, default=None,
        help="Submitter script (required if using the parallel mode)")
    group.add_argument(
        "--filter-tuples", action="store_true",
        help="Each worker will try to filter covered tuples by previous "
             "workers")
    group.add_argument(
        "--progressive", action="store_true",
        help="Master will submit jobs progressively until reaching "
             "'max_parallel_jobs'")
    group.add_argument("--start-tupl", type=tuple_option, default=None,
                       help="Start tuple (only used by parallel master)")
    group.add_argument("--end-tupl", type=tuple_option, default=None,
                       help="End tuple (only used by parallel master)")
    group.add_argument(
        "--ws-csv-folder", type=utils.existing_folder, default=None,
        help="Folder with csv files to warmstart the current worker (only "
             "used by parallel master)")
    utils.add_memory_check_option(parser)
    parser.set_defaults(run_command=main,
                        output_and_inputs=output_and_inputs)


def output_and_inputs(args):
    """The suite file of a single run and the files it reads: the model
    and the warm-start files it loads. The parallel master writes no
    suite."""
    if args.parallel_num_pools is not None:
        return None, []
    inputs = [("the model file", args.in_file)]
    if args.ws_csv_folder is not None:
        own = job_path(args)
        for path in sorted(args.ws_csv_folder.glob("*.csv")):
            if own is not None and path.name == own.name \
                    and _same_folder(path.parent, own.parent):
                continue  # a job never loads its own output
            inputs.append(("the warm-start file", path))
    return args.out_file, inputs


def _same_folder(one, other):
    try:
        return os.path.samefile(one, other)
    except OSError:
        return False


def pool_memory_gb(text):
    """A memory budget whose pool size, in tuples, fits a 64-bit count."""
    value = utils.positive_float(text)
    if value * 1024 ** 3 > utils.INT64_MAX:
        raise argparse.ArgumentTypeError(
            "must be at most " + str(utils.INT64_MAX // 1024 ** 3) + ": "
            + text)
    return value


def tuple_option(text):
    """A range bound as the master writes it: a non-empty set of
    (parameter, value) pairs of integers, or None.  Checked here, kept as
    text; whether it fits the model is checked once the model is read."""
    try:
        tupl = parse_tuple_text(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None
    if tupl is None:
        return text
    try:
        pairs = list(tupl)
        valid = bool(pairs) and all(
            len(pair) == 2 and all(type(n) is int for n in pair)
            for pair in pairs)
    except TypeError:
        valid = False
    if not valid:
        raise argparse.ArgumentTypeError(
            "must be a non-empty set of (parameter, value) pairs of "
            "integers: " + text)
    return text


def _range_bound(args, sut_model, option):
    """The parsed bound of `option`, refused unless it names `strength`
    distinct parameters of the model with values they have."""
    text = getattr(args, option)
    tupl = None if text is None else parse_tuple_text(text)
    if tupl is None:
        return None
    params = [p for p, _ in tupl]
    fits = (len(tupl) == args.strength and len(set(params)) == len(params)
            and all(0 <= p < sut_model.n_params
                    and 0 <= v < sut_model.params_domains[p]
                    for p, v in tupl))
    if not fits:
        utils.usage_error(args, "--" + option.replace("_", "-") + " must "
                          "hold " + str(args.strength) + " (parameter, "
                          "value) pairs of distinct parameters of the "
                          "model: " + text)
    return frozenset(tupl)


def main(args: argparse.Namespace):
    print("c CMD: " + " ".join(sys.argv), flush=True)
    print("c", args, flush=True)

    if args.parallel_num_pools is None:
        divez_unsupported.refuse(args, divez_unsupported.range_given(args),
                                 args.ws_csv_folder is not None)
    sut_model = utils.get_SUT(args)
    start_tupl = _range_bound(args, sut_model, "start_tupl")
    end_tupl = _range_bound(args, sut_model, "end_tupl")

    max_pool_size = args.max_pool_size
    if args.max_mem_GB is not None:
        # Priced as the refusal prices the pool (measured per strength and
        # pool implementation).
        tupl_bytes = memory_estimates.bytes_per_pool_combination(
            sut_model, args.strength, _pool_impl(args))
        mem_budget = args.max_mem_GB * 1024 * 1024 * 1024
        max_pool_size = int(mem_budget / tupl_bytes)
        if max_pool_size < 1:
            utils.usage_error(args, "--max-mem-GB " + str(args.max_mem_GB)
                              + " holds no tuple of strength "
                              + str(args.strength))
        print("c Chunk size for " + str(float(args.max_mem_GB)) + "GB: "
              + str(max_pool_size), flush=True)

    if args.parallel_num_pools is not None:
        _run_parallel_master(args, sut_model, max_pool_size)
        return None

    job_output = JobOutput.for_args(args)
    if job_output is None:
        _single_run(args, sut_model, max_pool_size, start_tupl, end_tupl,
                    None)
        return None
    with job_output:
        if job_output.done_before():
            # Run again (requeued, preempted): the first attempt's tests
            # stay, since later jobs may have started from them.
            print("c Job output '" + str(job_output.path) + "' is there "
                  "already, whole: kept", flush=True)
            return None
        _single_run(args, sut_model, max_pool_size, start_tupl, end_tupl,
                    job_output)
    return None


def _single_run(args, sut_model, max_pool_size, start_tupl, end_tupl,
                job_output):
    if start_tupl is None and end_tupl is None:
        refuse_pool_beyond_memory(sut_model, args, max_pool_size)

    print("c Initializing DIVEZ-its with start tuple '" + str(start_tupl)
          + "' and end tuple '" + str(end_tupl) + "'", flush=True)

    ws_test_suite = []
    if args.ws_csv_folder is not None:
        if job_output is not None and \
                job_output.is_its_folder(args.ws_csv_folder):
            # The run's own folder: the whole outputs of the other jobs.
            ws_files = job_output.warm_start_files()
        else:
            ws_files = list(args.ws_csv_folder.glob("*.csv"))
            if not ws_files:
                _refuse_empty_warm_start_folder(args.ws_csv_folder)
        if ws_files:
            ws_test_suite = sut_model.load_test_suites(ws_files)
        print("c Loaded " + str(len(ws_test_suite)) + " previous tests",
              flush=True)

    Driver = RAZOVude if args.impl == "new" else RAZOVudeOrig
    driver = Driver(sut_model,
                    strength=args.strength,
                    pool_impl=args.pool_impl,
                    start_tupl=start_tupl,
                    end_tupl=end_tupl,
                    pv_heuristic=args.pv_heuristic,
                    ws_test_suite=ws_test_suite,
                    seed=args.seed)
    with out_of_memory_named("running DIVEZ-its", BOUND_THE_POOL):
        test_suite = driver.run(
            max_pool_size=max_pool_size,
            maxsat_timeout=args.maxsat_timeout,
            intermediate_maxsat_timeout=args.intermediate_maxsat_timeout,
            maxsat_lits_threshold=args.max_window_size,
            time_limit=args.time_limit,
            refine_min_free_tests=args.min_free_tests,
            complete_tests=args.complete_tests)

    # Validation also counts what the warm-start tests cover; only the pure
    # pool manager keeps them.
    pool_mngr = driver.pool_mngr
    if isinstance(pool_mngr, PoolManager):
        real_test_suite = pool_mngr._test_suite.test_suite(start=0)
    else:
        real_test_suite = pool_mngr.test_suite
    utils.process_output(sut_model, test_suite, args, start_tupl, end_tupl,
                         real_test_suite=real_test_suite,
                         job_output=job_output)


BOUND_THE_POOL = "bound the pool with --max-mem-GB or --max-pool-size"
# The share of the room that an advised pool bound may take.
ADVICE_MARGIN = 0.99


def _pool_impl(args):
    """The pool implementation that the run uses (`--impl orig` has only
    the Python one)."""
    return args.pool_impl if args.impl == "new" else "py"


def refuse_pool_beyond_memory(sut_model, args, max_pool_size=None):
    """Refuse at once a pool that cannot fit: unbounded, it holds every
    combination of the strength at the start; bounded to `max_pool_size`,
    as many, refilled as tests cover them."""
    n_combinations = memory_estimates.combinations_count(
        sut_model.params_domains, args.strength)
    pool_impl = _pool_impl(args)
    if max_pool_size is None:
        need = memory_estimates.pool_bytes(sut_model, args.strength,
                                           pool_impl)
        step = ("The DIVEZ-its pool of all " + format(n_combinations, ",")
                + " combinations")
    else:
        need = memory_estimates.bounded_pool_bytes(
            sut_model, args.strength, pool_impl, max_pool_size)
        step = ("The DIVEZ-its pool of at most "
                + format(min(max_pool_size, n_combinations), ",")
                + " combinations")
    fast_need = memory_estimates.pool_bytes(sut_model, args.strength, "fast")

    def advice(most):
        # The advised command maps a little more or less before its own
        # check: the figures keep clear of the edge, rounded down.
        pool_size = int(_rounded_down(memory_estimates.largest_fitting_pool(
            sut_model, args.strength, pool_impl, most * ADVICE_MARGIN)))
        budget_gib = _rounded_down(pool_size * memory_estimates
                                   .bytes_per_pool_combination(
                                       sut_model, args.strength, pool_impl)
                                   / 1024 ** 3)
        if budget_gib <= 0:
            text = "give the process more memory, or " + BOUND_THE_POOL
        else:
            text = ("bound the pool with --max-mem-GB (e.g. --max-mem-GB "
                    + format(budget_gib, "g") + ") or --max-pool-size (e.g. "
                    "--max-pool-size " + str(pool_size) + ")")
        # Named only where it runs: --impl orig has the Python pool only,
        # and the fast pool no refinement, tuple range or warm start.
        if (pool_impl == "py" and args.impl == "new"
                and max_pool_size is None
                and fast_need <= most * ADVICE_MARGIN
                and divez_unsupported.runs_with(
                    args, divez_unsupported.range_given(args),
                    args.ws_csv_folder is not None, "fast")):
            text += (", or give --pool-impl fast (about "
                     + gib_text(fast_need) + ")")
        return text
    memory_fit.refuse_unless_fits(need, step, advice)


def _rounded_down(value):
    """`value` rounded down to two significant digits (0 stays 0)."""
    if value <= 0:
        return 0
    unit = 10 ** (math.floor(math.log10(value)) - 1)
    return float(format(math.floor(value / unit) * unit, ".2g"))


def _refuse_what_no_job_runs(args, sut_model, chunk_size):
    """Refuse, before any job is queued and in the words of the job's own
    refusal, options that every job (or every job with a tuple range or a
    warm start) would refuse at its start. A tuple space of more than
    `chunk_size` tuples gives each job a range; with `--filter-tuples`
    the jobs after the first finished one start from the instance
    folder."""
    n_tuples = memory_estimates.combinations_count(
        sut_model.params_domains, args.strength)
    ranged = n_tuples > chunk_size
    divez_unsupported.refuse(
        args, ranged,
        args.ws_csv_folder is not None or (args.filter_tuples and ranged))
    if args.ws_csv_folder is not None and \
            not any(args.ws_csv_folder.glob("*.csv")):
        _refuse_empty_warm_start_folder(args.ws_csv_folder)


def _refuse_empty_warm_start_folder(folder):
    """End the command in one line: a warm start from a folder without a
    suite file is a mistaken folder, not a run from scratch."""
    sys.exit("ValueError: No test suite file (*.csv) in the folder '"
             + str(folder) + "'")


def _run_parallel_master(args, sut_model, max_pool_size):
    if args.out_file is not None:
        # The master builds no suite: an --out-file would stay unwritten
        # while the run ends well.
        print("ERROR: --out-file cannot be given in parallel mode: the "
              "master writes no suite; scripts/merge-jobs.sh merges the "
              "jobs' suites into one file", file=sys.stderr, flush=True)
        sys.exit(1)
    if max_pool_size is None:
        print("ERROR: Pool size cannot be None in parallel mode",
              file=sys.stderr, flush=True)
        sys.exit(-1)
    if args.submitter_script is None:
        print("ERROR: Submitter script cannot be None in parallel mode",
              file=sys.stderr, flush=True)
        sys.exit(-1)
    if max_pool_size * args.parallel_num_pools > utils.INT64_MAX:
        # Each job's share of tuples is counted in 64 bits.
        utils.usage_error(args, "a pool size of " + str(max_pool_size)
                          + " times " + str(args.parallel_num_pools)
                          + " pools per job is above "
                          + str(utils.INT64_MAX) + " tuples")
    _refuse_what_no_job_runs(args, sut_model,
                            max_pool_size * args.parallel_num_pools)
    try:
        failed = submit_divez_workers(
            pathlib.Path(args.in_file), args.strength, max_pool_size,
            args.parallel_num_pools, args.max_parallel_jobs, args.out_folder,
            args.submitter_script, args)
    except MasterStopped as err:
        print("ERROR: " + str(err), file=sys.stderr, flush=True)
        if err.left_jobs:
            print(err.left_jobs, file=sys.stderr, flush=True)
        sys.exit(1)
    except InstanceFolderError as err:
        print("ERROR: " + err.strerror + ": '" + err.filename + "'",
              file=sys.stderr, flush=True)
        sys.exit(1)
    except FolderLost as err:
        print("ERROR: " + str(err), file=sys.stderr, flush=True)
        sys.exit(1)
    print("c Submission finished", flush=True)
    if failed:
        # Each was listed with its record while the master polled.
        print("ERROR: " + str(len(failed)) + " job(s) failed: "
              + ", ".join(failed), file=sys.stderr, flush=True)
        sys.exit(1)
