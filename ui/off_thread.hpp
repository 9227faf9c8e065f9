#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "system/cancellation.hpp"

namespace dudirid {

namespace off_thread_detail {
template <class Work, bool takes_cancellation>
struct ResultOf {
    using type = std::invoke_result_t<Work&>;
};
template <class Work>
struct ResultOf<Work, true> {
    using type = std::invoke_result_t<Work&, const Cancellation&>;
};
}  // namespace off_thread_detail

// Runs work beside the GUI thread, one run at a time, and hands its result
// back on the GUI thread. Only the newest run asked for is wanted: a run
// asked while one is under way waits for it and replaces any run still
// waiting, and the result of the run under way is then dropped. A run has a
// thread of its own, joined once its end is handled, so nothing is left
// running when the object goes.
class OffThread : public QObject {
  public:
    explicit OffThread(QObject* parent = nullptr);
    // No result comes any more; the run under way is canceled and waited
    // for.
    ~OffThread() override;
    OffThread(const OffThread&) = delete;
    OffThread& operator=(const OffThread&) = delete;

    // Calls `work` on a thread of its own, then `done` with what it returned
    // on the GUI thread, unless a newer run was asked for or cancel() was
    // called meanwhile. A `work` that takes a `const Cancellation&` gets one
    // (its making may throw Failure here, as may the making of the thread
    // when the run starts at once). `work` must not throw.
    template <class Work, class Done>
    void run(Work work, Done done);

    // A run under way or waiting.
    bool busy() const { return running_ || waiting_.has_value(); }
    // A run under way.
    bool running() const { return running_; }
    // No result of a run asked so far comes, the waiting run never starts,
    // and the cancellation of the run under way is set.
    void cancel();
    // Sets the cancellation of the run under way; its result still comes.
    void interrupt();

  private:
    struct Job {
        std::shared_ptr<Cancellation> cancel;  // none for work that takes none
        std::function<void(const Cancellation*)> work;
        std::function<void()> deliver;
        std::uint64_t number = 0;
    };
    void ask(Job job);
    void start(Job job);
    void ended(std::uint64_t number);
    void join();

    std::thread thread_;
    bool running_ = false;
    // The run under way: its number, cancellation and delivery.
    std::uint64_t running_number_ = 0;
    std::shared_ptr<Cancellation> running_cancel_;
    std::function<void()> running_deliver_;
    std::optional<Job> waiting_;
    // The number of the newest run asked for; a cancel() counts as one.
    std::uint64_t asked_ = 0;
};

template <class Work, class Done>
void OffThread::run(Work work, Done done) {
    constexpr bool takes_cancellation = std::is_invocable_v<Work&, const Cancellation&>;
    using Result = typename off_thread_detail::ResultOf<Work, takes_cancellation>::type;
    Job job;
    if constexpr (takes_cancellation)
        job.cancel = std::make_shared<Cancellation>();
    auto call = [work = std::move(work)](const Cancellation* cancel) mutable -> decltype(auto) {
        if constexpr (takes_cancellation)
            return work(*cancel);
        else
            return work();
    };
    if constexpr (std::is_void_v<Result>) {
        job.work = std::move(call);
        job.deliver = std::move(done);
    } else {
        // Written on the worker, read on the GUI thread after the join.
        auto result = std::make_shared<std::optional<Result>>();
        job.work = [call = std::move(call), result](const Cancellation* cancel) mutable {
            result->emplace(call(cancel));
        };
        job.deliver = [done = std::move(done), result]() mutable { done(std::move(**result)); };
    }
    ask(std::move(job));
}

}  // namespace dudirid
