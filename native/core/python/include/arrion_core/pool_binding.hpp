// Helpers shared by the bindings of the native pool managers and the suite.
#pragma once

#include <memory>
#include <utility>

#include "arrion_core/py_build.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/python.hpp"
#include "arrion_core/tuples.hpp"
#include "arrion_core/uncovered.hpp"

namespace arrion_core {

// Result of fill_pool: None, after the progress line that the loading is
// complete when `loadedAll` is true; nullptr with an error set when the
// line cannot be written.
PyObject* fillPoolResult(bool loadedAll) noexcept;

// Tests of a suite that could still take a tuple, as (index, test,
// covered). A module's iterator type adds its signature, name and create.
class CandidateTestsIterator : public NativeIterator {
 public:
  CandidateTestsIterator(std::shared_ptr<TestSuite> suite, PVVec tupl)
      : walk_(std::move(suite), std::move(tupl)) {}

  PyObject* next() override {
    if (!walk_.next()) return nullptr;
    return buildCandidateItem(walk_.index(), walk_.test(), walk_.covered());
  }

 private:
  CandidateTestWalk walk_;
};

}  // namespace arrion_core
