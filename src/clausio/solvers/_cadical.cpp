// Incremental SAT solver over CaDiCaL, exposed to Python.
//
// CaDiCaL aborts the process when its API contract is broken (options set
// after clauses, model or failed-literal queries in the wrong state,
// terminate() outside a solve).  This layer checks every call first and
// turns misuse into Python exceptions, so no Python program can abort.
//
// An exception out of CaDiCaL (in practice std::bad_alloc) can leave it in
// the middle of an operation: inside its search, in state SOLVING, in which
// every later API call but deletion aborts, or half-way through a clause or
// a variable reservation, where going on would build a different formula.
// Such a solver is marked unusable: every later call raises RuntimeError.
// Its CaDiCaL instance is then never deleted but left to leak: after an
// allocation failure inside a reservation or inside the search, CaDiCaL's
// destructor frees a pointer it did not allocate, which ends the process.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cadical.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrion_core/py_module.hpp"
#include "arrion_core/py_ref.hpp"
#include "memory_headroom.hpp"
#include "unit_propagator.hpp"

namespace nb = nanobind;
using arrion_core::PyRef;

namespace {

// What a search inside a memory cgroup keeps free: past the cgroup's limit
// the kernel kills the process without a word, so the search stops short
// of it and says so. The room is looked at once a search has run for
// kRoomCheckInterval, and again at that interval: short searches, by far
// the most, never read it.
constexpr std::uint64_t kSearchReserve = std::uint64_t{64} << 20;
constexpr std::chrono::milliseconds kRoomCheckInterval{50};

// Polled by CaDiCaL during search. Ends the search when interrupt() set the
// flag (from any thread), or when the process's memory cgroups have less
// than kSearchReserve left.
class SearchTerminator : public CaDiCaL::Terminator {
public:
    explicit SearchTerminator(const std::atomic<bool>& flag) : flag_(flag) {}

    void start_search() {
        out_of_room_ = false;
        watching_ = true;
        room_left_ = clausio::kNoLimit;
        next_check_ = std::chrono::steady_clock::now() + kRoomCheckInterval;
    }

    bool terminate() override {
        if (flag_.load(std::memory_order_relaxed)) return true;
        if (!watching_) return out_of_room_;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_check_) return false;
        next_check_ = now + kRoomCheckInterval;
        room_left_ = clausio::cgroup_room().room;
        // Without a cgroup limit there is nothing to watch in this search.
        watching_ = room_left_ != clausio::kNoLimit && room_left_ >= kSearchReserve;
        out_of_room_ = room_left_ < kSearchReserve;
        return out_of_room_;
    }

    bool out_of_room() const { return out_of_room_; }
    std::uint64_t room_left() const { return room_left_; }

private:
    const std::atomic<bool>& flag_;
    bool watching_ = false;
    bool out_of_room_ = false;
    std::uint64_t room_left_ = clausio::kNoLimit;
    std::chrono::steady_clock::time_point next_check_{};
};

// CaDiCaL 1.5.3 has no statistics API.  Every conflict ends in one learned
// clause, so counting learned clauses gives the conflict count.
class LearnedClauseCounter : public CaDiCaL::Learner {
public:
    bool learning(int) override {
        ++count_;
        return false;  // the literals themselves are not needed
    }
    void learn(int) override {}
    std::int64_t count() const { return count_; }

private:
    std::int64_t count_ = 0;
};

// CaDiCaL reserves memory for every variable up to the highest one it is
// given: about 225 bytes of address space each. A call may name a variable
// at most kVariableStep above the highest one the solver had seen (used,
// declared or reserved) when the call began, so that no single call makes
// it reserve more than about 4 GB, while a formula of ten million variables
// still goes in with one call on a new solver. kMaxVariable bounds all.
constexpr int kVariableStep = 1 << 24;
constexpr int kMaxVariable = 1 << 28;

// Reservations are refused up front when this estimate passes what the
// process can still get (memory_headroom); smaller ones are not checked,
// which keeps the many small calls free of the look-up.
constexpr std::uint64_t kBytesPerVariable = 256;
constexpr std::uint64_t kUncheckedReservation = std::uint64_t{64} << 20;

