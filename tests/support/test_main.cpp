// The entry of every test binary: takes the process environment snapshot first, as `main` does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.hpp"

int main(int argc, char** argv) {
    quorvel::capture_process_env();
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
