#pragma once
// What the test cluster (quorix_test_postgres) and the tests that use it agree on.

namespace quorix::testing {

// The password of the cluster's user `quorix`, which connections over TCP need.
inline constexpr const char* test_password = "quorix-test-password";

} // namespace quorix::testing
