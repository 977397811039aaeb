#include "core/algo/slhdsa/node_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/algo/slhdsa/fors.hpp"
#include "core/algo/slhdsa/params.hpp"
#include "core/algo/slhdsa/xmss.hpp"

namespace drelm::core::algo::slhdsa {
namespace {

// Below this height a node job is computed whole by one thread; a higher node is split into the
// nodes at this height, computed as jobs of their own, and finished from them afterwards. An
// XMSS leaf costs some 20 times a whole FORS subtree of the same height, hence the two values.
constexpr std::uint32_t split_height(NodeJob::Tree tree) { return tree == NodeJob::Tree::Xmss ? 4 : 9; }

}  // namespace

void compute_nodes(const Hasher& hs, const std::vector<NodeJob>& jobs, base::ThreadPool& pool) {
    const std::size_t n = hs.n();
    // Split the high nodes; `pieces` are the jobs actually run.
    std::size_t scratch_size = 0;
    for (const NodeJob& job : jobs) {
        if (job.z > split_height(job.tree)) scratch_size += (std::size_t{1} << (job.z - split_height(job.tree))) * n;
    }
    std::vector<std::uint8_t> scratch(scratch_size);
    std::vector<NodeJob> pieces;
    std::uint8_t* free = scratch.data();
    for (const NodeJob& job : jobs) {
        const std::uint32_t low = split_height(job.tree);
        if (job.z <= low) {
            pieces.push_back(job);
            continue;
        }
        const std::uint32_t count = 1u << (job.z - low);
        for (std::uint32_t c = 0; c < count; ++c) {
            pieces.push_back({job.tree, job.adrs, (job.i << (job.z - low)) + c, low, free + c * n});
        }
        free += count * n;
    }
    // The costliest first, so that no thread is left with a long job at the end.
    std::stable_sort(pieces.begin(), pieces.end(), [](const NodeJob& x, const NodeJob& y) {
        return (x.tree == NodeJob::Tree::Xmss) != (y.tree == NodeJob::Tree::Xmss)
                   ? x.tree == NodeJob::Tree::Xmss
                   : x.z > y.z;
    });

    // One lane per thread the pool can put on it, the caller's included: each lane copies the
    // hasher once and takes pieces in order until none are left.
    std::atomic<std::size_t> next{0};
    const std::size_t lanes = std::min(std::max<std::size_t>(1, pool.size()), pieces.size());
    pool.run_batch(lanes, [&](std::size_t) noexcept {
        Hasher local(hs);
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces.size();) {
            NodeJob& job = pieces[k];
            if (job.tree == NodeJob::Tree::Xmss) {
                xmss_node(local, job.i, job.z, job.adrs, job.out);
            } else {
                fors_node(local, job.i, job.z, job.adrs, job.out);
            }
        }
    });

    // Finish the split nodes from their pieces, one level at a time, in place.
    Hasher local(hs);
    std::uint8_t* pieces_of = scratch.data();
    for (const NodeJob& job : jobs) {
        const std::uint32_t low = split_height(job.tree);
        if (job.z <= low) continue;
        Adrs adrs = job.adrs;
        const std::uint32_t count = 1u << (job.z - low);
        for (std::uint32_t z = low + 1; z <= job.z; ++z) {
            const std::uint32_t first = job.i << (job.z - z);
            for (std::uint32_t k = 0; k < (1u << (job.z - z)); ++k) {
                if (job.tree == NodeJob::Tree::Xmss) {
                    xmss_parent(local, first + k, z, adrs, pieces_of + 2 * k * n, pieces_of + k * n);
                } else {
                    fors_parent(local, first + k, z, adrs, pieces_of + 2 * k * n, pieces_of + k * n);
                }
            }
        }
        std::memcpy(job.out, pieces_of, n);
        pieces_of += count * n;
    }
}

}  // namespace drelm::core::algo::slhdsa
