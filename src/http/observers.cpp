/*
 * Combines two observers so the server can keep reporting to a single one. combine returns one
 * input unchanged when the other is null. Otherwise it returns a Both that forwards each event to
 * first and then to second, sharing ownership of both.
 */
#include "http/observers.hpp"

#include <utility>

namespace quorix::http {
namespace {

class Both final : public Observer {
public:
    Both(std::shared_ptr<Observer> first, std::shared_ptr<Observer> second)
        : first_(std::move(first)), second_(std::move(second)) {}

    void answered(const Answered& event) override {
        first_->answered(event);
        second_->answered(event);
    }
    void timed_out(const TimedOut& event) override {
        first_->timed_out(event);
        second_->timed_out(event);
    }
    void refused(const Refused& event) override {
        first_->refused(event);
        second_->refused(event);
    }
    void opened() override {
        first_->opened();
        second_->opened();
    }
    void closed() override {
        first_->closed();
        second_->closed();
    }

private:
    std::shared_ptr<Observer> first_;
    std::shared_ptr<Observer> second_;
};

} // namespace

// Null inputs are returned before a Both is built, so neither member of a Both is ever null.
std::shared_ptr<Observer> combine(std::shared_ptr<Observer> first, std::shared_ptr<Observer> second) {
    if (first == nullptr) {
        return second;
    }
    if (second == nullptr) {
        return first;
    }
    return std::make_shared<Both>(std::move(first), std::move(second));
}

} // namespace quorix::http
