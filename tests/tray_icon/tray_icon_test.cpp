// The notification-area icon against the test host on a private session bus (each test is a
// process of its own, with a bus of its own).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/thread_owner.hpp"
#include "gui/tray_icon/detail.hpp"
#include "gui/tray_icon/tray_icon.hpp"
#include "support/bus_name_holder.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/sni_host.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

using gui::RgbaImage;
using gui::tray_icon::Icon;
using gui::tray_icon::IconStartError;
using gui::tray_icon::Menu;
using gui::tray_icon::MenuAction;
using gui::tray_icon::MenuItem;
using gui::tray_icon::MissingSessionBusError;
using gui::tray_icon::SessionBusClosedError;
using gui::tray_icon::TextCallback;
using kxtest::SniHost;
using kxtest::SniHostOptions;

// Every channel differs from its neighbours, so a swapped byte order cannot go unnoticed.
RgbaImage test_image(int seed) {
  RgbaImage img(32, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      auto* p = img.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x * 8 + seed);
      p[1] = static_cast<std::uint8_t>(y * 8);
      p[2] = static_cast<std::uint8_t>(255 - x * 4 - seed);
      p[3] = static_cast<std::uint8_t>((x + y) * 4 + 3);
    }
  return img;
}

// An icon whose loop runs on a thread of the test's own.
struct RunningIcon {
  Icon icon;
  std::thread loop;
  std::atomic<std::thread::id> loop_id{};
  std::atomic<std::thread::id> setup_id{};
  std::atomic<int> setups{0};
  std::atomic<int> no_host_calls{0};
  std::atomic<bool> ended{false};
  std::exception_ptr failure;

  RunningIcon(Menu menu, std::string title = "Kestrix Server Manager", std::chrono::duration<double> host_wait = 5s)
      : icon("kx_test_icon", test_image(0), std::move(title), std::move(menu)) {
    icon.set_host_wait(host_wait);
  }
  void start() {
    loop = std::thread([this] {
      loop_id = std::this_thread::get_id();
      try {
        icon.run(
            [this](Icon&) {
              setup_id = std::this_thread::get_id();
              ++setups;
            },
            [this](Icon&) { ++no_host_calls; });
      } catch (...) {
        failure = std::current_exception();
      }
      ended = true;
    });
  }
  bool wait_ready() {
    return kxtest::wait_until([&] { return setups > 0 || ended; }, 10s) && setups > 0;
  }
  void join() {
    if (loop.joinable()) loop.join();
  }
  ~RunningIcon() {
    icon.stop();
    join();
  }
};

Menu plain_menu(std::function<void(Icon&, const MenuItem&)> on_open = {}) {
  Menu m;
  m.emplace_back(std::string("status"), MenuAction{}, false);
  m.push_back(MenuItem::make_separator());
  m.emplace_back(std::string("Open Server Manager"), on_open, true, true);
  m.emplace_back(std::string("Open_logs folder"));
  return m;
}

TEST(TrayIcon, ItemAppearsWithItsPropertiesPassiveUntilVisible) {
  SniHost host;
  RunningIcon r(plain_menu(), "Kestrix Server Manager");
  r.start();
  ASSERT_TRUE(r.wait_ready());
  EXPECT_EQ(r.setups, 1);
  EXPECT_NE(r.setup_id.load(), r.loop_id.load());
  ASSERT_EQ(host.items().size(), 1u);
  EXPECT_EQ(host.registrations(), 1);

  auto p = host.item();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "kx_test_icon");
  EXPECT_EQ(p->category, "ApplicationStatus");
  EXPECT_EQ(p->title, "Kestrix Server Manager");
  EXPECT_EQ(p->tooltip_title, "Kestrix Server Manager");
  EXPECT_EQ(p->status, "Passive");
  EXPECT_FALSE(p->item_is_menu);
  EXPECT_EQ(p->menu, "/MenuBar");
  EXPECT_EQ(p->icon, test_image(0));

  r.icon.set_visible(true);
  EXPECT_TRUE(host.item_active_within(5s));
  EXPECT_TRUE(kxtest::wait_until([&] { return host.signal_count("NewStatus") > 0; }, 5s));
  EXPECT_TRUE(r.icon.visible());
}

TEST(TrayIcon, ImageAndTitleSetFromAnotherThreadReachTheHost) {
  SniHost host;
  RunningIcon r(plain_menu());
  r.start();
  ASSERT_TRUE(r.wait_ready());
  std::thread([&] {
    r.icon.set_image(test_image(7));
    r.icon.set_title("Kestrix Server Manager — server running");
  }).join();
  EXPECT_TRUE(kxtest::wait_until(
      [&] {
        auto p = host.item();
        return p && p->icon == test_image(7) && p->title == "Kestrix Server Manager — server running";
      },
      5s));
  auto p = host.item();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tooltip_title, "Kestrix Server Manager — server running");
  EXPECT_EQ(r.icon.title(), "Kestrix Server Manager — server running");
  EXPECT_TRUE(kxtest::wait_until(
      [&] {
        return host.signal_count("NewIcon") > 0 && host.signal_count("NewTitle") > 0 &&
               host.signal_count("NewToolTip") > 0;
      },
      5s));
}

