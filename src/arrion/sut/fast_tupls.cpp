// Native module fast_tupls: resumable parameter-tuple and value-tuple
// iterators and the chunk boundaries of the whole tuple space.
#include <memory>
#include <optional>
#include <utility>

#include <nanobind/nanobind.h>

#include "arrion_core/py_build.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/tuples.hpp"

namespace {

using arrion_core::Int;
using arrion_core::IntVec;
using arrion_core::NativeIterator;
using arrion_core::signature;

// Parameter tuples of one strength in colexicographic order of positions.
class IterParamTuples : public NativeIterator {
 public:
  // The two leading names, paramsDomains and strength, are the parameters create always takes; the
  // other three correspond to create's optional arguments.
  static constexpr auto kSignature = signature("iterParamTuples", 2, "paramsDomains", "strength",
                                               "argsort", "startTupl", "endTupl");
  static constexpr const char* kTypeName = "arrion.sut.fast_tupls.iterParamTuples";

  IterParamTuples(IntVec paramsDomains, Int strength, bool argsort, IntVec startTupl,
                  IntVec endTupl)
      : paramsDomains_(std::move(paramsDomains)),
        strength_(strength),
        argsort_(argsort),
        startTupl_(std::move(startTupl)),
        endTupl_(std::move(endTupl)) {}

  // Fills in defaults for omitted keywords: argsort becomes false, and a missing start or end
  // tuple becomes the one-element vector {-1}.
  static std::unique_ptr<NativeIterator> create(const IntVec& paramsDomains, Int strength,
                                                std::optional<bool> argsort,
                                                std::optional<IntVec> startTupl,
                                                std::optional<IntVec> endTupl) {
    return std::make_unique<IterParamTuples>(paramsDomains, strength, argsort.value_or(false),
                                             startTupl.value_or(IntVec{-1}),
                                             endTupl.value_or(IntVec{-1}));
  }

  // The walk is built on the first call, not in create, so making the iterator does no work until
  // iteration begins; after that each call advances the same walk, which lets iteration resume
  // where it stopped.
  PyObject* next() override {
    if (!walk_) walk_.emplace(paramsDomains_, strength_, argsort_, startTupl_, endTupl_);
    // Returns nullptr once the walk reports no further tuple; otherwise the current tuple is
    // copied into a new Python list of ints.
    if (!walk_->next()) return nullptr;
    return arrion_core::buildIntList(walk_->tuple());
  }

 private:
  IntVec paramsDomains_;
  Int strength_;
  bool argsort_;
  IntVec startTupl_;
  IntVec endTupl_;
  // Empty until the first next(); it takes copies of the stored arguments, so later changes to the
  // Python inputs do not affect it.
  std::optional<arrion_core::ParamTupleWalk> walk_;
};

// Value tuples of one parameter tuple in odometer order.
class IterValTuples : public NativeIterator {
 public:
  static constexpr auto kSignature =
      signature("iterValTuples", 2, "paramTupl", "paramsDomains", "startTupl", "endTupl");
  static constexpr const char* kTypeName = "arrion.sut.fast_tupls.iterValTuples";

  IterValTuples(IntVec paramTupl, IntVec paramsDomains, IntVec startTupl, IntVec endTupl)
      : paramTupl_(std::move(paramTupl)),
        paramsDomains_(std::move(paramsDomains)),
        startTupl_(std::move(startTupl)),
        endTupl_(std::move(endTupl)) {}

  static std::unique_ptr<NativeIterator> create(const IntVec& paramTupl,
                                                const IntVec& paramsDomains,
                                                std::optional<IntVec> startTupl,
                                                std::optional<IntVec> endTupl) {
    return std::make_unique<IterValTuples>(paramTupl, paramsDomains,
                                           startTupl.value_or(IntVec{-1}),
                                           endTupl.value_or(IntVec{-1}));
  }

  PyObject* next() override {
    // started_ guards the one-time setup, because walk_ is a plain member rather than an optional
    // and already exists.
    if (!started_) {
      started_ = true;
      // Start and end tuples are validated only when they are not the {-1} default, so an omitted
      // bound skips checkValueTuple; the checks run on the first next(), not when the iterator is
      // created.
      IntVec maxVals = arrion_core::maxValsOf(paramTupl_, paramsDomains_);
      if (!arrion_core::isSentinel(startTupl_))
        arrion_core::checkValueTuple(paramTupl_, paramsDomains_, startTupl_, "start tuple");
      if (!arrion_core::isSentinel(endTupl_))
        arrion_core::checkValueTuple(paramTupl_, paramsDomains_, endTupl_, "end tuple");
      // The walk is given the upper values derived from paramTupl_ and paramsDomains_, together
      // with the possibly default bounds.
      walk_.reset(maxVals, startTupl_, endTupl_);
    }
    if (!walk_.next()) return nullptr;
    // Each item pairs the parameter at each position of paramTupl_ with the walk's value at that
    // same position, paramTupl_.size() pairs in all.
    return arrion_core::buildPairList(paramTupl_.data(), walk_.values().data(), paramTupl_.size());
  }

 private:
  IntVec paramTupl_;
  IntVec paramsDomains_;
  IntVec startTupl_;
  IntVec endTupl_;
  bool started_ = false;
  // Default-constructed and only made meaningful by reset in the first next().
  arrion_core::ValueTupleWalk walk_;
};

// First value tuple of every chunk after the first.
class IterChunkTuples : public NativeIterator {
 public:
  // All three arguments are required; this iterator has no optional ones.
  static constexpr auto kSignature =
      signature("iterChunkTuples", 3, "paramsDomains", "strength", "chunkSize");
  static constexpr const char* kTypeName = "arrion.sut.fast_tupls.iterChunkTuples";

  IterChunkTuples(IntVec paramsDomains, Int strength, Int chunkSize)
      : paramsDomains_(std::move(paramsDomains)), strength_(strength), chunkSize_(chunkSize) {}

  static std::unique_ptr<NativeIterator> create(const IntVec& paramsDomains, Int strength,
                                                Int chunkSize) {
    return std::make_unique<IterChunkTuples>(paramsDomains, strength, chunkSize);
  }

  PyObject* next() override {
    // Built lazily like the parameter walk, and also handed arrion_core::pythonInterruptPoll().
    if (!walk_) walk_.emplace(paramsDomains_, strength_, chunkSize_, arrion_core::pythonInterruptPoll());
    if (!walk_->next()) return nullptr;
    const IntVec& params = walk_->params();
    // Unlike the other two iterators, the result is a frozenset of pairs, built from params() and
    // values() over params().size() entries.
    return arrion_core::buildPairFrozenSet(params.data(), walk_->values().data(), params.size());
  }

 private:
  IntVec paramsDomains_;
  Int strength_;
  Int chunkSize_;
  std::optional<arrion_core::ChunkWalk> walk_;
};

}  // namespace

NB_MODULE(fast_tupls, m) {
  PyObject* module = m.ptr();
  // The chain stops at the first registration step that returns false and throws
  // nanobind::python_error, so the module import fails instead of leaving a partly filled module.
  if (!arrion_core::beginModule(module) ||
      !arrion_core::addIteratorType<IterParamTuples>(module) ||
      !arrion_core::addIteratorType<IterValTuples>(module) ||
      !arrion_core::addIteratorType<IterChunkTuples>(module) || !arrion_core::endModule(module))
    throw nanobind::python_error();
}
