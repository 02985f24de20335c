// The window shell with a real GTK window and WebKit view: the page's assets, the command
// carrier (JSON, raw bytes, failures), events, refused navigation, and local storage that
// survives a restart. Needs a display (ctest runs it under xvfb-run); skips without one.
#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "app/shell/assets.h"
#include "app/shell/drag.h"
#include "app/shell/shell_rules.h"
#include "app/shell/window.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

// Last: the X headers define macros (Bool, None, Status) that clash with names above.
#ifdef KV_TEST_XTEST
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#endif

namespace {

using kv::shell::AssetEntry;

// Owns the compressed bytes and the name of one page file. table_of hands out raw pointers into
// path and data, so the Packed objects must outlive the table made from them and must not be moved
// or changed while it is in use.
struct Packed {
  std::string path;
  std::vector<unsigned char> data;
  // Length before compression. The lookup checks the decoded stream against it, which the last
  // part of the first PageAssets test relies on.
  size_t raw_size;
};

Packed pack(std::string path, const std::string& raw) {
  // The buffer starts at the encoder's worst-case bound, so even text that does not shrink fits. n
  // goes in as the capacity and comes back as the number of bytes written; the resize below cuts
  // the unused tail, which would otherwise count as part of the stream.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &n, out.data()));
  out.resize(n);
  return {std::move(path), std::move(out), raw.size()};
}

// Builds one entry per file in the same order. Sizes are taken at the time of the call, so a later
// change to a Packed needs a new table.
std::vector<AssetEntry> table_of(const std::vector<Packed>& files) {
  std::vector<AssetEntry> t;
  for (const auto& f : files)
    t.push_back({f.path.c_str(), f.data.data(), f.data.size(), f.raw_size});
  return t;
}

TEST(PageAssets, ServesDecompressedFilesWithTheirTypeAndNothingElse) {
  const std::string html =
      "<!doctype html><title>t</title><script src=\"/assets/index-x1.js\"></script>";
  // 5014 bytes, nearly all one letter, compress to a small fraction of that. The decoded result is
  // therefore far longer than its input, which a short file would not exercise.
  const std::string js = std::string(5000, 'a') + "console.log(1)";
  std::vector<Packed> files = {pack("/index.html", html), pack("/assets/index-x1.js", js),
                               pack("/assets/index-x2.css", "body{}")};
  auto table = table_of(files);

  auto doc = kv::shell::find_asset(table, "/index.html");
  ASSERT_TRUE(doc);
  EXPECT_EQ(std::string(doc->bytes.begin(), doc->bytes.end()), html);
  EXPECT_EQ(doc->mime, "text/html; charset=utf-8");
  auto script = kv::shell::find_asset(table, "/assets/index-x1.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(std::string(script->bytes.begin(), script->bytes.end()), js);
  EXPECT_EQ(script->mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(kv::shell::find_asset(table, "/assets/index-x2.css")->mime, "text/css; charset=utf-8");

  // Names match exactly: "/" does not fall back to the index page, the leading slash is required,
  // letter case counts, and ".." is not resolved even where it would lead to a file in the table.
  for (const char* missing :
       {"/", "", "/index.htm", "/assets/", "index.html", "/assets/../index.html", "/INDEX.HTML"})
    EXPECT_FALSE(kv::shell::find_asset(table, missing)) << missing;

  // A stream that does not give the recorded size is never served half-decoded.
  files[0].raw_size += 1;
  // The stream itself is intact and only the recorded size is one too large, so the refusal comes
  // from the size comparison and not from a decoding error.
  auto broken = table_of(files);
  EXPECT_FALSE(kv::shell::find_asset(broken, "/index.html"));
}

TEST(WindowIcons, TheThreeSizesAreEmbedded) {
  // The "@2x" file is the 128-pixel icon at double density, hence 256 real pixels.
  const std::pair<const char*, int> icons[] = {
      {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  for (const auto& [name, size] : icons) {
    // The caller owns the returned reference and releases it at the end of each round. The null
    // check is an ASSERT because the calls after it read from the image.
    GdkPixbuf* pb = kv::shell::resource_pixbuf(name);
    ASSERT_NE(pb, nullptr) << name;
    EXPECT_EQ(gdk_pixbuf_get_width(pb), size) << name;
    EXPECT_EQ(gdk_pixbuf_get_height(pb), size) << name;
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pb)) << name;
    g_object_unref(pb);
  }
  EXPECT_EQ(kv::shell::resource_pixbuf("icons/none.png"), nullptr);
}

TEST(PageAssets, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // The last two rows fix the fallback: a name without an extension is plain bytes, and in
  // "/dir.js/file" the dot belongs to a folder, so only the part after the last slash may decide
  // the type.
  for (auto c : std::vector<Case>{{"/a.html", "text/html; charset=utf-8"},
                                  {"/assets/Explorer-1.js", "text/javascript; charset=utf-8"},
                                  {"/x.css", "text/css; charset=utf-8"},
                                  {"/i.png", "image/png"},
                                  {"/f.woff2", "font/woff2"},
                                  {"/noext", "application/octet-stream"},
                                  {"/dir.js/file", "application/octet-stream"}})
    EXPECT_EQ(kv::shell::mime_for_path(c.path), c.mime) << c.path;
}

// ---- the real window ----

bool have_display() {
  // The static makes GTK initialise once for the whole process, and later calls reuse the answer.
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // process and the remaining tests with it.
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// The view's zoom at the moment the script answered. run_page_probe stores it before the window is
// destroyed, because the view cannot be asked afterwards; tests read it once the run has returned.
double zoom_after_probe = 0;

// Closing the window is what ends the program's event loop.
void close_window(WebKitWebView* view) {
  gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// Runs the shell on a fixture page, calls `probe` (the body of an async function) once the page
// has loaded, and returns what it returned as JSON text.
std::string run_page_probe(const std::string& data_dir, const std::string& probe,
                           const std::function<void(kv::AppState&)>& prepare = {},
                           const std::function<void(WebKitWebView*)>& while_probing = {},
                           const std::string& dev_server = {}) {
  // Both statics are shared by every run in the process. The table points into files, so files is
  // declared first and neither is changed after it is built.
  static std::vector<Packed> files = {
      pack("/index.html",
           "<!doctype html><html><head><title>probe</title></head><body>probe</body></html>")};
  static std::vector<AssetEntry> table = table_of(files);

  kv::AppState* state = new kv::AppState();  // outlives the loop: late replies may still use it
  // Runs before the shell starts, so handlers and index data are in place when the page makes its
  // first call.
  if (prepare) prepare(*state);
  // Already quoted as a JSON string, so a run that ends without an answer, for instance through
  // the guard below, still gives text that parses once and shows up in the failed comparison.
  std::string result = "\"no result\"";
  // A load can finish more than once in a run, for example after a reload. Only the first one
  // starts the script.
  bool probed = false;
  kv::shell::ShellOptions opts;
  opts.assets = table;
  opts.data_dir = data_dir;
  opts.data_dir_overridden = true;
  opts.dev_server = dev_server;
  opts.on_page_finished = [&](WebKitWebView* view) {
    if (probed) return;
    probed = true;
    struct Ctx {
      std::string* out;
    };
    // WebKit wraps the text as the body of an async function and waits for its promise, so the
    // callback comes after the last await in the script. The length -1 means the text ends at its
    // null byte.
    webkit_web_view_call_async_javascript_function(
        view, probe.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* out = static_cast<std::string*>(data);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                              res, &err);
          // Read here because close_window, a few lines down, destroys the view.
          zoom_after_probe = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(src));
          if (v) {
            // This adds a layer of JSON. A script that returns JSON.stringify({n: 2}) returns a
            // string, which becomes "{\"n\":2}" with its quotes, so those tests parse twice: once
            // for the string and once for the object. A value with no JSON form, such as
            // undefined, gives a null pointer here and is reported as null.
            gchar* j = jsc_value_to_json(v, 0);
            *out = j ? j : "null";
            g_free(j);
            g_object_unref(v);
          } else {
            *out = std::string("\"script failed: ") + (err ? err->message : "?") + "\"";
            if (err) g_error_free(err);
          }
          // Ends the event loop, which lets run_window_shell return and the test go on to its
          // checks. It comes last because the result and the zoom must be stored by then.
          close_window(WEBKIT_WEB_VIEW(src));
        },
        &result);
    // The script has been started but its answer can only be delivered by the event loop, so this
    // hook runs before the callback above. It may set timers whose input the script waits for.
    if (while_probing) while_probing(view);
  };
  // A page that never answers must not hang the test.
  guint guard = g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        // Looks for the application's own window and passes over other top-level windows, such as
        // the drop target of the drag test. It stops after the first one because destroying a
        // window can make the rest of the list stale.
        GList* tops = gtk_window_list_toplevels();
        for (GList* w = tops; w; w = w->next)
          if (GTK_IS_APPLICATION_WINDOW(w->data)) {
            gtk_widget_destroy(GTK_WIDGET(w->data));
            break;
          }
        g_list_free(tops);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Blocks until the window is gone. The callbacks above hold references to locals of this
  // function and depend on that.
  kv::shell::run_window_shell(*state, opts);
  // Without this the timer would still be pending and could close the window of a later run in the
  // same process.
  g_source_remove(guard);
  return result;
}

// Runs `fn` with standard error (where the program logs) going to the file, and returns what
// was written there.
std::string log_while(const std::string& path, const std::function<void()>& fn) {
  // Text already buffered belongs to the old destination, so it is pushed out before descriptor 2
  // is redirected. The flush after fn does the same for the file.
  std::fflush(stderr);
  // Keeps a second descriptor for the real standard error, the only way back once dup2 has
  // replaced number 2.
  int saved_err = dup(2);
  int log_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(log_fd, 0);
  // If the file could not be opened, fn still runs with its output going to the usual place, and
  // the returned text then lacks it.
  if (log_fd >= 0) dup2(log_fd, 2);
  fn();
  std::fflush(stderr);
  dup2(saved_err, 2);
  close(saved_err);
  if (log_fd >= 0) close(log_fd);
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WindowShell : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the bodies can use GTK without
  // checking for a display themselves.
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run";
  }
};

TEST_F(WindowShell, CarriesJsonBytesAndFailuresBetweenPageAndCore) {
  kvtest::TempEnv env;
  std::vector<uint8_t> expected(48);
  // The values run from 1 to 236 (47 * 5 + 1), so none wraps and all 48 differ. Those from 131 up
  // are not valid UTF-8 in this sequence, so a carrier that passed the bytes through text would
  // damage them.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i * 5 + 1);
  auto prepare = [&](kv::AppState&) {
    // The full table is registered first and the test's own handler second, so that the test's
    // version answers sim_thumb. The handler keeps its own copy of the expected bytes and does not
    // refer to this test's locals.
    kv::register_all_commands();
    // A raw-byte command of the table, answered here so the carrier's byte path is exercised.
    kv::register_handler("sim_thumb", [expected](const kv::Args& a, kv::Ctx&) -> kv::Reply {
      // Becomes a rejected promise on the page, and the rejection value is this plain text, not an
      // Error object.
      if (a.text("path") == "fail") return kv::fail("no picture here");
      return kv::ok_bytes(expected);
    });
  };
  // Goes through each way a call can end: bytes, an unknown command, a failure from the handler,
  // and arguments refused before the handler runs. The call without max shows the last one, since
  // this handler never looks at max. In the event part, off() comes between the two emits, so only
  // the first payload may be collected.
  std::string probe = R"JS(
    const s = window.__kvShell;
    const out = {};
    const b = await s.invoke('sim_thumb', {path: 'x', max: 64});
    out.isBuffer = b instanceof ArrayBuffer;
    out.bytes = Array.from(new Uint8Array(b));
    try { await s.invoke('no_such_command', {}); out.unknown = 'resolved'; }
    catch (e) { out.unknown = e; out.unknownType = typeof e; }
    try { await s.invoke('sim_thumb', {path: 'fail', max: 1}); out.failed = 'resolved'; }
    catch (e) { out.failed = e; }
    try { await s.invoke('sim_thumb', {path: 'x'}); out.badArgs = 'resolved'; }
    catch (e) { out.badArgs = e; }
    out.options = await s.invoke('launch_options', {});
    // As many calls at once as the home view makes for the drive cards.
    const many = await Promise.all(Array.from({length: 26}, () => s.invoke('volume_info', {root: '/'})));
    out.parallel = many.filter((v) => v && typeof v === 'object').length;
    out.missing = (await fetch('kv://app/nothing-here.js')).status;
    const got = [];
    const off = s.listen('scan-progress', (p) => got.push(p));
    s.emit('scan-progress', {done: false, files: 3});
    off();
    s.emit('scan-progress', {done: true});
    out.events = got;
    return JSON.stringify(out);
  )JS";
  std::string text = run_page_probe(env.path("kvdata"), probe, prepare);
  auto r = kv::json::parse(kv::json::parse(text).get<std::string>());
  EXPECT_TRUE(r["isBuffer"].get<bool>());
  EXPECT_EQ(r["bytes"].get<std::vector<uint8_t>>(), expected);
  EXPECT_EQ(r["unknown"], "Command no_such_command not found");
  EXPECT_EQ(r["unknownType"], "string");
  EXPECT_EQ(r["failed"], "no picture here");
  EXPECT_EQ(
      r["badArgs"],
      "invalid args `max` for command `sim_thumb`: command sim_thumb missing required key max");
  // No launch options were set on the state, so these are the defaults: no scan target, and mft
  // off.
  EXPECT_EQ(r["options"]["scan"], nullptr);
  EXPECT_EQ(r["options"]["mft"], false);
  EXPECT_EQ(r["missing"], 404);
  EXPECT_EQ(r["parallel"], 26);
  EXPECT_EQ(r["events"], kv::json::parse(R"([{"done":false,"files":3}])"));
}

