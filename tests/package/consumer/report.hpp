// The consumer's own use of cli_common, kept apart from main() so that it can be linked
// straight into a program or from a shared object.
#pragma once

#include <string>

// Parses a role in another letter case, describes a task type read from its stored JSON form,
// and adds the parser's refusal: one line each.
std::string report();
