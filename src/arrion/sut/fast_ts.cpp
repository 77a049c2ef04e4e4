// Placeholder: replaced by the real module.
#include <nanobind/nanobind.h>
NB_MODULE(fast_ts, m) { (void)m; }
