// The interpreter belongs to the thread that made it: any other thread that touches it is
// refused with a report naming the call, and the interpreter is left as it was, while posting
// stays open to every thread. Where a refusal cannot be thrown (a destructor), the report goes
// to standard error and Tcl is not touched.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_owner.hpp"
#include "gui/tk/tk.hpp"

using gui::tk::Command;
using gui::tk::Interp;
using gui::tk::StringVar;
using gui::tk::TimerId;

namespace {

// What the owner made before another thread reaches for it. The words of a call are made by
// the owner too: making them is refused to any other thread.
struct Owned {
  std::unique_ptr<Interp> interp;
  std::unique_ptr<StringVar> var;
  Command command;
  TimerId timer = 0;
  std::vector<gui::tk::Obj> words;
};

enum class Refusal { thrown, reported };

struct WrongThreadCase {
  const char* name;
  const char* reported;  // the call the report names
  Refusal refusal;
  std::function<void(Owned&)> call;
};

const WrongThreadCase kWrongThreadCases[] = {
    {"Call", "gui::tk::Interp::call", Refusal::thrown, [](Owned& o) { o.interp->call(o.words); }},
    {"Command", "gui::tk::Interp::command", Refusal::thrown, [](Owned& o) { o.interp->command([] {}); }},
    {"After", "gui::tk::Interp::after", Refusal::thrown, [](Owned& o) { o.interp->after(10, [] {}); }},
    {"Cancel", "gui::tk::Interp::cancel", Refusal::thrown, [](Owned& o) { o.interp->cancel(o.timer); }},
    {"Run", "gui::tk::Interp::run", Refusal::thrown, [](Owned& o) { o.interp->run(); }},
    {"Update", "gui::tk::Interp::update", Refusal::thrown, [](Owned& o) { o.interp->update(); }},
    {"RootExists", "gui::tk::Interp::root_exists", Refusal::thrown, [](Owned& o) { (void)o.interp->root_exists(); }},
    {"DestroyRoot", "gui::tk::Interp::destroy_root", Refusal::thrown, [](Owned& o) { o.interp->destroy_root(); }},
    {"Raw", "gui::tk::Interp::raw", Refusal::thrown, [](Owned& o) { (void)o.interp->raw(); }},
    {"ErrorSink", "gui::tk::Interp::set_error_sink", Refusal::thrown, [](Owned& o) { o.interp->set_error_sink({}); }},
    {"CommandReset", "gui::tk::Command::reset", Refusal::thrown, [](Owned& o) { o.command.reset(); }},
    {"NewVar", "gui::tk::Var::set", Refusal::thrown, [](Owned& o) { StringVar v(*o.interp, "x"); }},
    {"VarGet", "gui::tk::Var::get", Refusal::thrown, [](Owned& o) { (void)o.var->get(); }},
    {"VarSet", "gui::tk::Var::set", Refusal::thrown, [](Owned& o) { o.var->set("y"); }},
    {"NewInterp", "gui::tk::Interp::Interp", Refusal::thrown, [](Owned&) { Interp other; }},
    {"NewText", "gui::tk::Obj::Obj", Refusal::thrown, [](Owned&) { gui::tk::Obj text("x"); }},
    {"NewNumber", "gui::tk::Obj::Obj", Refusal::thrown, [](Owned&) { gui::tk::Obj number(1.5); }},
    {"NewWide", "gui::tk::Obj::Obj", Refusal::thrown, [](Owned&) { gui::tk::Obj number(7); }},
    {"NewList", "gui::tk::Obj::Obj", Refusal::thrown, [](Owned& o) { gui::tk::Obj list(o.words); }},
    {"NewTextList", "gui::tk::Obj::Obj", Refusal::thrown,
     [](Owned&) {
       gui::tk::Obj list(std::vector<std::string>{"a", "b"});
     }},
    {"Wrap", "gui::tk::Obj::wrap", Refusal::thrown, [](Owned& o) { (void)gui::tk::Obj::wrap(o.words[0].get()); }},
    {"Destroy", "gui::tk::Interp::~Interp", Refusal::reported, [](Owned& o) { o.interp.reset(); }},
    {"CommandGone", "gui::tk::Command::~Command", Refusal::reported,
     [](Owned& o) { Command gone = std::move(o.command); }},
    {"VarGone", "gui::tk::Var::release", Refusal::reported, [](Owned& o) { o.var.reset(); }},
};

void PrintTo(const WrongThreadCase& c, std::ostream* os) { *os << c.name; }

class TkWrongThread : public testing::TestWithParam<WrongThreadCase> {};

TEST_P(TkWrongThread, IsRefusedNamingTheCall) {
  const WrongThreadCase& c = GetParam();
  Owned o;
  o.interp = std::make_unique<Interp>();
  o.var = std::make_unique<StringVar>(*o.interp, "v");
  const std::string var_name = o.var->name();
  const std::string command_name = (o.command = o.interp->command([] {})).name();
  o.timer = o.interp->after(60000, [] {});
  o.words = {gui::tk::Obj("set"), gui::tk::Obj("x"), gui::tk::Obj("1")};
  // The owner's own use, and a post from elsewhere, are fine.
  o.interp->call({"set", "x", "0"});
  std::thread([&] { o.interp->post([] {}); }).join();
  o.interp->update();

  const std::string report = std::string(c.reported) + " used from a thread that does not own it";
  std::exception_ptr thrown;
  testing::internal::CaptureStderr();
  std::thread([&] {
    try {
      c.call(o);
    } catch (...) {
      thrown = std::current_exception();
    }
  }).join();
  const std::string err = testing::internal::GetCapturedStderr();

  if (c.refusal == Refusal::thrown) {
    ASSERT_TRUE(thrown) << "not refused";
    try {
      std::rethrow_exception(thrown);
    } catch (const threading::WrongThreadError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(report)) << e.what();
    }
    EXPECT_EQ(err, "");
    // Refused before anything was done: the interpreter serves its owner as before.
    EXPECT_EQ(o.interp->call({"set", "x"}).str(), "0");
    EXPECT_EQ(o.var->get(), "v");
    EXPECT_TRUE(o.interp->cancel(o.timer)) << "the timer is still pending";
  } else {
    EXPECT_FALSE(thrown);
    EXPECT_TRUE(err.starts_with(report)) << err;
    // The objects Tcl holds were not touched from the wrong thread: still there.
    if (o.interp) {
      EXPECT_EQ(o.interp->call({"set", var_name}).str(), "v");
      EXPECT_EQ(o.interp->call({"info", "commands", command_name}).str(), command_name);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, TkWrongThread, testing::ValuesIn(kWrongThreadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal inside a Tk callback is reported like any other failure of a callback, and the loop
// goes on.
TEST(TkWrongThreadInCallback, IsReportedAsACallbackError) {
  Interp interp;
  std::vector<std::string> reports;
  interp.set_error_sink([&](const std::string& r) { reports.push_back(r); });
  threading::ThreadOwner elsewhere;
  std::thread([&] { elsewhere.take(); }).join();
  bool after = false;
  interp.after(0, [&] { elsewhere.check("the test's object"); });
  interp.after(0, [&] { after = true; });
  for (int i = 0; i < 200 && (reports.empty() || !after); ++i) {
    interp.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("the test's object used from a thread that does not own it")) << reports[0];
  EXPECT_TRUE(after);
}

}  // namespace
