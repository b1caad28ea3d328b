// The server's log: which reports of the HTTP layer make a line at each
// level, and the fields of every kind of line.

#include "log/server_log.hpp"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "logfmt_reader.hpp"

namespace quorix::log {
namespace {

using namespace std::chrono_literals;
using quorix::testing::log_lines;
using quorix::testing::read_log_line;

// Checks, through a pipe, what ServerLog writes for each report at the errors and requests levels.
// Each Case pairs a callback that makes one report with the line expected after the time field.
// lines_for runs that callback on a fresh log, reads back everything written once the log is gone
// and the write end is closed, and strips each line's time field. The test then expects exactly
// that line at requests; at errors it expects the same line when at_errors is set, or none. locked
// is the failure carried by the 500 answer in one case.
const http::Failure locked{"sqlite_failure", 5, "database is locked"};

struct Case {
    std::string name;
    // The log is built by lines_for, so the same callback runs once at each level.
    std::function<void(ServerLog&)> report;
    std::string line; // after "time=... ", with the line end; empty: no line
    // When false, the line is expected only at requests, and at errors the test expects no line at
    // all.
    bool at_errors = true;
};

// Every case at both levels: the line it gives at `requests`, and at
// `errors` the same line or none.
const std::vector<Case> cases = {
    {"Serving",
     [](ServerLog& log) {
         // The LEVEL in the expected line is replaced by the name of the level under test, so one
         // expected line serves both levels.
         log.serving({"127.0.0.1", 3030, "/var/lib/quorix/app.db", 2});
     },
     "event=serving host=127.0.0.1 port=3030 db_path=/var/lib/quorix/app.db workers=2 log=LEVEL"},
    {"ServingWithMetrics",
     [](ServerLog& log) {
         log.serving({"::1", 3030, "app.db", 1, "[::1]:9464"});
     },
     "event=serving host=::1 port=3030 db_path=app.db workers=1 log=LEVEL metrics=[::1]:9464"},
    {"Answered",
     [](ServerLog& log) {
         // A complete 200 answer with no failure gives a line only at requests, since at_errors is
         // false here.
         log.answered({"127.0.0.1:5000", "GET", "/tasks/1", 200, 187, 74us, true, nullptr});
     },
     "event=request peer=127.0.0.1:5000 method=GET target=/tasks/1 status=200 body_bytes=187 duration_us=74",
     false},
    {"AnsweredWithAFailure",
     [](ServerLog& log) {
         // A failure pointer adds error_kind, error_code and error. The message is quoted because
         // it holds spaces, and 5'003'000us is written as the integer 5003000.
         log.answered({"[::1]:5001", "DELETE", "/tasks/9", 500, 0, 5'003'000us, true, &locked});
     },
     "event=request peer=[::1]:5001 method=DELETE target=/tasks/9 status=500 body_bytes=0 "
     "duration_us=5003000 "
     "error_kind=sqlite_failure error_code=5 error=\"database is locked\""},
    {"Answered500WithoutACause",
     [](ServerLog& log) {
         // A 500 with a null failure still gives its line at errors, just without the error
         // fields.
         log.answered({"127.0.0.1:5002", "GET", "/x", 500, 0, 3us, true, nullptr});
     },
     "event=request peer=127.0.0.1:5002 method=GET target=/x status=500 body_bytes=0 duration_us=3"},
    {"AnswerNotWrittenWhole",
     [](ServerLog& log) {
         // complete false appends complete=false; like any answered request without a failure, the
         // line stays at requests only.
         log.answered({"127.0.0.1:5003", "GET", "/tasks", 200, 9000000, 30'000'100us, false, nullptr});
     },
     "event=request peer=127.0.0.1:5003 method=GET target=/tasks status=200 body_bytes=9000000 "
     "duration_us=30000100 complete=false",
     false},
    {"HeadDeadline",
     [](ServerLog& log) {
         log.timed_out({"127.0.0.1:5004", http::Wait::head, false, {}, {}});
     },
     "event=timeout wait=head peer=127.0.0.1:5004"},
    {"IdleConnectionClosed",
     [](ServerLog& log) {
         // Setting the idle flag turns this same head wait into idle=true, and the line is then
         // left out at errors.
         log.timed_out({"127.0.0.1:5005", http::Wait::head, true, {}, {}});
     },
     "event=timeout wait=head peer=127.0.0.1:5005 idle=true", false},
    {"BodyDeadline",
     [](ServerLog& log) {
         // Body, write, rate and budget waits also carry the method and target of the request
         // being served.
         log.timed_out({"127.0.0.1:5006", http::Wait::body, false, "POST", "/tasks"});
     },
     "event=timeout wait=body peer=127.0.0.1:5006 method=POST target=/tasks"},
    {"WriteDeadline",
     [](ServerLog& log) {
         // A target holding '?' and '=' is written quoted, while plain targets such as /tasks are
         // not.
         log.timed_out({"127.0.0.1:5007", http::Wait::write, false, "GET", "/tasks?active=true"});
     },
     "event=timeout wait=write peer=127.0.0.1:5007 method=GET target=\"/tasks?active=true\""},
    {"AnswerTakenTooSlowly",
     [](ServerLog& log) {
         log.timed_out({"127.0.0.1:5007", http::Wait::rate, false, "GET", "/tasks"});
     },
     "event=timeout wait=rate peer=127.0.0.1:5007 method=GET target=/tasks"},
    {"AnswerGivenUpForTheBudget",
     [](ServerLog& log) {
         log.timed_out({"127.0.0.1:5007", http::Wait::budget, false, "GET", "/tasks"});
     },
     "event=timeout wait=budget peer=127.0.0.1:5007 method=GET target=/tasks"},
    {"RefusedHead",
     [](ServerLog& log) {
         // With an empty method and target, those fields are left out of the line.
         log.refused({"127.0.0.1:5008", 431, "head too large", {}, {}});
     },
     "event=refused peer=127.0.0.1:5008 status=431 reason=\"head too large\""},
    {"RefusedBody",
     [](ServerLog& log) {
         log.refused({"127.0.0.1:5009", 400, "bad chunk", "PUT", "/tasks/1"});
     },
     "event=refused peer=127.0.0.1:5009 method=PUT target=/tasks/1 status=400 reason=\"bad chunk\""},
    {"ClosedWithoutAnAnswer",
     [](ServerLog& log) {
         // Status 0 gives a line with no status field at all.
         log.refused({"127.0.0.1:5010", 0, "HTTP/2 connection preface", {}, {}});
     },
     "event=refused peer=127.0.0.1:5010 reason=\"HTTP/2 connection preface\""},
};

// What the log writes for `report` at `level`, each line without its time.
std::vector<std::string> lines_for(LogLevel level, const std::function<void(ServerLog&)>& report) {
    // The log writes to fds[1] and the test reads from fds[0].
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    {
        // The inner block destroys the log before the write end is closed, so the read loop sees
        // end of file only after every write of the log.
        ServerLog log(level, fds[1]);
        report(log);
    }
    ::close(fds[1]);
    std::string text;
    char chunk[4096];
    // Reads until read returns 0 (end of file) or fails, appending each chunk.
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    std::vector<std::string> out;
    for (const auto& line : log_lines(text)) {
        // Every line must parse with the test reader and begin with its time field.
        EXPECT_TRUE(read_log_line(line).has_value()) << line;
        EXPECT_TRUE(line.starts_with("time=")) << line;
        // Drops everything up to and including the first space, e.g. "time=T event=serving ..."
        // becomes "event=serving ...".
        out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
}

TEST(ServerLog, EachReportGivesItsLineAtTheLevelsThatShowIt) {
    for (const auto level : {LogLevel::errors, LogLevel::requests}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " at " + std::string(log_level_name(level)));
            std::string expected = c.line;
            // Only the serving cases hold LEVEL; 5 is its length.
            if (const auto at = expected.find("LEVEL"); at != std::string::npos) {
                expected.replace(at, 5, log_level_name(level));
            }
            // At requests every case shows its line; at errors, only the cases with at_errors.
            const bool shown = level == LogLevel::requests || c.at_errors;
            EXPECT_EQ(lines_for(level, c.report),
                      shown ? std::vector<std::string>{expected} : std::vector<std::string>{});
        }
    }
}

TEST(ServerLog, NoLogWhenOff) {
    // The off level opens no log at all.
    EXPECT_EQ(open_server_log(LogLevel::off), nullptr);
}

} // namespace
} // namespace quorix::log