// The highest variable a call may name once `top` has been seen.
int variable_limit(int top) {
    return top >= kMaxVariable - kVariableStep ? kMaxVariable : top + kVariableStep;
}

// Converts one Python integer into a literal, rejecting 0, bools,
// non-integers and variables above `limit`.
int to_literal(PyObject* item, int limit) {
    long value;
    int overflow = 0;
    if (PyLong_CheckExact(item)) {
        value = PyLong_AsLongAndOverflow(item, &overflow);
    } else {
        if (PyBool_Check(item) || !PyIndex_Check(item))
            throw nb::type_error("a literal must be an integer");
        PyObject* index = PyNumber_Index(item);
        if (!index) throw nb::python_error();
        value = PyLong_AsLongAndOverflow(index, &overflow);
        Py_DECREF(index);
    }
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || value > limit || value < -static_cast<long>(limit))
        throw std::invalid_argument("literal out of range");
    if (value == 0) throw std::invalid_argument("a literal must not be 0");
    return static_cast<int>(value);
}

// Appends the literals of any iterable (list, tuple, set, ...) to `out`,
// refusing variables above `limit`; raises `top` to the highest variable.
void read_literals(nb::handle seq, std::vector<int>& out, int limit, int& top) {
    PyObject* fast = PySequence_Fast(seq.ptr(), "expected a sequence of literals");
    if (!fast) throw nb::python_error();
    const PyRef held(fast);
    // An item's __index__ may change the list: its size is read again at
    // each step, and the item is held while its own code runs.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
        const PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(fast, i));
        const int lit = to_literal(item.get(), limit);
        out.push_back(lit);
        top = std::max(top, std::abs(lit));
    }
}

// A variable argument: positive and within reach of `top`.
void check_variable(long long var, int top) {
    if (var <= 0) throw std::invalid_argument("a variable must be positive");
    if (var > variable_limit(top)) throw std::invalid_argument("variable out of range");
}

nb::object int_list(const std::vector<int>& lits) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(lits.size()));
    if (!list) throw nb::python_error();
    const nb::object held = nb::steal(list);  // freed with its items on failure
    for (std::size_t i = 0; i < lits.size(); ++i) {
        PyObject* item = PyLong_FromLong(lits[i]);
        if (!item) throw nb::python_error();
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return held;
}

// Refuses, with MemoryError, a reservation of `variables` more variables
// that the process could not hold; nothing has changed when it raises.
void check_reservation(long long variables) {
    if (variables <= 0) return;
    const std::uint64_t bytes = static_cast<std::uint64_t>(variables) * kBytesPerVariable;
    if (bytes <= kUncheckedReservation) return;
    const std::uint64_t room = clausio::memory_headroom();
    if (bytes <= room) return;
    PyErr_Format(PyExc_MemoryError,
                 "reserving %lld more variables needs about %llu MB, but the process "
                 "can only get about %llu MB more",
                 variables, static_cast<unsigned long long>(bytes >> 20),
                 static_cast<unsigned long long>(room >> 20));
    throw nb::python_error();
}

class Solver {
public:
    // Only a solver made with `propagation` keeps its own copy of the
    // clauses for propagate and get_trail: the others would carry it for
    // nothing.
    Solver(nb::object seed, bool propagation)
        : terminator_(interrupted_), cadical_(std::make_unique<CaDiCaL::Solver>()) {
        if (propagation) propagator_ = std::make_unique<clausio::UnitPropagator>();
        // CaDiCaL reports some events on stdout, which belongs to the
        // program's own output.
        cadical_->set("quiet", 1);
        cadical_->connect_terminator(&terminator_);
        cadical_->connect_learner(&learned_);
        if (!seed.is_none()) set_option("seed", seed);
    }

    // CaDiCaL is destroyed first (declared last) and never calls the
    // terminator or learner on the way: nothing to disconnect, and no call
    // that would abort on a solver that failed inside its search.
    ~Solver() {
        if (engine_failed_) static_cast<void>(cadical_.release());
    }

    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    // CaDiCaL is always incremental: clauses persist across solves.
    void set_incremental() { check_usable(); }

