// An acknowledged write survives a crash: four clients create, update,
// deactivate and delete tasks against the real binary on a database file, the
// server is killed with SIGKILL at a random moment, and a new server on the
// same file must start, hold every write that was answered with its 201, 200
// or 204 (with exactly the answered values), and leave a file that passes
// SQLite's integrity check. Twenty rounds on the same file, each with its own
// kill point. QUORIX_TEST_SEED=<n> repeats a run's choices.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "harness.hpp"
#include "task_api.hpp"

namespace quorix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Each round starts a server on the same file, checks what the earlier rounds left (from round 1
// on), lets the clients write and then kills the server.
constexpr int rounds = 20;
// One Writer and one thread per client. Client c seeds its round with round_seed + c, so the
// clients of a round make different choices.
constexpr int clients = 4;

// What one client knows about one of its keys.
struct KeyState {
    enum class Op { none, create, update, deactivate, remove };

    TaskValues values;     // as last acknowledged
    std::string body;      // the acknowledged task's JSON; empty while none exists
    // This is set before the request is sent and cleared only after a matching answer. A kill
    // between the two leaves it set, and verify then accepts either the acknowledged body or the
    // pending one.
    Op pending = Op::none; // a write that was sent (or about to be) and never answered
    // For a deactivate these are the acknowledged values with active false. For a remove they are
    // the acknowledged values unchanged.
    TaskValues pending_values;
};

// Every number in the values comes from one draw n in [0, 999999]. For example, with n = 42 the
// name is "name-42" and the SetFeeRate case gives {"SetFeeRate":{"rate":42,"vip_rate":7}}. The
// description is set on half the draws, active is true with odds 2/3, and min_approvals lies in
// 0..255.
TaskValues random_values(std::mt19937_64& random, const std::string& key) {
    static const std::vector<std::string> roles = {"ROOT", "MINT_ADMIN_ROLE", "FEE_ADMIN_ROLE", "PAUSER_ROLE",
                                                   "COMPLIANCE_ADMIN_ROLE"};
    const auto n = std::to_string(random() % 1'000'000);
    TaskValues values;
    values.name = "name-" + n;
    if (random() % 2 == 0) {
        values.description = "description " + n;
    }
    values.role = roles[random() % roles.size()];
    values.key = key;
    values.address = "0x" + std::to_string(random());
    values.hash = "0x" + std::to_string(random());
    values.active = random() % 3 != 0;
    values.min_approvals = static_cast<unsigned>(random() % 256);
    switch (random() % 4) {
    case 0:
        values.data = R"({"AbortTask":{"key_to_abort":"k)" + n + R"("}})";
        break;
    case 1:
        values.data = R"({"MintToken":{"amount":")" + n + R"(","recipient":"0xr"}})";
        break;
    case 2:
        values.data = R"({"SetFeeRate":{"rate":)" + n + R"(,"vip_rate":7}})";
        break;
    default:
        values.data = R"({"SetUserKYC":{"account":"0xu","kyc_level":"KYC3"}})";
        break;
    }
    return values;
}

// One client: its keys across all rounds, and the writes it does in a round.
class Writer {
public:
    // The index goes into every key this client creates ("c<index>-<serial>"), so no two clients
    // ever share a key.
    explicit Writer(int index) : index_(index) {}

    // Writes until the server goes away or `stop` is set. Returns the number
    // of acknowledged writes; wrong answers go to `errors`.
    int run(std::uint16_t port, std::uint64_t seed, const std::atomic<bool>& stop,
            std::vector<std::string>& errors, std::mutex& errors_mutex) {
        std::mt19937_64 random(seed);
        int acknowledged = 0;
        const auto report = [&](const std::string& what) {
            std::lock_guard lock(errors_mutex);
            errors.push_back("client " + std::to_string(index_) + ": " + what);
        };
        try {
            Client client(port);
            while (!stop.load()) {
                // Live keys are rebuilt each pass from keys_: those whose acknowledged body is
                // non-empty, that is, tasks known to exist.
                std::vector<std::string> live;
                for (const auto& [key, state] : keys_) {
                    if (!state.body.empty()) {
                        live.push_back(key);
                    }
                }
                const auto roll = random() % 100;
                std::string key;
                KeyState::Op op = KeyState::Op::create;
                // A new key is created when fewer than three keys are live or roll < 40. Otherwise
                // roll 40–74 updates, 75–89 deactivates and 90–99 removes. For example, roll 80
                // with five live keys deactivates one of them.
                if (live.size() < 3 || roll < 40) {
                    // serial_ carries over across rounds, so a create never reuses a key, not even
                    // a removed one.
                    key = "c" + std::to_string(index_) + "-" + std::to_string(serial_++);
                } else {
                    key = live[random() % live.size()];
                    op = roll < 75   ? KeyState::Op::update
                         : roll < 90 ? KeyState::Op::deactivate
                                     : KeyState::Op::remove;
                }
                // For a create this inserts a default state whose empty body means absent.
                KeyState& state = keys_[key];
                state.pending = op;
                state.pending_values = op == KeyState::Op::create || op == KeyState::Op::update
                                           ? random_values(random, key)
                                           : state.values;
                if (op == KeyState::Op::deactivate) {
                    state.pending_values.active = false;
                }
                // The id comes from the acknowledged body. For a create the body is empty, so id
                // is "0", but the POST does not use it.
                const auto id = std::to_string(number_field(state.body, "id").value_or(0));
                std::string request;
                int expected_status = 200;
                switch (op) {
                case KeyState::Op::create:
                    request = api_request("POST", "/tasks", state.pending_values.body());
                    expected_status = 201;
                    break;
                case KeyState::Op::update:
                    request = api_request("PUT", "/tasks/" + id, state.pending_values.body());
                    break;
                case KeyState::Op::deactivate:
                    request = api_request("PATCH", "/tasks/" + id + "/deactivate", {}, std::nullopt);
                    break;
                default:
                    request = api_request("DELETE", "/tasks/" + id, {}, std::nullopt);
                    expected_status = 204;
                    break;
                }
                // A failed send or a missing answer means the server is gone. The loop ends with
                // the write still pending.
                if (!client.send(request)) {
                    break;
                }
                const auto answer = client.read_answer(20s);
                if (!answer) {
                    break; // the server is gone: the write stays pending
                }
                // The report quotes only the request line (up to the first '\r'), and this client
                // stops writing for the round.
                if (answer->status != expected_status) {
                    report(request.substr(0, request.find('\r')) + " answered " + answer->status_line + " " +
                           answer->body);
                    break;
                }
                // A remove empties the body, so verify expects the key to be absent. values keeps
                // its last contents.
                if (op == KeyState::Op::remove) {
                    state.body.clear();
                } else {
                    // The expected body is rebuilt from the pending values plus the id and
                    // created_at the server chose, so every other field must match exactly.
                    const auto answered_id = number_field(answer->body, "id");
                    const auto created_at = number_field(answer->body, "created_at");
                    const auto expected =
                        state.pending_values.task_json(answered_id.value_or(0), created_at.value_or(0));
                    // Updates keep the task's id and creation time.
                    const bool same_task =
                        op == KeyState::Op::create || (std::to_string(answered_id.value_or(0)) == id &&
                                                       created_at == number_field(state.body, "created_at"));
                    if (answer->body != expected || !same_task) {
                        report("acknowledged " + answer->body + " for " + expected);
                        break;
                    }
                    state.body = answer->body;
                    state.values = state.pending_values;
                }
                // The write was answered as expected and checked, so nothing is left in doubt for
                // this key.
                state.pending = KeyState::Op::none;
                ++acknowledged;
            }
        } catch (const std::exception&) {
            // The connection could not be made: the server is already gone.
        }
        // Writes that were sent but never answered are not counted.
        return acknowledged;
    }

    // Compares what the restarted server holds for every key with what was
    // acknowledged, settles the write that was pending at the kill, and
    // returns the number of keys that should exist. Mismatches go to `errors`.
    std::size_t verify(Client& client, std::vector<std::string>& errors, int& settled_in_flight,
                       int& applied_in_flight) {
        std::size_t live = 0;
        for (auto& [key, state] : keys_) {
            // The key is looked up through the restarted server. A send failure or timeout gives a
            // default Answer.
            const auto answer = read_back(client, key);
            const bool found = answer.status == 200;
            // Any status other than 200 or 404 is an error. The key keeps its old state, including
            // any pending write.
            if (answer.status != 200 && answer.status != 404) {
                errors.push_back(key + ": GET answered " + answer.status_line);
                continue;
            }
            std::vector<std::string> allowed; // bodies it may have; "" means absent
            // The acknowledged body is always acceptable. When it is empty, the task must be
            // absent.
            allowed.push_back(state.body);
            if (state.pending != KeyState::Op::none) {
                if (state.pending == KeyState::Op::remove) {
                    // A pending remove may have happened, so absence is also acceptable.
                    allowed.emplace_back();
                } else if (state.pending == KeyState::Op::create) {
                    // Never acknowledged: its id and time are whatever the server gave.
                    allowed.push_back(
                        state.pending_values.task_json(number_field(answer.body, "id").value_or(0),
                                                       number_field(answer.body, "created_at").value_or(0)));
                } else {
                    // A pending update or deactivate keeps the acknowledged id and created_at, so
                    // only the pending values may differ.
                    allowed.push_back(
                        state.pending_values.task_json(number_field(state.body, "id").value_or(0),
                                                       number_field(state.body, "created_at").value_or(0)));
                }
            }
            // An absent task is mapped to "" so it can be compared with the empty bodies in
            // allowed.
            const std::string held = found ? answer.body : std::string();
            if (std::find(allowed.begin(), allowed.end(), held) == allowed.end()) {
                std::string text = key + ": holds [" + held + "], acknowledged [" + state.body + "]";
                if (allowed.size() > 1) {
                    // allowed[1] is the pending alternative, present only when a write was
                    // pending.
                    text += " or the pending [" + allowed[1] + "]";
                }
                errors.push_back(text);
                continue;
            }
            // A pending write counts as settled whichever way it went. It counts as applied when
            // the held body differs from the acknowledged one. A pending remove found absent is
            // applied, because "" differs from the old body.
            if (state.pending != KeyState::Op::none) {
                ++settled_in_flight;
                if (held != state.body) {
                    ++applied_in_flight;
                    // Later updates and deactivates start from the values the server is now found
                    // to hold. For a remove, pending_values already equal values.
                    state.values = state.pending_values;
                }
            }
            // What the server holds now is durable: it becomes the acknowledged state.
            state.body = held;
            state.pending = KeyState::Op::none;
            // This counts keys whose task exists, which the caller compares with the list and the
            // table's row count.
            live += found ? 1 : 0;
        }
        return live;
    }

    // This includes removed keys and creates that were never applied.
    [[nodiscard]] std::size_t key_count() const { return keys_.size(); }

private:
    static Answer read_back(Client& client, const std::string& key) {
        if (!client.send(get_request("/tasks/key/" + key))) {
            return {};
        }
        // Answer{} stands in when no answer arrives within 10 s. Its status is then whatever
        // Answer's default is.
        return client.read_answer(10s).value_or(Answer{});
    }

    int index_;
    // serial_ only grows, so each key of a client is distinct across all rounds.
    int serial_ = 0;
    // keys_ holds every key this client has ever chosen, so verify also checks that removed or
    // unapplied keys stay absent.
    std::map<std::string, KeyState> keys_;
};

// PRAGMA integrity_check through a connection of the test's own.
std::string integrity_check(const std::string& path, std::int64_t& rows) {
    sqlite3* db = nullptr;
    // The file is opened read-only, so the check cannot change what the server wrote.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 leaves db null only when it cannot allocate. Otherwise the handle must
        // be closed even after a failed open.
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return "cannot open: " + message;
    }
    // The check waits up to 5000 ms for locks held by the running server before reporting busy.
    sqlite3_busy_timeout(db, 5000);
    std::string result;
    // The lambda runs one statement and calls on_row for each row. Prepare or step errors are
    // appended to result, so any error makes the check differ from "ok".
    const auto query = [&](const char* sql, auto&& on_row) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            result += std::string("prepare failed: ") + sqlite3_errmsg(db);
            return;
        }
        int rc = 0;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            on_row(stmt);
        }
        if (rc != SQLITE_DONE) {
            result += std::string("step failed: ") + sqlite3_errmsg(db);
        }
        sqlite3_finalize(stmt);
    };
    // The integrity rows are concatenated with no separator. A healthy file gives exactly "ok".
    query("PRAGMA integrity_check",
          [&](sqlite3_stmt* stmt) { result += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)); });
    // rows stays -1 if the count query fails, so the caller's comparison with live fails too.
    query("SELECT count(*) FROM tasks", [&](sqlite3_stmt* stmt) { rows = sqlite3_column_int64(stmt, 0); });
    sqlite3_close(db);
    return result;
}

