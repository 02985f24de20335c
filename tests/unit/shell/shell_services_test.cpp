// Shell services with the desktop replaced by recording stand-ins, and the window rules that
// need no window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/shell_rules.h"
#include "core/frame/i18n.h"
#include "core/os/shell.h"

#if __has_include(<gio/gio.h>)
#include <gio/gio.h>
// Set only where the GIO header is found, so the read-back check in the file URI test is compiled
// out on systems without that library.
#define KV_TEST_HAVE_GIO 1
#endif

namespace {

using kv::shell::target_window_size;
using kv::shell::window_line;

// Each row gives the work area in physical pixels. The wanted sizes fit 85 percent of the logical
// area, held within bounds: 1920 x 0.85 = 1632 and 1040 x 0.85 = 884. On the largest screen 4352 x
// 2414 is cut to 2400 x 1500. At 1024 wide, 870.4 is raised to 960, but at 800 the window stops at
// the work area itself.
TEST(WindowSize, FollowsTheWorkAreaWithinItsBounds) {
  struct Case {
    double phys_w, phys_h, scale;
    double want_w, want_h;
    const char* line;
  };
  const Case cases[] = {
      {1920, 1040, 1.0, 1632, 884, "work area 1920x1040 (scale 1.00) -> window 1632x884 logical"},
      {3840, 2100, 1.5, 2176, 1190, "work area 2560x1400 (scale 1.50) -> window 2176x1190 logical"},
      {5120, 2840, 1.0, 2400, 1500, "work area 5120x2840 (scale 1.00) -> window 2400x1500 logical"},
      // The height is not rounded before it reaches the window; only the line rounds it.
      {1024, 728, 1.0, 960, 618.8, "work area 1024x728 (scale 1.00) -> window 960x619 logical"},
      {800, 560, 1.0, 800, 560, "work area 800x560 (scale 1.00) -> window 800x560 logical"},
      // Halves go to the even neighbour in the line: 960.5 -> 960, 943.5 -> 944.
      {1130, 1110, 1.0, 960.5, 943.5, "work area 1130x1110 (scale 1.00) -> window 960x944 logical"},
  };
  for (const auto& c : cases) {
    // The rule works in logical pixels, so the scale is divided out first: 3840 / 1.5 = 2560 and
    // 2100 / 1.5 = 1400.
    double w = c.phys_w / c.scale, h = c.phys_h / c.scale;
    auto t = target_window_size(w, h);
    // The small tolerance absorbs floating-point error in the computed size.
    EXPECT_NEAR(t.width, c.want_w, 1e-9) << c.line;
    EXPECT_NEAR(t.height, c.want_h, 1e-9) << c.line;
    // The text is compared exactly, which is stricter than the tolerance above: a width a hair
    // over 960.5 would print as 961 and fail the last row.
    EXPECT_EQ(window_line(w, h, c.scale, t), c.line);
  }
}

TEST(WindowRules, TheViewNavigatesOnlyWithinThePage) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  for (auto c : std::vector<Case>{{"kv://app/index.html", true},
                                  {"kv://app/assets/index-1.js", true},
                                  {"kv://app/index.html#/explorer", true},
                                  {"kv://app", false},
                                  {"kv://application/index.html", false},
                                  {"kv://app.example/index.html", false},
                                  {"KV://app/index.html", false},
                                  {"http://localhost:1420/", false},
                                  {"file:///etc/passwd", false},
                                  {"about:blank", false},
                                  {"", false}})
    EXPECT_EQ(kv::shell::navigation_allowed(c.uri), c.allowed) << c.uri;
  struct Origin {
    const char* url;
    const char* origin;
  };
  // An origin is the scheme, host and port without a trailing slash, path or query. The empty
  // string means there is none: the scheme is not http or https, or the address carries a user
  // name before the host.
  for (auto c : std::vector<Origin>{{"http://localhost:1420/", "http://localhost:1420"},
                                    {"http://localhost:1420", "http://localhost:1420"},
                                    {"https://127.0.0.1:8443/x?y", "https://127.0.0.1:8443"},
                                    {"http://user@evil.example/", ""},
                                    {"kv://app/index.html", ""},
                                    {"file:///x", ""},
                                    {"", ""}})
    EXPECT_EQ(kv::shell::web_origin(c.url), c.origin) << c.url;
  EXPECT_TRUE(kv::shell::on_origin("http://localhost:1420/src/main.ts", "http://localhost:1420"));
  EXPECT_TRUE(kv::shell::on_origin("http://localhost:1420", "http://localhost:1420"));
  // A plain prefix test would accept this one, because 14200 begins with 1420. What follows the
  // origin must end the port, as the slash does in the first accepted address.
  EXPECT_FALSE(kv::shell::on_origin("http://localhost:14200/", "http://localhost:1420"));
  EXPECT_FALSE(
      kv::shell::on_origin("http://localhost:1420.evil.example/", "http://localhost:1420"));
  // An empty origin matches nothing, although an empty string is a prefix of every address. This
  // matters because web_origin answers with an empty string for addresses it does not accept.
  EXPECT_FALSE(kv::shell::on_origin("http://localhost:1420/", ""));
  // Only a percent sign with two hex digits is decoded, so %5F becomes an underscore while the
  // cut-off "%2" at the end stays as it is.
  EXPECT_EQ(kv::shell::percent_decode("scan%5Fprogress%2"), "scan_progress%2");
  // A faulty escape is copied through and decoding goes on after it: "%zz" stays and the later %41
  // still becomes A.
  EXPECT_EQ(kv::shell::percent_decode("a%zzb%41"), "a%zzbA");
}

