// The configuration server's tray icon: the menu's numbering and dispatch, the server without a
// desktop, and the real icon on a virtual X display (Xvfb) in a real system tray (trayer), clicked with
// xdotool. Screenshots of the tray and of the open menu are kept under the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <httplib.h>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "app/tray.h"
#include "support/background_process.h"
#include "support/run_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using app::MenuEntry;
using testing_support::BackgroundProcess;
using testing_support::eventually;
using testing_support::TempDir;

TEST(TrayMenu, CommandIdsInMenuOrderWithSubmenusFirst) {
  std::vector<MenuEntry> menu(4);
  menu[0].text = "Title";
  menu[1].text = "-";
  menu[2].text = "More";
  menu[2].submenu.resize(2);
  menu[2].submenu[0].text = "Inner one";
  menu[2].submenu[1].text = "Inner two";
  menu[3].text = "Last";
  struct Case {
    int id;
    const char* text;  // nullptr: no entry
  } cases[] = {{999, nullptr},        {1000, "Title"},       {1001, "-"},   {1002, "Inner one"},
               {1003, "Inner two"},   {1004, "More"},        {1005, "Last"}, {1006, nullptr}};
  for (const auto& c : cases) {
    const MenuEntry* e = app::menu_entry_by_id(menu, c.id);
    if (c.text == nullptr) {
      EXPECT_EQ(e, nullptr) << c.id;
    } else {
      ASSERT_NE(e, nullptr) << c.id;
      EXPECT_EQ(e->text, c.text) << c.id;
    }
  }
}

TEST(TrayMenu, OnlyChoosableEntriesAct) {
  int opened = 0, quitted = 0;
  std::vector<MenuEntry> menu = app::tray_menu([&] { ++opened; }, [&] { ++quitted; });
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].text, "Corvaltine Server Edition");
  EXPECT_NE(menu[0].disabled, 0);
  struct Case {
    int id;
    bool acts;
    int opened, quitted;
  } cases[] = {
      {0, false, 0, 0},     // the menu was dismissed
      {999, false, 0, 0},   // no command
      {1000, false, 0, 0},  // the greyed title
      {1001, false, 0, 0},  // the separator
      {1002, true, 1, 0},   // Open
      {1003, true, 1, 1},   // Quit
      {1004, false, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::tray_dispatch(menu, c.id), c.acts) << c.id;
    EXPECT_EQ(opened, c.opened) << c.id;
    EXPECT_EQ(quitted, c.quitted) << c.id;
  }
}

