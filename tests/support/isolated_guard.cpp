// Linked into every test program that runs under the "isolated" wrapper. Their tests find and
// end the server's "Kestrix" processes by name, which is harmless only inside a PID namespace
// of their own; when the wrapper could not make one, each test is skipped, saying why, before
// its SetUp, body or TearDown runs (the wrapper sets KX_PID_NAMESPACE only inside one).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

class RequirePidNamespace : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    const char* v = std::getenv("KX_PID_NAMESPACE");
    if (v && std::strcmp(v, "1") == 0) return;
    GTEST_SKIP() << "not in a PID namespace of its own (run it through tests/support/isolated on a machine "
                    "that can make one): it would find and end the machine's own \"Kestrix\" processes by name";
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RequirePidNamespace);
  return true;
}();

}  // namespace
