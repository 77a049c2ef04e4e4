// Native module fast_tupls: resumable parameter-tuple and value-tuple
// iterators and the chunk boundaries of the whole tuple space.
#include <memory>
#include <optional>

#include <nanobind/nanobind.h>

#include "arrion_core/py_args.hpp"
#include "arrion_core/py_build.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/tuples.hpp"

namespace {

using arrion_core::Int;
using arrion_core::IntVec;
using arrion_core::NativeIterator;
using arrion_core::Signature;

// Parameter tuples of one strength in colexicographic order of positions.
class IterParamTuples : public NativeIterator {
 public:
  static constexpr const char* kArgs[] = {"paramsDomains", "strength", "argsort", "startTupl",
                                          "endTupl"};
  static constexpr Signature kSignature{"iterParamTuples", kArgs, 5, 2};
  static constexpr const char* kTypeName = "arrion.sut.fast_tupls.iterParamTuples";

  static std::unique_ptr<NativeIterator> create(PyObject*, PyObject* const* a) {
    auto it = std::make_unique<IterParamTuples>();
    if (!arrion_core::toIntSeq(a[0], it->paramsDomains_) ||
        !arrion_core::toInt(a[1], it->strength_) ||
        (a[2] && !arrion_core::toFlag(a[2], it->argsort_)) ||
        (a[3] && !arrion_core::toIntSeq(a[3], it->startTupl_)) ||
        (a[4] && !arrion_core::toIntSeq(a[4], it->endTupl_)))
      return nullptr;
    return it;
  }

  PyObject* next() override {
    if (!walk_) {
      walk_.emplace(paramsDomains_, strength_, argsort_, startTupl_, endTupl_);
    }
    if (!walk_->next()) return nullptr;
    return arrion_core::buildIntList(walk_->tuple());
  }

 private:
  IntVec paramsDomains_;
  Int strength_ = 0;
  bool argsort_ = false;
  IntVec startTupl_{-1};
  IntVec endTupl_{-1};
  std::optional<arrion_core::ParamTupleWalk> walk_;
};

// Value tuples of one parameter tuple in odometer order.
class IterValTuples : public NativeIterator {
 public:
  static constexpr const char* kArgs[] = {"paramTupl", "paramsDomains", "startTupl", "endTupl"};
  static constexpr Signature kSignature{"iterValTuples", kArgs, 4, 2};
  static constexpr const char* kTypeName = "arrion.sut.fast_tupls.iterValTuples";

  static std::unique_ptr<NativeIterator> create(PyObject*, PyObject* const* a) {
    auto it = std::make_unique<IterValTuples>();
    if (!arrion_core::toIntSeq(a[0], it->paramTupl_) ||
        !arrion_core::toIntSeq(a[1], it->paramsDomains_) ||
        (a[2] && !arrion_core::toIntSeq(a[2], it->startTupl_)) ||
        (a[3] && !arrion_core::toIntSeq(a[3], it->endTupl_)))
      return nullptr;
    return it;
  }

  PyObject* next() override {
    if (!started_) {
      started_ = true;
      IntVec maxVals = arrion_core::maxValsOf(paramTupl_, paramsDomains_);
      if (!arrion_core::isSentinel(startTupl_))
        arrion_core::checkValueTuple(paramTupl_, paramsDomains_, startTupl_, "start tuple");
      if (!arrion_core::isSentinel(endTupl_))
        arrion_core::checkValueTuple(paramTupl_, paramsDomains_, endTupl_, "end tuple");
      walk_.reset(maxVals, startTupl_, endTupl_);
    }
    if (!walk_.next()) return nullptr;
    return arrion_core::buildPairList(paramTupl_.data(), walk_.values().data(), paramTupl_.size());
  }

 private:
  IntVec paramTupl_;
  IntVec paramsDomains_;
  IntVec startTupl_{-1};
  IntVec endTupl_{-1};
  bool started_ = false;
  arrion_core::ValueTupleWalk walk_;
};

// First value tuple of every chunk after the first.
class IterChunkTuples : public NativeIterator {
 public:
  static constexpr const char* kArgs[] = {"paramsDomains", "strength", "chunkSize"};
  static constexpr Signature kSignature{"iterChunkTuples", kArgs, 3, 3};
  static constexpr const char* kTypeName = "arrion.sut.fast_tupls.iterChunkTuples";

  static std::unique_ptr<NativeIterator> create(PyObject*, PyObject* const* a) {
    auto it = std::make_unique<IterChunkTuples>();
    if (!arrion_core::toIntSeq(a[0], it->paramsDomains_) ||
        !arrion_core::toInt(a[1], it->strength_) || !arrion_core::toInt(a[2], it->chunkSize_))
      return nullptr;
    return it;
  }

  PyObject* next() override {
    if (!walk_) walk_.emplace(paramsDomains_, strength_, chunkSize_);
    if (!walk_->next()) return nullptr;
    const IntVec& params = walk_->params();
    return arrion_core::buildPairFrozenSet(params.data(), walk_->values().data(), params.size());
  }

 private:
  IntVec paramsDomains_;
  Int strength_ = 0;
  Int chunkSize_ = 0;
  std::optional<arrion_core::ChunkWalk> walk_;
};

}  // namespace

NB_MODULE(fast_tupls, m) {
  PyObject* module = m.ptr();
  if (!arrion_core::beginModule(module) ||
      !arrion_core::addIteratorType<IterParamTuples>(module) ||
      !arrion_core::addIteratorType<IterValTuples>(module) ||
      !arrion_core::addIteratorType<IterChunkTuples>(module) || !arrion_core::endModule(module))
    throw nanobind::python_error();
}
