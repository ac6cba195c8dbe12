// The main of every test program: the SDK's start-up, then the tests.
#include <gtest/gtest.h>

#include "common/testsupport.h"
#include "sdk/api/svstartup.h"

int main(int argc, char **argv) {
    testsupport::addSystemProgramFolders();
    sarvik::svStartup();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
