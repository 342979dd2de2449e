// Running the row-slice kernel of several products as one parallel loop.
//
// The rows of all products are cut by one chunk length taken from their
// total, c = max(4, ceil(R / (4T))), but a task never spans two products:
// the task list holds, product by product, (j, 0), (j, c), (j, 2c), ... below
// N_j, so a product with fewer than c rows is one task. With T < 2 the
// products run one after another on the calling thread; with T >= 2 every
// call goes to the pool, even one product of one row.
//
// The workers claim the whole tasks (c rows) first and the shorter last
// task of each product after them: claimed in list order, the short tasks
// of the first products would come early and leave a worker with a whole
// task to finish alone at the end (measured on q/k/v shapes with two
// threads: about 8% of the call). The order tasks run in never changes a
// result.
#pragma once

#include <cstdint>

#include "frame/memory.h"
#include "pool/parallel.h"

namespace qel {

struct GroupTask {
  uint64_t product;
  uint64_t first;  // the task covers rows [first, min(first + c, N)) of it
};

// max(4, ceil(total_rows / (4T))), without wrapping for any total.
inline uint64_t group_chunk(uint64_t total_rows, uint64_t threads) {
  const uint64_t per_worker = 4 * threads;
  const uint64_t c = total_rows / per_worker + (total_rows % per_worker != 0);
  return c < 4 ? 4 : c;
}

// kernel(products[j], first, end) over every product's rows. Each product
// has a `rows` member; total_rows is their sum (it fits in 64 bits).
template <class Product, class Kernel>
void run_group(const Product* products, uint64_t count, uint64_t total_rows, uint64_t threads,
               const Kernel& kernel) {
  if (threads < 2) {
    for (uint64_t j = 0; j < count; ++j) kernel(products[j], uint64_t{0}, products[j].rows);
    return;
  }
  const uint64_t c = group_chunk(total_rows, threads);
  uint64_t n = 0;
  for (uint64_t j = 0; j < count; ++j) n += products[j].rows / c + (products[j].rows % c != 0);
  Scratch<GroupTask> tasks(n);
  uint64_t i = 0;
  for (uint64_t j = 0; j < count; ++j) {
    for (uint64_t s = 0; s < products[j].rows; s += c) tasks[i++] = GroupTask{j, s};
  }
  // Claim order: indices of whole tasks, then of short ones.
  Scratch<uint64_t> order(n);
  uint64_t front = 0, back = n;
  for (uint64_t t = n; t-- > 0;) {
    const bool whole = products[tasks[t].product].rows - tasks[t].first >= c;
    if (!whole) order[--back] = t;
  }
  for (uint64_t t = 0; t < n; ++t) {
    const bool whole = products[tasks[t].product].rows - tasks[t].first >= c;
    if (whole) order[front++] = t;
  }
  parallel_for(threads, n, [&](uint64_t claimed) {
    const GroupTask task = tasks[order[claimed]];
    const Product& p = products[task.product];
    const uint64_t end = p.rows - task.first > c ? task.first + c : p.rows;
    kernel(p, task.first, end);
  });
}

}  // namespace qel
