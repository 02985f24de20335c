// The shell commands through the dispatcher, with the desktop, the clipboard and the window
// replaced by recording stand-ins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/frame/i18n.h"
#include "core/index/mutate.h"
#include "core/os/shell.h"
#include "harness.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::call;
using kvtest::TreeBuilder;

// ids: 0 /data, 1 a/, 2 b\xff.txt, 3 top.txt, 4 a/x.txt, 5 a/y.txt
Tree shell_tree() {
  return TreeBuilder("/data")
      .file("a/x.txt", 5)
      .file("a/y.txt", 6)
      .file("b\xff.txt", 7)
      .file("top.txt", 8)
      .build();
}

class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    set_current_language(Language::En);
    saved_ = os::desktop_calls();
    auto& d = os::desktop_calls();
    d.launch_default = [this](const std::string& uri) -> std::expected<void, os::OsError> {
      launched.push_back(uri);
      return {};
    };
    d.show_items =
        [this](const std::vector<std::string>& uris) -> std::expected<void, os::OsError> {
      shown.insert(shown.end(), uris.begin(), uris.end());
      return {};
    };
    d.set_clipboard_text = [this](const std::string& t) {
      clipboard.push_back(t);
      return clipboard_works;
    };
    d.start_drag =
        [this](const std::vector<std::string>& paths) -> std::expected<void, std::string> {
      drags.push_back(paths);
      return {};
    };
    // The window's thread, run at once.
    app.host.run_on_main = [](std::function<void()> fn) { fn(); };
  }
  void TearDown() override { os::desktop_calls() = saved_; }

  std::string path_of(NodeId id) {
    return call(app, "copy_path", {{"id", static_cast<uint64_t>(id)}}).value.get<std::string>();
  }

  AppState app;
  std::vector<std::string> launched, shown, clipboard;
  std::vector<std::vector<std::string>> drags;
  bool clipboard_works = true;

 private:
  os::DesktopCalls saved_;
};

TEST_F(ShellCommands, NeedAScanAndALiveId) {
  struct Case {
    const char* name;
    json args;
  };
  const std::vector<Case> cases = {{"open_item", {{"id", 1u}}},
                                   {"reveal_item", {{"id", 1u}}},
                                   {"copy_path", {{"id", 1u}}},
                                   {"copy_paths", {{"ids", json::array({1u})}}},
                                   {"start_drag", {{"ids", json::array({1u})}}}};
  for (const auto& c : cases)
    EXPECT_EQ(call(app, c.name, c.args).error, "Nothing scanned yet") << c.name;
  kvtest::install_index(app, shell_tree());
  for (const char* name : {"open_item", "reveal_item", "copy_path"})
    EXPECT_EQ(call(app, name, {{"id", 6u}}).error, "Item 6 does not exist") << name;
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(clipboard.empty());
}

