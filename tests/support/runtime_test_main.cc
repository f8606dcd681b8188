// The main of test programs that work on the runtime's services as a
// program would, between its start and its end (the engine's tests): the
// runtime is set up once, before the first test, under the program name
// "wztest", and left up to the end.
#include <gtest/gtest.h>

#include "runtime/wz_sys.h"

namespace {

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(wz_init(), 0);
    wz_progname = "wztest";
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);
  return RUN_ALL_TESTS();
}
