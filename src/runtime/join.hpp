// Reads side by side: independent jobs of one command (the counts of a dashboard, the two profiles of
// a pair) run at the same time on the global worker pool, and the caller gets all their results.
// This is the one way the core runs work side by side; nothing here starts a thread of its own.
// Thread-safe; may be nested (a job may itself run reads side by side).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/worker_pool.hpp"

namespace corvalen::runtime {
namespace detail {

// One job of a side-by-side run: taken by whoever reaches it first, a worker or the waiting caller.
template <typename F>
struct SideJob {
  using Result = std::invoke_result_t<F&>;
  explicit SideJob(F f) : job(std::move(f)) {}
  F job;
  std::atomic<bool> taken{false};
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result> result;
  std::exception_ptr thrown;  // what the job threw, handed to the caller by take()
  bool finished = false;

  // Runs the job unless someone else has taken it; false when it was taken.
  bool run() {
    if (taken.exchange(true)) return false;
    std::optional<Result> r;
    std::exception_ptr e;
    try {
      r.emplace(job());
    } catch (...) {
      e = std::current_exception();
    }
    std::lock_guard lock(mutex);
    result = std::move(r);
    thrown = e;
    finished = true;
    done.notify_all();
    return true;
  }
  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
  }
  // Takes the job so that nobody runs it, or waits for whoever has taken it.
  void drop() {
    if (!taken.exchange(true)) return;
    wait();
  }
  // The job's result once it has finished; rethrows what it threw.
  Result take() {
    wait();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*result);
  }
};

}  // namespace detail

// Runs every callable at once and returns their results in argument order once all have finished;
// one failing result does not stop the others (which error to report is the caller's). A job that
// throws has its exception rethrown here, after every job has finished. The last callable runs on
// the calling thread, the others are posted to the global pool; a job that no worker has taken up
// by the time the caller gets to it runs on the calling thread, so the wait never depends on a free
// worker and nested runs cannot starve the pool.
template <typename... F>
auto side_by_side(F&&... reads) -> std::tuple<std::invoke_result_t<std::decay_t<F>&>...> {
  static_assert(sizeof...(F) >= 1);
  auto jobs = std::make_tuple(std::make_shared<detail::SideJob<std::decay_t<F>>>(std::forward<F>(reads))...);
  constexpr std::size_t last = sizeof...(F) - 1;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if constexpr (I < last) {
         auto job = std::get<I>(jobs);
         if (!global_pool().post([job] { job->run(); })) job->run();
       }
     }()),
     ...);
  }(std::index_sequence_for<F...>{});
  std::get<last>(jobs)->run();
  return std::apply(
      [](auto&... job) {
        (job->run(), ...);  // whatever no worker has begun runs here
        // Every job has ended before a result or an exception leaves: jobs may use the caller's frame.
        (job->wait(), ...);
        return std::make_tuple(job->take()...);
      },
      jobs);
}

// The same for a list of jobs of one kind: `job(i)` for every i below `count`, side by side; the
// results in index order.
template <typename F>
auto side_by_side_each(std::size_t count, F job) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  auto bind = [&job](std::size_t i) { return [&job, i] { return job(i); }; };
  using Bound = decltype(bind(0));
  std::vector<std::shared_ptr<detail::SideJob<Bound>>> jobs;
  jobs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) jobs.push_back(std::make_shared<detail::SideJob<Bound>>(bind(i)));
  for (std::size_t i = 1; i < count; ++i) {
    auto j = jobs[i];
    if (!global_pool().post([j] { j->run(); })) j->run();
  }
  for (auto& j : jobs) j->run();  // whatever no worker has begun runs here
  for (auto& j : jobs) j->wait();
  std::vector<R> out;
  out.reserve(count);
  for (auto& j : jobs) out.push_back(j->take());
  return out;
}

// Jobs `job(i)` for every i below `count`, whose results the caller takes in index order while the
// later ones still run: take(i) runs job i on the calling thread when no worker has begun it, else
// waits for it. Job 0 is the caller's; the others are posted at once, or, with `ahead`, only the
// `ahead` jobs past the one last taken (past job 0 before any take), so that the next jobs finish
// first instead of all of them sharing the cores and ending together. A job not taken when the run
// ends is not begun any more; one already begun is waited for, so jobs may use the caller's frame.
template <typename F>
class InOrderJobs {
  using Bound = decltype(std::declval<F&>()(std::size_t{}));

 public:
  InOrderJobs(std::size_t count, F job, std::optional<std::size_t> ahead = std::nullopt)
      : job_(std::move(job)), ahead_(ahead) {
    jobs_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      jobs_.push_back(std::make_shared<detail::SideJob<std::function<Bound()>>>([this, i] { return job_(i); }));
    }
    post_through(0);
  }
  ~InOrderJobs() {
    for (auto& j : jobs_) j->drop();
  }
  InOrderJobs(const InOrderJobs&) = delete;
  InOrderJobs& operator=(const InOrderJobs&) = delete;

  std::size_t size() const { return jobs_.size(); }
  // Job i's result (each taken once); rethrows what it threw.
  Bound take(std::size_t i) {
    post_through(i);
    jobs_[i]->run();
    return jobs_[i]->take();
  }

 private:
  // Posts the jobs not posted yet up to the look-ahead past job `taken` (all without one).
  void post_through(std::size_t taken) {
    const std::size_t end = ahead_ ? std::min(jobs_.size(), taken + 1 + *ahead_) : jobs_.size();
    for (; posted_ < end; ++posted_) {
      auto j = jobs_[posted_];
      if (!global_pool().post([j] { j->run(); })) j->run();
    }
  }

  F job_;
  std::optional<std::size_t> ahead_;
  std::size_t posted_ = 1;  // job 0 is never posted: the first take runs it
  std::vector<std::shared_ptr<detail::SideJob<std::function<Bound()>>>> jobs_;
};

}  // namespace corvalen::runtime