TEST_F(WindowShell, CoreEventsReachListenersAndNavigationStaysOnThePage) {
  kvtest::TempEnv env;
  kv::AppState* seen = nullptr;
  // The 300 ms wait is there because the event and the command's reply travel separately, and the
  // reply may arrive first. The 500 ms after setting location.href give a navigation time to
  // happen if the view were to allow it; the script would then not get to report the original
  // address.
  std::string probe = R"JS(
    const got = [];
    window.__kvShell.listen('delete-progress', (p) => got.push(p));
    // The core sends its event from a worker thread when asked through a command.
    await window.__kvShell.invoke('system_lang', {});
    await new Promise((r) => setTimeout(r, 300));
    window.location.href = 'https://example.invalid/';
    await new Promise((r) => setTimeout(r, 500));
    return JSON.stringify({events: got, href: window.location.href});
  )JS";
  auto prepare = [&](kv::AppState& st) {
    seen = &st;
    kv::register_all_commands();
    // Replaces an ordinary command with one that emits before it replies, which gives the page a
    // way to ask for a core event.
    kv::register_handler("system_lang", [](const kv::Args&, kv::Ctx& c) -> kv::Reply {
      c.state.host.emit("delete-progress", kv::json{{"done", 1}, {"total", 2}});
      return kv::ok("en");
    });
  };
  std::string text = run_page_probe(env.path("kvdata"), probe, prepare);
  ASSERT_NE(seen, nullptr);
  auto r = kv::json::parse(kv::json::parse(text).get<std::string>());
  // Comparing the whole array also catches an event that is delivered twice.
  EXPECT_EQ(r["events"], kv::json::parse(R"([{"done":1,"total":2}])"));
  EXPECT_EQ(r["href"], "kv://app/index.html");
}

