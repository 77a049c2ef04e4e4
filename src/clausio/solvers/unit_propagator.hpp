// Unit propagation over the clauses a solver was given.
//
// CaDiCaL offers no way to propagate a set of literals without a full
// search, so the solver layer keeps its own copy of the original clauses
// and runs two-watched-literal propagation over them.  The result is the
// complete unit-propagation closure of those clauses plus the given
// literals (learned clauses play no part).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace clausio {

class UnitPropagator {
public:
    // Stores one clause.  Duplicate literals are merged and tautologies
    // dropped, as neither changes what propagation derives.
    void add_clause(const int* lits, std::size_t size) {
        scratch_.assign(lits, lits + size);
        std::sort(scratch_.begin(), scratch_.end());
        scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
        for (std::size_t i = 0; i + 1 < scratch_.size(); ++i) {
            if (std::binary_search(scratch_.begin() + i + 1, scratch_.end(), -scratch_[i]))
                return;  // tautology
        }
        for (int lit : scratch_) max_var_ = std::max(max_var_, std::abs(lit));
        if (scratch_.empty()) {
            has_empty_ = true;
        } else if (scratch_.size() == 1) {
            units_.push_back(scratch_[0]);
        } else {
            start_.push_back(lits_.size());
            lits_.insert(lits_.end(), scratch_.begin(), scratch_.end());
        }
    }

    // Assigns `given` in order, then the stored unit clauses, and
    // propagates.  Fills `trail` with every assigned literal (the given
    // ones first) and returns false on a conflict.
    bool propagate(const std::vector<int>& given, std::vector<int>& trail) {
        int top = max_var_;
        for (int lit : given) top = std::max(top, std::abs(lit));
        attach_pending(top);
        value_.assign(static_cast<std::size_t>(top) + 1, 0);
        trail.clear();
        bool ok = !has_empty_;
        for (std::size_t i = 0; ok && i < given.size(); ++i) ok = enqueue(given[i], trail);
        for (std::size_t i = 0; ok && i < units_.size(); ++i) ok = enqueue(units_[i], trail);
        std::size_t head = 0;
        while (ok && head < trail.size()) ok = propagate_literal(trail[head++], trail);
        return ok;
    }

    // The literals that the stored clauses alone imply by propagation.
    bool root_literals(std::vector<int>& trail) { return propagate({}, trail); }

private:
    static std::size_t code(int lit) {
        return 2 * static_cast<std::size_t>(std::abs(lit)) + (lit < 0 ? 1 : 0);
    }
    int value(int lit) const {
        const int v = value_[static_cast<std::size_t>(std::abs(lit))];
        return lit < 0 ? -v : v;
    }
    bool enqueue(int lit, std::vector<int>& trail) {
        const int v = value(lit);
        if (v > 0) return true;
        if (v < 0) return false;
        value_[static_cast<std::size_t>(std::abs(lit))] = lit < 0 ? -1 : 1;
        trail.push_back(lit);
        return true;
    }
    void attach_pending(int top) {
        if (watches_.size() < 2 * static_cast<std::size_t>(top) + 2)
            watches_.resize(2 * static_cast<std::size_t>(top) + 2);
        for (; attached_ < start_.size(); ++attached_) {
            const int* c = &lits_[start_[attached_]];
            watches_[code(c[0])].push_back(static_cast<std::uint32_t>(attached_));
            watches_[code(c[1])].push_back(static_cast<std::uint32_t>(attached_));
        }
    }
    std::size_t clause_end(std::size_t index) const {
        return index + 1 < start_.size() ? start_[index + 1] : lits_.size();
    }
    bool propagate_literal(int lit, std::vector<int>& trail) {
        const int false_lit = -lit;
        std::vector<std::uint32_t>& ws = watches_[code(false_lit)];
        std::size_t i = 0, j = 0;
        bool ok = true;
        while (i < ws.size()) {
            const std::uint32_t ci = ws[i++];
            int* c = &lits_[start_[ci]];
            const std::size_t size = clause_end(ci) - start_[ci];
            if (c[0] == false_lit) std::swap(c[0], c[1]);
            if (value(c[0]) > 0) { ws[j++] = ci; continue; }
            bool moved = false;
            for (std::size_t k = 2; k < size; ++k) {
                if (value(c[k]) >= 0) {
                    std::swap(c[1], c[k]);
                    watches_[code(c[1])].push_back(ci);
                    moved = true;
                    break;
                }
            }
            if (moved) continue;
            ws[j++] = ci;
            if (!enqueue(c[0], trail)) {
                ok = false;
                while (i < ws.size()) ws[j++] = ws[i++];
            }
        }
        ws.resize(j);
        return ok;
    }

    std::vector<int> lits_;
    std::vector<std::size_t> start_;
    std::vector<int> units_;
    std::vector<std::vector<std::uint32_t>> watches_;
    std::vector<signed char> value_;
    std::vector<int> scratch_;
    std::size_t attached_ = 0;
    int max_var_ = 0;
    bool has_empty_ = false;
};

}  // namespace clausio