TEST_F(ShellCommands, OpenAndRevealReachTheItemByItsExactBytes) {
  kvtest::install_index(app, shell_tree());
  auto r = call(app, "open_item", {{"id", 2u}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, nullptr);
  ASSERT_TRUE(call(app, "reveal_item", {{"id", 4u}}).ok);
  EXPECT_EQ(launched, std::vector<std::string>{"file:///data/b%FF.txt"});
  EXPECT_EQ(shown, std::vector<std::string>{"file:///data/a/x.txt"});

  // The page only knows the display path; the index gives the name's real bytes back.
  std::string display = path_of(2);
  EXPECT_EQ(display, "/data/b\xEF\xBF\xBD.txt");
  ASSERT_TRUE(call(app, "reveal_path", {{"path", display}}).ok);
  // A path outside the index is handed on as it is, existing or not.
  ASSERT_TRUE(call(app, "reveal_path", {{"path", "/nowhere/at all"}}).ok);
  EXPECT_EQ(shown, (std::vector<std::string>{"file:///data/a/x.txt", "file:///data/b%FF.txt",
                                             "file:///nowhere/at%20all"}));
  // No path at all names nothing to show, and says so.
  EXPECT_EQ(call(app, "reveal_path", {{"path", ""}}).error, "No path was given");
  EXPECT_EQ(shown.size(), 3u);
}

TEST_F(ShellCommands, CopyPathsPutsThePathsOnTheClipboard) {
  auto st = kvtest::install_index(app, shell_tree());
  auto root = call(app, "copy_path", {{"id", 0u}});
  ASSERT_TRUE(root.ok) << root.error;
  EXPECT_EQ(root.value, "/data");
  EXPECT_EQ(clipboard.back(), "/data");

  auto twice = call(app, "copy_paths", {{"ids", json::array({4u, 4u, 3u})}});
  ASSERT_TRUE(twice.ok) << twice.error;
  EXPECT_EQ(twice.value, 3);
  EXPECT_EQ(clipboard.back(), "/data/a/x.txt\n/data/a/x.txt\n/data/top.txt");

  auto none = call(app, "copy_paths", {{"ids", json::array()}});
  EXPECT_EQ(none.value, 0);
  EXPECT_EQ(clipboard.back(), "");

  // One bad id fails the whole list before the clipboard is touched.
  clipboard.clear();
  EXPECT_EQ(call(app, "copy_paths", {{"ids", json::array({5u, 9u})}}).error,
            "Item 9 does not exist");
  EXPECT_TRUE(clipboard.empty());

  // Unlike a drag, the clipboard and the shell still take a removed item by its path.
  {
    std::lock_guard lk(st->mutex);
    remove_subtree(st->tree, 1);
  }
  auto removed = call(app, "copy_paths", {{"ids", json::array({4u, 3u})}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(removed.value, 2);
  EXPECT_EQ(clipboard.back(), "/data/a/x.txt\n/data/top.txt");
  EXPECT_EQ(call(app, "copy_path", {{"id", 5u}}).value, "/data/a/y.txt");
  ASSERT_TRUE(call(app, "open_item", {{"id", 1u}}).ok);
  EXPECT_EQ(launched.back(), "file:///data/a");
}

TEST_F(ShellCommands, ClipboardFailuresAreReported) {
  kvtest::install_index(app, shell_tree());
  clipboard_works = false;
  EXPECT_EQ(call(app, "copy_path", {{"id", 3u}}).error, "Could not write to the clipboard");
  // No window to run the write on.
  clipboard_works = true;
  app.host.run_on_main = nullptr;
  EXPECT_EQ(call(app, "copy_paths", {{"ids", json::array({3u})}}).error,
            "Could not write to the clipboard");
}

TEST_F(ShellCommands, StartDragDragsTheLiveItemsInOrder) {
  EXPECT_EQ(call(app, "start_drag", {{"ids", json::array()}}).error, "Nothing scanned yet");
  auto st = kvtest::install_index(app, shell_tree());
  auto empty = call(app, "start_drag", {{"ids", json::array()}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, nullptr);
  EXPECT_TRUE(drags.empty());

  ASSERT_TRUE(call(app, "start_drag", {{"ids", json::array({3u, 999999u, 2u, 3u})}}).ok);
  ASSERT_EQ(drags.size(), 1u);
  EXPECT_EQ(drags[0],
            (std::vector<std::string>{"/data/top.txt", "/data/b\xff.txt", "/data/top.txt"}));

  {
    std::lock_guard lk(st->mutex);
    remove_subtree(st->tree, 1);
  }
  auto removed = call(app, "start_drag", {{"ids", json::array({1u, 4u, 5u})}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(drags.size(), 1u);

  // Without a window nothing can be dragged.
  os::desktop_calls().start_drag = nullptr;
  EXPECT_EQ(call(app, "start_drag", {{"ids", json::array({3u})}}).error, "Window not found");
  // A drag the window system refuses is only logged; the command has already answered.
  os::desktop_calls().start_drag =
      [](const std::vector<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no pointer press to start the drag from"));
  };
  EXPECT_TRUE(call(app, "start_drag", {{"ids", json::array({3u})}}).ok);
}

TEST_F(ShellCommands, OpenDataDirCreatesTheFolderFirst) {
  // An earlier test of this program may leave TMPDIR naming a folder it has removed.
  if (const char* t = std::getenv("TMPDIR"); t && !std::filesystem::is_directory(t))
    unsetenv("TMPDIR");
  kvtest::TempEnv env;
  std::string dir = env.path("kvdata/not/yet");
  env.set("KORVANTEL_DATA_DIR", dir);
  auto r = call(app, "open_data_dir");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(launched, std::vector<std::string>{os::file_uri(dir)});

  // A file where a parent folder should be: the system's words inside a translated message,
  // nothing opened.
  std::ofstream(env.path("kvdata/file")) << "x";
  env.set("KORVANTEL_DATA_DIR", env.path("kvdata/file/sub"));
  auto bad = call(app, "open_data_dir");
  EXPECT_EQ(bad.error, "Could not create the data folder \"" + env.path("kvdata/file/sub") +
                           "\": Not a directory (os error 20)");
  EXPECT_EQ(launched.size(), 1u);
}

TEST_F(ShellCommands, SystemToolsAndElevatedRestartAnswerTheirRefusal) {
  for (json args : {json{{"kind", "cleanmgr"}, {"drive", "D:\\"}}, json{{"kind", "protection"}},
                    json{{"kind", "storagesense"}, {"drive", nullptr}}, json{{"kind", "Cleanmgr"}}})
    EXPECT_EQ(call(app, "open_system_tool", args).error, "Tool not supported") << args.dump();
  const std::string no_admin = "Korvantel cannot restart itself with administrator rights on Linux";
  EXPECT_EQ(call(app, "restart_as_admin", {{"path", "/home/ann"}}).error, no_admin);
  EXPECT_EQ(call(app, "restart_as_admin").error, no_admin);
  EXPECT_TRUE(launched.empty());
}

}  // namespace
}  // namespace kv
