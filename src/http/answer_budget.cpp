#include "http/answer_budget.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace quorix::http {

AnswerBudget::Hold::Hold(AnswerBudget* budget, std::size_t bytes, Deadline& deadline,
                         boost::asio::any_io_executor executor)
    : budget_(budget) {
    if (budget_ != nullptr) {
        entry_ = std::make_shared<Entry>();
        entry_->bytes = bytes;
        entry_->deadline = &deadline;
        entry_->executor = std::move(executor);
    }
}

AnswerBudget::Hold::~Hold() {
    if (entry_) {
        entry_->deadline = nullptr;
        budget_->leave(*entry_);
    }
}

std::atomic<std::size_t>* AnswerBudget::Hold::taken() const noexcept {
    return entry_ ? &entry_->taken : nullptr;
}

void AnswerBudget::Hold::enter() {
    if (entry_) {
        entry_->since = Clock::now();
        budget_->enter(entry_);
    }
}

std::size_t AnswerBudget::held() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

void AnswerBudget::enter(const std::shared_ptr<Entry>& entry) {
    std::vector<std::shared_ptr<Entry>> given_up;
    {
        const std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        entry->listed = true;
        held_ += entry->bytes;
        if (held_ > limit_) {
            given_up = over_budget();
        }
    }
    // Each is given up on its own strand, where its deadline lives; one
    // whose answer has ended meanwhile is left alone.
    for (auto& victim : given_up) {
        auto executor = victim->executor;
        boost::asio::post(executor, [victim = std::move(victim)] {
            if (victim->deadline != nullptr) {
                victim->deadline->give_up();
            }
        });
    }
}

void AnswerBudget::leave(Entry& entry) {
    const std::lock_guard lock(mutex_);
    if (entry.given_up) {
        releasing_.fetch_sub(entry.bytes, std::memory_order_relaxed);
        return;
    }
    if (!entry.listed) {
        return;
    }
    entry.listed = false;
    held_ -= entry.bytes;
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&entry](const std::shared_ptr<Entry>& e) { return e.get() == &entry; });
    if (found != entries_.end()) {
        *found = std::move(entries_.back());
        entries_.pop_back();
    }
}

std::vector<std::shared_ptr<AnswerBudget::Entry>> AnswerBudget::over_budget() {
    // The rate at which each client has taken its answer. An answer's first
    // second counts as a whole second: what a client takes in its first
    // moments is about all that is known of it, and a new answer is judged
    // by it like the others.
    const auto now = Clock::now();
    std::vector<std::pair<double, std::size_t>> by_rate;
    by_rate.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& entry = *entries_[i];
        const double seconds = std::max(std::chrono::duration<double>(now - entry.since).count(), 1.0);
        by_rate.emplace_back(static_cast<double>(entry.taken.load(std::memory_order_relaxed)) / seconds, i);
    }
    std::sort(by_rate.begin(), by_rate.end());
    std::vector<std::shared_ptr<Entry>> given_up;
    for (const auto& [rate, index] : by_rate) {
        if (held_ <= limit_) {
            break;
        }
        auto& entry = entries_[index];
        held_ -= entry->bytes;
        entry->listed = false;
        entry->given_up = true;
        releasing_.fetch_add(entry->bytes, std::memory_order_relaxed);
        given_up.push_back(std::move(entry));
    }
    std::erase(entries_, nullptr);
    return given_up;
}

} // namespace quorix::http