TEST(TrayIcon, TextThatIsNotUtf8IsShownRepaired) {
  SniHost host;
  Menu m;
  m.emplace_back(std::string("bad \xfe label"));
  RunningIcon r(std::move(m), "bad \xff title");
  r.start();
  ASSERT_TRUE(r.wait_ready());
  auto p = host.item();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title, "bad \uFFFD title");
  auto entries = host.menu();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].label, "bad \uFFFD label");
  EXPECT_TRUE(r.icon.notify("\xff", "\xc3"));
  ASSERT_EQ(host.notifications().size(), 1u);
  EXPECT_EQ(host.notifications()[0].title, "\uFFFD");
}

TEST(TrayIcon, MenuShowsLabelsFlagsSeparatorsAndTheDefault) {
  SniHost host;
  RunningIcon r(plain_menu());
  r.start();
  ASSERT_TRUE(r.wait_ready());
  auto m = host.menu();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].label, "status");
  EXPECT_FALSE((*m)[0].enabled);
  EXPECT_TRUE((*m)[1].separator);
  EXPECT_EQ((*m)[2].label, "Open Server Manager");
  EXPECT_TRUE((*m)[2].enabled);
  EXPECT_TRUE((*m)[2].is_default);
  // An underscore is shown as itself, not taken as a mnemonic mark.
  EXPECT_EQ((*m)[3].label, "Open_logs folder");
  EXPECT_FALSE((*m)[3].is_default);
}

TEST(TrayIcon, TextCallbackShowsTheTextStoredLast) {
  SniHost host;
  std::mutex mu;
  std::string stored = "one";
  std::atomic<int> calls{0};
  Menu m;
  m.emplace_back(TextCallback([&](const MenuItem&) {
    ++calls;
    std::lock_guard<std::mutex> l(mu);
    return stored;
  }));
  RunningIcon r(std::move(m));
  r.start();
  ASSERT_TRUE(r.wait_ready());
  auto label = [&](bool about_to_show) {
    auto entries = host.menu("", about_to_show);
    return entries && !entries->empty() ? (*entries)[0].label : std::string("<none>");
  };
  EXPECT_EQ(label(false), "one");

  // A refresh draws the entry again.
  {
    std::lock_guard<std::mutex> l(mu);
    stored = "two";
  }
  r.icon.update_menu();
  EXPECT_TRUE(kxtest::wait_until([&] { return label(false) == "two"; }, 5s));

  // So does the host's "about to show".
  {
    std::lock_guard<std::mutex> l(mu);
    stored = "three";
  }
  int before = calls;
  EXPECT_EQ(label(true), "three");
  EXPECT_GT(calls, before);
}

TEST(TrayIcon, MenuActionsRunOnTheIconThreadWithIconAndEntry) {
  SniHost host;
  std::atomic<std::thread::id> action_thread{};
  std::atomic<Icon*> got_icon{nullptr};
  std::mutex mu;
  std::string got_text;
  std::atomic<int> failing_calls{0};
  Menu m;
  m.emplace_back(std::string("Check /health"), [&](Icon& icon, const MenuItem& item) {
    std::lock_guard<std::mutex> l(mu);
    got_text = item.current_text();
    got_icon = &icon;
    action_thread = std::this_thread::get_id();
  });
  // A failing action or text leaves the loop running.
  m.emplace_back(TextCallback([](const MenuItem&) -> std::string { throw std::runtime_error("no"); }),
                 [&](Icon&, const MenuItem&) {
                   ++failing_calls;
                   throw std::runtime_error("boom");
                 });
  RunningIcon r(std::move(m));
  r.start();
  ASSERT_TRUE(r.wait_ready());
  ASSERT_TRUE(host.click(2));
  EXPECT_TRUE(kxtest::wait_until([&] { return failing_calls == 1; }, 5s));
  ASSERT_TRUE(host.click_label("Check /health"));
  ASSERT_TRUE(kxtest::wait_until([&] { return got_icon.load() != nullptr; }, 5s));
  EXPECT_EQ(action_thread.load(), r.loop_id.load());
  EXPECT_EQ(got_icon.load(), &r.icon);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(got_text, "Check /health");
}

TEST(TrayIcon, ActivateRunsTheDefaultEntryOnly) {
  SniHost host;
  std::atomic<int> opened{0}, other{0};
  Menu m = plain_menu([&](Icon&, const MenuItem&) { ++opened; });
  m[3].action = [&](Icon&, const MenuItem&) { ++other; };
  RunningIcon r(std::move(m));
  r.start();
  ASSERT_TRUE(r.wait_ready());
  ASSERT_TRUE(host.activate());
  EXPECT_TRUE(kxtest::wait_until([&] { return opened == 1; }, 5s));

  // A menu without a default entry: a click on the icon does nothing.
  Menu none;
  none.emplace_back(std::string("x"), [&](Icon&, const MenuItem&) { ++other; });
  r.icon.set_menu(std::move(none));
  ASSERT_TRUE(kxtest::wait_until([&] { return host.menu() && host.menu()->size() == 1; }, 5s));
  ASSERT_TRUE(host.activate());
  // A click on a live entry afterwards proves the Activate before it was handled.
  ASSERT_TRUE(host.click(1));
  EXPECT_TRUE(kxtest::wait_until([&] { return other == 1; }, 5s));
  EXPECT_EQ(opened, 1);
}

