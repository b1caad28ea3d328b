/*
 * Builds three lines of text from cli_common: each line holds either the parsed value or the error
 * text the result carries, so a refusal shows up as output instead of ending the program.
 */
#include "report.hpp"

#include <cli_common/models/description.hpp>
#include <cli_common/models/role.hpp>
#include <cli_common/models/task_type.hpp>

std::string report() {
    using namespace cli_common::models;

    std::string out;
    const auto role = Role::from_string("mint_admin_role");
    out += (role ? std::string(role->as_str()) : role.error()) + '\n';

    const auto task_type = get_task_type_from_data(
        R"({"SetAdminRole":{"account":"0x01","role":"BURN_ADMIN_ROLE","enable":false}})");
    out += (task_type ? description(*task_type) : task_type.error()) + '\n';

    // The third line shows the refusal text, or "accepted" if the parser takes this role.
    const auto refused = Role::from_string("ADMIN");
    out += (refused ? std::string("accepted") : refused.error()) + '\n';
    return out;
}