// The page's folder and save dialogs answer the chosen path, or null when cancelled; alert and
// confirm are message boxes; other shell services are refused. The dialogs are answered here
// the way a user would.
TEST_F(WindowShell, DialogsZoomAndThemeAnswerThePage) {
  kvtest::TempEnv env;
  std::string pick = env.path("home");
  std::string save_dir = env.path("tmp");
  struct Answer {
    bool accept;
    std::string folder;
  };
  // Static because the timer callback is a plain C function pointer and cannot capture. All of
  // this state is reset here so that a repeated run starts fresh.
  static std::vector<Answer> answers;
  // One answer per file dialog in the order the script opens them: the folder dialog accepted, the
  // second one cancelled, the save dialog accepted.
  answers = {{true, pick}, {false, ""}, {true, save_dir}};
  static std::vector<std::string> titles, names, boxes;
  titles.clear();
  names.clear();
  boxes.clear();
  // Each dialog gets its folder first and its button a few ticks later, once the folder has
  // loaded, as a user's click would come.
  static GtkWidget* current = nullptr;
  static int ticks = 0;
  current = nullptr;
  // Polls because the script opens the dialogs from inside the shell's event loop, where the test
  // has no call of its own. The timer keeps running while a dialog waits for its answer.
  guint poll = g_timeout_add(
      50,
      [](gpointer) -> gboolean {
        GList* tops = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* w = tops; w; w = w->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            dialog = GTK_WIDGET(w->data);
        GtkWidget* box = nullptr;
        for (GList* w = tops; w; w = w->next)
          if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            box = GTK_WIDGET(w->data);
        g_list_free(tops);
        if (box) {
          // OK to the first box, Cancel to the second, OK to the alert.
          gchar* text = nullptr;
          g_object_get(box, "text", &text, nullptr);
          // Recorded before responding, so boxes.size() is the number of the box on screen: 1 and
          // 3 get OK, 2 gets Cancel.
          boxes.emplace_back(text ? text : "");
          g_free(text);
          gtk_dialog_response(GTK_DIALOG(box),
                              boxes.size() == 2 ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
          return G_SOURCE_CONTINUE;
        }
        if (!dialog || answers.empty()) return G_SOURCE_CONTINUE;
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        const Answer& a = answers.front();
        // First sight of this dialog: its title and suggested name are noted once, and an accepted
        // one is pointed at its folder. The next five ticks only count and the sixth clicks, about
        // 300 ms later.
        if (dialog != current) {
          current = dialog;
          ticks = 0;
          const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
          titles.push_back(title ? title : "");
          if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gchar* name = gtk_file_chooser_get_current_name(chooser);
            names.push_back(name ? name : "");
            g_free(name);
          }
          if (a.accept) gtk_file_chooser_set_current_folder(chooser, a.folder.c_str());
          return G_SOURCE_CONTINUE;
        }
        if (++ticks < 6) return G_SOURCE_CONTINUE;
        // The dialog's own button is clicked where there is one, so the answer takes the same
        // route as a user's. Without a button the dialog is cancelled, which keeps the script from
        // waiting on it for good.
        GtkWidget* button = gtk_dialog_get_widget_for_response(
            GTK_DIALOG(dialog), a.accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        // a refers to the front element, so it must not be read after this line.
        answers.erase(answers.begin());
        if (button)
          gtk_button_clicked(GTK_BUTTON(button));
        else
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        // Forgets the pointer because the next dialog may be allocated at the same address. It
        // would then be taken for this one and clicked without getting its title noted or its
        // folder set.
        current = nullptr;
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  // Each dialog is awaited before the next opens, which keeps the answers in step. The refused
  // zoom of -1 comes after the accepted 1.5, so the zoom check below also shows that a refused
  // value leaves the old one in place.
  std::string probe = R"JS(
    const s = window.__kvShell;
    const picked = await s.openDialog({directory: true, multiple: false, title: 'Pick a folder'});
    const cancelled = await s.openDialog({directory: true});
    const saved = await s.saveDialog({defaultPath: 'Korvantel-list.csv', filters: [{name: 'CSV', extensions: ['csv']}]});
    const theme = await s.setTheme('dark');
    await s.setZoom(1.5);
    const confirmed = confirm('Empty the basket?');
    const declined = confirm('Really?');
    alert('Done');
    const other = await fetch('kv://app/__shell/close_window', {method: 'POST', body: '{}'});
    const refused = {status: other.status, text: await other.text()};
    let badZoom;
    try { await s.setZoom(-1); badZoom = 'resolved'; } catch (e) { badZoom = e; }
    return JSON.stringify({picked, cancelled, saved, theme, badZoom, confirmed, declined, refused});
  )JS";
  std::string text = run_page_probe(env.path("kvdata"), probe);
  // Stops the poll before the checks, so it cannot answer dialogs of a later test.
  g_source_remove(poll);
  auto r = kv::json::parse(kv::json::parse(text).get<std::string>());
  EXPECT_EQ(r["picked"], pick);
  EXPECT_EQ(r["cancelled"], nullptr);
  // The answered dialog had only its folder changed, so the path joins that folder with the name
  // the page suggested.
  EXPECT_EQ(r["saved"], save_dir + "/Korvantel-list.csv");
  EXPECT_EQ(r["theme"], nullptr);
  EXPECT_EQ(r["badZoom"], "invalid zoom factor");
  EXPECT_EQ(zoom_after_probe, 1.5);
  EXPECT_EQ(r["confirmed"], true);
  EXPECT_EQ(r["declined"], false);
  EXPECT_EQ(r["refused"],
            kv::json::parse(R"({"status":400,"text":"unknown shell service close_window"})"));
  EXPECT_EQ(boxes, (std::vector<std::string>{"Empty the basket?", "Really?", "Done"}));
  // An ASSERT because titles[0] is read next. The count also shows that each dialog was seen as
  // new exactly once.
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0], "Pick a folder");
  EXPECT_EQ(names, std::vector<std::string>{"Korvantel-list.csv"});
}

