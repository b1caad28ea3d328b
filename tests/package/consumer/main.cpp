/*
 * Prints the report from report() to standard output and exits with status zero.
 */
#include <iostream>

#include "report.hpp"

int main() {
    std::cout << report();
    return 0;
}