    void set_option(const std::string& name, nb::handle value) {
        check_usable();
        // Both frequencies are accepted at any time.  "rnd-pol-freq" draws
        // random default phases before each solve (see draw_phases);
        // "rnd-freq", random decisions, has no CaDiCaL counterpart and is
        // only kept for reading back.
        if (name == "rnd-freq" || name == "rnd-pol-freq") {
            double v = nb::cast<double>(value);
            if (!(v >= 0.0 && v <= 1.0))
                throw std::invalid_argument(name + " must lie between 0 and 1");
            (name == "rnd-freq" ? rnd_freq_ : rnd_pol_freq_) = v;
            return;
        }
        if (!CaDiCaL::Solver::is_valid_option(name.c_str()))
            throw std::invalid_argument("unknown solver option '" + name + "'");
        const long long v = nb::cast<long long>(value);
        if (v > INT_MAX || v < INT_MIN)
            throw std::invalid_argument("value of option '" + name + "' out of range");
        if (name == "seed") {
            seed_ = static_cast<int>(v);
            phase_rng_.seed(static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed_)));
            // CaDiCaL reads its own seed only while it is being configured;
            // later seeds steer the search through the drawn phases alone.
            if (cadical_->state() == CaDiCaL::CONFIGURING)
                cadical_->set("seed", static_cast<int>(v));
            return;
        }
        if (cadical_->state() != CaDiCaL::CONFIGURING)
            throw std::runtime_error("option '" + name +
                                     "' can only be set before the first clause or solve");
        cadical_->set(name.c_str(), static_cast<int>(v));
    }

    nb::object get_option(const std::string& name) {
        check_usable();
        if (name == "rnd-freq") return nb::float_(rnd_freq_);
        if (name == "rnd-pol-freq") return nb::float_(rnd_pol_freq_);
        if (name == "seed") return nb::int_(seed_);
        if (!CaDiCaL::Solver::is_valid_option(name.c_str()))
            throw std::invalid_argument("unknown solver option '" + name + "'");
        return nb::int_(cadical_->get(name.c_str()));
    }

    int new_var() {
        check_usable();
        if (max_var_ >= kMaxVariable) throw std::overflow_error("no variable number left");
        return ++max_var_;
    }

    int max_var() const {
        check_usable();
        return max_var_;
    }

    void reserve_vars(int n) {
        check_usable();
        if (n > variable_limit(max_var_)) throw std::invalid_argument("variable out of range");
        if (n > max_var_) max_var_ = n;
    }

    void add_clause(nb::handle clause) {
        check_usable();
        buffer_.clear();
        int top = max_var_;
        read_literals(clause, buffer_, variable_limit(max_var_), top);
        buffer_.push_back(0);
        feed_buffer(top, "add_clause");
    }

    // Every clause is checked before the first one reaches CaDiCaL, so a
    // bad clause anywhere leaves the solver unchanged.
    void add_clauses(nb::handle clauses) {
        check_usable();
        buffer_.clear();
        const int limit = variable_limit(max_var_);
        int top = max_var_;
        PyObject* iter = PyObject_GetIter(clauses.ptr());
        if (!iter) throw nb::python_error();
        nb::object guard = nb::steal(iter);
        while (PyObject* item = PyIter_Next(iter)) {
            nb::object clause = nb::steal(item);
            read_literals(clause, buffer_, limit, top);
            buffer_.push_back(0);
        }
        if (PyErr_Occurred()) throw nb::python_error();
        feed_buffer(top, "add_clauses");
    }

    void set_conf_budget(long long budget) {
        check_usable();
        budget_ = budget;
    }

    nb::object solve(nb::handle assumptions) { return run(assumptions, -1, "solve"); }

    // Limited by the conflict budget set before; the budget covers this
    // one call and is then spent.
    nb::object solve_hard_limited(nb::handle assumptions) {
        const long long budget = budget_;
        budget_ = -1;
        return run(assumptions, budget, "solve_hard_limited");
    }

    nb::object model() {
        check_usable();
        if (last_ != SAT)
            throw std::runtime_error("no model: the last solve call did not return True");
        snapshot_model();
        return int_list(model_);
    }

    nb::object core() {
        check_usable();
        if (last_ != UNSAT)
            throw std::runtime_error("no core: the last solve call did not return False");
        return int_list(core_);
    }

    // Flags only, usable from a timer thread on any solver.
    void interrupt() { interrupted_.store(true, std::memory_order_relaxed); }
    void clear_interrupt() { interrupted_.store(false, std::memory_order_relaxed); }

    std::int64_t num_conflicts() const {
        check_usable();
        return learned_.count();
    }

    // Decisions cannot be switched off per variable in CaDiCaL; the wish is
    // recorded so that callers may query it, and the search is unaffected.
    void set_decision_var(int var, bool decide) {
        check_usable();
        check_variable(var, max_var_);
        const std::size_t v = static_cast<std::size_t>(var);
        if (no_decision_.size() <= v) no_decision_.resize(v + 1, 0);
        no_decision_[v] = decide ? 0 : 1;
    }

    bool is_decision_var(int var) const {
        check_usable();
        const std::size_t v = static_cast<std::size_t>(var);
        return var <= 0 || v >= no_decision_.size() || !no_decision_[v];
    }

    // Literals fixed at decision level 0: those the original clauses imply
    // by propagation, and any further ones CaDiCaL has derived.
    nb::object get_trail(int level) {
        check_usable();
        if (level != 0) throw std::invalid_argument("only the trail of level 0 is available");
        std::vector<int> trail;
        clausio::UnitPropagator& units = propagator();
        const bool ok =
            engine_call("get_trail", [&] { return units.root_literals(trail); }, false);
        if (!ok) return int_list(trail);
        std::vector<signed char> seen(static_cast<std::size_t>(max_var_) + 1, 0);
        for (int lit : trail) seen[static_cast<std::size_t>(std::abs(lit))] = 1;
        for (int v = 1; v <= max_var_; ++v) {
            if (seen[static_cast<std::size_t>(v)]) continue;
            const int fixed = cadical_->fixed(v);
            if (fixed) trail.push_back(fixed > 0 ? v : -v);
        }
        return int_list(trail);
    }

    // Unit propagation of `literals` over the original clauses; returns
    // (no conflict, assigned literals with the given ones first).
    nb::object propagate(nb::handle literals) {
        check_usable();
        std::vector<int> given;
        int top = max_var_;
        read_literals(literals, given, variable_limit(max_var_), top);
        std::vector<int> trail;
        clausio::UnitPropagator& units = propagator();
        const bool ok =
            engine_call("propagate", [&] { return units.propagate(given, trail); }, false);
        return nb::make_tuple(nb::bool_(ok), int_list(trail));
    }