// copy_paths writes through the window's thread into the real clipboard.
TEST_F(WindowShell, CopiedPathsAreOnTheClipboard) {
  kvtest::TempEnv env;
  auto prepare = [](kv::AppState& st) {
    kvtest::install_index(st,
                          kvtest::TreeBuilder("/data").file("a b.txt", 1).file("c.txt", 2).build());
  };
  // The ids follow the order in which the builder was given the files: 1 is "a b.txt" and 2 is
  // "c.txt". Asking for [2, 1] shows that the clipboard keeps the order of the request and not
  // that of the index.
  std::string probe = R"JS(
    const one = await window.__kvShell.invoke('copy_path', {id: 1});
    const n = await window.__kvShell.invoke('copy_paths', {ids: [2, 1]});
    return JSON.stringify({one, n});
  )JS";
  std::string text = run_page_probe(env.path("kvdata"), probe, prepare);
  auto r = kv::json::parse(kv::json::parse(text).get<std::string>());
  EXPECT_EQ(r["one"], "/data/a b.txt");
  EXPECT_EQ(r["n"], 2);
  // Runs the event loop until the text arrives and returns a string the caller must free. It is
  // also the second copy that is read, since copy_paths replaced what copy_path had put there.
  gchar* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), "/data/c.txt\n/data/a b.txt");
  g_free(got);
}

