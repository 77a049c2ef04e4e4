"""Runner for an outside MaxSAT solver program: it is started with the
instance path as its only argument and its standard MaxSAT output (binary
model line) is read back into `cost` and `model`."""
import sys

from clausio.blackbox import SystemBlackBox
from clausio.running import ParsingInfo


class MaxSATBlackBox(SystemBlackBox):

    def __init__(self, msat_binary, runsolver=None, unbuffer=False,
                 memory_limit=None, max_clock_time=None):
        arguments = [msat_binary, SystemBlackBox.Instance]
        parsing_info = ParsingInfo.from_template(output_format="maxsat",
                                                 model_format="binary")
        super().__init__(arguments, runsolver, unbuffer, memory_limit,
                         max_cpu_time=None, max_clock_time=max_clock_time,
                         parsing_info=parsing_info)


def _self_test(argv):
    solver, instance, limit = argv[1], argv[2], int(argv[3])
    black_box = MaxSATBlackBox(solver, runsolver=True, max_clock_time=limit)
    black_box.run(instance)
    model = black_box.model
    print("COST:", black_box.cost)
    print("Model Len:", len(model) if model is not None else 0)


if __name__ == "__main__":
    _self_test(sys.argv)