TEST(FileUri, EscapesEveryByteThatCouldChangeItsMeaning) {
  struct Case {
    std::string path, uri;
  };
  // Escaping works on bytes, not characters. The lone byte 0xFF is not valid UTF-8 and still
  // becomes %FF, and the two bytes of the accented letter become %C3%A9. Slashes stay, since they
  // separate the folders.
  const std::vector<Case> cases = {
      {"/", "file:///"},
      {"/home/ann/My Files/a#b%c?.txt", "file:///home/ann/My%20Files/a%23b%25c%3F.txt"},
      {"/data/b\xff.txt", "file:///data/b%FF.txt"},
      {"/x/\"quoted\";$(rm -rf)", "file:///x/%22quoted%22%3B%24%28rm%20-rf%29"},
      {"/caf\xc3\xa9/\n", "file:///caf%C3%A9/%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::os::file_uri(c.path), c.uri) << c.path;
#ifdef KV_TEST_HAVE_GIO
  // GIO, which the desktop uses to read the URI back, must get the exact bytes again.
  for (const auto& c : cases) {
    // GIO returns a newly allocated string, or null when it rejects the URI. The assertion must
    // come before the std::string is built from it, and g_free releases it.
    gchar* back = g_filename_from_uri(kv::os::file_uri(c.path).c_str(), nullptr, nullptr);
    ASSERT_NE(back, nullptr) << c.path;
    EXPECT_EQ(std::string(back), c.path);
    g_free(back);
  }
#endif
}

TEST(FileUri, ParentFolder) {
  struct Case {
    const char* path;
    const char* parent;
  };
  // The root is its own parent, so walking upwards ends there. A trailing slash does not count as
  // a level: "/a/b/" gives "/a", just like "/a/b".
  for (auto c : std::vector<Case>{
           {"/", "/"}, {"/a", "/"}, {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a/b c/d.txt", "/a/b c"}})
    EXPECT_EQ(kv::os::parent_folder(c.path), c.parent) << c.path;
}

// Records what the desktop was asked and answers as told.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table of desktop calls is shared by the whole process, so a copy is kept before any
    // entry is replaced.
    saved_ = kv::os::desktop_calls();
    kv::set_current_language(kv::Language::En);
    auto& d = kv::os::desktop_calls();
    d.launch_default = [this](const std::string& uri) -> std::expected<void, std::string> {
      // The request is recorded before the answer is chosen, so a test can also see the calls that
      // were made to fail.
      launched.push_back(uri);
      if (launch_error.empty()) return {};
      return std::unexpected(launch_error);
    };
    d.show_items =
        [this](const std::vector<std::string>& uris) -> std::expected<void, std::string> {
      shown.push_back(uris);
      if (show_error.empty()) return {};
      return std::unexpected(show_error);
    };
  }
  void TearDown() override { kv::os::desktop_calls() = saved_; }

  std::vector<std::string> launched;
  std::vector<std::vector<std::string>> shown;
  std::string launch_error, show_error;

 private:
  kv::os::DesktopCalls saved_;
};

TEST_F(Desktop, OpenHandsTheUriToTheDefaultApplication) {
  ASSERT_TRUE(kv::os::shell_open("/data/My Report.pdf"));
  EXPECT_EQ(launched, std::vector<std::string>{"file:///data/My%20Report.pdf"});

  launch_error = "No application is registered as handling this file";
  auto r = kv::os::shell_open("/data/x.unknown");
  ASSERT_FALSE(r);
  // Opening hides the desktop's own text behind one general message, unlike the reveal test below,
  // where that text reaches the caller.
  EXPECT_EQ(r.error(), "Could not open this item");

  // An entry with no function set must give the same error instead of being called, as calling an
  // empty std::function throws.
  kv::os::desktop_calls().launch_default = nullptr;
  EXPECT_EQ(kv::os::shell_open("/data/x").error(), "Could not open this item");
}

TEST_F(Desktop, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  ASSERT_TRUE(kv::os::reveal_in_file_manager("/data/a b/c.txt"));
  ASSERT_EQ(shown.size(), 1u);
  // The file manager gets the URI of the item itself, so it can select it; the folder's URI is
  // used only in the fallback.
  EXPECT_EQ(shown[0], std::vector<std::string>{"file:///data/a%20b/c.txt"});
  EXPECT_TRUE(launched.empty());

  // No file manager on the bus: the folder that holds the item opens instead.
  show_error = "The name org.freedesktop.FileManager1 was not provided by any .service files";
  ASSERT_TRUE(kv::os::reveal_in_file_manager("/data/a b/c.txt"));
  EXPECT_EQ(launched, std::vector<std::string>{"file:///data/a%20b"});

  // Neither works: the desktop's own words, untranslated.
  launch_error = "Operation not supported";
  auto r = kv::os::reveal_in_file_manager("/data/gone.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Operation not supported");
  // The folder was still tried before the error came back, and the error reported is that of this
  // last attempt, not the file manager's.
  EXPECT_EQ(launched.back(), "file:///data");
}

TEST_F(Desktop, SystemToolsAndTheElevatedRestartAreRefused) {
  // Tool names that look real are refused in the same way as a differently cased or an empty one,
  // whatever drive is passed.
  for (const char* kind : {"cleanmgr", "protection", "storagesense", "Cleanmgr", ""}) {
    auto r = kv::os::open_system_tool(kind, std::string_view("D:\\"));
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error(), "Tool not supported") << kind;
  }
  EXPECT_EQ(
      kv::os::restart_elevated("/home/ann").error(),
      "Administrator rights were not granted (maybe \"No\" was pressed in the permission window)");
  EXPECT_FALSE(kv::os::restart_elevated(std::nullopt));
  // A refusal must come without any request to the desktop, neither a launch nor a reveal.
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(shown.empty());
}

TEST_F(Desktop, ClipboardWriteFailsWithoutAWindow) {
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
