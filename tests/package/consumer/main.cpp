// Parses a role in another letter case, describes a task type read from its stored JSON form,
// and prints the parser's refusal: one line each.
#include <iostream>

#include <cli_common/models/description.hpp>
#include <cli_common/models/role.hpp>
#include <cli_common/models/task_type.hpp>

int main() {
    using namespace cli_common::models;

    const auto role = Role::from_string("mint_admin_role");
    if (!role) {
        std::cerr << role.error() << '\n';
        return 1;
    }
    std::cout << role->as_str() << '\n';

    const auto task_type = get_task_type_from_data(
        R"({"SetAdminRole":{"account":"0x01","role":"BURN_ADMIN_ROLE","enable":false}})");
    if (!task_type) {
        std::cerr << task_type.error() << '\n';
        return 1;
    }
    std::cout << description(*task_type) << '\n';

    const auto refused = Role::from_string("ADMIN");
    std::cout << (refused ? std::string("accepted") : refused.error()) << '\n';
    return 0;
}