TEST(TrayIcon, EventsForEntriesThatCannotRunAreIgnored) {
  SniHost host;
  std::atomic<int> runs{0};
  auto count = [&](Icon&, const MenuItem&) { ++runs; };
  Menu m;
  m.emplace_back(std::string("disabled"), count, false);
  m.push_back(MenuItem::make_separator());
  m.emplace_back(std::string("a"), count);
  m.emplace_back(std::string("b"), count);
  RunningIcon r(std::move(m));
  r.start();
  ASSERT_TRUE(r.wait_ready());

  Menu shorter;
  shorter.emplace_back(std::string("only"), count);
  r.icon.set_menu(std::move(shorter));
  ASSERT_TRUE(kxtest::wait_until([&] { return host.menu() && host.menu()->size() == 1; }, 5s));
  EXPECT_TRUE(kxtest::wait_until([&] { return host.signal_count("LayoutUpdated") > 0; }, 5s));

  for (int id : {4, 3, 99, -1, 0}) EXPECT_TRUE(host.click(id)) << id;  // removed, root, garbage
  r.icon.set_menu(plain_menu());
  ASSERT_TRUE(kxtest::wait_until([&] { return host.menu() && host.menu()->size() == 4; }, 5s));
  for (int id : {1, 2}) EXPECT_TRUE(host.click(id)) << id;  // disabled, separator
  // Still serving, and the one valid click below is the only one that ran.
  Menu last;
  last.emplace_back(std::string("only"), count);
  r.icon.set_menu(std::move(last));
  ASSERT_TRUE(kxtest::wait_until([&] { return host.menu() && host.menu()->size() == 1; }, 5s));
  ASSERT_TRUE(host.click(1));
  EXPECT_TRUE(kxtest::wait_until([&] { return runs == 1; }, 5s));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(runs, 1);
}

TEST(TrayIcon, StopFromAMenuActionEndsRunAndStopTwiceIsHarmless) {
  SniHost host;
  Menu m;
  m.emplace_back(std::string("Quit Manager"), [](Icon& icon, const MenuItem&) {
    icon.stop();
    icon.stop();
  });
  RunningIcon r(std::move(m));
  r.start();
  ASSERT_TRUE(r.wait_ready());
  ASSERT_TRUE(host.click(1));
  ASSERT_TRUE(kxtest::wait_until([&] { return r.ended.load(); }, 5s));
  r.join();
  EXPECT_FALSE(r.failure);
  // The icon leaves the host with the loop.
  EXPECT_TRUE(kxtest::wait_until([&] { return host.items().empty(); }, 5s));
  // After the end, every operation is harmless.
  r.icon.stop();
  r.icon.set_title("after");
  r.icon.set_image(test_image(3));
  r.icon.set_menu({});
  r.icon.update_menu();
  r.icon.set_visible(true);
  EXPECT_EQ(r.icon.title(), "after");
}

TEST(TrayIcon, StopFromAnotherThreadAndBeforeRun) {
  SniHost host;
  RunningIcon r(plain_menu());
  r.start();
  ASSERT_TRUE(r.wait_ready());
  std::thread([&] { r.icon.stop(); }).join();
  ASSERT_TRUE(kxtest::wait_until([&] { return r.ended.load(); }, 5s));
  r.join();
  EXPECT_FALSE(r.failure);

  // Stopped before it ran: run returns at once, without registering.
  Icon early("kx_early", test_image(1), "t", plain_menu());
  early.stop();
  std::atomic<bool> setup_called{false};
  early.run([&](Icon&) { setup_called = true; });
  EXPECT_FALSE(setup_called);
  EXPECT_EQ(host.registrations(), 1);
}

TEST(TrayIcon, RegistersAgainWhenTheWatcherComesBack) {
  SniHost host;
  RunningIcon r(plain_menu());
  r.start();
  ASSERT_TRUE(r.wait_ready());
  host.stop_watcher();
  ASSERT_TRUE(host.items().empty());
  host.start_watcher();
  EXPECT_TRUE(kxtest::wait_until([&] { return host.registrations() == 2 && host.items().size() == 1; }, 5s));
  auto p = host.item();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "kx_test_icon");
  EXPECT_EQ(r.setups, 1);  // set-up only once
}

// A panel that starts after the manager, before or after the host wait has run out: the item
// waits on the bus and registers when the watcher comes; only the later one is told it waits.
TEST(TrayIcon, WaitsForAWatcherThatComesLate) {
  struct Case {
    const char* name;
    std::chrono::duration<double> host_wait;
    int no_host_calls;
  };
  const Case cases[] = {
      {"within the wait", 5s, 0},
      {"after the wait", 300ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SniHost host({.watcher = false});
    RunningIcon r(plain_menu(), "t", c.host_wait);
    r.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(r.setups, 0);
    EXPECT_FALSE(r.ended) << "no watcher yet is no failure";
    host.start_watcher();
    ASSERT_TRUE(r.wait_ready());
    EXPECT_EQ(host.items().size(), 1u);
    EXPECT_EQ(r.no_host_calls, c.no_host_calls);
    auto m = host.menu();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 4u);
    r.icon.stop();
    r.join();
    EXPECT_FALSE(r.failure);
  }
}

// Only the watcher's own error reply is a refusal: the icon fails to start at once.
TEST(TrayIcon, AWatcherThatRefusesIsAStartFailure) {
  SniHost host({.register_reply = SniHostOptions::Register::refuse});
  RunningIcon r(plain_menu(), "t", 500ms);
  r.start();
  ASSERT_TRUE(kxtest::wait_until([&] { return r.ended.load(); }, 15s));
  r.join();
  ASSERT_TRUE(r.failure);
  EXPECT_THROW(std::rethrow_exception(r.failure), IconStartError);
  EXPECT_EQ(r.setups, 0);
}