TEST(CrashSafety, AcknowledgedWritesSurviveSigkill) {
    const auto seed = test_seed();
    SCOPED_TRACE(seed_note(seed));
    // This generator fixes each round's kill point and round seed from the test seed. Server
    // timing still decides how far each client gets.
    std::mt19937_64 random(seed);
    TempDir dir;
    const auto db_path = dir.file("crash.db");
    // The writers outlive every server, and they are the only record of what was acknowledged
    // across restarts.
    std::vector<Writer> writers;
    for (int c = 0; c < clients; ++c) {
        writers.emplace_back(c);
    }
    int total_acknowledged = 0;
    int total_settled = 0;
    int total_applied = 0;
    std::size_t live = 0;
    std::string figures;

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto server = ServerProcess::start({"--db-path", db_path}, {}, dir.path());

        // The new server holds exactly what was acknowledged (or settled) so far.
        if (round > 0) {
            Client reader(server->port());
            std::vector<std::string> errors;
            int settled = 0;
            live = 0;
            for (auto& writer : writers) {
                // settled is summed per round, while total_applied is added to directly.
                live += writer.verify(reader, errors, settled, total_applied);
            }
            total_settled += settled;
            for (const auto& error : errors) {
                ADD_FAILURE() << error;
            }
            reader.send(get_request("/tasks"));
            const auto all = reader.read_answer(20s);
            ASSERT_TRUE(all.has_value());
            std::size_t listed = 0;
            // Each task object in the list begins with {"id":, so counting that text counts the
            // listed tasks.
            for (auto at = all->body.find("{\"id\":"); at != std::string::npos;
                 at = all->body.find("{\"id\":", at + 1)) {
                ++listed;
            }
            EXPECT_EQ(listed, live) << "tasks that nobody wrote, or lost ones";
            std::int64_t rows = -1;
            EXPECT_EQ(integrity_check(db_path, rows), "ok");
            EXPECT_EQ(rows, static_cast<std::int64_t>(live));
            // After a mismatch, verify leaves the writers' records disagreeing with the file, so
            // later rounds would only pile up follow-on failures.
            if (HasFailure()) {
                return;
            }
        }

        std::atomic<bool> stop{false};
        std::vector<std::string> errors;
        std::mutex errors_mutex;
        std::vector<int> acknowledged(clients, 0);
        std::vector<std::thread> threads;
        // The kill falls 20 to 619 ms after the clients start. For example, a draw of 130 gives
        // 150 ms.
        const auto kill_after = std::chrono::milliseconds(20 + random() % 600);
        const auto round_seed = random();
        for (int c = 0; c < clients; ++c) {
            // Each thread writes only its own slot of acknowledged and its own Writer. Only errors
            // is shared, and it is guarded by errors_mutex.
            threads.emplace_back([&, c] {
                acknowledged[static_cast<std::size_t>(c)] = writers[static_cast<std::size_t>(c)].run(
                    server->port(), round_seed + static_cast<std::uint64_t>(c), stop, errors, errors_mutex);
            });
        }
        std::this_thread::sleep_for(kill_after);
        // The kill comes before stop, so clients are still writing when the server dies, rather
        // than finishing cleanly.
        server->kill();
        stop = true;
        for (auto& thread : threads) {
            thread.join();
        }
        for (const auto& error : errors) {
            ADD_FAILURE() << error;
        }
        int sum = 0;
        for (const int n : acknowledged) {
            sum += n;
        }
        total_acknowledged += sum;
        // Each round adds an entry such as " 150ms/37": the kill point and the writes acknowledged
        // before it.
        figures += " " + std::to_string(kill_after.count()) + "ms/" + std::to_string(sum);
        if (HasFailure()) {
            return;
        }
    }

    // A last start on the file checks the writes of the final round.
    auto server = ServerProcess::start({"--db-path", db_path}, {}, dir.path());
    // The last round's writes are checked by one more start, the same way as in the loop, but
    // without counting the list.
    Client reader(server->port());
    std::vector<std::string> errors;
    int settled = 0;
    live = 0;
    std::size_t keys = 0;
    for (auto& writer : writers) {
        live += writer.verify(reader, errors, settled, total_applied);
        keys += writer.key_count();
    }
    total_settled += settled;
    for (const auto& error : errors) {
        ADD_FAILURE() << error;
    }
    std::int64_t rows = -1;
    EXPECT_EQ(integrity_check(db_path, rows), "ok");
    EXPECT_EQ(rows, static_cast<std::int64_t>(live));
    std::cout << "[ figures  ] kill points (ms after the clients started / writes acknowledged):" << figures
              << "\n[ figures  ] " << total_acknowledged << " acknowledged writes verified, " << total_settled
              << " writes in flight at a kill settled (" << total_applied << " of them found applied), "
              << keys << " keys, " << live << " tasks at the end\n";
    // With 20 rounds of 4 clients, more than 80 acknowledged writes are needed, which is more than
    // one per client per round on average.
    EXPECT_GT(total_acknowledged, rounds * clients) << "the clients barely wrote anything";
}

} // namespace
} // namespace quorix::e2e