// Rows copied as a table reach the desktop's clipboard: another program (xclip) reads them.
TEST_F(WindowShell, CopiedRowsAreReadByAnotherProgram) {
  if (std::system("command -v xclip >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xclip is not installed";
  kvtest::TempEnv env;
  auto prepare = [](kv::AppState& st) {
    kvtest::install_index(st,
                          kvtest::TreeBuilder("/data").file("a b.txt", 1).file("c.txt", 2).build());
  };
  std::string probe = R"JS(
    const n = await window.__kvShell.invoke('copy_rows', {ids: [1, 2]});
    return JSON.stringify({n});
  )JS";
  std::string text = run_page_probe(env.path("kvdata"), probe, prepare);
  auto r = kv::json::parse(kv::json::parse(text).get<std::string>());
  ASSERT_TRUE(r["n"].is_number()) << text;
  // xclip asks the X server, which asks this process: the main loop must run meanwhile.
  const char* argv[] = {"xclip", "-o", "-selection", "clipboard", nullptr};
  GPid pid = 0;
  gint out_fd = -1;
  // DO_NOT_REAP_CHILD leaves the exit status for the waitpid below; otherwise GLib would collect
  // the child itself and waitpid would never return its pid.
  ASSERT_TRUE(g_spawn_async_with_pipes(
      nullptr, const_cast<gchar**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      &pid, nullptr, &out_fd, nullptr, nullptr));
  ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
  std::string got;
  int status = 0;
  bool exited = false;
  // At most 2000 rounds of 5 ms, so about ten seconds before giving up.
  for (int i = 0; i < 2000 && !exited; ++i) {
    // Handles whatever is pending without blocking, including xclip's request for the clipboard,
    // which this process has to answer. Blocking in read or waitpid here would leave both sides
    // waiting for each other.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) g_usleep(5000);
  }
  // One more read after the exit was seen, because the child can write its last bytes between the
  // read and the waitpid of the same round.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(out_fd);
  ASSERT_TRUE(exited) << "xclip did not finish";
  // The exact bytes, line ends as spreadsheets expect them.
  EXPECT_EQ(got,
            "Name\tType\tSize\tUnit\tSize (bytes)\tFiles\tModified\tPath\r\n"
            "a b.txt\tDocuments\t1\tB\t1\t1\t\t/data/a b.txt\r\n"
            "c.txt\tDocuments\t2\tB\t2\t1\t\t/data/c.txt\r\n");
}

// A development build shows the page from its development server: that origin reaches the
// core across origins, and the view still refuses every other address.
TEST_F(WindowShell, DevelopmentServerPageCallsTheCore) {
  kvtest::TempEnv env;
  std::string site = env.path("tmp/site");
  std::filesystem::create_directories(site);
  std::ofstream(site + "/index.html") << "<!doctype html><title>dev</title><body>dev</body>";
  int out[2];
  // Close-on-exec keeps both pipe ends out of the server, except for the copy that the file action
  // puts on its descriptor 1, since dup2 clears the flag on the copy.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Port 0 lets the kernel choose a free port, which is then learned from the server's first line.
  // The -u matters for that: Python buffers output to a pipe, and the line could otherwise stay in
  // the server while the test waits for it.
  const char* argv[] = {"python3", "-u",        "-m",          "http.server", "0",
                        "--bind",  "127.0.0.1", "--directory", site.c_str(),  nullptr};
  pid_t server = 0;
  int spawned = posix_spawnp(&server, "python3", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The server must hold the only write end. With this one open, the read below would never see
  // the end of the stream if the server died before printing its line.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    GTEST_SKIP() << "python3 cannot be started for the development server";
  }
  // The server goes on every way out of the test, a failed assertion too.
  struct Ends {
    pid_t pid;
    int fd;
    ~Ends() {
      // The signal goes first because the server runs until told to stop, and waitpid would
      // otherwise block. Waiting also leaves no zombie behind.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      close(fd);
    }
  } ends{server, out[0]};
  // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
  std::string banner;
  // Reads one byte at a time up to the newline or the end of the stream. A server that ends early
  // leaves a short banner, which the check for "port " then reports.
  char c;
  while (banner.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) banner.push_back(c);
  auto at = banner.find("port ");
  ASSERT_NE(at, std::string::npos) << banner;
  // "port " is five characters long, so the text from at + 5 begins with the digits. stoi stops at
  // the space after them: "41234 (http..." gives 41234.
  std::string url = "http://127.0.0.1:" + std::to_string(std::stoi(banner.substr(at + 5))) + "/";

  std::vector<uint8_t> expected = {1, 2, 3};
  auto prepare = [&](kv::AppState&) {
    kv::register_all_commands();
    kv::register_handler("sim_thumb", [expected](const kv::Args&, kv::Ctx&) -> kv::Reply {
      return kv::ok_bytes(expected);
    });
  };
  // Repeats the main kinds of call from a page whose origin is not the shell's own. The .invalid
  // name is reserved and never resolves, so the test does not reach out to a real site.
  std::string probe = R"JS(
    const s = window.__kvShell;
    const out = {origin: location.origin};
    out.options = await s.invoke('launch_options', {});
    out.bytes = Array.from(new Uint8Array(await s.invoke('sim_thumb', {path: 'x', max: 1})));
    try { await s.invoke('no_such_command', {}); } catch (e) { out.unknown = e; }
    window.location.href = 'https://example.invalid/';
    await new Promise((r) => setTimeout(r, 500));
    out.href = location.href;
    return JSON.stringify(out);
  )JS";
  std::string text = run_page_probe(env.path("kvdata"), probe, prepare, {}, url);
  auto r = kv::json::parse(kv::json::parse(text).get<std::string>());
  // An origin has no trailing slash, so the last character of the address is dropped for the
  // comparison.
  EXPECT_EQ(r["origin"], url.substr(0, url.size() - 1));
  EXPECT_EQ(r["options"]["mft"], false);
  EXPECT_EQ(r["bytes"], kv::json::parse("[1,2,3]"));
  EXPECT_EQ(r["unknown"], "Command no_such_command not found");
  EXPECT_EQ(r["href"], url);
}