private:
    enum Result { NONE, SAT, UNSAT, UNKNOWN };

    clausio::UnitPropagator& propagator() {
        if (!propagator_)
            throw std::runtime_error("propagation needs a solver made with propagation=True");
        return *propagator_;
    }

    void check_usable() const {
        if (failed_during_)
            throw std::runtime_error(std::string("solver unusable: it ") +
                                     (failed_out_of_memory_ ? "ran out of memory" : "failed") +
                                     " during " + failed_during_);
        if (solving_) throw std::runtime_error("the solver is busy in solve() on another thread");
    }

    // Runs `body`, which changes CaDiCaL (or only the propagator, when
    // `cadical` is false); if it throws, what it changed may be left
    // half-way, so the solver is marked unusable before the exception goes
    // on to the caller. Marking allocates nothing: it happens when memory
    // has just run out.
    template <class Body>
    auto engine_call(const char* during, Body&& body, bool cadical = true)
        -> decltype(body()) {
        try {
            return body();
        } catch (...) {
            failed_during_ = during;
            engine_failed_ = engine_failed_ || cadical;
            try {
                throw;
            } catch (const std::bad_alloc&) {
                failed_out_of_memory_ = true;
                throw;
            }
        }
    }

    // Sets `flag` for the lifetime of the object, whatever ends it.
    class FlagScope {
    public:
        explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
        ~FlagScope() { flag_ = false; }
        FlagScope(const FlagScope&) = delete;
        FlagScope& operator=(const FlagScope&) = delete;

    private:
        bool& flag_;
    };

    void snapshot_model() {
        if (model_valid_) return;
        model_.resize(static_cast<std::size_t>(max_var_));
        const int known = cadical_->vars();
        for (int v = 1; v <= max_var_; ++v) {
            // Variables that no clause mentions are unknown to CaDiCaL: false.
            model_[static_cast<std::size_t>(v - 1)] = v <= known ? cadical_->val(v) : -v;
        }
        model_valid_ = true;
    }

    // Adding destroys CaDiCaL's satisfying assignment; keep the model.
    void before_change() {
        if (last_ == SAT) snapshot_model();
    }

    // Makes CaDiCaL allocate every variable up to `top` now, before any
    // literal reaches it; a reservation the process cannot hold is refused
    // before CaDiCaL sees it.
    void reserve_in_cadical(int top, const char* during) {
        const int known = cadical_->vars();
        if (top <= known) return;
        check_reservation(static_cast<long long>(top) - known);
        engine_call(during, [&] { cadical_->reserve(top); });
    }

    // With "rnd-pol-freq" p > 0, each variable gets, with probability p, a
    // random default phase for the next solve and loses any phase drawn
    // before otherwise; CaDiCaL's options are frozen after the first
    // clause, so this is how a seed set between solves changes the path.
    // With p = 0 nothing is done, unless phases of an earlier solve remain.
    // A formula that CaDiCaL's lucky phases satisfy outright (tried only
    // for solves without assumptions) gets the same model whatever phases.
    void draw_phases() {
        if (rnd_pol_freq_ <= 0.0 && !phases_forced_) return;
        const int n = cadical_->vars();
        // A draw of 53 bits below this bound happens with probability p.
        const double bound = rnd_pol_freq_ * 9007199254740992.0;  // 2^53
        for (int v = 1; v <= n; ++v) {
            const std::uint64_t r = rnd_pol_freq_ > 0.0 ? phase_rng_() : ~std::uint64_t{0};
            if (static_cast<double>(r >> 11) < bound)
                cadical_->phase((r & 1) ? v : -v);
            else
                cadical_->unphase(v);
        }
        phases_forced_ = rnd_pol_freq_ > 0.0;
    }

    // Hands the checked clauses of buffer_ (each ended by 0), whose highest
    // variable is `top`, to the propagator and CaDiCaL.
    void feed_buffer(int top, const char* during) {
        before_change();
        reserve_in_cadical(top, during);
        max_var_ = top;
        if (propagator_) {
            engine_call(
                during,
                [&] {
                    const int* clause = buffer_.data();
                    for (std::size_t i = 0; i < buffer_.size(); ++i) {
                        if (buffer_[i] == 0) {
                            propagator_->add_clause(
                                clause, static_cast<std::size_t>(&buffer_[i] - clause));
                            clause = &buffer_[i] + 1;
                        }
                    }
                },
                false);
        }
        engine_call(during, [&] {
            for (int lit : buffer_) cadical_->add(lit);
        });
    }

    nb::object run(nb::handle assumptions, long long budget, const char* during) {
        check_usable();
        // Whatever happens below, the last result is gone: a call that
        // raises leaves no model or core to ask CaDiCaL for.
        last_ = UNKNOWN;
        model_valid_ = false;
        core_.clear();
        assumptions_.clear();
        int top = max_var_;
        read_literals(assumptions, assumptions_, variable_limit(max_var_), top);
        reserve_in_cadical(top, during);
        max_var_ = top;
        // An interrupt stays in force until clear_interrupt().
        if (interrupted_.load(std::memory_order_relaxed)) return nb::none();
        // The flag drops and the interpreter lock comes back before
        // engine_call sees an exception.
        terminator_.start_search();
        const int status = engine_call(during, [&] {
            const FlagScope solving(solving_);
            nb::gil_scoped_release release;
            draw_phases();
            for (int lit : assumptions_) cadical_->assume(lit);
            if (budget >= 0)
                cadical_->limit("conflicts", budget > INT_MAX ? INT_MAX : static_cast<int>(budget));
            return cadical_->solve();
        });
        if (status == 10) {
            last_ = SAT;
            return nb::borrow(Py_True);
        }
        if (status == 20) {
            engine_call(during, [&] {
                for (int lit : assumptions_)
                    if (cadical_->failed(lit)) core_.push_back(lit);
            });
            last_ = UNSAT;
            return nb::borrow(Py_False);
        }
        if (terminator_.out_of_room()) {
            // Stopped short of the cgroup's limit: the solver stays usable.
            PyErr_Format(PyExc_MemoryError,
                         "the SAT search stopped with %llu MB left below its memory "
                         "cgroup's limit, which the kernel enforces by killing the process",
                         static_cast<unsigned long long>(terminator_.room_left() >> 20));
            throw nb::python_error();
        }
        return nb::none();
    }

    std::atomic<bool> interrupted_{false};
    SearchTerminator terminator_;
    LearnedClauseCounter learned_;
    std::unique_ptr<clausio::UnitPropagator> propagator_;
    std::vector<int> buffer_;
    std::vector<int> assumptions_;
    std::vector<int> core_;
    std::vector<int> model_;
    std::vector<signed char> no_decision_;
    long long budget_ = -1;
    double rnd_freq_ = 0.0;
    double rnd_pol_freq_ = 0.0;
    int seed_ = 0;
    // Drives the random phases; reseeded by every "seed".
    std::mt19937_64 phase_rng_{0};
    bool phases_forced_ = false;
    int max_var_ = 0;
    Result last_ = NONE;
    bool model_valid_ = false;
    bool solving_ = false;
    // The call in which CaDiCaL or the propagator failed, after which the
    // solver can no longer be used; null while it can.
    const char* failed_during_ = nullptr;
    bool failed_out_of_memory_ = false;
    // CaDiCaL itself may be half-way through an operation: never deleted.
    bool engine_failed_ = false;
    // Declared last so that it is destroyed first, before the callbacks
    // it points to.
    std::unique_ptr<CaDiCaL::Solver> cadical_;
};

}  // namespace

