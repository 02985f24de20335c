// The desktop services with the desktop replaced by recording stand-ins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/frame/desktop.h"
#include "core/frame/i18n.h"
#include "core/os/shell.h"

namespace {

// Records what the desktop was asked and answers as told.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kv::os::desktop_calls();
    kv::set_current_language(kv::Language::En);
    auto& d = kv::os::desktop_calls();
    d.launch_default = [this](const std::string& uri) -> std::expected<void, kv::os::OsError> {
      launched.push_back(uri);
      if (launch_error.empty()) return {};
      return std::unexpected(kv::os::OsError{0, launch_error});
    };
    d.show_items =
        [this](const std::vector<std::string>& uris) -> std::expected<void, kv::os::OsError> {
      shown.push_back(uris);
      if (show_error.empty()) return {};
      return std::unexpected(kv::os::OsError{0, show_error});
    };
  }
  // Also undoes what a test body changed itself, such as a function set to nullptr.
  void TearDown() override { kv::os::desktop_calls() = saved_; }

  std::vector<std::string> launched;
  std::vector<std::vector<std::string>> shown;
  // An empty text means success; any other text is returned as the error of the call.
  std::string launch_error, show_error;

 private:
  kv::os::DesktopCalls saved_;
};

// The path becomes a file URI with the space written as %20 and the slashes kept.
TEST_F(Desktop, OpenHandsTheUriToTheDefaultApplication) {
  ASSERT_TRUE(kv::shell_open("/data/My Report.pdf"));
  EXPECT_EQ(launched, std::vector<std::string>{"file:///data/My%20Report.pdf"});

  launch_error = "No application is registered as handling this file";
  auto r = kv::shell_open("/data/x.unknown");
  ASSERT_FALSE(r);
  // The desktop's own words are dropped here, unlike in the reveal test below.
  EXPECT_EQ(r.error(), "Could not open this item");

  // A table entry without a function gives the same message as a failed launch instead of a crash.
  kv::os::desktop_calls().launch_default = nullptr;
  EXPECT_EQ(kv::shell_open("/data/x").error(), "Could not open this item");
}

TEST_F(Desktop, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  ASSERT_TRUE(kv::reveal_in_file_manager("/data/a b/c.txt"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], std::vector<std::string>{"file:///data/a%20b/c.txt"});
  // The folder is opened only after the file manager has failed, never in addition to it.
  EXPECT_TRUE(launched.empty());

  // No file manager on the bus: the folder that holds the item opens instead.
  show_error = "The name org.freedesktop.FileManager1 was not provided by any .service files";
  ASSERT_TRUE(kv::reveal_in_file_manager("/data/a b/c.txt"));
  EXPECT_EQ(launched, std::vector<std::string>{"file:///data/a%20b"});

  // Neither works: the desktop's own words reach the user inside a translated message.
  launch_error = "Operation not supported";
  auto r = kv::reveal_in_file_manager("/data/gone.txt");
  ASSERT_FALSE(r);
  // Both calls fail, and the message carries the error of the second, the launch of the folder.
  EXPECT_EQ(r.error(), "Could not show this item in the file manager: Operation not supported");
  kv::set_current_language(kv::Language::Es);
  EXPECT_EQ(kv::reveal_in_file_manager("/data/gone.txt").error(),
            "No se pudo mostrar este elemento en el gestor de archivos: Operation not supported");
  kv::set_current_language(kv::Language::En);
  // The last attempt was for /data, the folder that holds gone.txt, and not for the file.
  EXPECT_EQ(launched.back(), "file:///data");
}

// Known names, another spelling and an empty name all get the same refusal, and the empty lists at
// the end show that the desktop was never asked.
TEST_F(Desktop, SystemToolsAndTheElevatedRestartAreRefused) {
  for (const char* kind : {"cleanmgr", "protection", "storagesense", "Cleanmgr", ""}) {
    auto r = kv::open_system_tool(kind, std::string_view("D:\\"));
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error(), "Tool not supported") << kind;
  }
  // Linux shows no permission window, so the refusal does not speak of one.
  EXPECT_EQ(kv::restart_as_admin("/home/ann").error(),
            "Korvantel cannot restart itself with administrator rights on Linux");
  EXPECT_FALSE(kv::restart_as_admin(std::nullopt));
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(shown.empty());
}

TEST_F(Desktop, ClipboardWriteFailsWithoutAWindow) {
  // Without a function in the table the write reports failure, so a caller can tell that nothing
  // was copied.
  kv::os::desktop_calls().set_clipboard_text = nullptr;
  EXPECT_FALSE(kv::os::write_clipboard_text("x"));
  std::string got;
  kv::os::desktop_calls().set_clipboard_text = [&](const std::string& t) {
    got = t;
    return true;
  };
  EXPECT_TRUE(kv::os::write_clipboard_text("/data/a"));
  EXPECT_EQ(got, "/data/a");
}

}  // namespace