// Ctrl +, Ctrl - and Ctrl 0 belong to the page (its own text size): the view must not zoom.
TEST_F(WindowShell, ZoomKeysReachThePageAndLeaveTheViewAlone) {
  kvtest::TempEnv env;
  // The listener is in place well before the keys arrive, as they are sent 300 ms later. The loop
  // ends at the third key or after five seconds, so lost keys give a short list and not a hanging
  // test.
  std::string probe = R"JS(
    const keys = [];
    document.addEventListener('keydown', (e) => { if (e.ctrlKey) keys.push(e.key); });
    const until = Date.now() + 5000;
    while (keys.length < 3 && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
    return JSON.stringify(keys);
  )JS";
  auto send_keys = [](WebKitWebView* view) {
    // Key events go to the focused widget of the window, so the view must hold the focus before
    // they are sent.
    gtk_widget_grab_focus(GTK_WIDGET(view));
    g_timeout_add(
        300,
        [](gpointer v) -> gboolean {
          GtkWidget* w = GTK_WIDGET(v);
          GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(w));
          for (guint key : {GDK_KEY_plus, GDK_KEY_minus, GDK_KEY_0}) {
            for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
              GdkEvent* ev = gdk_event_new(type);
              // The event takes over a reference to its window and gdk_event_free drops it.
              // Without the extra reference the window would lose one that it still needs.
              ev->key.window =
                  GDK_WINDOW(g_object_ref(gtk_widget_get_window(gtk_widget_get_toplevel(w))));
              ev->key.send_event = TRUE;
              ev->key.time = GDK_CURRENT_TIME;
              ev->key.state = GDK_CONTROL_MASK;
              ev->key.keyval = key;
              // A real press also carries the physical key and its group, so they are looked up in
              // the current layout. If the layout lacks the key, both fields stay zero and the
              // event carries only the key value.
              GdkKeymapKey* keys = nullptr;
              gint n = 0;
              if (gdk_keymap_get_entries_for_keyval(keymap, key, &keys, &n) && n > 0) {
                ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
                ev->key.group = static_cast<guint8>(keys[0].group);
              }
              g_free(keys);
              gdk_event_set_device(
                  ev,
                  gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(w))));
              // Dispatches the event at once, as if it had come from the display, so each release
              // follows its press and the keys reach the page in loop order.
              gtk_main_do_event(ev);
              gdk_event_free(ev);
            }
          }
          return G_SOURCE_REMOVE;
        },
        view);
  };
  std::string text = run_page_probe(env.path("kvdata"), probe, {}, send_keys);
  EXPECT_EQ(kv::json::parse(kv::json::parse(text).get<std::string>()),
            kv::json::parse(R"(["+","-","0"])"));
  // The page saw all three keys, yet the view's own zoom is still at its initial value.
  EXPECT_EQ(zoom_after_probe, 1.0);
}

