// Speed of the domain model's JSON paths that sit on the server's hot paths:
// decoding request bodies, reading task data, writing tasks and task lists.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli_common/models/task.hpp"
#include "cli_common/models/task_type.hpp"

namespace {

using namespace cli_common::models;

// A typical creation body of about 400 bytes.
const std::string create_body =
    R"({"name":"Set fee settings for the gold token","description":"Quarterly fee review, approved by the board",)"
    R"("role":"fee_admin_role","key":"fee-settings-2024-q3-0001",)"
    R"("address":"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed","hash":"0x9c22ff5f21f0b81b113e63f7db6da94fedef11b2119b4088b89664fb9a3cb658",)"
    R"("active":true,"min_approvals":3,)"
    R"("data":"{\"SetFeeSettings\":{\"enabled\":true,\"vip_rate\":5,\"default_rate\":10,\"min_fee\":\"1\",\"max_fee\":\"100\"}}"})";

// This is the object form of the task data. The encoded form below is the same text as a JSON
// string literal with its inner quotes escaped.
const std::string task_data =
    R"({"SetFeeSettings":{"enabled":true,"vip_rate":5,"default_rate":10,"min_fee":"1","max_fee":"100"}})";
const std::string task_data_encoded =
    R"("{\"SetFeeSettings\":{\"enabled\":true,\"vip_rate\":5,\"default_rate\":10,\"min_fee\":\"1\",\"max_fee\":\"100\"}}")";

// The fields match create_body. The id varies the key and created_at, so list entries differ: id 7
// gives key "fee-settings-2024-q3-7" and created_at 1718000007.
Task typical_task(std::uint64_t id) {
    Task task;
    task.id = id;
    task.name = "Set fee settings for the gold token";
    task.description = "Quarterly fee review, approved by the board";
    task.role = Role::FEE_ADMIN_ROLE;
    task.key = "fee-settings-2024-q3-" + std::to_string(id);
    task.address = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
    task.hash = "0x9c22ff5f21f0b81b113e63f7db6da94fedef11b2119b4088b89664fb9a3cb658";
    task.active = true;
    task.created_at = 1718000000 + id;
    task.min_approvals = 3;
    // Positional order is enabled, vip_rate, default_rate, min_fee, max_fee, the same values as in
    // task_data.
    task.data = SetFeeSettings{true, 5, 10, "1", "100"};
    return task;
}

void decode_create_request(benchmark::State& state) {
    for (auto _ : state) {
        auto request = CreateTaskRequest::from_json(create_body);
        // DoNotOptimize keeps the compiler from dropping the unused decode result.
        benchmark::DoNotOptimize(request);
    }
    // Reporting bytes lets the benchmark library show throughput in bytes per second.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(create_body.size()));
    state.SetLabel(std::to_string(create_body.size()) + " bytes");
}
BENCHMARK(decode_create_request);

void task_type_from_data(benchmark::State& state) {
    for (auto _ : state) {
        auto task_type = get_task_type_from_data(task_data);
        benchmark::DoNotOptimize(task_type);
    }
}
BENCHMARK(task_type_from_data);

// The same data encoded once more as a JSON string: three reads.
void task_type_from_encoded_data(benchmark::State& state) {
    for (auto _ : state) {
        // The decode has to unwrap the string before reading the object inside it.
        auto task_type = get_task_type_from_data(task_data_encoded);
        benchmark::DoNotOptimize(task_type);
    }
}
BENCHMARK(task_type_from_encoded_data);

void write_one_task(benchmark::State& state) {
    const Task task = typical_task(7);
    // One string is reused across iterations. clear() keeps its capacity, so after the first pass
    // this measures writing without reallocation.
    std::string out;
    for (auto _ : state) {
        out.clear();
        write_json(out, task);
        benchmark::DoNotOptimize(out.data());
    }
    // After the loop, out holds the last write, so the label gives the size of one task's JSON.
    state.SetLabel(std::to_string(out.size()) + " bytes");
}
BENCHMARK(write_one_task);

// As a handler does it: a fresh string per response.
void task_to_json(benchmark::State& state) {
    const Task task = typical_task(7);
    for (auto _ : state) {
        // Unlike write_one_task, each iteration allocates and grows a new string.
        auto out = to_json(task);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(task_to_json);

void write_task_list(benchmark::State& state) {
    std::vector<Task> tasks;
    // range(0) is the list length from Arg(1000). The tasks are built outside the timed loop.
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        tasks.push_back(typical_task(static_cast<std::uint64_t>(i)));
    }
    for (auto _ : state) {
        std::string out;
        write_json(out, tasks);
        benchmark::DoNotOptimize(out);
    }
    // Items per second here counts tasks written, not lists.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(write_task_list)->Arg(1000);

} // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