// A watcher that owns its name but is slow to answer (a panel still starting, a loaded login)
// is no refusal, however long it takes; nor is one that leaves without answering. The item
// registers once a watcher answers, and while a registration waits for its answer the host
// wait does not report that there is no host, up to the answer wait: a watcher silent for
// longer may hang for good, and the caller is told there is no host yet.
struct SlowWatcherCase {
  const char* name;
  SniHostOptions host;
  std::chrono::duration<double> wait_first;  // beyond the 5 s a D-Bus call waits by default
  std::function<void(SniHost&)> then;        // what the desktop does next
  int no_host_calls;
  std::chrono::duration<double> answer_wait = 25s;
};

void PrintTo(const SlowWatcherCase& c, std::ostream* os) { *os << c.name; }

class TrayIconSlowWatcher : public testing::TestWithParam<SlowWatcherCase> {};

TEST_P(TrayIconSlowWatcher, IsNoRefusalAndTheItemRegistersWhenAWatcherAnswers) {
  const SlowWatcherCase& c = GetParam();
  SniHost host(c.host);
  RunningIcon r(plain_menu(), "t", 1s);
  r.icon.set_answer_wait(c.answer_wait);
  r.start();
  std::this_thread::sleep_for(c.wait_first);
  EXPECT_FALSE(r.ended) << "no refusal came";
  EXPECT_EQ(r.setups, 0);
  if (c.then) c.then(host);
  ASSERT_TRUE(kxtest::wait_until([&] { return r.setups > 0 || r.ended; }, 20s));
  EXPECT_EQ(r.setups, 1);
  EXPECT_EQ(host.items().size(), 1u);
  EXPECT_EQ(r.no_host_calls, c.no_host_calls);
  auto m = host.menu();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 4u);
  r.icon.stop();
  r.join();
  EXPECT_FALSE(r.failure);
}

using Register = SniHostOptions::Register;

INSTANTIATE_TEST_SUITE_P(
    Watchers, TrayIconSlowWatcher,
    testing::Values(
        SlowWatcherCase{"AnswersAfter8s", {.register_reply = Register::delay, .register_delay = 8000ms}, 2s, {}, 0},
        SlowWatcherCase{"NeverAnswersAndIsReplacedByARealOne",
                        {.register_reply = Register::ignore},
                        6s,
                        [](SniHost& h) { h.replace_watcher(Register::accept); },
                        0},
        // Once the silent one has left, no registration waits: then the host wait tells.
        SlowWatcherCase{"NeverAnswersEndsAndANewOneComes",
                        {.register_reply = Register::ignore},
                        6s,
                        [](SniHost& h) {
                          h.stop_watcher();
                          std::this_thread::sleep_for(500ms);
                          h.start_watcher(Register::accept);
                        },
                        1},
        // Silent past the answer wait: told, and the late answer still registers the item.
        SlowWatcherCase{
            "AnswersAfterTheAnswerWait", {.register_reply = Register::delay, .register_delay = 5000ms}, 3s, {}, 1, 1s},
        SlowWatcherCase{"NeverAnswersPastTheAnswerWaitAndIsReplaced",
                        {.register_reply = Register::ignore},
                        3s,
                        [](SniHost& h) { h.replace_watcher(Register::accept); },
                        1,
                        1s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrayIcon, BalloonsReachTheNotificationServer) {
  SniHost host;
  Icon idle("kx_idle", test_image(0), "t", {});
  // Before (and without) the loop.
  EXPECT_TRUE(idle.notify("Kestrix Server Manager", "Opened existing manager window"));

  // From another thread while the loop runs, and from a menu action on the loop's own thread,
  // where notify would have to wait on the server and so refuses: the action hands the
  // balloon over instead and learns its outcome later.
  std::atomic<bool> notify_refused{false};
  std::atomic<int> from_action{-1};
  Menu m;
  m.emplace_back(std::string("Stop service"), [&](Icon& icon, const MenuItem&) {
    try {
      icon.notify("Stop service", "never posted");
    } catch (const std::logic_error&) {
      notify_refused = true;
    }
    icon.notify_later("Stop service", "another action is still running", [&](bool posted) { from_action = posted; });
  });
  RunningIcon r(std::move(m));
  r.start();
  ASSERT_TRUE(r.wait_ready());
  bool posted = false;
  std::thread([&] { posted = r.icon.notify("Start service", "Failed: timed out"); }).join();
  EXPECT_TRUE(posted);
  ASSERT_TRUE(host.click(1));
  ASSERT_TRUE(kxtest::wait_until([&] { return from_action >= 0; }, 5s));
  EXPECT_EQ(from_action, 1);
  EXPECT_TRUE(notify_refused);
  ASSERT_TRUE(kxtest::wait_until([&] { return host.notifications().size() == 3; }, 5s));

  auto notes = host.notifications();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2].text, "another action is still running");
  EXPECT_EQ(notes[0].title, "Kestrix Server Manager");
  EXPECT_EQ(notes[0].text, "Opened existing manager window");
  EXPECT_EQ(notes[1].title, "Start service");
  EXPECT_EQ(notes[1].text, "Failed: timed out");
  for (const auto& n : notes) {
    EXPECT_EQ(n.app_name, "Kestrix Server Manager");
    EXPECT_EQ(n.replaces_id, 0u);
    EXPECT_EQ(n.icon, "");
    EXPECT_EQ(n.timeout, -1);
    EXPECT_EQ(n.actions, 0u);
    EXPECT_EQ(n.hints, 0u);
  }
}

