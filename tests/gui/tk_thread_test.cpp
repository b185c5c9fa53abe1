// The interpreter belongs to the thread that made it: any other thread that touches it stops
// the process at once with a report naming the call, while posting stays open to every thread.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gui/tk/tk.hpp"

using gui::tk::Command;
using gui::tk::Interp;
using gui::tk::StringVar;
using gui::tk::TimerId;

namespace {

// What the owner made before another thread reaches for it.
struct Owned {
  std::unique_ptr<Interp> interp;
  std::unique_ptr<StringVar> var;
  Command command;
  TimerId timer = 0;
};

struct WrongThreadCase {
  const char* name;
  const char* reported;  // the call the report names
  std::function<void(Owned&)> call;
};

const WrongThreadCase kWrongThreadCases[] = {
    {"Call", "gui::tk::Interp::call", [](Owned& o) { o.interp->call({"set", "x", "1"}); }},
    {"Command", "gui::tk::Interp::command", [](Owned& o) { o.interp->command([] {}); }},
    {"After", "gui::tk::Interp::after", [](Owned& o) { o.interp->after(10, [] {}); }},
    {"Cancel", "gui::tk::Interp::cancel", [](Owned& o) { o.interp->cancel(o.timer); }},
    {"Run", "gui::tk::Interp::run", [](Owned& o) { o.interp->run(); }},
    {"Update", "gui::tk::Interp::update", [](Owned& o) { o.interp->update(); }},
    {"RootExists", "gui::tk::Interp::root_exists", [](Owned& o) { (void)o.interp->root_exists(); }},
    {"DestroyRoot", "gui::tk::Interp::destroy_root", [](Owned& o) { o.interp->destroy_root(); }},
    {"Raw", "gui::tk::Interp::raw", [](Owned& o) { (void)o.interp->raw(); }},
    {"ErrorSink", "gui::tk::Interp::set_error_sink", [](Owned& o) { o.interp->set_error_sink({}); }},
    {"Destroy", "gui::tk::Interp::~Interp", [](Owned& o) { o.interp.reset(); }},
    {"CommandReset", "gui::tk::Command::reset", [](Owned& o) { o.command.reset(); }},
    {"NewVar", "gui::tk::Var::set", [](Owned& o) { StringVar v(*o.interp, "x"); }},
    {"VarGet", "gui::tk::Var::get", [](Owned& o) { (void)o.var->get(); }},
    {"VarSet", "gui::tk::Var::set", [](Owned& o) { o.var->set("y"); }},
    {"VarGone", "gui::tk::Var::release", [](Owned& o) { o.var.reset(); }},
};

void PrintTo(const WrongThreadCase& c, std::ostream* os) { *os << c.name; }

class TkWrongThread : public testing::TestWithParam<WrongThreadCase> {};

TEST_P(TkWrongThread, StopsTheProcessNamingTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const WrongThreadCase& c = GetParam();
  EXPECT_EXIT(
      {
        Owned o;
        o.interp = std::make_unique<Interp>();
        o.var = std::make_unique<StringVar>(*o.interp, "v");
        o.command = o.interp->command([] {});
        o.timer = o.interp->after(60000, [] {});
        // The owner's own use, and a post from elsewhere, are fine.
        o.interp->call({"set", "x", "0"});
        std::thread([&] { o.interp->post([] {}); }).join();
        o.interp->update();
        std::thread([&] { c.call(o); }).join();
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGABRT),
      std::string(c.reported) + " used from a thread that does not own it");
}

INSTANTIATE_TEST_SUITE_P(Calls, TkWrongThread, testing::ValuesIn(kWrongThreadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
