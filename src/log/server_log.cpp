/*
 * Turns the observer's reports into logfmt lines. Each handler filters by level, builds its line
 * in the calling thread's reused buffer through start_line, and hands it to the LineSink, which
 * copies it. Only ordinary request lines may wait to be batched; every other line is written at
 * once.
 */
#include "log/server_log.hpp"

#include <array>
#include <chrono>
#include <string>

#include <unistd.h>

#include "log/logfmt.hpp"

namespace quorix::log {
namespace {

// Each worker formats its lines in a buffer of its own, kept between lines.
std::string& line_buffer() {
    // thread_local lets workers format at the same time without a lock, and the buffer keeps its
    // capacity between lines, so formatting rarely allocates.
    thread_local std::string buffer;
    return buffer;
}

LogLine start_line(std::string_view event) {
    LogLine line(line_buffer());
    // Every line begins with time, then event. LogLine clears the buffer first, so nothing a
    // previous line left behind remains.
    line.time(std::chrono::system_clock::now()).text("event", event);
    return line;
}

// Method and target, when known.
void request_fields(LogLine& line, std::string_view method, std::string_view target) {
    if (!method.empty()) {
        line.text("method", method).text("target", target);
    }
}

// Indexed by the numeric value of http::Wait, so this order must match that enum's.
constexpr std::array<std::string_view, 5> wait_names = {"head", "body", "write", "rate",
                                                        "budget"}; // by http::Wait

} // namespace

ServerLog::ServerLog(LogLevel level, int fd, std::size_t capacity) : level_(level), sink_(fd, capacity) {}

void ServerLog::serving(const ServingFacts& facts) {
    auto line = start_line("serving");
    line.text("host", facts.host).number("port", facts.port);
    if (facts.database_url.empty()) {
        line.text("db_path", facts.db_path);
    } else {
        line.text("database_url", facts.database_url);
    }
    line.number("workers", facts.workers).text("log", log_level_name(level_));
    if (!facts.metrics.empty()) {
        line.text("metrics", facts.metrics);
    }
    sink_.write(line.end());
}

void ServerLog::answered(const http::Answered& event) {
    // Below the requests level, only answers with status 500 or above are logged.
    if (level_ != LogLevel::requests && event.status < 500) {
        return;
    }
    auto line = start_line("request");
    line.text("peer", event.peer);
    request_fields(line, event.method, event.target);
    line.number("status", event.status)
        .number("body_bytes", static_cast<std::int64_t>(event.body_bytes))
        .number("duration_us", event.duration.count());
    if (!event.complete) {
        line.text("complete", "false");
    }
    if (event.failure != nullptr) {
        line.text("error_kind", event.failure->kind)
            .number("error_code", event.failure->code)
            .text("error", event.failure->message);
    }
    // An ordinary request's line may wait for others (see LineSink).
    const bool ordinary = event.status < 500 && event.complete;
    sink_.write(line.end(), ordinary ? LineSink::Urgency::may_wait : LineSink::Urgency::now);
}

void ServerLog::timed_out(const http::TimedOut& event) {
    // Idle timeouts are logged only at the requests level; every other timeout is logged at any
    // enabled level.
    if (level_ != LogLevel::requests && event.idle) {
        return;
    }
    auto line = start_line("timeout");
    line.text("wait", wait_names[static_cast<std::size_t>(event.wait)]).text("peer", event.peer);
    request_fields(line, event.method, event.target);
    if (event.idle) {
        line.text("idle", "true");
    }
    sink_.write(line.end());
}

void ServerLog::refused(const http::Refused& event) {
    auto line = start_line("refused");
    line.text("peer", event.peer);
    request_fields(line, event.method, event.target);
    // A status of 0 marks a refusal with no answer sent, so the field is left out.
    if (event.status != 0) {
        line.number("status", event.status);
    }
    sink_.write(line.text("reason", event.reason).end());
}

std::shared_ptr<ServerLog> open_server_log(LogLevel level) {
    // Off yields no observer at all, rather than a log that discards every line.
    if (level == LogLevel::off) {
        return nullptr;
    }
    return std::make_shared<ServerLog>(level, STDERR_FILENO);
}

} // namespace quorix::log