// A configuration server started as a process, with a browser script that notes what it opens.
class TrayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = dir_ / "browser";
    testing_support::write_file(browser_, "#!/bin/sh\necho \"$1\" >> \"" + (dir_ / "opened") + "\"\n");
    ::chmod(browser_.c_str(), 0755);
  }
  std::unique_ptr<BackgroundProcess> start_server(const std::string& display) {
    std::vector<std::string> env = {"CORVALTINE_CONFIG_PORT=" + std::to_string(port_),
                                    "CORVALTINE_BROWSER=" + browser_, "CORVALTINE_SYSTEM_DIR=" + (dir_ / "system")};
    std::vector<std::string> argv = {QORM_BINARY, "--bramblesync", "--config"};
    if (display.empty()) {
      argv.insert(argv.begin(), {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"});
    } else {
      env.push_back("DISPLAY=" + display);
    }
    return std::make_unique<BackgroundProcess>(argv, env);
  }
  bool serving(BackgroundProcess& p) {
    httplib::Client client("127.0.0.1", port_);
    for (int i = 0; i < 1200; ++i) {
      if (auto res = client.Get("/api/settings")) return res->status == 200;
      if (p.wait_exit(0ms) != -2) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  size_t opened() const {
    std::istringstream in(testing_support::read_file(dir_ / "opened"));
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }

  TempDir dir_;
  std::string browser_;
  int port_ = testing_support::free_port();
};

TEST_F(TrayProcess, WithoutADesktopTheServerRunsOnWithoutATray) {
  auto server = start_server("");
  ASSERT_TRUE(serving(*server)) << server->output();
  EXPECT_GE(server->wait_for_line("failed to create tray", 0, 60s), 0) << server->output();
  EXPECT_TRUE(serving(*server));
  EXPECT_EQ(server->stop(SIGTERM, 30s), 0) << server->output();
}

bool have(const char* program) {
  struct stat st {};
  return ::stat(program, &st) == 0;
}

// The icon window's middle on the screen, from the window tree: ("corvaltine" "Corvaltine") with the
// absolute position last. Nothing until the tray host has embedded it.
std::optional<std::pair<int, int>> icon_position(const std::string& display) {
  auto r = testing_support::run_process({"/usr/bin/env", "DISPLAY=" + display, "xwininfo", "-root", "-tree"});
  std::istringstream in(r.out);
  const std::regex icon(R"re(\("corvaltine" "Corvaltine"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  int depth_of_panel = -1;
  for (std::string line; std::getline(in, line);) {
    const int depth = static_cast<int>(line.find_first_not_of(' '));
    if (line.find("(\"panel\" \"trayer\")") != std::string::npos) depth_of_panel = depth;
    std::smatch m;
    // Only the window inside the tray: the GTK leader window sits at the root.
    if (depth_of_panel >= 0 && depth > depth_of_panel && std::regex_search(line, m, icon)) {
      // While the tray embeds it the icon is a 1x1 window off screen (at -1,-1): not a place to click yet.
      const int w = std::stoi(m[1]), h = std::stoi(m[2]), x = std::stoi(m[3]), y = std::stoi(m[4]);
      if (w <= 1 || h <= 1 || x < 0 || y < 0) return std::nullopt;
      return std::make_pair(x + w / 2, y + h / 2);
    }
  }
  return std::nullopt;
}

bool menu_shown(const std::string& display) {
  auto r = testing_support::run_process(
      {"/usr/bin/env", "DISPLAY=" + display, "xdotool", "search", "--onlyvisible", "--classname", "corvaltine"});
  std::istringstream in(r.out);
  int windows = 0;
  for (std::string l; std::getline(in, l);) ++windows;
  return windows >= 2;  // the icon and the menu
}

bool screenshot(const std::string& display, const std::string& png) {
  const std::string xwd = png + ".xwd";
  auto r = testing_support::run_process({"/usr/bin/env", "DISPLAY=" + display, "xwd", "-root", "-silent", "-out", xwd});
  if (r.exit_code != 0) return false;
  r = testing_support::run_process({"/usr/bin/convert", "xwd:" + xwd, "png:" + png});
  std::filesystem::remove(xwd);
  return r.exit_code == 0;
}

TEST_F(TrayProcess, TheIconShowsItsMenuWhichOpensThePageAndQuits) {
  for (const char* p : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/xwd",
                        "/usr/bin/convert"}) {
    if (!have(p)) FAIL() << p << " is missing (scripts/setup installs it)";
  }
  const std::string artifacts = QORM_BUILD_DIR "/test-artifacts/tray";
  std::filesystem::create_directories(artifacts);
  // A display number nobody uses; Xvfb refuses a taken one and the test then tries the next.
  std::unique_ptr<BackgroundProcess> xvfb;
  std::string display;
  for (int n = 100 + ::getpid() % 400, tries = 0; tries < 20 && display.empty(); ++n, ++tries) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
    xvfb = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", ":" + std::to_string(n), "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    if (eventually(
            [&] {
              return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) || xvfb->wait_exit(0ms) != -2;
            },
            60s, 50ms) &&
        xvfb->wait_exit(0ms) == -2) {
      display = ":" + std::to_string(n);
    }
  }
  ASSERT_FALSE(display.empty()) << "no display could be started";
  BackgroundProcess tray_host({"/usr/bin/trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                               "--width", "120", "--heighttype", "pixel", "--height", "40"},
                              {"DISPLAY=" + display});
  auto server = start_server(display);
  ASSERT_TRUE(serving(*server)) << server->output();

  std::optional<std::pair<int, int>> at;
  ASSERT_TRUE(eventually([&] { return (at = icon_position(display)).has_value(); }))
      << "the icon was not embedded in the tray\n" << server->output();
  EXPECT_EQ(server->output().find("failed to create tray"), std::string::npos) << server->output();
  EXPECT_TRUE(screenshot(display, artifacts + "/tray.png"));
  std::string xdotool_said;
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + display, "xdotool"});
    const auto r = testing_support::run_process(args);
    xdotool_said = r.out + r.err;
    return r.exit_code;
  };

  // xdotool at times fails to reach a display busy with other work: what failed is sent again (what went
  // through is not: a second click would close the menu).
  auto send = [&](const std::vector<std::string>& args) {
    return eventually([&] { return xdotool(args) == 0; }, 30s, 500ms);
  };
  // The icon is looked up again for each attempt: the tray may still be placing it.
  auto click = [&](const std::string& button) {
    return eventually(
        [&] {
          at = icon_position(display);
          return at.has_value() && xdotool({"mousemove", std::to_string(at->first), std::to_string(at->second),
                                            "click", button}) == 0;
        },
        30s, 500ms);
  };

  // A left click opens the menu; "Open" (the first item that may be chosen) opens the page.
  ASSERT_TRUE(click("1")) << xdotool_said;
  ASSERT_TRUE(eventually([&] { return menu_shown(display); })) << "no menu after a left click";
  EXPECT_TRUE(screenshot(display, artifacts + "/menu.png"));
  ASSERT_TRUE(send({"key", "Down", "Return"})) << xdotool_said;
  ASSERT_TRUE(eventually([&] { return opened() >= 2; })) << "Open did not open the page";  // 1: the start
  EXPECT_EQ(testing_support::read_file(dir_ / "opened"),
            "http://127.0.0.1:" + std::to_string(port_) + "/\n" +
                "http://127.0.0.1:" + std::to_string(port_) + "/\n");
  EXPECT_TRUE(serving(*server));

  // A right click opens it too; "Quit" ends the server.
  ASSERT_TRUE(eventually([&] { return !menu_shown(display); }));
  ASSERT_TRUE(click("3")) << xdotool_said;
  ASSERT_TRUE(eventually([&] { return menu_shown(display); })) << "no menu after a right click";
  ASSERT_TRUE(send({"key", "Down", "Down", "Return"})) << xdotool_said;
  EXPECT_EQ(server->wait_exit(60s), 0) << server->output();
  EXPECT_GE(server->wait_for_line("quit cb", 0, 1s), 0) << server->output();

  tray_host.stop(SIGTERM, 30s);
  xvfb->stop(SIGTERM, 30s);
}

}  // namespace
