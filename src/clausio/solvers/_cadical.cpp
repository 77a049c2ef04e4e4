// Placeholder: replaced by the real solver module.
#include <nanobind/nanobind.h>
#include <cadical.hpp>
NB_MODULE(_cadical, m) { m.attr("cadical_version") = CaDiCaL::Solver::version(); }
