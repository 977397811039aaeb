#pragma once
// The parallel part of key generation and signing: the tree nodes that do not depend on each
// other (the authentication paths of all hypertree layers, those of all FORS trees, the top
// tree's root), computed as jobs on a thread pool. Internal to the SLH-DSA module.

#include <cstdint>
#include <vector>

#include "base/thread_pool.hpp"
#include "core/algo/slhdsa/address.hpp"
#include "core/algo/slhdsa/hash.hpp"

namespace drelm::core::algo::slhdsa {

// A node computation: node i at height z of the XMSS tree (Algorithm 9) or of the FORS forest
// (Algorithm 15) that adrs names, to be written to out.
struct NodeJob {
    enum class Tree : std::uint8_t { Xmss, Fors };
    Tree tree;
    Adrs adrs;
    std::uint32_t i;
    std::uint32_t z;
    std::uint8_t* out;
};

// Computes the independent node jobs on the pool's workers and the calling thread, each thread
// with its own copy of the hasher. The result does not depend on how many threads helped; a pool
// without workers computes them all on the calling thread.
void compute_nodes(const Hasher& hs, const std::vector<NodeJob>& jobs, base::ThreadPool& pool);

}  // namespace drelm::core::algo::slhdsa
