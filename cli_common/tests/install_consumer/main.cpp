// Uses one operation of each part of the installed library, Crypto++ included.
#include <iostream>

#include <cli_common/models/description.hpp>
#include <cli_common/models/task.hpp>

int main() {
    using namespace cli_common::models;
    const auto task_type = get_task_type_from_data(R"({"LockUser":{"account":"a","lock":true}})");
    if (!task_type) {
        return 1;
    }
    std::cout << description(*task_type) << '\n' << Role(Role::DEFAULT_ADMIN_ROLE).to_hash() << '\n';
    return 0;
}