NB_MODULE(_cadical, m) {
    m.doc() = "Incremental SAT solver over CaDiCaL";
    // Before memory runs short: a solver's out-of-memory is a C++ throw.
    arrion_core::prepareExceptionState();
    m.attr("cadical_version") = CaDiCaL::Solver::version();
    // clausio.memory's one answer to "how much more memory can this
    // process get", the same that refuses reservations below.
    m.def("memory_headroom", [] { return clausio::memory_headroom(); });
    // Its parts: (machine, address space, cgroups, cgroups readable).
    m.def("memory_limits", [] {
        const clausio::MemoryLimits limits = clausio::memory_limits();
        return nb::make_tuple(limits.available, limits.address_space, limits.cgroup.room,
                              limits.cgroup.known);
    });

    nb::class_<Solver>(m, "Solver")
        .def(nb::init<nb::object, bool>(), nb::arg("seed") = nb::none(),
             nb::arg("propagation") = false)
        .def("set_incremental", &Solver::set_incremental)
        .def("set", &Solver::set_option, nb::arg("name"), nb::arg("value"))
        .def("get", &Solver::get_option, nb::arg("name"))
        .def("new_var", &Solver::new_var)
        .def("max_var", &Solver::max_var)
        .def("_reserve_vars", &Solver::reserve_vars, nb::arg("n"))
        .def("add_clause", &Solver::add_clause, nb::arg("clause"))
        .def("add_clauses", &Solver::add_clauses, nb::arg("clauses"))
        .def("solve", &Solver::solve, nb::arg("assumptions") = nb::tuple())
        .def("set_conf_budget", &Solver::set_conf_budget, nb::arg("budget"))
        .def("solve_hard_limited", &Solver::solve_hard_limited,
             nb::arg("assumptions") = nb::tuple())
        .def("model", &Solver::model)
        .def("core", &Solver::core)
        .def("interrupt", &Solver::interrupt)
        .def("clear_interrupt", &Solver::clear_interrupt)
        .def("num_conflicts", &Solver::num_conflicts)
        .def("set_decision_var", &Solver::set_decision_var, nb::arg("var"),
             nb::arg("decide") = true)
        .def("is_decision_var", &Solver::is_decision_var, nb::arg("var"))
        .def("get_trail", &Solver::get_trail, nb::arg("level"))
        .def("propagate", &Solver::propagate, nb::arg("literals"));
}