// The window opens hidden, is sized to its monitor's work area by the window rule, centred,
// then shown; the start-up lines come in their order; and the window never gets smaller than
// 960 x 600, even when asked to.
TEST_F(WindowShell, OpensSizedAndCentredOnTheWorkAreaAndLogsItsStart) {
  kvtest::TempEnv env;
  struct Seen {
    std::string title, name, app_id;
    bool visible = false;
    int w = 0, h = 0, x = 0, y = 0, scale = 0;
    GdkRectangle area{};
  };
  static Seen seen;
  // The static outlives a single run, so it is cleared in case the test is repeated in one
  // process.
  seen = {};
  // Runs once the page has loaded and before the script can answer. The size and position are read
  // before the resize request at the end, so they describe the window as it opened.
  auto look = [](WebKitWebView* view) {
    GtkWindow* win = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    seen.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
    seen.name = gtk_widget_get_name(GTK_WIDGET(win));
    seen.visible = gtk_widget_get_visible(GTK_WIDGET(win));
    if (GApplication* app = g_application_get_default())
      seen.app_id = g_application_get_application_id(app) ?: "";
    gtk_window_get_size(win, &seen.w, &seen.h);
    gtk_window_get_position(win, &seen.x, &seen.y);
    GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(win)),
                                                      gtk_widget_get_window(GTK_WIDGET(win)));
    if (m) {
      gdk_monitor_get_workarea(m, &seen.area);
      seen.scale = gdk_monitor_get_scale_factor(m);
    }
    gtk_window_resize(win, 400, 300);  // as a user dragging its corner would ask
  };
  // Gives the resize to 400 x 300 time to take effect before measuring. Both inner sizes must
  // still be at least 960 and 600, which shows that the request was held at the minimum.
  std::string probe = R"JS(
    await new Promise((r) => setTimeout(r, 800));
    return JSON.stringify([window.innerWidth, window.innerHeight]);
  )JS";
  std::string text;
  std::string log = log_while(env.path("tmp/log.txt"),
                              [&] { text = run_page_probe(env.path("kvdata"), probe, {}, look); });

  EXPECT_EQ(seen.title, "Korvantel");
  EXPECT_EQ(seen.name, "main");
  EXPECT_EQ(seen.app_id, "dev.local.kvmarlhoft");
  EXPECT_TRUE(seen.visible);
  ASSERT_GT(seen.area.width, 0) << "no monitor";
  // The expected size comes from the shell's own rule applied to the monitor the window is on, so
  // the test does not depend on one screen size. It is rounded to whole pixels before comparing.
  auto want = kv::shell::target_window_size(seen.area.width, seen.area.height);
  int ww = static_cast<int>(std::lround(want.width)),
      wh = static_cast<int>(std::lround(want.height));
  EXPECT_EQ(seen.w, ww);
  EXPECT_EQ(seen.h, wh);
  // One pixel of tolerance, because halving an odd remainder can be rounded either way.
  EXPECT_NEAR(seen.x, seen.area.x + (seen.area.width - ww) / 2, 1);
  EXPECT_NEAR(seen.y, seen.area.y + (seen.area.height - wh) / 2, 1);
  auto inner = kv::json::parse(kv::json::parse(text).get<std::string>());
  ASSERT_TRUE(inner.is_array()) << text;
  EXPECT_GE(inner[0].get<int>(), 960);
  EXPECT_GE(inner[1].get<int>(), 600);

  std::string window_line =
      "[window] " + kv::shell::window_line(seen.area.width, seen.area.height, seen.scale, want);
  // Each search starts after the previous hit, so a line that appears too early counts as missing.
  // After a miss the position stays where it was, and the remaining lines are still checked.
  size_t at = 0;
  for (std::string line :
       {std::string("[startup] built"), std::string("[startup] setup"), window_line,
        std::string("[startup] window shown"), std::string("[startup] event loop ready"),
        std::string("[startup] page load Started"), std::string("[startup] page load Finished")}) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    if (found != std::string::npos) at = found + line.size();
  }
}

#ifdef KV_TEST_XTEST
Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// Turns a position inside the window into one on the screen, which is what XTest expects; -1 means
// the screen the pointer is on. The flush sends the request now, since nothing here waits for a
// reply that would push it out.
void pointer_to(GdkWindow* w, int x, int y) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(w, &ox, &oy);
  XTestFakeMotionEvent(x_display(), -1, ox + x, oy + y, CurrentTime);
  XFlush(x_display());
}

