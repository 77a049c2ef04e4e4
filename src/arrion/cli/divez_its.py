"""The "DIVEZ-its" command: one DIVEZ-its run, or the parallel master."""
import argparse
import pathlib
import sys

from arrion.cli import utils
from arrion.alg.ca.divez import RAZOVude, submit_divez_workers
from arrion.alg.ca.divez_orig import RAZOVudeOrig
from arrion.alg.ca.divez.parallel_divez_its import parse_tuple_text
from arrion.alg.ca.divez.pool_manager import PoolManager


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
    group.add_argument("--seed", type=int, default=1, help="RNG seed")
    group.add_argument("--pv-heuristic", type=str, default="exact",
                       choices=["exact", "approx", "ipog"],
                       help="Heuristic for choosing the best param-value")
    group.add_argument(
        "--time-limit", type=int, default=None,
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
    pool_limit.add_argument("--max-pool-size", type=int, default=None,
                            help="Maximum pool size of tuples")
    pool_limit.add_argument(
        "--max-mem-GB", type=float, default=None,
        help="Maximum memory in GB consumed by the pool of tuples")

    group = parser.add_argument_group(
        "Refine DIVEZ-its",
        "Arguments for the refine version of DIVEZ-its and of its pool "
        "version. Will be activated when at least one of the timeouts is "
        "provided by the user")
    group.add_argument(
        "--maxsat-timeout", type=int, default=None,
        help="Overall timeout in seconds for each call to MaxSAT in refine")
    group.add_argument(
        "--intermediate-maxsat-timeout", type=int, default=None,
        help="Timeout for MaxSAT between solutions in seconds")
    group.add_argument(
        "--max-window-size", type=int, default=7500000,
        help="Maximum window size in literals for MaxSAT after which the "
             "refine procedure is triggered")
    group.add_argument(
        "--min-free-tests", type=int, default=10,
        help="Minimum number of 'free' tests to start refining")

    group = parser.add_argument_group(
        "Parallel DIVEZ-its",
        "Arguments for the parallel pool version of DIVEZ-its. Activated "
        "when 'parallel_num_pools' is not None.")
    group.add_argument(
        "--parallel-num-pools", type=int, default=None,
        help="Number of pools per parallel process. If != None, activate "
             "parallel DIVEZ-its")
    group.add_argument("--max-parallel-jobs", type=int, default=48,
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
    group.add_argument("--start-tupl", type=str, default=None,
                       help="Start tuple (only used by parallel master)")
    group.add_argument("--end-tupl", type=str, default=None,
                       help="End tuple (only used by parallel master)")
    group.add_argument(
        "--ws-csv-folder", type=pathlib.Path, default=None,
        help="Folder with csv files to warmstart the current worker (only "
             "used by parallel master)")
    parser.set_defaults(run_command=main)


def main(args: argparse.Namespace):
    print("c CMD: " + " ".join(sys.argv), flush=True)
    print("c", args, flush=True)

    sut_model = utils.get_SUT(args)

    max_pool_size = args.max_pool_size
    if args.max_mem_GB is not None:
        tupl_bytes = (sut_model.size_of_val_tupl(args.strength)
                      + 72 * (args.strength + 1))
        mem_budget = args.max_mem_GB * 1024 * 1024 * 1024
        max_pool_size = int(mem_budget / tupl_bytes)
        print("c Chunk size for " + str(float(args.max_mem_GB)) + "GB: "
              + str(max_pool_size), flush=True)

    if args.parallel_num_pools is not None:
        _run_parallel_master(args, max_pool_size)
        return None

    start_tupl = None
    if args.start_tupl is not None:
        start_tupl = parse_tuple_text(args.start_tupl)
    end_tupl = None
    if args.end_tupl is not None:
        end_tupl = parse_tuple_text(args.end_tupl)
    print("c Initializing DIVEZ-its with start tuple '" + str(start_tupl)
          + "' and end tuple '" + str(end_tupl) + "'", flush=True)

    ws_test_suite = []
    if args.ws_csv_folder is not None:
        ws_test_suite = sut_model.load_test_suites(
            args.ws_csv_folder.glob("*.csv"))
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
                         real_test_suite=real_test_suite)
    return None


def _run_parallel_master(args, max_pool_size):
    if max_pool_size is None:
        print("ERROR: Pool size cannot be None in parallel mode",
              file=sys.stderr, flush=True)
        sys.exit(-1)
    if args.submitter_script is None:
        print("ERROR: Submitter script cannot be None in parallel mode",
              file=sys.stderr, flush=True)
        sys.exit(-1)
    submit_divez_workers(pathlib.Path(args.in_file), args.strength,
                         max_pool_size, args.parallel_num_pools,
                         args.max_parallel_jobs, args.out_folder,
                         args.submitter_script, args)
    print("c Submission finished", flush=True)
