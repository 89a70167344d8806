// Test-only seam of the viewer: shortens the converter time limit so that a test of a hanging
// converter takes a second, not 90. The application never calls it; it is no user setting.
#pragma once

#include <chrono>

void set_converter_time_limit_for_tests(std::chrono::milliseconds limit);