// A drag started by the page's start_drag from the saved press: dropped on another window,
// the target receives the item's file URI and the end is logged as dropped; released over
// nothing, it is logged as cancelled.
TEST_F(WindowShell, StartDragDropsTheItemsOnAnotherWindow) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    GTEST_SKIP() << "needs an X display for pointer input";
  // Static because the GTK callbacks below are plain function pointers and cannot capture.
  // received and release_on_target are set again for each case.
  static std::vector<std::string> received;
  static GtkWidget* drop_on = nullptr;
  static bool release_on_target = true;
  GtkWidget* target = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(target), 120, 60);
  gtk_window_move(GTK_WINDOW(target), 0, 0);
  GtkTargetList* types = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(types, 0);
  // With DEFAULT_ALL, GTK handles motion, the drop and the end of the drag, so the test only needs
  // the signal that carries the data. The accepted types are set separately, just below.
  gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_set_target_list(target, types);
  gtk_target_list_unref(types);
  g_signal_connect(
      target, "drag-data-received",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* sel, guint, guint) {
        // Null when the data holds no URIs; the loop and g_strfreev both accept that. Otherwise
        // the array belongs to this callback.
        gchar** uris = gtk_selection_data_get_uris(sel);
        for (gchar** u = uris; u && *u; ++u) received.emplace_back(*u);
        g_strfreev(uris);
      }),
      nullptr);
  gtk_widget_show_all(target);
  drop_on = target;

  // Real pointer input through the X server, as a user's hand would give it.
  auto drive = [](WebKitWebView* view) {
    // The timing ties this function to the script. The button goes down at about 300 ms, the
    // script calls start_drag at 800 ms, the moves begin after 1200 ms, and the release follows
    // near 1500 ms. The script stays until about 3300 ms, so the drag ends while the window is
    // still open.
    g_timeout_add(
        300,
        [](gpointer v) -> gboolean {
          pointer_to(gtk_widget_get_window(GTK_WIDGET(v)), 40, 40);
          XTestFakeButtonEvent(x_display(), 1, True, CurrentTime);
          XFlush(x_display());
          return G_SOURCE_REMOVE;
        },
        view);
    static int step = 0;
    // The initialiser of a static runs only once, and this function runs once per case. Without
    // the reset the second case would release the button without any moves.
    step = 0;
    g_timeout_add(
        1200,
        [](gpointer) -> gboolean {
          // A few moves, then the release.
          g_timeout_add(
              50,
              [](gpointer) -> gboolean {
                if (step < 5) {
                  // On the target, x goes 20, 30, 40, 50, 60, all inside the 120 x 60 window. The
                  // other branch moves from x 1900 to 1860 at y 1070, away from the target in the
                  // top left corner.
                  if (release_on_target) {
                    pointer_to(gtk_widget_get_window(drop_on), 20 + 10 * step, 20);
                  } else {
                    XTestFakeMotionEvent(x_display(), -1, 1900 - 10 * step, 1070, CurrentTime);
                    XFlush(x_display());
                  }
                  ++step;
                  return G_SOURCE_CONTINUE;
                }
                XTestFakeButtonEvent(x_display(), 1, False, CurrentTime);
                XFlush(x_display());
                return G_SOURCE_REMOVE;
              },
              nullptr);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  auto prepare = [](kv::AppState& st) {
    kvtest::install_index(st, kvtest::TreeBuilder("/data").file("My report.pdf", 1).build());
  };
  std::string probe = R"JS(
    await new Promise((r) => setTimeout(r, 800));
    const answer = await window.__kvShell.invoke('start_drag', {ids: [1]});
    await new Promise((r) => setTimeout(r, 2500));
    return JSON.stringify(answer);
  )JS";

  struct Case {
    bool on_target;
    std::vector<std::string> uris;
    const char* line;
  };
  // The space in the file name must arrive as %20, since the drop target receives URIs and not
  // plain paths. The second case expects no URI at all.
  for (const Case& c : {Case{true, {"file:///data/My%20report.pdf"}, "[drag] 1 item(s): Dropped"},
                        Case{false, {}, "[drag] 1 item(s): Cancel"}}) {
    kvtest::TempEnv env;
    received.clear();
    release_on_target = c.on_target;
    // What the program logs goes to a file, for the end-of-drag line.
    std::string text;
    std::string log = log_while(env.path("tmp/log.txt"), [&] {
      text = run_page_probe(env.path("kvdata"), probe, prepare, drive);
    });
    // start_drag answers null. The script turns that into the string "null" and the probe quotes
    // it once more, so the text is compared as it stands, without parsing.
    EXPECT_EQ(text, "\"null\"");
    EXPECT_EQ(received, c.uris) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  // The target is not the shell's window, so closing the shell leaves it open. It has to go here
  // or it would stay on screen for the tests that follow.
  gtk_widget_destroy(target);
}

#endif  // KV_TEST_XTEST

// Local storage is written by one run of the program and read back by the next, from the web
// data folder below the data folder. Each run is a child process that ends the way the program
// ends (exit_process), so what the view keeps on disk is what a real restart would find.
TEST_F(WindowShell, LocalStorageSurvivesARestart) {
  // Set only in the children started by run_phase below, which come back into this same test. A
  // child makes no TempEnv of its own: it uses the data folder named in the environment it
  // inherited, so both phases share one folder.
  if (const char* phase = std::getenv("KV_STORAGE_PHASE")) {
    std::string probe =
        std::string(phase) == "write"
            ? "localStorage.setItem('kv-probe', 'kept'); return localStorage.getItem('kv-probe');"
            : "return localStorage.getItem('kv-probe');";
    std::string got = run_page_probe(std::getenv("KORVANTEL_DATA_DIR"), probe);
    std::fprintf(stderr, "storage-probe=%s\n", got.c_str());
    // The script returns a plain string, so the result carries one pair of quotes. Exit code 3
    // tells a wrong value apart from a crash or a failed start.
    kv::shell::exit_process(got == "\"kept\"" ? 0 : 3);
  }
  kvtest::TempEnv env;
  auto run_phase = [&](const char* phase) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string("KV_STORAGE_PHASE=") + phase);
    std::vector<char*> envp;
    // Pointers are taken only after the last string has been added, because a growing vector moves
    // its strings and would leave earlier pointers dangling. The list must end with a null
    // pointer.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=WindowShell.LocalStorageSurvivesARestart";
    char prog[] = "kv_test_window";
    char* argv[] = {prog, filter.data(), nullptr};
    pid_t pid = 0;
    // /proc/self/exe is this test program whatever name argv carries, and the filter limits the
    // child to this one test. A newly started program also shares no GTK or WebKit state with the
    // parent, as a real restart would not.
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal is reported as 128 plus the signal number, as shells do: SIGABRT,
    // number 6, gives 134.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  // An ASSERT because reading back means nothing if the first run did not store the value.
  ASSERT_EQ(run_phase("write"), 0);
  EXPECT_TRUE(std::filesystem::exists(env.path("kvdata/webview")));
  EXPECT_EQ(run_phase("read"), 0);
}

}  // namespace