// Once the connection is open and the server known, a balloon is one Notify: the server's
// owner is followed from the bus's signals, not asked for before every balloon.
TEST(TrayIcon, ABalloonCostsOneCallOnceTheServerIsKnown) {
  SniHost host({.monitor_bus = true});
  Icon icon("kx_calls", test_image(0), "t", {});
  ASSERT_TRUE(icon.notify("Health check", "OK (warm-up)"));
  const int bus_before = host.bus_calls("");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(icon.notify("Health check", "OK " + std::to_string(i)));
  EXPECT_EQ(host.bus_calls("") - bus_before, 0) << host.bus_calls("GetNameOwner") << " GetNameOwner calls";
  EXPECT_EQ(host.notify_calls("Notify"), 11);
  EXPECT_EQ(host.notify_calls("GetCapabilities"), 1);
}

TEST(TrayIcon, BalloonTextIsEscapedOnlyForAServerThatReadsMarkup) {
  struct Case {
    const char* name;
    bool markup;
    const char* shown;
  };
  const Case cases[] = {
      {"plain text server", false, "Failed: /opt/R&D/<new> is not a file"},
      {"markup server", true, "Failed: /opt/R&amp;D/&lt;new&gt; is not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SniHost host({.body_markup = c.markup});
    Icon icon("kx_markup", test_image(0), "t", {});
    ASSERT_TRUE(icon.notify("Start <server> & more", "Failed: /opt/R&D/<new> is not a file"));
    auto notes = host.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, c.shown);
    EXPECT_EQ(notes[0].title, "Start <server> & more");  // the summary is never markup
  }
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The descriptors open now, once no count taken 20 ms apart differs from the one before: a
// descriptor that some thread has open only for a moment is not counted.
int settled_descriptors() {
  int last = open_descriptors();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(20ms);
    const int now = open_descriptors();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// The manager posts a balloon for every tray action and health check for as long as it runs.
TEST(TrayIcon, BalloonsLeaveNoDescriptorsBehind) {
  SniHost host;
  Icon icon("kx_fds", test_image(0), "t", {});
  ASSERT_TRUE(icon.notify("Health check", "OK (warm-up)"));
  const int before = settled_descriptors();
  for (int i = 0; i < 10; ++i) {
    bool posted = false;
    std::thread([&] { posted = icon.notify("Health check", "OK (http://127.0.0.1/health)"); }).join();
    ASSERT_TRUE(posted);
  }
  EXPECT_EQ(host.notifications().size(), 11u);
  // A finished call's own context is let go by GDBus's worker thread a moment after the call
  // returns, so its descriptor may still be open here; a leak never goes.
  EXPECT_TRUE(kxtest::wait_until([&] { return open_descriptors() <= before; }, 5s))
      << open_descriptors() << " descriptors open, " << before << " before";
}

// One thread's balloons arrive in the order it posted them, and the server's capabilities are
// asked once for them all, then again once another server has taken the name.
TEST(TrayIcon, BalloonsKeepTheirOrderAndAskCapabilitiesOncePerServer) {
  SniHost host;
  Icon icon("kx_order", test_image(0), "t", {});
  std::atomic<int> reported{0};
  for (int i = 0; i < 20; ++i)
    icon.notify_later("n", std::to_string(i) + " <b>", [&](bool posted) { reported += posted; });
  ASSERT_TRUE(kxtest::wait_until([&] { return reported == 20; }, 10s));
  auto notes = host.notifications();
  ASSERT_EQ(notes.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(notes[i].text, std::to_string(i) + " <b>");
  EXPECT_EQ(host.notify_calls("GetCapabilities"), 1);

  host.replace_notification_server(/*body_markup=*/true);
  ASSERT_TRUE(icon.notify("n", "after <b>"));
  ASSERT_TRUE(icon.notify("n", "again <b>"));
  notes = host.notifications();
  ASSERT_EQ(notes.size(), 22u);
  EXPECT_EQ(notes[20].text, "after &lt;b&gt;") << "the new server reads markup";
  EXPECT_EQ(notes[21].text, "again &lt;b&gt;");
  EXPECT_EQ(host.notify_calls("GetCapabilities"), 2);
}

// A notification server that takes calls and never answers holds neither the menu nor the
// thread that posts from a menu action; the balloon is reported not posted once its wait ends.
TEST(TrayIcon, SilentNotificationServerHoldsNeitherTheMenuNorItsCaller) {
  SniHost host({.notifications_silent = true});
  std::atomic<int> outcome{-1};
  std::atomic<bool> action_returned{false};
  Menu m;
  m.emplace_back(std::string("Stop service"), [&](Icon& icon, const MenuItem&) {
    icon.notify_later("Stop server", "Failed: another action is still running", [&](bool posted) { outcome = posted; });
    action_returned = true;
  });
  RunningIcon r(std::move(m));
  r.start();
  ASSERT_TRUE(r.wait_ready());
  ASSERT_TRUE(host.click(1));
  ASSERT_TRUE(kxtest::wait_until([&] { return host.notify_calls("GetCapabilities") > 0; }, 5s));
  // The host's reads give up after 3 s, less than a balloon's wait on this server.
  for (int i = 0; i < 3; ++i) {
    auto entries = host.menu();
    ASSERT_TRUE(entries) << "the menu answers while the balloon waits";
    EXPECT_EQ(entries->size(), 1u);
  }
  EXPECT_TRUE(action_returned);
  EXPECT_TRUE(kxtest::wait_until([&] { return outcome >= 0; }, 15s));
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(host.notifications().empty());
}

bool on_balloons_thread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::string(name) == "tray-balloons";
}

// A server that owns its name and never answers, behind a thousand balloons: it is asked what it
// can do once (the time-out counts as its answer until another server takes the name), the queue
// keeps only the newest balloons, a caller waiting behind them is answered within one Notify
// time-out, and what was dropped is one INFO record once the queue has caught up.
TEST(TrayIcon, SilentNotificationServerHoldsNoCallerBehindItsBacklog) {
  SniHost host({.notifications_silent = true});
  kxtest::LogCapture records;
  auto icon = std::make_shared<Icon>("kx_backlog", test_image(0), "t", Menu{});
  std::atomic<int> reported{0};
  std::atomic<int> posted{0};
  std::atomic<int> dropped{0};  // reported at once, on the thread that queued a later balloon
  for (int i = 0; i < 1000; ++i)
    icon->notify_later("Stop server", "Failed: another action is still running", [&](bool ok) {
      posted += ok;
      dropped += !on_balloons_thread();
      ++reported;
    });
  // The health check's outcome, posted and waited for as "tray-health" does.
  auto check = std::make_shared<std::promise<bool>>();
  std::future<bool> check_posted = check->get_future();
  std::thread([icon, check] { check->set_value(icon->notify("Health check", "Failed: connection refused")); }).detach();
  ASSERT_EQ(check_posted.wait_for(kxtest::scaled(20s)), std::future_status::ready)
      << "the check waits behind the backlog; GetCapabilities calls so far: " << host.notify_calls("GetCapabilities");
  EXPECT_FALSE(check_posted.get());
  EXPECT_GE(dropped, 900) << "the oldest are dropped, and reported not posted at once";
  // Two balloons on: each has cost its Notify alone.
  ASSERT_TRUE(kxtest::wait_until([&] { return host.notify_calls("Notify") == 2; }, 20s));
  EXPECT_EQ(host.notify_calls("GetCapabilities"), 1);

  // Another server that never answers is asked again, once.
  host.replace_notification_server(/*body_markup=*/false, /*silent=*/true);
  ASSERT_TRUE(kxtest::wait_until([&] { return host.notify_calls("GetCapabilities") == 2; }, 20s));
  // One that answers gets what is left, and the balloon that its caller gave up on is not among it.
  host.replace_notification_server(/*body_markup=*/false);
  ASSERT_TRUE(kxtest::wait_until([&] { return reported == 1000; }, 30s)) << reported << " reported";
  EXPECT_GT(posted, 0);
  const auto notes = host.notifications();
  EXPECT_EQ(static_cast<int>(notes.size()), posted.load());
  for (const auto& n : notes) EXPECT_EQ(n.title, "Stop server");

  const std::string record = "INFO gui.tray_icon: " + std::to_string(dropped.load()) +
                             " balloons were dropped unposted: the notification server did not keep up with them";
  EXPECT_TRUE(kxtest::wait_until([&] { return records.has_prefix(record); }, 5s));
  EXPECT_EQ(records.lines(), std::vector<std::string>{record});
}

// The loop's state belongs to the thread inside run(): a call from any other thread is refused
// with the report, and the loop goes on; inside a GLib callback that report is an ERROR record.
TEST(TrayIcon, LoopStateTouchedFromAnotherThreadIsRefused) {
  SniHost host;
  RunningIcon r(plain_menu());
  r.start();
  ASSERT_TRUE(r.wait_ready());
  auto& impl = gui::tray_icon::detail::impl_of(r.icon);
  const std::string report = "the tray icon's loop state used from a thread that does not own it";
  try {
    gui::tray_icon::detail::redraw_menu(impl, true);
    ADD_FAILURE() << "not refused";
  } catch (const threading::WrongThreadError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(report)) << e.what();
  }
  {
    kxtest::LogCapture records;
    gui::tray_icon::detail::guarded("a test callback", [&] { gui::tray_icon::detail::redraw_menu(impl, true); });
    ASSERT_EQ(records.lines().size(), 1u);
    EXPECT_TRUE(records.lines()[0].starts_with("ERROR gui.tray_icon: unexpected failure in a test callback: " + report))
        << records.lines()[0];
  }
  auto m = host.menu();
  ASSERT_TRUE(m) << "the loop still serves the menu";
  EXPECT_EQ(m->size(), 4u);
}

// An exception inside a callback that GLib calls ends in the facility's record, never in
// GLib's C frames (which would end the process).
TEST(TrayIcon, ExceptionInAGlibCallbackIsReportedAndTheLoopGoesOn) {
  kxtest::LogCapture records;
  GMainContext* ctx = g_main_context_new();
  int after = 0;
  GSource* throwing = g_idle_source_new();
  g_source_set_callback(
      throwing,
      [](gpointer) -> gboolean {
        gui::tray_icon::detail::guarded("a test callback", [] { throw std::runtime_error("boom"); });
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  g_source_attach(throwing, ctx);
  g_source_unref(throwing);
  GSource* next = g_idle_source_new();
  g_source_set_callback(
      next,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_REMOVE;
      },
      &after, nullptr);
  g_source_attach(next, ctx);
  g_source_unref(next);
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_unref(ctx);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(records.lines(),
            std::vector<std::string>{"ERROR gui.tray_icon: unexpected failure in a test callback: boom"});
}

TEST(TrayIcon, NoNotificationServerMeansNotPosted) {
  SniHost host({.notifications = false});
  RunningIcon r(plain_menu());
  r.start();
  ASSERT_TRUE(r.wait_ready());
  EXPECT_FALSE(r.icon.notify("Kestrix Server Manager", "text"));
}

// The bus ending under a running icon takes the icon with it: run() ends and says why.
TEST(TrayIcon, RunEndsWhenTheSessionBusCloses) {
  SniHost host;
  RunningIcon r(plain_menu());
  r.start();
  ASSERT_TRUE(r.wait_ready());
  host.end_bus();
  ASSERT_TRUE(kxtest::wait_until([&] { return r.ended.load(); }, 15s)) << "run() goes on without a bus";
  r.join();
  ASSERT_TRUE(r.failure);
  EXPECT_THROW(std::rethrow_exception(r.failure), SessionBusClosedError);
  EXPECT_EQ(r.setups, 1);
  r.icon.stop();
  EXPECT_FALSE(r.icon.notify("t", "no bus")) << "a balloon without a bus is not posted";
}

// The item's bus name is made from the PID, which is unique only within one PID namespace: a
// name held by someone else is skipped for the next number, a few times over.
TEST(TrayIcon, ABusNameTakenByAnotherIsSkippedForTheNextNumber) {
  struct Case {
    const char* what;
    int taken;  // names held ahead of the icon's next one
    bool starts;
  };
  const Case cases[] = {
      {"the next two taken", 2, true},
      {"every name it tries taken", gui::tray_icon::detail::BUS_NAME_TRIES, false},
  };
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SniHost host;
    // A first icon shows which number this process has come to.
    int last = 0;
    {
      RunningIcon first(plain_menu());
      first.start();
      ASSERT_TRUE(first.wait_ready());
      const auto items = host.items();
      ASSERT_EQ(items.size(), 1u);
      ASSERT_TRUE(items[0].starts_with(prefix)) << items[0];
      last = std::stoi(items[0].substr(prefix.size()));
    }
    kxtest::BusNameHolder other;
    for (int i = 1; i <= c.taken; ++i) ASSERT_TRUE(other.take(prefix + std::to_string(last + i)));
    RunningIcon r(plain_menu());
    r.start();
    ASSERT_TRUE(kxtest::wait_until([&] { return r.setups > 0 || r.ended; }, 10s));
    if (c.starts) {
      EXPECT_EQ(r.setups, 1);
      const std::string expected = prefix + std::to_string(last + c.taken + 1);
      EXPECT_TRUE(kxtest::wait_until(
          [&] {
            const auto items = host.items();
            return std::find(items.begin(), items.end(), expected) != items.end();
          },
          5s))
          << "registered as " << expected;
      r.icon.stop();
      r.join();
      EXPECT_FALSE(r.failure);
    } else {
      r.join();
      ASSERT_TRUE(r.failure);
      try {
        std::rethrow_exception(r.failure);
      } catch (const IconStartError& e) {
        EXPECT_NE(std::string(e.what()).find("taken"), std::string::npos) << e.what();
      } catch (...) {
        ADD_FAILURE() << "not a failed start";
      }
    }
  }
}

// Two threads calling run() at the same moment: one runs the loop, the other is refused.
TEST(TrayIcon, OnlyOneOfTwoRunsAtOnceRunsTheLoop) {
  SniHost host;
  Icon icon("kx_twice", test_image(0), "t", plain_menu());
  std::barrier together(2);
  std::atomic<int> refused{0}, other_failures{0}, ended{0};
  auto runner = [&] {
    together.arrive_and_wait();
    try {
      icon.run();
    } catch (const std::logic_error&) {
      ++refused;
    } catch (...) {
      ++other_failures;
    }
    ++ended;
  };
  std::thread a(runner), b(runner);
  EXPECT_TRUE(kxtest::wait_until([&] { return refused + other_failures > 0; }, 10s));
  EXPECT_TRUE(kxtest::wait_until([&] { return !host.items().empty(); }, 10s));
  icon.stop();
  if (!kxtest::wait_until([&] { return ended == 2; }, 10s)) {
    std::fprintf(stderr, "a run did not end after stop(): both ran a loop\n");
    std::_Exit(3);
  }
  a.join();
  b.join();
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(other_failures, 0);
  EXPECT_EQ(host.registrations(), 1);
}

// An icon destroyed while one of its callbacks still runs on another thread waits for it, so
// the callback's icon stays valid to its end.
TEST(TrayIcon, DestroyingTheIconWaitsForACallbackStillRunning) {
  struct Case {
    const char* name;
    bool watcher;      // false: the host wait runs out and `no_host_yet` is called
    bool menu_action;  // the callback is a menu action, on the loop's thread
  };
  const Case cases[] = {
      {"setup", true, false},
      {"no_host_yet", false, false},
      {"menu action", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SniHost host({.watcher = c.watcher});
    std::atomic<bool> started{false}, finished{false};
    std::string seen_name;
    auto slow = [&](Icon& icon) {
      started = true;
      std::this_thread::sleep_for(500ms);
      seen_name = icon.name();
      finished = true;
    };
    Menu m;
    if (c.menu_action) m.emplace_back(std::string("slow"), [&](Icon& icon, const MenuItem&) { slow(icon); });
    auto icon = std::make_unique<Icon>("kx_lifetime", test_image(0), "t", std::move(m));
    icon->set_host_wait(200ms);
    Icon* raw = icon.get();
    std::thread loop([&, raw] {
      try {
        if (c.menu_action) raw->run();
        else if (c.watcher) raw->run(slow);
        else raw->run({}, slow);
      } catch (...) {
      }
    });
    if (c.menu_action) {
      ASSERT_TRUE(kxtest::wait_until([&] { return !host.items().empty(); }, 10s));
      ASSERT_TRUE(host.click(1));
    }
    ASSERT_TRUE(kxtest::wait_until([&] { return started.load(); }, 10s));
    std::thread([&] {
      raw->stop();
      icon.reset();
    }).join();
    EXPECT_TRUE(finished) << "the icon was gone while its callback ran";
    loop.join();
    EXPECT_EQ(seen_name, "kx_lifetime");
  }
}

// The names a host asks for choose the properties it gets, however many it names.
TEST(TrayIcon, MenuPropertiesAreTheOnesTheHostNames) {
  SniHost host;
  Menu m;
  m.emplace_back(std::string("Open Server Manager"), MenuAction{}, true, true);
  RunningIcon r(std::move(m));
  r.start();
  ASSERT_TRUE(r.wait_ready());
  const std::string service = host.items().front();
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      host.bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(conn);
  auto keys_of = [](GVariant* props) {
    std::set<std::string> keys;
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const gchar* key;
    GVariant* value;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      keys.insert(key);
      g_variant_unref(value);
    }
    return keys;
  };
  // The keys of entry 1 as GetLayout and as GetGroupProperties give them.
  auto ask = [&](const std::vector<std::string>& names) {
    std::vector<const char*> strv;
    for (const auto& n : names) strv.push_back(n.c_str());
    strv.push_back(nullptr);
    std::pair<std::set<std::string>, std::set<std::string>> out;
    GVariant* layout = g_dbus_connection_call_sync(conn, service.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                                   "GetLayout", g_variant_new("(ii^as)", 1, 0, strv.data()),
                                                   G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 3000,
                                                   nullptr, nullptr);
    if (layout) {
      GVariant* props = nullptr;
      g_variant_get(layout, "(u(i@a{sv}av))", nullptr, nullptr, &props, nullptr);
      out.first = keys_of(props);
      g_variant_unref(props);
      g_variant_unref(layout);
    }
    const gint32 ids[] = {1};
    GVariant* group = g_dbus_connection_call_sync(
        conn, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
        g_variant_new("(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 1, sizeof(gint32)), strv.data()),
        G_VARIANT_TYPE("(a(ia{sv}))"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (group) {
      GVariant* list = g_variant_get_child_value(group, 0);
      if (g_variant_n_children(list) == 1) {
        GVariant* props = nullptr;
        g_variant_get_child(list, 0, "(i@a{sv})", nullptr, &props);
        out.second = keys_of(props);
        g_variant_unref(props);
      }
      g_variant_unref(list);
      g_variant_unref(group);
    }
    return out;
  };
  std::vector<std::string> many(20000, "x-unknown");
  many.push_back("enabled");
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::set<std::string> keys;
  };
  const Case cases[] = {
      {"none named: all", {}, {"label", "enabled", "visible", "x-kestrix-default"}},
      {"one", {"label"}, {"label"}},
      {"repeated and unknown", {"label", "nope", "label"}, {"label"}},
      {"two", {"visible", "enabled"}, {"enabled", "visible"}},
      {"only unknown", {"nope"}, {}},
      {"many, one known", many, {"enabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [layout, group] = ask(c.names);
    EXPECT_EQ(layout, c.keys);
    EXPECT_EQ(group, c.keys);
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

TEST(TrayIcon, NoReachableSessionBusIsAMissingComponent) {
  kxtest::ScopedEnv vars;
  const char* const addresses[] = {nullptr, "", "  ", "unix:path=/nonexistent/kx-bus"};
  for (const char* a : addresses) {
    SCOPED_TRACE(a ? std::string("'") + a + "'" : "unset");
    vars.set("DBUS_SESSION_BUS_ADDRESS", a);
    EXPECT_THROW(gui::tray_icon::check_available(), MissingSessionBusError);
    Icon icon("kx_nobus", test_image(0), "t", plain_menu());
    EXPECT_THROW(icon.run(), MissingSessionBusError);
    EXPECT_FALSE(icon.notify("t", "x"));
  }
  // The same failure is what the program entry knows as a missing component.
  SniHost host;
  EXPECT_NO_THROW(gui::tray_icon::check_available());
  vars.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
  try {
    gui::tray_icon::check_available();
    ADD_FAILURE() << "no failure";
  } catch (const gui::MissingComponentError&) {
  }
}

}  // namespace
